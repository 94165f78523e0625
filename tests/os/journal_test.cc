// The rollback journal of the file layer: writes held until a commit, the journal's bytes as
// a spill leaves them, a killed writer's file put back byte for byte at the next open (cuts
// and regrowth included, a torn tail up to its last whole entry), a live writer's journal
// never rolled back, and a commit of two files that is all or none at every step.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "os/os.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kJournaled = 18 | tavrin::kOpenJournal;         // exclusive
constexpr uint32_t kSharedJournaled = 66 | tavrin::kOpenJournal;   // others may write
constexpr uint32_t kPage = 4096;
constexpr uint32_t kEntries = 16384;  // the first entry: past the header and the redo pages
constexpr uint32_t kFileLen = 3 * kPage + 100;

Bytes pattern(uint32_t len, uint8_t seed) {
  Bytes b(len);
  for (uint32_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return b;
}

bool write_at(int32_t h, uint32_t at, const Bytes &b) {
  return tavrin::os_write_all_at(h, at, b.data(), static_cast<uint32_t>(b.size())) == 0;
}

void put(Bytes &b, uint32_t at, const Bytes &part) {
  if (b.size() < at + part.size()) b.resize(at + part.size(), 0);
  std::memcpy(b.data() + at, part.data(), part.size());
}

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> out;
  DIR *d = ::opendir(dir.c_str());
  while (dirent *e = d != nullptr ? ::readdir(d) : nullptr) {
    if (e->d_name[0] != '.') out.insert(e->d_name);
  }
  if (d != nullptr) ::closedir(d);
  return out;
}


class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = dir_.file("T.DAT");
    original_ = pattern(kFileLen, 1);
    write_file(name_, original_);
  }
  void TearDown() override {
    tavrin::os_journal_set_cache_limit(0);
    tavrin::os_fault_arm_kill(0);
  }
  int32_t open_file(const std::string &name, uint32_t mode) {
    int32_t h = -1;
    EXPECT_EQ(0, tavrin::os_open(name.c_str(), mode, &h));
    return h;
  }
  static bool write(int32_t h, uint32_t at, const Bytes &b) { return write_at(h, at, b); }
  // Two pages changed with a cache of one page: the second write spills both.
  bool spill_two_pages(int32_t h) {
    tavrin::os_journal_set_cache_limit(kPage);
    return write(h, kPage + 4, pattern(10, 50)) && write(h, 10, pattern(5, 60));
  }
  Bytes after_two_pages() const {
    Bytes b = original_;
    put(b, kPage + 4, pattern(10, 50));
    put(b, 10, pattern(5, 60));
    return b;
  }
  // Opening the file puts it back: its bytes at the last commit, no journal left.
  void expect_rolled_back_at_open() {
    int32_t h = open_file(name_, 18);
    EXPECT_EQ(0, tavrin::os_close(h));
    EXPECT_TRUE(read_file(name_) == original_);
    EXPECT_EQ((std::set<std::string>{"T.DAT"}), names_in(dir_.path()));
  }
  ScratchDir dir_;
  std::string name_;
  Bytes original_;
};

TEST_F(Journal, HeldWritesReachTheFileOnlyAtTheCommit) {
  int32_t plain = open_file(name_, 18);
  EXPECT_FALSE(tavrin::os_handle_journaled(plain));  // off unless asked for
  ASSERT_EQ(0, tavrin::os_close(plain));
  int32_t h = open_file(name_, kJournaled);
  ASSERT_TRUE(tavrin::os_handle_journaled(h));
  EXPECT_FALSE(tavrin::os_handle_has_view(h));
  Bytes expected = original_;
  ASSERT_TRUE(write(h, 5000, pattern(100, 9)));
  put(expected, 5000, pattern(100, 9));
  ASSERT_TRUE(write(h, kFileLen, pattern(3000, 3)));  // an append
  put(expected, kFileLen, pattern(3000, 3));
  Bytes seen(expected.size());
  ASSERT_EQ(0, tavrin::os_read_exact_at(h, 0, seen.data(), static_cast<uint32_t>(seen.size())));
  EXPECT_TRUE(seen == expected);
  uint32_t size = 0;
  ASSERT_EQ(0, tavrin::os_file_size(h, &size));
  EXPECT_EQ(expected.size(), size);
  EXPECT_TRUE(read_file(name_) == original_);
  EXPECT_EQ((std::set<std::string>{"T.DAT"}), names_in(dir_.path()));
  tavrin::os_journal_mark(h);
  ASSERT_EQ(0, tavrin::os_journal_commit_marked());
  EXPECT_TRUE(read_file(name_) == expected);
  // The journal stays, retired, while the file is open, for the next commit.
  EXPECT_EQ((std::set<std::string>{"T.DAT", "T.DAT-journal"}), names_in(dir_.path()));
  EXPECT_FALSE(journal_active(name_));
  // A close with changes keeps the descriptor until the commit; then the changes are there.
  ASSERT_TRUE(write(h, 0, pattern(4, 77)));
  put(expected, 0, pattern(4, 77));
  ASSERT_EQ(0, tavrin::os_close(h));
  ASSERT_EQ(0, tavrin::os_journal_commit_marked());
  EXPECT_TRUE(read_file(name_) == expected);
  EXPECT_EQ((std::set<std::string>{"T.DAT"}), names_in(dir_.path()));
}

TEST_F(Journal, ASpillJournalsTheCommittedBytesAndAKilledWriterIsRolledBack) {
  ASSERT_TRUE(child_dies([&] {
    int32_t h = -1;
    return tavrin::os_open(name_.c_str(), kJournaled, &h) == 0 && spill_two_pages(h);
  }));
  EXPECT_TRUE(read_file(name_) == after_two_pages());  // the spilled pages reached the file
  Bytes j = read_file(name_ + "-journal");
  ASSERT_EQ(kEntries + 2 * (8 + kPage), j.size());
  EXPECT_EQ(0, std::memcmp(j.data(), "TVJOURN4", 8));
  EXPECT_EQ(kFileLen, u32_at(j, 8));
  EXPECT_EQ(kPage, u32_at(j, 12));
  EXPECT_EQ(1u, u32_at(j, 20));  // active
  EXPECT_EQ(0u, u32_at(j, 24));  // commits alone: no group sequence
  EXPECT_EQ(0u, u32_at(j, 28));  // nor commit record
  for (uint32_t page = 0; page < 2; ++page) {
    size_t at = kEntries + page * (8 + kPage);
    EXPECT_EQ(page, u32_at(j, at));
    EXPECT_EQ(0, std::memcmp(j.data() + at + 8, original_.data() + page * kPage, kPage));
  }
  expect_rolled_back_at_open();
}

TEST_F(Journal, ACutBelowTheCommittedLengthAndARegrowthRollBack) {
  ASSERT_TRUE(child_dies([&] {
    int32_t h = -1;
    uint32_t end = 0;
    return tavrin::os_open(name_.c_str(), kJournaled, &h) == 0 &&
           tavrin::os_set_size(h, 5000) == 0 && write(h, 8000, pattern(20, 5)) &&
           tavrin::os_seek(h, 0, tavrin::kSeekFromEnd, &end) == 0;  // spills
  }));
  Bytes spilled(original_.begin(), original_.begin() + 5000);
  put(spilled, 8000, pattern(20, 5));
  EXPECT_TRUE(read_file(name_) == spilled);  // zeros between the cut and the regrowth
  expect_rolled_back_at_open();
}

TEST_F(Journal, ATornTailIsRolledBackUpToItsLastWholeEntry) {
  struct Case {
    const char *what;
    std::function<void(std::string)> tear;
  } cases[] = {
      {"cut in its second entry",
       [](std::string j) { ASSERT_EQ(0, ::truncate(j.c_str(), kEntries + 8 + kPage + 50)); }},
      {"second entry's bytes changed",
       [](std::string j) {
         Bytes b = read_file(j);
         b[kEntries + 8 + kPage + 8 + 99] ^= 0x40;
         write_file(j, b);
       }},
      // The checksum's lanes end on 64-bit words: the top bit of the last one and the first
      // byte must count as well as a byte in the middle.
      {"second entry's last byte's top bit changed",
       [](std::string j) {
         Bytes b = read_file(j);
         b[kEntries + 2 * (8 + kPage) - 1] ^= 0x80;
         write_file(j, b);
       }},
      {"second entry's first page byte changed",
       [](std::string j) {
         Bytes b = read_file(j);
         b[kEntries + 8 + kPage + 8] ^= 0x01;
         write_file(j, b);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(name_, original_);
    ASSERT_TRUE(child_dies([&] {
      int32_t h = -1;
      return tavrin::os_open(name_.c_str(), kJournaled, &h) == 0 && spill_two_pages(h);
    }));
    c.tear(name_ + "-journal");
    // The torn entry's page write never happened: page 1 holds its committed bytes.
    Bytes on_disk = read_file(name_);
    std::memcpy(on_disk.data() + kPage, original_.data() + kPage, kPage);
    write_file(name_, on_disk);
    expect_rolled_back_at_open();
  }
}

TEST_F(Journal, ALiveWritersJournalIsNeverRolledBack) {
  int spilled[2], go_on[2];
  ASSERT_EQ(0, ::pipe(spilled));
  ASSERT_EQ(0, ::pipe(go_on));
  pid_t pid = ::fork();
  if (pid == 0) {
    int32_t h = -1;
    if (tavrin::os_open(name_.c_str(), kSharedJournaled, &h) != 0 || !spill_two_pages(h)) {
      ::_exit(3);
    }
    char c = 1;
    if (::write(spilled[1], &c, 1) != 1) ::_exit(4);
    ::read(go_on[0], &c, 1);  // waits for the end of the pipe: never returns before the kill
    ::_exit(5);
  }
  ASSERT_GT(pid, 0);
  char c = 0;
  ASSERT_EQ(1, ::read(spilled[0], &c, 1));
  int32_t h = open_file(name_, 66);  // an open with the writer alive: nothing rolled back
  EXPECT_EQ(0, tavrin::os_journal_recover(h));
  EXPECT_TRUE(read_file(name_) == after_two_pages());
  EXPECT_TRUE(file_exists(name_ + "-journal"));
  // A second writer cannot journal the file meanwhile: its commit fails and changes nothing.
  int32_t second = open_file(name_, kSharedJournaled);
  ASSERT_TRUE(write(second, 3 * kPage, pattern(8, 90)));
  EXPECT_EQ(XB_SHARING_VIOLATION, tavrin::os_journal_commit_marked());
  EXPECT_TRUE(read_file(name_) == after_two_pages());
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_EQ(0, tavrin::os_journal_recover(h));  // as a first whole-file lock does
  EXPECT_TRUE(read_file(name_) == original_);
  EXPECT_FALSE(journal_active(name_));  // kept for the second writer, which has it open
  // With the first writer gone the second one's commit goes through.
  tavrin::os_journal_mark(second);
  EXPECT_EQ(0, tavrin::os_journal_commit_marked());
  Bytes expected = original_;
  put(expected, 3 * kPage, pattern(8, 90));
  EXPECT_TRUE(read_file(name_) == expected);
  EXPECT_EQ(0, tavrin::os_close(second));
  Bytes seen(kFileLen);  // the plain handle reads what the commit left
  ASSERT_EQ(0, tavrin::os_read_exact_at(h, 0, seen.data(), kFileLen));
  EXPECT_TRUE(seen == expected);
  EXPECT_EQ(0, tavrin::os_close(h));
  for (int fd : {spilled[0], spilled[1], go_on[0], go_on[1]}) ::close(fd);
}

// A group larger than one batch of syncs in flight commits every file, and leaves no journal
// active.
TEST_F(Journal, AGroupOfManyFilesCommitsEveryOne) {
  std::vector<int32_t> handles;
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) {
    names.push_back(dir_.file("F" + std::to_string(i) + ".DAT"));
    write_file(names.back(), original_);
    handles.push_back(open_file(names.back(), kJournaled));
    ASSERT_TRUE(write(handles.back(), 100, pattern(8, static_cast<uint8_t>(i))));
    tavrin::os_journal_mark(handles.back());
  }
  ASSERT_EQ(0, tavrin::os_journal_commit_marked());
  for (int i = 0; i < 70; ++i) {
    Bytes expected = original_;
    put(expected, 100, pattern(8, static_cast<uint8_t>(i)));
    EXPECT_TRUE(read_file(names[i]) == expected) << names[i];
    EXPECT_FALSE(journal_active(names[i]));
    EXPECT_EQ(0, tavrin::os_close(handles[i]));
  }
  ASSERT_EQ(0, tavrin::os_journal_commit_marked());
  EXPECT_EQ(70u, names_in(dir_.path()).size() - 1);  // T.DAT and the files: no journal, no record
}

// Both files changed (an overwrite spilled, an append held), then committed together with
// the process killed at its nth step, for every n: the files are both as before or both as
// after, and no journal or commit record is left once both were opened again.
TEST_F(Journal, ACommitOfTwoFilesIsAllOrNoneAtEveryStep) {
  std::string other = dir_.file("U.DAT");
  Bytes other_before = pattern(kPage + 10, 2);
  Bytes mine_after = after_two_pages(), other_after = other_before;
  put(mine_after, kFileLen, pattern(30, 8));
  put(other_after, 100, pattern(40, 4));
  int committed = 0, rolled_back = 0;
  for (int nth = 1; nth < 200; ++nth) {
    SCOPED_TRACE(nth);
    write_file(name_, original_);
    write_file(other, other_before);
    pid_t pid = ::fork();
    if (pid == 0) {
      int32_t a = -1, b = -1;
      if (tavrin::os_open(name_.c_str(), kJournaled, &a) != 0 ||
          tavrin::os_open(other.c_str(), kJournaled, &b) != 0 || !spill_two_pages(a) ||
          !write(a, kFileLen, pattern(30, 8)) || !write(b, 100, pattern(40, 4))) {
        ::_exit(3);
      }
      tavrin::os_journal_mark(a);
      tavrin::os_journal_mark(b);
      tavrin::os_fault_arm_kill(nth);
      ::_exit(tavrin::os_journal_commit_marked() == 0 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    bool finished = WIFEXITED(status);
    if (finished) {
      ASSERT_EQ(0, WEXITSTATUS(status));
    }
    for (const std::string &n : {name_, other}) {
      int32_t h = open_file(n, 18);
      EXPECT_EQ(0, tavrin::os_close(h));
    }
    Bytes mine = read_file(name_), theirs = read_file(other);
    bool before = mine == original_ && theirs == other_before;
    bool after = mine == mine_after && theirs == other_after;
    EXPECT_TRUE(before || after);
    EXPECT_TRUE(!finished || after);
    (after ? committed : rolled_back) += 1;
    EXPECT_EQ((std::set<std::string>{"T.DAT", "U.DAT"}), names_in(dir_.path()));
    if (finished) break;
  }
  EXPECT_GT(committed, 0);
  EXPECT_GT(rolled_back, 3);
}

// A bulk append below the bound: the appended pages the writer has moved past are written
// out early (the file on disk grows before any commit), the journal is there first, and a
// killed writer's file is cut back to its last commit.
TEST_F(Journal, AppendsWrittenOutBeforeTheBoundAreCutOffAfterAKill) {
  const uint32_t appended = 40 * kPage;
  ASSERT_TRUE(child_dies([&] {
    tavrin::os_journal_set_cache_limit(64 * kPage);  // a sweep every 4 pages, no spill
    int32_t h = -1;
    if (tavrin::os_open(name_.c_str(), kJournaled, &h) != 0) return false;
    for (uint32_t at = 0; at < appended; at += 512) {
      if (!write(h, kFileLen + at, pattern(512, uint8_t(at / 512)))) return false;
    }
    return true;
  }));
  EXPECT_GT(file_size(name_), long(kFileLen) + long(appended) / 2);
  EXPECT_TRUE(file_exists(name_ + "-journal"));
  expect_rolled_back_at_open();
}

// A journaled handle that others cannot write reads the bytes no held page covers through a
// read-only mapping. Every step runs on it and on a plain handle of a copy of the file; after
// each step both read the same bytes, across spills, a growth past the first mapping, a cut
// under the mapping (bytes past the new end never touched: that would raise SIGBUS), a
// regrowth and a commit.
TEST_F(Journal, AJournaledHandleReadsThroughItsMappingWhatPlainIoReads) {
  SKIP_WITHOUT_VIEWS();
  std::string copy = dir_.file("C.DAT");
  write_file(copy, original_);
  const uint64_t mapped_before = tavrin::os_view_bytes();
  int32_t j = open_file(name_, kJournaled), plain = open_file(copy, 18);
  ASSERT_TRUE(tavrin::os_handle_journaled(j));
  tavrin::os_journal_set_cache_limit(2 * kPage);
  auto spill = [](int32_t h) {
    uint32_t end = 0;
    return tavrin::os_seek(h, 0, tavrin::kSeekFromEnd, &end) == 0;
  };
  auto commit = [](int32_t h) {
    tavrin::os_journal_mark(h);
    return tavrin::os_journal_commit_marked() == 0;
  };
  const uint32_t far = (5u << 20) / 2;  // past the first 1 MiB of the mapping
  const struct {
    const char *what;
    std::function<bool(int32_t)> step;
  } steps[] = {
      {"nothing yet", [](int32_t) { return true; }},
      {"three pages written, spilled past the bound",
       [](int32_t h) { return write(h, 100, pattern(3 * kPage, 11)); }},
      {"held writes read back over settled bytes", [](int32_t h) { return write(h, 7000, pattern(50, 12)); }},
      {"a growth past the mapping, spilled",
       [&](int32_t h) { return write(h, far, pattern(2 * kPage + 7, 13)) && spill(h); }},
      {"a cut below the committed length, spilled",
       [&](int32_t h) { return tavrin::os_set_size(h, 5000) == 0 && spill(h); }},
      {"a regrowth past the cut", [](int32_t h) { return write(h, 6000, pattern(3000, 14)); }},
      {"the commit", [&](int32_t h) { return spill(h) && commit(h); }},
      {"a cut after the commit, held", [](int32_t h) { return tavrin::os_set_size(h, 4100) == 0; }},
      {"and committed", [&](int32_t h) { return commit(h); }},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(s.step(j));
    ASSERT_TRUE(s.step(plain));
    Bytes seen_j(far + 3 * kPage, 0xEE), seen_plain(far + 3 * kPage, 0xEE);
    uint32_t got_j = 0, got_plain = 0;
    ASSERT_EQ(0, tavrin::os_read_at(j, 0, seen_j.data(), uint32_t(seen_j.size()), &got_j));
    ASSERT_EQ(0, tavrin::os_read_at(plain, 0, seen_plain.data(), uint32_t(seen_plain.size()),
                                    &got_plain));
    EXPECT_EQ(got_plain, got_j);
    EXPECT_TRUE(seen_j == seen_plain);
    EXPECT_GT(tavrin::os_view_bytes(), mapped_before);  // the journaled handle's mapping
  }
  EXPECT_TRUE(read_file(name_) == read_file(copy));
  EXPECT_EQ(0, tavrin::os_close(j));
  EXPECT_EQ(0, tavrin::os_close(plain));
  EXPECT_EQ(mapped_before, tavrin::os_view_bytes());  // the mapping went with the handle
}

// The mapping follows the rules of views: a handle that lets others write, or plain I/O
// asked for, reads by positional reads and maps nothing.
TEST_F(Journal, OnlyAHandleThatDeniesOthersWritingReadsThroughAMapping) {
  SKIP_WITHOUT_VIEWS();
  const struct {
    const char *what;
    uint32_t mode;
    bool plain_io;
    bool maps;
  } cases[] = {
      {"no sharing", kJournaled, false, true},
      {"others may write", kSharedJournaled, false, false},
      {"plain I/O asked for", kJournaled, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tavrin::os_set_plain_io(c.plain_io);
    const uint64_t before = tavrin::os_view_bytes();
    int32_t h = open_file(name_, c.mode);
    Bytes seen(kFileLen);
    ASSERT_EQ(0, tavrin::os_read_exact_at(h, 0, seen.data(), kFileLen));
    EXPECT_TRUE(seen == original_);
    EXPECT_EQ(c.maps, tavrin::os_view_bytes() > before);
    EXPECT_FALSE(tavrin::os_handle_has_view(h));  // its writes are held, never mapped
    EXPECT_EQ(0, tavrin::os_close(h));
    tavrin::os_set_plain_io(false);
  }
}

// A writer whose commit a dead writer's active journal refused, then takes the file's
// whole-file lock, must not journal over that journal; and a member of a failed group commit
// must not pass for one of a later group that went through.
class JournalRefusedCommit : public Journal, public ::testing::WithParamInterface<bool> {};

// A sharer (shared open, record-lock style writes) and a second writer that spills pages 0
// and 1 and is killed: its journal is active, its pages are in the file. The sharer's own
// commit is refused; then it takes the whole-file lock (recovery skipped: it has changes of
// its own) and releases it, or spills under it. Whatever it commits then, the dead writer's
// pages must not stay in the file without their before-images.
TEST_P(JournalRefusedCommit, ADeadWritersJournalIsNotOverwrittenAfterARefusedCommit) {
  const bool spill_under_hold = GetParam();
  int32_t h = -1;
  ASSERT_EQ(0, tavrin::os_open(name_.c_str(), kSharedJournaled, &h));
  ASSERT_TRUE(child_dies([&] {
    int32_t c = -1;
    tavrin::os_journal_set_cache_limit(kPage);
    return tavrin::os_open(name_.c_str(), kSharedJournaled, &c) == 0 &&
           write(c, kPage + 4, pattern(10, 50)) && write(c, 10, pattern(5, 60));
  }));
  ASSERT_TRUE(journal_active(name_));
  ASSERT_TRUE(read_file(name_) != original_);  // the dead writer's spilled pages
  ASSERT_TRUE(write(h, 2 * kPage + 10, pattern(8, 90)));
  EXPECT_EQ(XB_SHARING_VIOLATION, tavrin::os_journal_commit_marked());
  // The first whole-file lock of the sharer.
  EXPECT_EQ(0, tavrin::os_journal_recover_under_lock(h));
  tavrin::os_journal_hold(h, true);
  int32_t rc = 0;
  if (spill_under_hold) {
    tavrin::os_journal_set_cache_limit(kPage);
    rc = write(h, 3 * kPage + 30, pattern(4, 91)) ? 0 : 1;  // a second page: a spill
  }
  tavrin::os_journal_hold(h, false);
  int32_t commit_rc = tavrin::os_journal_commit_marked();
  Bytes now = read_file(name_);
  bool dead_writers_pages_left =
      std::memcmp(now.data(), original_.data(), 2 * kPage) != 0 && !journal_active(name_);
  EXPECT_FALSE(dead_writers_pages_left)
      << "spill rc " << rc << ", commit rc " << commit_rc
      << ": pages 0-1 keep a dead writer's bytes and no active journal can undo them";
  tavrin::os_close(h);
  tavrin::os_journal_commit_marked();
}

// A group commit that failed half-way leaves its first member's journal active naming the
// group's sequence number; a later group of other files counts a higher number in. The first
// member then spills and its writer is killed: the recovery must not take the failed group
// for one that went through.
TEST(JournalFailedGroup, ASpillAfterAFailedGroupIsRolledBackAfterLaterGroupsWentThrough) {
  ScratchDir dir;
  const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT"), c = dir.file("C.DAT"),
                    d = dir.file("D.DAT");
  const Bytes original = pattern(kFileLen, 1);
  for (const std::string &n : {a, b, c, d}) write_file(n, original);
  ASSERT_TRUE(child_dies([&] {
    int32_t ha = -1, hb = -1, hc = -1, hd = -1;
    if (tavrin::os_open(a.c_str(), kJournaled, &ha) != 0 ||
        tavrin::os_open(b.c_str(), kSharedJournaled, &hb) != 0 ||
        tavrin::os_open(c.c_str(), kJournaled, &hc) != 0 ||
        tavrin::os_open(d.c_str(), kJournaled, &hd) != 0) {
      return false;
    }
    // A writer of B killed after a spill: B's journal is active, so B cannot commit.
    if (!child_dies([&] {
          int32_t other = -1;
          tavrin::os_journal_set_cache_limit(kPage);
          return tavrin::os_open(b.c_str(), kSharedJournaled, &other) == 0 &&
                 write_at(other, 4, pattern(10, 50)) &&
                 write_at(other, kPage + 4, pattern(10, 51));
        })) {
      return false;
    }
    if (!write_at(ha, 10, pattern(8, 70)) ||
        !write_at(hb, 2 * kPage + 10, pattern(8, 71))) {
      return false;
    }
    tavrin::os_journal_mark(ha);
    tavrin::os_journal_mark(hb);
    if (tavrin::os_journal_commit_marked() != XB_SHARING_VIOLATION) return false;
    if (!write_at(hc, 10, pattern(8, 72)) ||
        !write_at(hd, 10, pattern(8, 73))) {
      return false;
    }
    tavrin::os_journal_mark(hc);
    tavrin::os_journal_mark(hd);
    if (tavrin::os_journal_commit_marked() != 0) return false;
    tavrin::os_journal_set_cache_limit(kPage);
    return write_at(ha, kPage + 10, pattern(8, 74));  // spills A
  }));
  ASSERT_TRUE(read_file(a) != original);  // A's uncommitted pages reached the file
  Bytes j = read_file(a + "-journal");
  ASSERT_GE(j.size(), 512u);
  EXPECT_EQ(1u, u32_at(j, 20));  // active
  EXPECT_EQ(0u, u32_at(j, 24));  // commits alone again: the failed group's number is gone
  int32_t h = -1;
  ASSERT_EQ(0, tavrin::os_open(a.c_str(), 18, &h));  // the recovery at the open
  EXPECT_TRUE(read_file(a) == original) << "A keeps bytes of a commit that never went through";
  tavrin::os_close(h);
}

INSTANTIATE_TEST_SUITE_P(Hold, JournalRefusedCommit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? std::string("SpillUnderHold")
                                          : std::string("CommitAfterRelease");
                         });

// Redo commits: each commit's after-images go to the writer's log (synced), the pages in
// place unsynced. A power loss takes the in-place writes; the next open puts back every
// version from the logs of all writers of the file, in version order.
class JournalRedo : public Journal {
 protected:
  void SetUp() override {
    Journal::SetUp();
    tavrin::os_set_journal_redo(true);
  }
  void TearDown() override {
    tavrin::os_set_journal_redo(false);
    Journal::TearDown();
  }
};

// One turn of a writer under an exclusive whole-file lock: the first-lock recovery, the
// write held to the release, the commit, the lock given back.
bool locked_turn(int32_t h, uint32_t at, const Bytes &b) {
  constexpr uint32_t kLockAt = 0x7FFFFFF0u;
  if (tavrin::os_lock_region_waiting(h, kLockAt, 1, false, 5000) != 0) return false;
  bool ok = tavrin::os_journal_recover_under_lock(h) == 0;
  if (ok) {
    tavrin::os_journal_hold(h, true);
    ok = write_at(h, at, b);
    tavrin::os_journal_hold(h, false);
    ok = tavrin::os_journal_commit_marked() == 0 && ok;
  }
  return tavrin::os_lock_region(h, kLockAt, 1, 1) == 0 && ok;
}

// Two processes take turns on one file (each turn rewrites the same page, so the order of
// the versions shows), both are killed without closing, a power loss takes every in-place
// write: the open after it must give the bytes of the last turn.
TEST_F(JournalRedo, TwoWritersVersionsReplayInOrderAfterAPowerLoss) {
  SKIP_ON_REMOTE_TEMP_DIR("remote files commit by the rollback journal, not by redo");
  constexpr int kTurns = 6;  // alternating: even turns by the first writer, odd by the second
  int go[2][2];
  ASSERT_EQ(0, ::pipe(go[0]));
  ASSERT_EQ(0, ::pipe(go[1]));
  Bytes expected = original_;
  for (int t = 0; t < kTurns; ++t) {
    put(expected, 100, pattern(40, static_cast<uint8_t>(t + 20)));
    put(expected, kPage + 8 * t, pattern(8, static_cast<uint8_t>(t + 40)));
  }
  auto writer = [&](int me) {
    return [&, me] {
      int32_t h = -1;
      if (tavrin::os_open(name_.c_str(), kSharedJournaled, &h) != 0) return false;
      for (int t = me; t < kTurns; t += 2) {
        char token = 0;
        if (::read(go[me][0], &token, 1) != 1) return false;
        if (!locked_turn(h, 100, pattern(40, static_cast<uint8_t>(t + 20))) ||
            !locked_turn(h, kPage + 8 * t, pattern(8, static_cast<uint8_t>(t + 40)))) {
          return false;
        }
        if (::write(go[1 - me][1], &token, 1) != 1) return false;
      }
      if (me == 0) {  // the second writer's last turn done before both die
        char token = 0;
        if (::read(go[0][0], &token, 1) != 1) return false;
      }
      return true;
    };
  };
  pid_t second = ::fork();
  if (second == 0) ::_exit(child_dies(writer(1)) ? 0 : 1);
  char token = 0;
  ASSERT_EQ(1, ::write(go[0][1], &token, 1));
  EXPECT_TRUE(child_dies(writer(0)));
  int status = 0;
  ASSERT_EQ(second, ::waitpid(second, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < 2; ++i) {
    ::close(go[i][0]);
    ::close(go[i][1]);
  }
  ASSERT_TRUE(read_file(name_) == expected);  // in place, unsynced
  int logs = 0;
  for (const std::string &n : names_in(dir_.path())) logs += n.find("-redo-") != std::string::npos;
  ASSERT_EQ(2, logs);  // one log for each writer
  write_file(name_, original_);               // the power loss: none of it reached the disk
  tavrin::os_journal_pretend_new_boot();
  int32_t h = open_file(name_, 18);
  Bytes now = read_file(name_);
  ASSERT_EQ(expected.size(), now.size());
  EXPECT_TRUE(now == expected) << "first differing byte "
                               << (std::mismatch(now.begin(), now.end(), expected.begin()).first -
                                   now.begin());
  EXPECT_EQ(0, tavrin::os_close(h));
  EXPECT_EQ((std::set<std::string>{"T.DAT"}), names_in(dir_.path()));  // the logs' work done
}

// A redo commit whose in-place writes fail after its record is synced (here: past the
// writer's file size limit) went through: a caller told it failed must not find it in the
// file after all. The writer reports the result, closes and ends; the next open recovers.
TEST_F(JournalRedo, ACommitReportedFailedDoesNotAppearLater) {
  SKIP_ON_REMOTE_TEMP_DIR("remote files commit by the rollback journal, not by redo");
  constexpr uint32_t kBig = 64 * kPage + 100;  // past the log's first 256 KiB of blocks
  original_ = pattern(kBig, 3);
  write_file(name_, original_);
  const Bytes grown = pattern(200, 77);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {kBig + 200, kBig + 200};  // the file may not grow past one page
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int32_t h = -1;
    if (tavrin::os_open(name_.c_str(), kJournaled, &h) != 0) ::_exit(10);
    if (!write_at(h, kBig + 4000, grown)) ::_exit(11);
    tavrin::os_journal_mark(h);
    int32_t rc = tavrin::os_journal_commit_marked();
    tavrin::os_close(h);
    tavrin::os_journal_commit_marked();
    ::_exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  const bool reported_ok = WEXITSTATUS(status) == 0;
  ASSERT_LT(WEXITSTATUS(status), 2) << "the writer failed before its commit";
  int32_t h = open_file(name_, 18);
  EXPECT_EQ(0, tavrin::os_close(h));
  Bytes now = read_file(name_);
  const bool appears = now.size() == kBig + 4000 + grown.size() &&
                       std::equal(grown.begin(), grown.end(), now.begin() + kBig + 4000);
  EXPECT_EQ(reported_ok, appears) << (reported_ok ? "reported committed, lost"
                                                  : "reported failed, yet in the file");
}

}  // namespace
}  // namespace tavrin_test
