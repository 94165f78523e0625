// Files opened without sharing for writes go through views of the file layer; a process that
// dies must leave exactly the bytes plain positional I/O leaves. A child makes k key stores,
// record adds and memo adds (with header writes every 20 steps) and kills itself with SIGKILL,
// once with views and once with plain I/O; the files must be the same byte for byte. A child
// that writes its headers before it dies leaves an index that is sound and holds every key.
// Files opened for sharing keep plain I/O, also under whole-file locks (a lock binds only the
// writers that take it): a reader under locks sees every change a writer made before its last
// release, and a process reading without locks files that another process packs and empties
// gets codes or right answers, never a signal.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "index/index.h"
#include "os/os.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

constexpr int32_t kExclusive = 18;
constexpr int32_t kShared = 66;
constexpr int kFlushEvery = 20;

void key_of(int j, uint8_t key[8]) {
  uint64_t v = uint64_t(j) * 0x9E3779B97F4A7C15ull;
  for (int b = 0; b < 8; ++b) key[b] = uint8_t(v >> (56 - 8 * b));
}

uint32_t memo_length(int j) { return 20 + uint32_t(j * 37 % 700); }

// The data file with a memo file and the index, created and opened in dir; false on failure.
bool open_files(const std::string &dir, int32_t mode, int32_t *data, int32_t *index) {
  std::string data_name = dir + "/T.DBF", index_name = dir + "/T.IX3";
  uint8_t fields[64] = {};
  std::memcpy(fields, "NAME", 4);
  fields[11] = 'C';
  fields[16] = 12;
  std::memcpy(fields + 32, "NOTES", 5);
  fields[32 + 11] = 'M';
  fields[32 + 16] = 10;
  CreateDataPack cd{CREATE_DATA_XB, 0, data_name.c_str(), 2, fields, 0x8B};
  CreateIndexPack ci{CREATE_INDEX_XB, 0, index_name.c_str(), "K", -1, 0x0801, 0, 0, nullptr, 512};
  if (engine_call(&cd) != 0 || engine_call(&ci) != 0) return false;
  OpenDataPack od{OPEN_DATA_XB, 0, 0, data_name.c_str(), mode};
  OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index_name.c_str(), mode, -1};
  if (engine_call(&od) != 0 || engine_call(&oi) != 0) return false;
  *data = od.handle;
  *index = oi.handle;
  return true;
}

bool flush_both(int32_t data, int32_t index) {
  HandlePack fd{FLUSH_DATA_XB, 0, data, 0};
  HandlePack fi{FLUSH_INDEX_XB, 0, index, 0};
  return engine_call(&fd) == 0 && engine_call(&fi) == 0;
}

// Step j: a key store, a memo add and a record add that holds the memo's block; the headers
// written every 20 steps.
bool run_step(int j, int32_t data, int32_t index) {
  uint8_t key[8];
  key_of(j, key);
  AccessPack store{STORE_KEY_XB, 0, index, j, nullptr, key, nullptr};
  std::vector<uint8_t> memo(memo_length(j), uint8_t('a' + j % 26));
  MemoPack m{ADD_MEMO_XB, 0, data, 0, memo.data(), 0, 0, int32_t(memo.size())};
  if (engine_call(&store) != 0 || engine_call(&m) != 0) return false;
  char rec[24];  // delete mark, NAME, NOTES
  std::snprintf(rec, sizeof rec, " %-12d%10d", j, m.block);
  AccessPack add{ADD_RECORD_XB, 0, data, 0, rec, nullptr, nullptr};
  if (engine_call(&add) != 0) return false;
  return j % kFlushEvery != 0 || flush_both(data, index);
}

// Runs k steps in a child process that then kills itself; true when it died by SIGKILL.
bool child_runs_and_dies(const std::string &dir, int k, bool plain, bool flush_last) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    tavrin::os_set_plain_io(plain);
    int32_t data = 0, index = 0;
    if (!open_files(dir, kExclusive, &data, &index)) _exit(3);
    if (tavrin::os_handle_has_view(index) == plain) {
      // A view comes with the first positional call; the header was read already.
      _exit(4);
    }
    for (int j = 1; j <= k; ++j) {
      if (!run_step(j, data, index)) _exit(5);
    }
    if (flush_last && !flush_both(data, index)) _exit(6);
    kill(getpid(), SIGKILL);
    _exit(7);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class FileViews : public EngineTest {
 protected:
  using Bytes = std::vector<uint8_t>;
  std::string make_dir(const std::string &name) {
    std::string d = dir_.file(name);
    EXPECT_EQ(0, ::mkdir(d.c_str(), 0777));
    return d;
  }
  void expect_same_files(const std::string &a, const std::string &b) {
    for (const char *f : {"/T.DBF", "/T.DBT", "/T.IX3"}) {
      SCOPED_TRACE(f);
      Bytes x = read_file(a + f), y = read_file(b + f);
      ASSERT_FALSE(x.empty());
      EXPECT_TRUE(x == y);
    }
  }
};

TEST_F(FileViews, AKilledProcessLeavesTheBytesPlainIoLeaves) {
  SKIP_WITHOUT_VIEWS();
  // 31 keys fill a 512-byte node: the 32nd store splits it, and later ones split again.
  for (int k = 1; k <= 64; ++k) {
    SCOPED_TRACE(k);
    std::string viewed = make_dir("V" + std::to_string(k));
    std::string plain = make_dir("P" + std::to_string(k));
    ASSERT_TRUE(child_runs_and_dies(viewed, k, false, false));
    ASSERT_TRUE(child_runs_and_dies(plain, k, true, false));
    expect_same_files(viewed, plain);
  }
}

TEST_F(FileViews, HeadersWrittenBeforeTheKillLeaveASoundIndexWithEveryKey) {
  SKIP_WITHOUT_VIEWS();
  for (int k : {1, 31, 32, 33, 47, 100}) {
    SCOPED_TRACE(k);
    std::string viewed = make_dir("V" + std::to_string(k));
    std::string plain = make_dir("P" + std::to_string(k));
    ASSERT_TRUE(child_runs_and_dies(viewed, k, false, true));
    ASSERT_TRUE(child_runs_and_dies(plain, k, true, true));
    expect_same_files(viewed, plain);
    std::string name = viewed + "/T.IX3";
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, name.c_str(), kShared, -1};
    ASSERT_EQ(0, engine_call(&oi));
    tavrin::IndexCheckReport report{};
    EXPECT_EQ(0, tavrin::check_index_file(oi.handle, &report)) << report.problem;
    EXPECT_EQ(uint32_t(k), report.keys);
    for (int j = 1; j <= k; ++j) {
      uint8_t key[8];
      key_of(j, key);
      AccessPack p{EQUAL_KEY_XB, 0, oi.handle, 0, nullptr, key, nullptr};
      ASSERT_EQ(0, engine_call(&p)) << j;
      EXPECT_EQ(j, p.recno);
    }
    HandlePack close{CLOSE_INDEX_XB, 0, oi.handle, 0};
    EXPECT_EQ(0, engine_call(&close));
  }
}

uint32_t reported_view_bytes(int32_t index) {
  StatIndexPack p{};
  p.func = STAT_INDEX_XB;
  p.handle = index;
  EXPECT_EQ(0, engine_call(&p));
  return p.block != nullptr ? p.block->view_bytes : 0xDEADu;
}

// The mapped memory reaches callers through STAT_INDEX_XB: the views of all three files, as
// the file layer counts them; none with plain I/O or once the files are closed.
TEST_F(FileViews, StatIndexReportsTheBytesTheViewsMap) {
  int round = 0;
  for (bool plain : {!views_possible(), true}) {
    SCOPED_TRACE(plain);
    tavrin::os_set_plain_io(plain);
    std::string dir = make_dir("R" + std::to_string(round++));
    int32_t data = 0, index = 0;
    ASSERT_TRUE(open_files(dir, kExclusive, &data, &index));
    for (int j = 1; j <= 200; ++j) ASSERT_TRUE(run_step(j, data, index));
    uint32_t reported = reported_view_bytes(index);
    EXPECT_EQ(tavrin::os_view_bytes(), reported);
    if (plain) {
      EXPECT_EQ(0u, reported);
    } else {
      // Each file's view maps at least the file, in whole MiB.
      uint64_t files = 0;
      for (const char *f : {"/T.DBF", "/T.DBT", "/T.IX3"}) files += file_size(dir + f);
      EXPECT_GE(reported, files);
      EXPECT_EQ(0u, reported % (1u << 20));
    }
    HandlePack cd{CLOSE_DATA_XB, 0, data, 0};
    ASSERT_EQ(0, engine_call(&cd));
    EXPECT_EQ(plain ? 0u : 1u << 20, reported_view_bytes(index));  // the index's own
    HandlePack ci{CLOSE_INDEX_XB, 0, index, 0};
    ASSERT_EQ(0, engine_call(&ci));
    EXPECT_EQ(0u, tavrin::os_view_bytes());
  }
  tavrin::os_set_plain_io(false);
}

// A memo file's free chain may lead far past its end (the next append goes there): the gap
// stays a hole, with a view as with plain I/O, also when the memo is read back through a
// view that maps the gap and after the files are opened again. At 512 MiB the view maps the
// gap; at 3 GiB, past the view's budget, a 32-bit build needs its 64-bit file offsets.
TEST_F(FileViews, AMemoFarPastTheEndLeavesTheGapAHole) {
  int round = 0;
  for (uint32_t far_block : {1048576u, 6291456u}) {
    for (bool plain : {false, true}) {
      SCOPED_TRACE(std::to_string(far_block) + (plain ? " plain" : " views"));
      tavrin::os_set_plain_io(plain);
      std::string dir = make_dir("F" + std::to_string(round++));
      int32_t data = 0, index = 0;
      ASSERT_TRUE(open_files(dir, kExclusive, &data, &index));
      StatDataPack stat{};
      stat.func = STAT_DATA_XB;
      stat.handle = data;
      ASSERT_EQ(0, engine_call(&stat));
      for (int i = 0; i < 4; ++i) stat.block->memo_header[i] = uint8_t(far_block >> (8 * i));
      std::vector<uint8_t> memo(300, 'm');
      MemoPack add{ADD_MEMO_XB, 0, data, 0, memo.data(), 0, 0, int32_t(memo.size())};
      ASSERT_EQ(0, engine_call(&add));
      EXPECT_EQ(int32_t(far_block), add.block);
      for (int reopened = 0; reopened < 2; ++reopened) {
        std::vector<uint8_t> back(memo.size());
        MemoPack get{GET_MEMO_XB, 0, data, 0, back.data(), add.block, 0, int32_t(back.size())};
        ASSERT_EQ(0, engine_call(&get));
        EXPECT_EQ(memo, back);
        struct stat st {};
        ASSERT_EQ(0, ::stat((dir + "/T.DBT").c_str(), &st));
        EXPECT_EQ(off_t(far_block + 1) * 512, st.st_size);
        // A few blocks, not the gap; a file server may count the gap in its block count.
        if (!temp_dir_is_remote()) {
          EXPECT_LT(st.st_blocks * 512, off_t(16) << 20);
        }
        HandlePack cd{CLOSE_DATA_XB, 0, data, 0};
        HandlePack ci{CLOSE_INDEX_XB, 0, index, 0};
        EXPECT_EQ(0, engine_call(&cd));
        EXPECT_EQ(0, engine_call(&ci));
        if (reopened == 0) {
          std::string data_name = dir + "/T.DBF", index_name = dir + "/T.IX3";
          OpenDataPack od{OPEN_DATA_XB, 0, 0, data_name.c_str(), kExclusive};
          OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index_name.c_str(), kExclusive, -1};
          ASSERT_EQ(0, engine_call(&od));
          ASSERT_EQ(0, engine_call(&oi));
          data = od.handle;
          index = oi.handle;
        }
      }
    }
  }
  tavrin::os_set_plain_io(false);
}

// Takes a whole-file lock (func LOCK_INDEX_XB or LOCK_DATA_XB), trying again while another
// process holds the file; the lock's code.
int32_t lock_retrying(int32_t func, int32_t handle, bool shared) {
  for (int tries = 0;; ++tries) {
    LockPack p{func, 0, handle, shared ? 1 : 0, shared ? 1 : 0, 0, 0, nullptr};
    int32_t rc = engine_call(&p);
    if (rc != EAGAIN || tries > 200000) return rc;
    usleep(50);
  }
}

int32_t unlock(int32_t func, int32_t handle) {
  LockPack p{func, 0, handle, 0, 0, 0, 0, nullptr};
  return engine_call(&p);
}

// Two processes on files opened for sharing: the writer stores keys and adds records under
// exclusive locks and says after each release how many it made; the reader, under shared
// locks, finds every one of them. Neither has a view, locks held or not.
TEST_F(FileViews, UnderLocksEveryReadSeesEveryChangeMadeBeforeTheLastRelease) {
  std::string dir = make_dir("L");
  int32_t data = 0, index = 0;
  ASSERT_TRUE(open_files(dir, kShared, &data, &index));
  HandlePack close_data{CLOSE_DATA_XB, 0, data, 0};
  HandlePack close_index{CLOSE_INDEX_XB, 0, index, 0};
  ASSERT_EQ(0, engine_call(&close_data));
  ASSERT_EQ(0, engine_call(&close_index));
  std::string data_name = dir + "/T.DBF", index_name = dir + "/T.IX3";
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  constexpr int kRounds = 40, kPerRound = 25;
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(fds[0]);
    OpenDataPack od{OPEN_DATA_XB, 0, 0, data_name.c_str(), kShared};
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index_name.c_str(), kShared, -1};
    if (engine_call(&od) != 0 || engine_call(&oi) != 0) _exit(2);
    int j = 0;
    for (int round = 0; round < kRounds; ++round) {
      if (lock_retrying(LOCK_INDEX_XB, oi.handle, false) != 0) _exit(3);
      if (lock_retrying(LOCK_DATA_XB, od.handle, false) != 0) _exit(4);
      for (int i = 0; i < kPerRound; ++i) {
        if (!run_step(++j, od.handle, oi.handle)) _exit(5);
      }
      StatDataPack stat{};
      stat.func = STAT_DATA_XB;
      stat.handle = od.handle;
      if (engine_call(&stat) != 0 || tavrin::os_handle_has_view(oi.handle) ||
          tavrin::os_handle_has_view(od.handle) ||
          tavrin::os_handle_has_view(stat.memo_handle)) {
        _exit(6);
      }
      if (unlock(UNLOCK_DATA_XB, od.handle) != 0 || unlock(UNLOCK_INDEX_XB, oi.handle) != 0) {
        _exit(7);
      }
      if (tavrin::os_handle_has_view(oi.handle)) _exit(8);
      if (write(fds[1], &j, sizeof j) != sizeof j) _exit(9);
    }
    _exit(0);
  }
  ::close(fds[1]);
  OpenDataPack od{OPEN_DATA_XB, 0, 0, data_name.c_str(), kShared};
  OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index_name.c_str(), kShared, -1};
  ASSERT_EQ(0, engine_call(&od));
  ASSERT_EQ(0, engine_call(&oi));
  int made = 0, checks = 0;
  while (read(fds[0], &made, sizeof made) == sizeof made) {
    ASSERT_EQ(0, lock_retrying(LOCK_INDEX_XB, oi.handle, true));
    ASSERT_EQ(0, lock_retrying(LOCK_DATA_XB, od.handle, true));
    for (int j = 1; j <= made; ++j) {
      uint8_t key[8];
      key_of(j, key);
      AccessPack p{EQUAL_KEY_XB, 0, oi.handle, 0, nullptr, key, nullptr};
      ASSERT_EQ(0, engine_call(&p)) << j << " of " << made;
      ASSERT_EQ(j, p.recno);
      char rec[24] = {}, expected[24];
      std::snprintf(expected, sizeof expected, " %-12d", j);
      AccessPack get{GET_RECORD_XB, 0, od.handle, j, rec, nullptr, nullptr};
      ASSERT_EQ(0, engine_call(&get)) << j << " of " << made;
      ASSERT_EQ(0, std::memcmp(rec, expected, 13)) << j;
      MemoPack size{GET_MEMO_SIZE_XB, 0, od.handle, 0, nullptr, std::atoi(rec + 13), 0, 0};
      ASSERT_EQ(0, engine_call(&size)) << j;
      ASSERT_EQ(int32_t(memo_length(j)), size.count) << j;
    }
    EXPECT_FALSE(tavrin::os_handle_has_view(oi.handle));
    EXPECT_FALSE(tavrin::os_handle_has_view(od.handle));
    StatDataPack stat{};
    stat.func = STAT_DATA_XB;
    stat.handle = od.handle;
    ASSERT_EQ(0, engine_call(&stat));
    EXPECT_FALSE(tavrin::os_handle_has_view(stat.memo_handle));
    ASSERT_EQ(0, unlock(UNLOCK_DATA_XB, od.handle));
    ASSERT_EQ(0, unlock(UNLOCK_INDEX_XB, oi.handle));
    EXPECT_FALSE(tavrin::os_handle_has_view(od.handle));
    ++checks;
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(writer, waitpid(writer, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_EQ(kRounds * kPerRound, made);
  EXPECT_EQ(kRounds, checks);
  HandlePack cd{CLOSE_DATA_XB, 0, od.handle, 0};
  HandlePack ci{CLOSE_INDEX_XB, 0, oi.handle, 0};
  EXPECT_EQ(0, engine_call(&cd));
  EXPECT_EQ(0, engine_call(&ci));
}

// The reader opens the files for sharing, as a reader beside a writer must, and so reads
// them with plain I/O; the writer, another process, packs the data file and empties and
// refills the index again and again.
// A journaled writer that others cannot disturb reads through read-only mappings: the same
// steps, deletes, a pack and a zap that shrink the files under them, and steps after each,
// with small held-page bounds so that pages spill, sweep and commit in between. Every record
// and memo reads back as plain I/O reads them, and the files end byte for byte the same.
TEST_F(FileViews, AJournaledWriterReadsWhatPlainIoReadsAcrossAPackAndAZap) {
  SKIP_WITHOUT_VIEWS();
  auto run = [&](const std::string &dir, int32_t mode, std::vector<std::string> *seen) {
    int32_t data = 0, index = 0;
    ASSERT_TRUE(open_files(dir, mode, &data, &index));
    auto read_all = [&] {
      HandlePack rd{READ_DATA_HEADER_XB, 0, data, 0};
      ASSERT_EQ(0, engine_call(&rd));
      for (int32_t r = 1;; ++r) {
        char rec[24] = {};
        AccessPack get{GET_RECORD_XB, 0, data, r, rec, nullptr, nullptr};
        if (engine_call(&get) != 0) break;
        std::string text(rec, 23);
        uint8_t memo[800] = {};
        MemoPack m{GET_MEMO_XB, 0, data, 0, memo, std::atoi(rec + 13), 0, 800};
        if (engine_call(&m) == 0) text.append(reinterpret_cast<char *>(memo), size_t(m.count));
        seen->push_back(text);
      }
    };
    for (int j = 1; j <= 300; ++j) ASSERT_TRUE(run_step(j, data, index));
    for (int32_t r = 1; r <= 300; r += 3) {
      AccessPack del{DELETE_RECORD_XB, 0, data, r, nullptr, nullptr, nullptr};
      ASSERT_EQ(0, engine_call(&del));
    }
    AccessPack pack{PACK_RECORDS_XB, 0, data, 0, nullptr, nullptr, nullptr};
    ASSERT_EQ(0, engine_call(&pack));
    read_all();
    for (int j = 301; j <= 340; ++j) ASSERT_TRUE(run_step(j, data, index));
    read_all();
    HandlePack zap{ZAP_DATA_XB, 0, data, 0};
    ASSERT_EQ(0, engine_call(&zap));
    for (int j = 341; j <= 380; ++j) ASSERT_TRUE(run_step(j, data, index));
    read_all();
    HandlePack cd{CLOSE_DATA_XB, 0, data, 0}, ci{CLOSE_INDEX_XB, 0, index, 0};
    ASSERT_EQ(0, engine_call(&cd));
    ASSERT_EQ(0, engine_call(&ci));
  };
  std::string plain_dir = make_dir("P"), journal_dir = make_dir("J");
  std::vector<std::string> plain_seen, journal_seen;
  run(plain_dir, kExclusive, &plain_seen);
  tavrin::os_journal_set_cache_limit(16 * 4096);  // spills, and a sweep every page
  run(journal_dir, kExclusive | XB_OPEN_JOURNAL, &journal_seen);
  tavrin::os_journal_set_cache_limit(0);
  EXPECT_GT(plain_seen.size(), 300u);
  EXPECT_TRUE(plain_seen == journal_seen);
  expect_same_files(plain_dir, journal_dir);
  EXPECT_EQ(0u, tavrin::os_view_bytes());
}

TEST_F(FileViews, AReaderBesideAWriterThatCutsTheFilesGetsCodesNotSignals) {
  std::string dir = make_dir("S");
  int32_t data = 0, index = 0;
  ASSERT_TRUE(open_files(dir, kShared, &data, &index));
  for (int j = 1; j <= 300; ++j) ASSERT_TRUE(run_step(j, data, index));
  HandlePack close_data{CLOSE_DATA_XB, 0, data, 0};
  HandlePack close_index{CLOSE_INDEX_XB, 0, index, 0};
  ASSERT_EQ(0, engine_call(&close_data));
  ASSERT_EQ(0, engine_call(&close_index));
  std::string data_name = dir + "/T.DBF", index_name = dir + "/T.IX3";
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    OpenDataPack od{OPEN_DATA_XB, 0, 0, data_name.c_str(), kShared};
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index_name.c_str(), kShared, -1};
    if (engine_call(&od) != 0 || engine_call(&oi) != 0) _exit(2);
    for (int round = 0; round < 30; ++round) {
      for (int32_t r = 1 + round % 2; r <= 300; r += 2) {
        AccessPack del{DELETE_RECORD_XB, 0, od.handle, r, nullptr, nullptr, nullptr};
        engine_call(&del);
      }
      AccessPack pack{PACK_RECORDS_XB, 0, od.handle, 0, nullptr, nullptr, nullptr};
      HandlePack zap{ZAP_INDEX_XB, 0, oi.handle, 0};
      if (engine_call(&pack) != 0 || engine_call(&zap) != 0) _exit(3);
      for (int j = 1; j <= 300; ++j) {
        if (!run_step(j, od.handle, oi.handle)) _exit(4);
      }
      if (!flush_both(od.handle, oi.handle)) _exit(5);
    }
    _exit(0);
  }
  OpenDataPack od{OPEN_DATA_XB, 0, 0, data_name.c_str(), kShared};
  OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index_name.c_str(), kShared, -1};
  ASSERT_EQ(0, engine_call(&od));
  ASSERT_EQ(0, engine_call(&oi));
  int answered = 0;
  for (int round = 0; round < 2000; ++round) {
    HandlePack rd{READ_DATA_HEADER_XB, 0, od.handle, 0};
    HandlePack ri{READ_INDEX_HEADER_XB, 0, oi.handle, 0};
    engine_call(&rd);
    engine_call(&ri);
    uint8_t key[8];
    AccessPack walk{FIRST_KEY_XB, 0, oi.handle, 0, nullptr, key, nullptr};
    for (int steps = 0; steps < 50 && engine_call(&walk) == 0; ++steps) walk.func = NEXT_KEY_XB;
    char rec[24];
    AccessPack get{GET_RECORD_XB, 0, od.handle, 1 + round % 300, rec, nullptr, nullptr};
    if (engine_call(&get) == 0) ++answered;
    MemoPack memo{GET_MEMO_SIZE_XB, 0, od.handle, 0, nullptr, 1 + round % 40, 0, 0};
    engine_call(&memo);
  }
  EXPECT_FALSE(tavrin::os_handle_has_view(od.handle));
  EXPECT_FALSE(tavrin::os_handle_has_view(oi.handle));
  int status = 0;
  ASSERT_EQ(writer, waitpid(writer, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(answered, 0);
  HandlePack cd{CLOSE_DATA_XB, 0, od.handle, 0};
  HandlePack ci{CLOSE_INDEX_XB, 0, oi.handle, 0};
  EXPECT_EQ(0, engine_call(&cd));
  EXPECT_EQ(0, engine_call(&ci));
}

}  // namespace
}  // namespace tavrin_test
