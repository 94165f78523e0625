// The tree undo log: with a log attached, a store or delete broken off by a failing node read,
// node write or before-image read leaves the index with exactly the keys it had, sound, and
// the next attempt goes on from there. Nodes of 7 keys make splits, merges and root changes
// of every depth with a hundred keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <vector>

#include "index/index.h"
#include "index_fixture.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;

class BtreeUndoTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    images_.assign(static_cast<size_t>(tavrin::kTreeUndoNodes) * 512, 0);
    log_.images = images_.data();
    log_.node_size = 512;
    tavrin::attach_tree_undo(&log_);
  }
  void TearDown() override {
    tavrin::attach_tree_undo(nullptr);
    IndexTest::TearDown();
  }

  // Runs op with the k-th call of fault failing, for k = 1, 2, ... until op succeeds; after
  // every failure the index holds the keys of model and is sound. Gives the failures seen.
  int until_done(const std::function<int32_t()> &op, OsOp fault,
                 const std::vector<uint64_t> &model) {
    for (int k = 1; k < 200; ++k) {
      tavrin::os_fault_arm(fault, k, EIO);
      int32_t rc = op();
      tavrin::os_fault_disarm();
      if (rc == 0) return k - 1;
      EXPECT_EQ(EIO, rc);
      EXPECT_EQ(0, log_.restore_rc);
      EXPECT_EQ(model, all_keys());
      expect_sound("after a broken-off operation");
      if (HasFailure()) return k;
    }
    ADD_FAILURE() << "never succeeded";
    return 0;
  }

  std::vector<uint8_t> images_;
  tavrin::TreeUndoLog log_{};
};

TEST_F(BtreeUndoTest, BrokenOffStoresAndDeletesLeaveTheKeysTheyFound) {
  open_new(64, 512);
  std::vector<uint64_t> keys(100);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = i + 1;
  std::mt19937 rng(11);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<uint64_t> model;
  int failures = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    uint64_t n = keys[i];
    failures += until_done([&] { return store(n, static_cast<uint32_t>(n)); },
                           i % 2 == 0 ? OsOp::kWrite : OsOp::kRead, model);
    model.insert(std::upper_bound(model.begin(), model.end(), n), n);
    if (HasFailure()) return;
  }
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < keys.size(); ++i) {
    uint64_t n = keys[i];
    failures += until_done([&] { return remove(n); },
                           i % 2 == 0 ? OsOp::kWrite : OsOp::kRead, model);
    model.erase(std::find(model.begin(), model.end(), n));
    if (HasFailure()) return;
  }
  EXPECT_GT(failures, 400);
  EXPECT_TRUE(all_keys().empty());
}

// An index whose nodes do not fit the images works as without a log, which it leaves alone.
TEST_F(BtreeUndoTest, NodesLargerThanTheImagesRunWithoutIt) {
  open_new(8, 1024);
  for (uint64_t n = 1; n <= 200; ++n) ASSERT_EQ(0, store(n, static_cast<uint32_t>(n)));
  EXPECT_EQ(0, remove(7));
  EXPECT_EQ(199u, all_keys().size());
  EXPECT_EQ(0u, log_.fresh_from);
  expect_sound();
}

}  // namespace
}  // namespace tavrin_test
