// A writer whose commit a dead writer's active journal refused, then takes the file's
// whole-file lock, must not journal over that journal; and a member of a failed group commit
// must not pass for one of a later group that went through.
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

bool write_at(int32_t h, uint32_t at, const Bytes &b) {
  return tavrin::os_write_all_at(h, at, b.data(), static_cast<uint32_t>(b.size())) == 0;
}


class JournalRefusedCommit : public ::testing::TestWithParam<bool> {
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
  constexpr uint32_t kJournaled = 18 | tavrin::kOpenJournal;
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

}  // namespace
}  // namespace tavrin_test
