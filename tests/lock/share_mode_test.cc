// Open modes between real processes: a peer forked from the test holds a file open with one
// mode while the test opens it with another. An open that the held mode denies, or that
// denies what the held open does, fails at once with 8317 and leaves nothing open; the opens
// of one process bind each other too. Data, memo and index files follow their open mode, so
// a reader served from a view of a file it opened without sharing for writes cannot have the
// file cut under it by another process's pack or zap: that process's open is refused.
#include <dirent.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lock/lock_fixture.h"
#include "lock/peer.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

// Each access (read, write, read-write) with each sharing value (0, none, read, write, both).
constexpr int32_t kModes[15] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x01, 0x11, 0x21,
                                0x31, 0x41, 0x02, 0x12, 0x22, 0x32, 0x42};
// Row: the mode the peer holds; column: the mode the test tries, in kModes order. 'o' the
// open succeeds, 'x' it fails with 8317.
const char *const kOutcome[15] = {
    "oxoxooxoxooxoxo",  // 0x00 held
    "xxxxxxxxxxxxxxx",  // 0x10 held
    "oxoxoxxxxxxxxxx",  // 0x20 held
    "xxxxxoxoxoxxxxx",  // 0x30 held
    "oxoxooxoxooxoxo",  // 0x40 held
    "oxxoooxxoooxxoo",  // 0x01 held
    "xxxxxxxxxxxxxxx",  // 0x11 held
    "oxxooxxxxxxxxxx",  // 0x21 held
    "xxxxxoxxooxxxxx",  // 0x31 held
    "oxxoooxxoooxxoo",  // 0x41 held
    "oxxxooxxxooxxxo",  // 0x02 held
    "xxxxxxxxxxxxxxx",  // 0x12 held
    "oxxxoxxxxxxxxxx",  // 0x22 held
    "xxxxxoxxxoxxxxx",  // 0x32 held
    "oxxxooxxxooxxxo",  // 0x42 held
};

int32_t raw_open(const std::string &name, int32_t mode, int32_t *handle) {
  FilePack p{};
  p.func = OPEN_FILE_XB;
  p.name = name.c_str();
  p.open_mode = mode;
  int32_t rc = engine_call(&p);
  *handle = p.handle;
  return rc;
}

int32_t raw_close(int32_t handle) {
  FilePack p{};
  p.func = CLOSE_FILE_XB;
  p.handle = handle;
  return engine_call(&p);
}

int32_t raw_access(const std::string &name, int32_t mode) {
  FilePack p{};
  p.func = ACCESS_FILE_XB;
  p.name = name.c_str();
  p.open_mode = mode;
  return engine_call(&p);
}

int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

class ShareMode : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    path_ = dir_.file("F.BIN");
    write_file(path_, std::vector<uint8_t>(64, 0x5A));
  }
  std::string path_;
};

TEST_F(ShareMode, EveryPairOfModesBetweenTwoProcesses) {
  std::string path = path_;
  int32_t held = 0;
  std::vector<Peer::Step> steps;
  for (int32_t mode : kModes) {
    steps.push_back([&held, path, mode] { return raw_open(path, mode, &held); });
  }
  const uint32_t kClose = uint32_t(steps.size());
  steps.push_back([&held] { return raw_close(held); });
  Peer peer(std::move(steps));
  for (int a = 0; a < 15; ++a) {
    ASSERT_EQ(0, peer.run(a)) << kModes[a];
    for (int b = 0; b < 15; ++b) {
      SCOPED_TRACE(std::to_string(kModes[a]) + " held, " + std::to_string(kModes[b]) +
                   " tried");
      int32_t handle = 0;
      int32_t rc = raw_open(path, kModes[b], &handle);
      EXPECT_EQ(kOutcome[a][b] == 'o' ? 0 : XB_SHARING_VIOLATION, rc);
      if (rc == 0) {
        EXPECT_EQ(0, raw_close(handle));
      }
      // ACCESS_FILE_XB opens as OPEN_FILE_XB does.
      EXPECT_EQ(rc, raw_access(path, kModes[b]));
    }
    ASSERT_EQ(0, peer.run(kClose));
  }
  // With the peer's file closed its modes are gone: the most exclusive open succeeds.
  int32_t handle = 0;
  ASSERT_EQ(0, raw_open(path, 0x12, &handle));
  EXPECT_EQ(0, raw_close(handle));
}

// Windows binds the opens of one process to each other; so does the engine. A refused open
// leaves no descriptor behind, and a close gives its modes up.
TEST_F(ShareMode, OpensOfOneProcessBindEachOther) {
  int32_t first = 0, second = 0;
  ASSERT_EQ(0, raw_open(path_, XB_OPEN_READ | XB_SHARE_READ, &first));
  int before = open_descriptors();
  EXPECT_EQ(XB_SHARING_VIOLATION, raw_open(path_, XB_OPEN_SHARED, &second));
  EXPECT_EQ(before, open_descriptors());
  ASSERT_EQ(0, raw_open(path_, XB_OPEN_READ | XB_SHARE_READ_WRITE, &second));
  EXPECT_EQ(0, raw_close(second));
  EXPECT_EQ(0, raw_close(first));
  ASSERT_EQ(0, raw_open(path_, XB_OPEN_SHARED, &second));
  EXPECT_EQ(0, raw_close(second));
}

// Each open holds shared locks on four bytes at the top of the 64-bit offsets, one for each
// of: may read, may write, denies read, denies write; none within the 32-bit offsets, where
// record-range and whole-file locks lie.
TEST_F(ShareMode, TheModeBytesLieAboveEveryRecordAndWholeFileLock) {
  constexpr off_t kBase = INT64_MAX - 15;
  const struct {
    int32_t mode;
    const char *held;  // the four bytes from kBase, '1' held
  } cases[] = {{0x12, "1111"}, {0x20, "1001"}, {0x31, "0110"}, {0x42, "1100"}, {0x00, "1000"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    int32_t handle = 0;
    ASSERT_EQ(0, raw_open(path_, c.mode, &handle));
    EXPECT_EQ(F_UNLCK, probe(path_, 0, off_t(1) << 32).l_type);
    EXPECT_EQ(F_UNLCK, probe(path_, off_t(1) << 32, kBase - (off_t(1) << 32)).l_type);
    for (int b = 0; b < 4; ++b) {
      struct flock fl = probe(path_, kBase + b, 1);
      EXPECT_EQ(c.held[b] == '1' ? F_RDLCK : F_UNLCK, fl.l_type) << b;
    }
    EXPECT_EQ(0, raw_close(handle));
  }
}

// A data file with a memo file and an index of its names, 2000 records of which the peer deletes
// every other one before it packs and zaps.
struct MemoTable {
  std::string data_path, memo_path, index_path;
  int32_t data = 0, index = 0;
};

constexpr int kRecords = 2000;  // files of many pages, so that a cut drops whole pages

int32_t create_memo_table(const MemoTable &t) {
  uint8_t fields[64] = {};
  std::memcpy(fields, "NAME", 4);
  fields[11] = 'C';
  fields[16] = 12;
  std::memcpy(fields + 32, "NOTES", 5);
  fields[32 + 11] = 'M';
  fields[32 + 16] = 10;
  CreateDataPack cd{CREATE_DATA_XB, 0, t.data_path.c_str(), 2, fields, XB_FILE_ID_MEMO};
  if (int32_t rc = engine_call(&cd)) return rc;
  CreateIndexPack ci{CREATE_INDEX_XB, 0, t.index_path.c_str(), "NAME", -1, 12 << 8 | 1, 0, 0,
                     nullptr, 512};
  return engine_call(&ci);
}

int32_t open_memo_table(MemoTable *t, int32_t mode) {
  OpenDataPack od{OPEN_DATA_XB, 0, 0, t->data_path.c_str(), mode};
  if (int32_t rc = engine_call(&od)) return rc;
  OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, t->index_path.c_str(), mode, -1};
  if (int32_t rc = engine_call(&oi)) {
    close_file(CLOSE_DATA_XB, od.handle);
    return rc;
  }
  t->data = od.handle;
  t->index = oi.handle;
  return 0;
}

int32_t close_memo_table(MemoTable *t) {
  int32_t rc = close_file(CLOSE_INDEX_XB, t->index);
  if (int32_t d = close_file(CLOSE_DATA_XB, t->data); rc == 0) rc = d;
  return rc;
}

int32_t fill_memo_table(MemoTable *t) {
  if (int32_t rc = open_memo_table(t, XB_OPEN_EXCLUSIVE)) return rc;
  for (int j = 1; j <= kRecords; ++j) {
    std::vector<uint8_t> memo(300, uint8_t('a' + j % 26));
    MemoPack m{ADD_MEMO_XB, 0, t->data, 0, memo.data(), 0, 0, int32_t(memo.size())};
    if (int32_t rc = engine_call(&m)) return rc;
    char rec[24];
    std::snprintf(rec, sizeof rec, " %-12d%10d", j, m.block);
    AccessPack add{ADD_RECORD_XB, 0, t->data, 0, rec, nullptr, nullptr};
    if (int32_t rc = engine_call(&add)) return rc;
    AccessPack key{STORE_KEY_XB, 0, t->index, add.recno, nullptr, rec + 1, nullptr};
    if (int32_t rc = engine_call(&key)) return rc;
  }
  return close_memo_table(t);
}

// The peer's attack: open the files for sharing, delete every other record, pack, zap.
int32_t pack_and_zap(MemoTable *t) {
  if (int32_t rc = open_memo_table(t, XB_OPEN_SHARED)) return rc;
  for (int32_t r = 1; r <= kRecords; r += 2) {
    AccessPack del{DELETE_RECORD_XB, 0, t->data, r, nullptr, nullptr, nullptr};
    engine_call(&del);
  }
  AccessPack pack{PACK_RECORDS_XB, 0, t->data, 0, nullptr, nullptr, nullptr};
  HandlePack zap{ZAP_INDEX_XB, 0, t->index, 0};
  int32_t rc = engine_call(&pack);
  if (rc == 0) rc = engine_call(&zap);
  if (int32_t c = close_memo_table(t); rc == 0) rc = c;
  return rc;
}

// Reads every record, its memo and its key; the count of records read in full.
int read_everything(const MemoTable &t) {
  int read = 0;
  for (int32_t r = 1; r <= kRecords; ++r) {
    char rec[24] = {};
    AccessPack get{GET_RECORD_XB, 0, t.data, r, rec, nullptr, nullptr};
    if (engine_call(&get) != 0) continue;
    std::vector<uint8_t> memo(300);
    MemoPack m{GET_MEMO_XB, 0, t.data, 0, memo.data(), std::atoi(rec + 13), 0, 300};
    AccessPack key{EQUAL_KEY_XB, 0, t.index, 0, nullptr, rec + 1, nullptr};
    if (engine_call(&m) == 0 && engine_call(&key) == 0) ++read;
  }
  return read;
}

class ShareModeFiles : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    t_ = MemoTable{dir_.file("T.DBF"), dir_.file("T.DBT"), dir_.file("T.IX3")};
    ASSERT_EQ(0, create_memo_table(t_));
    ASSERT_EQ(0, fill_memo_table(&t_));
  }
  MemoTable t_;
};

// A reader that opened the files without sharing for writes is served from views; another
// process that wants to pack and zap them is refused at its open and the reader reads on.
// With a reader that lets others write, the pack and zap go ahead, the reader has no view,
// and its reads give codes or right answers, never a signal.
TEST_F(ShareModeFiles, AReaderWithViewsOutlivesAnotherProcessThatWouldCutTheFiles) {
  MemoTable theirs = t_;
  Peer peer({[&] { return pack_and_zap(&theirs); },
             [&] {
               int32_t h = 0;
               int32_t rc = raw_open(theirs.memo_path, XB_OPEN_SHARED, &h);
               if (rc == 0) raw_close(h);
               return rc;
             }});
  const struct {
    int32_t mode;
    bool views;  // the reader is served from views; the peer is refused
  } cases[] = {{XB_OPEN_READ | XB_SHARE_READ, true}, {XB_OPEN_EXCLUSIVE, true},
               {XB_OPEN_SHARED, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(0, open_memo_table(&t_, c.mode));
    ASSERT_EQ(kRecords, read_everything(t_));
    StatDataPack stat{};
    stat.func = STAT_DATA_XB;
    stat.handle = t_.data;
    ASSERT_EQ(0, engine_call(&stat));
    EXPECT_EQ(c.views && views_possible(), tavrin::os_handle_has_view(t_.data));
    EXPECT_EQ(c.views && views_possible(), tavrin::os_handle_has_view(t_.index));
    EXPECT_EQ(c.views && views_possible(), tavrin::os_handle_has_view(stat.memo_handle));
    // The memo file follows its data file's mode.
    EXPECT_EQ(c.views ? XB_SHARING_VIOLATION : 0, peer.run(1));
    EXPECT_EQ(c.views ? XB_SHARING_VIOLATION : 0, peer.run(0));
    // Refused, the peer changed nothing; otherwise the files were cut under plain I/O and
    // the reads answer what they can. Either way this process is still here.
    int read = read_everything(t_);
    if (c.views) {
      EXPECT_EQ(kRecords, read);
    }
    EXPECT_EQ(0, close_memo_table(&t_));
  }
}

}  // namespace
}  // namespace tavrin_test
