// Whole-file locks of journaled data files: a file opened for sharing commits at the end of
// each call that changed it, but under this process's exclusive lock its changes wait for the
// last release; a refused first lock commits nothing; another process's first lock puts back
// the file of a writer killed under its lock.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/os.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using Bytes = std::vector<uint8_t>;

class JournalLock : public EngineTest {
 protected:
  int32_t open_new(uint32_t mode) {
    uint8_t fields[32] = {};
    std::memcpy(fields, "NAME", 4);
    fields[11] = 'C';
    fields[16] = 8;
    CreateDataPack cd{CREATE_DATA_XB, 0, name_.c_str(), 1, fields, 3};
    EXPECT_EQ(0, engine_call(&cd));
    return open_again(mode);
  }
  int32_t open_again(uint32_t mode) {
    OpenDataPack od{OPEN_DATA_XB, 0, 0, name_.c_str(), static_cast<int32_t>(mode)};
    EXPECT_EQ(0, engine_call(&od));
    return od.handle;
  }
  int32_t add(int32_t handle) {
    char record[] = " ABCDEFGH";
    AccessPack p{ADD_RECORD_XB, 0, handle, 0, record, nullptr, nullptr};
    return engine_call(&p);
  }
  int32_t lock_call(int32_t func, int32_t handle, bool shared = false) {
    LockPack p{func, 0, handle, 0, shared ? 1 : 0, 0, 0, nullptr};
    return engine_call(&p);
  }
  std::string name_ = dir_.file("T.DBF");
};

TEST_F(JournalLock, ASharedFileCommitsEachCallButWaitsForTheLastReleaseOfItsLock) {
  int32_t h = open_new(XB_OPEN_SHARED | XB_OPEN_JOURNAL);
  Bytes empty = read_file(name_);
  ASSERT_EQ(0, add(h));
  EXPECT_GT(read_file(name_).size(), empty.size());  // the record is there once the call returned
  HandlePack flush{FLUSH_DATA_XB, 0, h, 0};
  ASSERT_EQ(0, engine_call(&flush));
  Bytes one = read_file(name_);
  ASSERT_EQ(1u, u32_at(one, 4));
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, h));
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, h));  // counted: two releases to go
  ASSERT_EQ(0, add(h));
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, h));
  EXPECT_TRUE(read_file(name_) == one);
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, h));
  Bytes two = read_file(name_);
  EXPECT_EQ(one.size() + 9, two.size());
  EXPECT_EQ(2u, u32_at(two, 4));  // the header written at the release came with it
  EXPECT_FALSE(journal_active(name_));
}

// A refused relock from shared to exclusive leaves the journal's hold as it found it, so that
// the file's later changes still commit each call.
TEST_F(JournalLock, ARefusedRelockToExclusiveLeavesLaterChangesCommittingEachCall) {
  const uint32_t mode = XB_OPEN_SHARED | XB_OPEN_JOURNAL;
  int32_t h = open_new(mode);
  int32_t other = open_again(mode);  // another open file description: its locks conflict
  Bytes empty = read_file(name_);
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, other, true));
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, h, true));
  EXPECT_NE(0, lock_call(RELOCK_DATA_XB, h, false));  // the other shares the file
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, h));
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, other));
  ASSERT_EQ(0, add(h));
  EXPECT_GT(read_file(name_).size(), empty.size()) << "the record waits in memory";
}

TEST_F(JournalLock, ARefusedFirstLockCommitsNothing) {
  int32_t h = open_new(XB_OPEN_EXCLUSIVE | XB_OPEN_JOURNAL);
  Bytes committed = read_file(name_);
  ASSERT_EQ(0, add(h));
  EXPECT_EQ(XB_HEADER_CHANGED, lock_call(LOCK_DATA_XB, h));  // unwritten header changes
  EXPECT_TRUE(read_file(name_) == committed);
  HandlePack flush{FLUSH_DATA_XB, 0, h, 0};
  ASSERT_EQ(0, engine_call(&flush));
  EXPECT_EQ(committed.size() + 9, read_file(name_).size());  // the record and the end mark
}

// This process's handle with the journal off, and on (but with no changes of its own).
TEST_F(JournalLock, AFirstLockPutsBackTheFileOfAWriterKilledUnderItsLock) {
  for (uint32_t my_mode : {uint32_t{XB_OPEN_SHARED}, uint32_t{XB_OPEN_SHARED | XB_OPEN_JOURNAL}}) {
    SCOPED_TRACE(my_mode);
    name_ = dir_.file("T" + std::to_string(my_mode) + ".DBF");
    int32_t mine = open_new(my_mode);
    ASSERT_EQ(0, add(mine));
    HandlePack flush{FLUSH_DATA_XB, 0, mine, 0};
    ASSERT_EQ(0, engine_call(&flush));
    Bytes committed = read_file(name_);
    pid_t pid = ::fork();
    if (pid == 0) {
      tavrin::os_journal_set_cache_limit(4096);  // the adds spill into the file
      OpenDataPack od{OPEN_DATA_XB, 0, 0, name_.c_str(), XB_OPEN_SHARED | XB_OPEN_JOURNAL};
      if (engine_call(&od) != 0 || lock_call(LOCK_DATA_XB, od.handle) != 0) ::_exit(3);
      for (int i = 0; i < 1000; ++i) {
        if (add(od.handle) != 0) ::_exit(4);
      }
      ::kill(::getpid(), SIGKILL);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_GT(read_file(name_).size(), committed.size() + 4096);  // spilled records
    ASSERT_TRUE(journal_active(name_));
    ASSERT_EQ(0, lock_call(LOCK_DATA_XB, mine));
    EXPECT_TRUE(read_file(name_) == committed);
    // Deleted, unless this process keeps it for its own commits.
    if ((my_mode & XB_OPEN_JOURNAL) == 0 && std::getenv("TAVRIN_JOURNAL") == nullptr) {
      EXPECT_FALSE(file_exists(name_ + "-journal"));
    }
    EXPECT_FALSE(journal_active(name_));
    StatDataPack stat{};
    stat.func = STAT_DATA_XB;
    stat.handle = mine;
    ASSERT_EQ(0, engine_call(&stat));
    EXPECT_EQ(1, stat.record_count);
    ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, mine));
  }
}

}  // namespace
}  // namespace tavrin_test
