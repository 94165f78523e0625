// The tree against a sorted in-memory model: random stores, deletes, searches and steps with
// merging on and off, the result, current key and walk of every step compared with the model
// and the whole file proved sound by the checker. Small nodes (7 keys of 64 bytes) make deep
// trees of few keys, checked after every step; a larger tree of 8-byte keys is checked every
// 200 steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "index/index.h"
#include "index_fixture.h"

namespace tavrin_test {
namespace {

// Where the model's position stands: next gives the least key above pivot, previous the
// greatest key below it; no position at all after previous ran off the start or a reset.
struct ModelCursor {
  bool none = true;
  uint64_t pivot = 0;
  bool at_end = false;  // after next ran off the end: above every key
};

struct Config {
  const char *name;
  int32_t node_size;
  uint32_t keylen;
  uint64_t key_space;
  int steps;
  int check_every;
  bool no_merge;
};

constexpr Config kConfigs[] = {
    {"7 keys a node, merging", 512, 64, 600, 15000, 1, false},
    {"7 keys a node, no merging", 512, 64, 600, 8000, 1, true},
    {"31 keys a node, merging", 512, 8, 40000, 30000, 200, false},
    {"31 keys a node, no merging", 512, 8, 40000, 15000, 200, true},
    {"28 keys in 2048-byte nodes, merging", 2048, 64, 5000, 8000, 50, false},
};

class BtreeModelTest : public IndexTest {
 protected:
  std::map<uint64_t, uint32_t> model_;
  ModelCursor cur_;
  uint64_t current_key_ = 0;
  uint32_t current_recno_ = 0;

  void set_on(uint64_t key) {
    cur_ = ModelCursor{false, key, false};
  }
  void land(uint64_t key) {
    set_on(key);
    current_key_ = key;
    current_recno_ = model_.at(key);
  }
  void reset_model() {
    cur_ = ModelCursor{};
    current_key_ = 0;
    current_recno_ = 0;
  }

  void expect_step(int32_t func, int32_t want_rc, uint64_t want_key) {
    uint64_t got = 0;
    uint32_t recno = 0;
    int32_t rc = step(func, &got, &recno);
    ASSERT_EQ(want_rc, rc) << "function " << func;
    if (rc == 0) {
      ASSERT_EQ(want_key, got) << "function " << func;
      ASSERT_EQ(model_.at(want_key), recno);
    }
  }

  void do_next() {
    if (model_.empty()) return reset_model(), expect_step(NEXT_KEY_XB, XB_INDEX_EMPTY, 0);
    auto it = cur_.none ? model_.begin()
                        : (cur_.at_end ? model_.end() : model_.upper_bound(cur_.pivot));
    if (it == model_.end()) {
      cur_.none = false;
      cur_.at_end = true;
      return expect_step(NEXT_KEY_XB, XB_END_OF_INDEX, 0);
    }
    land(it->first);
    expect_step(NEXT_KEY_XB, 0, it->first);
  }

  void do_prev() {
    if (model_.empty()) return reset_model(), expect_step(PREV_KEY_XB, XB_INDEX_EMPTY, 0);
    if (cur_.none) return expect_step(PREV_KEY_XB, XB_START_OF_INDEX, 0);
    auto it = cur_.at_end ? model_.end() : model_.lower_bound(cur_.pivot);
    if (it == model_.begin()) {
      cur_.none = true;
      return expect_step(PREV_KEY_XB, XB_START_OF_INDEX, 0);
    }
    --it;
    land(it->first);
    expect_step(PREV_KEY_XB, 0, it->first);
  }

  void do_first() {
    if (model_.empty()) return reset_model(), expect_step(FIRST_KEY_XB, XB_INDEX_EMPTY, 0);
    land(model_.begin()->first);
    expect_step(FIRST_KEY_XB, 0, model_.begin()->first);
  }

  void do_last() {
    if (model_.empty()) return reset_model(), expect_step(LAST_KEY_XB, XB_INDEX_EMPTY, 0);
    land(model_.rbegin()->first);
    expect_step(LAST_KEY_XB, 0, model_.rbegin()->first);
  }

  void do_equal(uint64_t key) {
    uint32_t recno = 0xABCD;
    int32_t rc = equal(key, &recno);
    if (model_.empty()) {
      reset_model();
      ASSERT_EQ(XB_INDEX_EMPTY, rc);
    } else if (model_.count(key)) {
      ASSERT_EQ(0, rc);
      ASSERT_EQ(model_.at(key), recno);
      land(key);
    } else {
      ASSERT_EQ(XB_KEY_NOT_FOUND, rc);
      ASSERT_EQ(0xABCDu, recno);
      set_on(key);
    }
  }

  void do_store(uint64_t key, uint32_t recno) {
    int32_t rc = store(key, recno);
    if (model_.count(key)) {
      ASSERT_EQ(XB_KEY_EXISTS, rc);
      set_on(key);
      return;
    }
    ASSERT_EQ(0, rc);
    model_[key] = recno;
    land(key);
  }

  void do_delete(uint64_t key) {
    int32_t rc = remove(key);
    if (model_.empty()) {
      ASSERT_EQ(XB_INDEX_EMPTY, rc);
      return;
    }
    if (!model_.count(key)) {
      ASSERT_EQ(XB_KEY_NOT_FOUND, rc);
      set_on(key);
      return;
    }
    ASSERT_EQ(0, rc);
    model_.erase(key);
    if (model_.empty()) return reset_model();
    set_on(key);
    // The current key is the entry now at the deleted key's place in its node: the key that
    // followed, or zeros when the place is past the node's last entry.
    uint32_t recno = 0;
    uint64_t got = current(&recno);
    auto after = model_.upper_bound(key);
    if (got == 0 && recno == 0) {
      current_key_ = 0;
      current_recno_ = 0;
    } else {
      ASSERT_NE(model_.end(), after);
      ASSERT_EQ(after->first, got);
      ASSERT_EQ(after->second, recno);
      current_key_ = got;
      current_recno_ = recno;
    }
  }

  void expect_current() {
    uint32_t recno = 0;
    uint64_t got = current(&recno);
    ASSERT_EQ(current_key_, got);
    ASSERT_EQ(current_recno_, recno);
  }

  void run_config(const Config &c) {
    open_new(c.keylen, c.node_size);
    if (c.no_merge) {
      IndexControlBlock *block = nullptr;
      ASSERT_EQ(0, tavrin::lookup_index(h_, &block));
      block->state |= XB_STATE_NO_MERGE;
    }
    std::mt19937_64 rng(12345 + c.keylen + c.no_merge);
    uint32_t next_recno = 1;
    uint32_t deepest = 0;
    for (int i = 0; i < c.steps; ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      uint64_t key = 1 + rng() % c.key_space;
      int choice = static_cast<int>(rng() % 100);
      // Stores win over deletes early on so that the tree grows, deletes later so it shrinks.
      int store_share = i < c.steps / 2 ? 45 : 25;
      if (choice < store_share) do_store(key, next_recno++);
      else if (choice < 70) do_delete(key);
      else if (choice < 80) do_equal(key);
      else if (choice < 88) do_next();
      else if (choice < 96) do_prev();
      else if (choice < 98) do_first();
      else do_last();
      if (HasFatalFailure()) return;
      expect_current();
      if (HasFatalFailure()) return;
      if (i % c.check_every == 0) {
        auto report = check();
        ASSERT_EQ(model_.size(), report.keys);
        deepest = std::max(deepest, report.depth);
      }
    }
    EXPECT_GE(deepest, 3u) << "the tree never grew past two levels";
    auto report = check();
    ASSERT_EQ(model_.size(), report.keys);
    // The index survives close and reopen with the same keys.
    ASSERT_EQ(0, close());
    ASSERT_EQ(0, open(path(), &h_));
    std::vector<uint64_t> want;
    for (const auto &e : model_) want.push_back(e.first);
    EXPECT_EQ(want, all_keys());
    expect_sound("after reopen");
    ASSERT_EQ(0, close());
  }
};

TEST_F(BtreeModelTest, RandomOperationsAgainstASortedModel) {
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    model_.clear();
    reset_model();
    run_config(c);
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, std::remove(path().c_str()));
  }
}

TEST_F(BtreeModelTest, TreeOperationsDoNotAllocate) {
  open_new();
  intptr_t before = query_sysvar(XB_SV_ALLOC_COUNTS);
  std::mt19937 rng(7);
  std::set<uint64_t> keys;
  uint64_t got = 0;
  int stepped = 0;
  for (int i = 0; i < 20000; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    uint64_t key = rng() % 5000;
    switch (i % 5) {
      case 0: case 1:
        ASSERT_EQ(keys.count(key) ? XB_KEY_EXISTS : 0, store(key, 1));
        keys.insert(key);
        break;
      case 2:
        ASSERT_EQ(keys.empty() ? XB_INDEX_EMPTY : keys.count(key) ? 0 : XB_KEY_NOT_FOUND,
                  remove(key));
        keys.erase(key);
        break;
      case 3: {
        int32_t rc = step(NEXT_KEY_XB, &got);
        ASSERT_TRUE(rc == 0 || rc == XB_END_OF_INDEX) << rc;
        stepped += rc == 0;
        break;
      }
      default: {
        int32_t rc = step(PREV_KEY_XB, &got);
        ASSERT_TRUE(rc == 0 || rc == XB_START_OF_INDEX || rc == XB_INDEX_EMPTY) << rc;
        stepped += rc == 0;
        break;
      }
    }
  }
  EXPECT_EQ(before, query_sysvar(XB_SV_ALLOC_COUNTS));
  EXPECT_GT(stepped, 4000);  // most steps landed on a key
  EXPECT_EQ(std::vector<uint64_t>(keys.begin(), keys.end()), all_keys());
  expect_sound();
}

}  // namespace
}  // namespace tavrin_test
