// Review cases for the journal's whole-file holds: a writer whose commit was refused by a
// dead writer's active journal, then takes the file's lock, must not journal over it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/os.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSharedJournaled = 66 | tavrin::kOpenJournal;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kFileLen = 3 * kPage + 100;

Bytes pattern(uint32_t len, uint8_t seed) {
  Bytes b(len);
  for (uint32_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return b;
}

bool child_dies(const std::function<bool()> &body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!body()) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

class JournalHoldReview : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    name_ = dir_.file("T.DAT");
    original_ = pattern(kFileLen, 1);
    write_file(name_, original_);
  }
  void TearDown() override { tavrin::os_journal_set_cache_limit(0); }
  static bool write(int32_t h, uint32_t at, const Bytes &b) {
    return tavrin::os_write_all_at(h, at, b.data(), static_cast<uint32_t>(b.size())) == 0;
  }
  ScratchDir dir_;
  std::string name_;
  Bytes original_;
};

// A sharer (shared open, record-lock style writes) and a second writer that spills pages 0
// and 1 and is killed: its journal is active, its pages are in the file. The sharer's own
// commit is refused; then it takes the whole-file lock (recovery skipped: it has changes of
// its own) and releases it, or spills under it. Whatever it commits then, the dead writer's
// pages must not stay in the file without their before-images.
TEST_P(JournalHoldReview, ADeadWritersJournalIsNotOverwrittenAfterARefusedCommit) {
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

INSTANTIATE_TEST_SUITE_P(Hold, JournalHoldReview, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? std::string("SpillUnderHold")
                                          : std::string("CommitAfterRelease");
                         });

}  // namespace
}  // namespace tavrin_test
