// Walking an index: first and next to the end and back with previous to the start, last,
// failed searches followed by next or previous, deletions followed by next, and the current
// key after each step, on a one-level tree and on a three-level tree.
#include <gtest/gtest.h>

#include <functional>

#include "index_fixture.h"

namespace tavrin_test {
namespace {

// In BtreeWalkTest::run, kEqual goes through equal(), kDelete through remove(), and the other five
// through step() with the matching function code.
enum class Op { kFirst, kNext, kPrev, kLast, kEqual, kDelete, kCurrent };

// One call and what it must give. The return code is compared first, and key counts only when that
// code is 0, so rows that expect a failure just carry 0 there.
struct Step {
  Op op;
  uint64_t arg;       // the key of kEqual and kDelete
  int32_t rc;
  uint64_t key;       // the key a successful step gives (not checked for kEqual/kDelete)
  bool or_zero;       // kCurrent: the key may also be all zeros (place past a node's end)
};

// The gaps of ten leave room for searches that must miss, such as 5, 15, 25 and top + 5. Key 10 *
// n is stored with record number n, so a key divided by 10 gives the record number to expect.
struct Tree {
  const char *name;
  uint64_t count;     // keys 10, 20, ..., 10 * count, stored ascending
};

// A node here takes 31 keys, so five stay in the root. Two levels could hold up to 31 + 32 * 31 =
// 1023 keys, but ascending inserts leave a split node with about half its keys, which is why 600
// already reach a third level.
constexpr Tree kTrees[] = {{"one level", 5}, {"three levels", 600}};

// The steps come from a function because the expected keys near the end depend on the tree's size.
// The other keys used are 40 at most, so the same scenario also fits the tree of five keys.
struct Scenario {
  const char *name;
  std::function<std::vector<Step>(uint64_t top)> steps;  // top: the greatest key
};

const Scenario kScenarios[] = {
    {"first then previous fails, next gives the first again",
     [](uint64_t) {
       // The failed previous moves the position in front of 10 but leaves 10 as the current key.
       // The next step therefore lands on 10 again and not on 20.
       return std::vector<Step>{{Op::kFirst, 0, 0, 10, false},
                                {Op::kPrev, 0, XB_START_OF_INDEX, 0, false},
                                {Op::kCurrent, 0, 0, 10, false},
                                {Op::kNext, 0, 0, 10, false},
                                {Op::kNext, 0, 0, 20, false},
                                {Op::kCurrent, 0, 0, 20, false}};
     }},
    {"last then next fails, previous gives the last again",
     [](uint64_t top) {
       // Running off the end twice must not move the position further: a single previous is enough
       // to come back to top.
       return std::vector<Step>{{Op::kLast, 0, 0, top, false},
                                {Op::kNext, 0, XB_END_OF_INDEX, 0, false},
                                {Op::kNext, 0, XB_END_OF_INDEX, 0, false},
                                {Op::kCurrent, 0, 0, top, false},
                                {Op::kPrev, 0, 0, top, false},
                                {Op::kPrev, 0, 0, top - 10, false}};
     }},
    {"failed search then next gives the key above",
     [](uint64_t) {
       // A failed search separates position and current key: the position goes to the gap between
       // 20 and 30, while the current key stays 10 from the first step.
       return std::vector<Step>{{Op::kFirst, 0, 0, 10, false},
                                {Op::kEqual, 25, XB_KEY_NOT_FOUND, 0, false},
                                {Op::kCurrent, 0, 0, 10, false},
                                {Op::kNext, 0, 0, 30, false},
                                {Op::kNext, 0, 0, 40, false}};
     }},
    {"failed search then previous gives the key below",
     [](uint64_t) {
       return std::vector<Step>{{Op::kEqual, 25, XB_KEY_NOT_FOUND, 0, false},
                                {Op::kPrev, 0, 0, 20, false},
                                {Op::kPrev, 0, 0, 10, false},
                                {Op::kPrev, 0, XB_START_OF_INDEX, 0, false},
                                {Op::kNext, 0, 0, 10, false}};
     }},
    {"failed search below the first key",
     [](uint64_t) {
       // The search is repeated because the failed previous has moved the position off the start.
       // Next has to be tried from the gap that the search itself leaves.
       return std::vector<Step>{{Op::kEqual, 5, XB_KEY_NOT_FOUND, 0, false},
                                {Op::kPrev, 0, XB_START_OF_INDEX, 0, false},
                                {Op::kEqual, 5, XB_KEY_NOT_FOUND, 0, false},
                                {Op::kNext, 0, 0, 10, false}};
     }},
    {"failed search above the last key",
     [](uint64_t top) {
       return std::vector<Step>{{Op::kEqual, top + 5, XB_KEY_NOT_FOUND, 0, false},
                                {Op::kNext, 0, XB_END_OF_INDEX, 0, false},
                                {Op::kPrev, 0, 0, top, false},
                                {Op::kEqual, top + 5, XB_KEY_NOT_FOUND, 0, false},
                                {Op::kPrev, 0, 0, top, false}};
     }},
    {"found search then next and previous",
     [](uint64_t) {
       // A found search leaves the position on the key itself, so next goes to 30 and not to 20
       // again.
       return std::vector<Step>{{Op::kEqual, 20, 0, 0, false}, {Op::kCurrent, 0, 0, 20, false},
                                {Op::kNext, 0, 0, 30, false},  {Op::kPrev, 0, 0, 20, false},
                                {Op::kPrev, 0, 0, 10, false}};
     }},
    {"delete then next gives the key that followed",
     [](uint64_t) {
       // The current key after a deletion is whatever entry now fills the freed place in the node.
       // That is 30, or zeros when 20 was the node's last entry, hence or_zero. Next must give 30
       // in both cases.
       return std::vector<Step>{{Op::kDelete, 20, 0, 0, false}, {Op::kCurrent, 0, 0, 30, true},
                                {Op::kNext, 0, 0, 30, false},   {Op::kCurrent, 0, 0, 30, false}};
     }},
    {"delete then previous gives the key that preceded",
     [](uint64_t) {
       // The position stays in the gap left by 20, so previous gives 10, and next then passes over
       // the gap to 30.
       return std::vector<Step>{{Op::kDelete, 20, 0, 0, false}, {Op::kPrev, 0, 0, 10, false},
                                {Op::kNext, 0, 0, 30, false}};
     }},
    {"delete of the last key then next fails",
     [](uint64_t top) {
       // Nothing follows the deleted key in its node, so zeros are the one right answer here and
       // or_zero stays false.
       return std::vector<Step>{{Op::kDelete, top, 0, 0, false},
                                {Op::kCurrent, 0, 0, 0, false},
                                {Op::kNext, 0, XB_END_OF_INDEX, 0, false},
                                {Op::kPrev, 0, 0, top - 10, false}};
     }},
    {"delete of an absent key fails and keeps the current key",
     [](uint64_t) {
       return std::vector<Step>{{Op::kFirst, 0, 0, 10, false},
                                {Op::kDelete, 15, XB_KEY_NOT_FOUND, 0, false},
                                {Op::kCurrent, 0, 0, 10, false},
                                {Op::kNext, 0, 0, 20, false}};
     }},
};

class BtreeWalkTest : public IndexTest {
 protected:
  void build(uint64_t count) {
    open_new();
    for (uint64_t n = 1; n <= count; ++n) {
      ASSERT_EQ(0, store(10 * n, static_cast<uint32_t>(n)));
    }
  }
  // Runs the steps; after every step CURRENT_KEY_XB must give the key the last successful
  // step ended on (failed steps leave it; after a deletion only the scenario says what it is).
  // The tree was built ascending, so the current key starts as the last one stored, top.
  void run(const std::vector<Step> &steps, uint64_t top) {
    // Building the tree leaves the last stored key as the current one, so the check at the end of
    // the loop can already run after a first step that fails.
    bool known = true;
    uint64_t want_current = top;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step &s = steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      uint64_t got = 0;
      uint32_t recno = 0;
      int32_t rc = 0;
      switch (s.op) {
        case Op::kFirst: rc = step(FIRST_KEY_XB, &got, &recno); break;
        case Op::kNext: rc = step(NEXT_KEY_XB, &got, &recno); break;
        case Op::kPrev: rc = step(PREV_KEY_XB, &got, &recno); break;
        case Op::kLast: rc = step(LAST_KEY_XB, &got, &recno); break;
        case Op::kCurrent: rc = step(CURRENT_KEY_XB, &got, &recno); break;
        case Op::kEqual: rc = equal(s.arg, &recno); break;
        case Op::kDelete: rc = remove(s.arg); break;
      }
      ASSERT_EQ(s.rc, rc);
      // Which entry took the deleted key's place depends on the node layout, so the check of the
      // current key pauses until a later step succeeds and sets it anew.
      if (rc == 0 && s.op == Op::kDelete) known = false;
      if (rc == 0 && s.op == Op::kEqual) {
        // equal() returns no key, so the expected current key is the one searched for. For 20 the
        // record number must be 2.
        EXPECT_EQ(s.arg / 10, recno);
        known = true;
        want_current = s.arg;
      }
      if (rc == 0 && s.op != Op::kEqual && s.op != Op::kDelete) {
        // A zero key is accepted only together with record number 0, as a place past the node's
        // end has neither.
        if (s.or_zero && got == 0) {
          EXPECT_EQ(0u, recno);
        } else {
          EXPECT_EQ(s.key, got);
          EXPECT_EQ(s.key / 10, recno);
        }
        known = true;
        // Taking got instead of s.key carries an accepted zero key forward: the check below then
        // expects key 0 and record number 0 / 10 = 0.
        want_current = got;
      }
      // This extra read happens between the scenario's steps, so it also shows that asking for the
      // current key does not move the position.
      if (known) {
        uint32_t cur_recno = 0;
        EXPECT_EQ(want_current, current(&cur_recno)) << "current key";
        EXPECT_EQ(want_current / 10, cur_recno);
      }
    }
  }
};

TEST_F(BtreeWalkTest, EdgeCasesOfTheWalk) {
  for (const Tree &tree : kTrees) {
    for (const Scenario &sc : kScenarios) {
      SCOPED_TRACE(std::string(tree.name) + ": " + sc.name);
      // Some scenarios delete keys, so each run gets a newly built tree, and the file is removed
      // afterwards to free the path for the next one.
      build(tree.count);
      run(sc.steps(10 * tree.count), 10 * tree.count);
      expect_sound();
      ASSERT_EQ(0, close());
      ASSERT_EQ(0, std::remove(path().c_str()));
    }
  }
}

TEST_F(BtreeWalkTest, ForwardToTheEndBackToTheStartAndForwardAgain) {
  for (const Tree &tree : kTrees) {
    SCOPED_TRACE(tree.name);
    build(tree.count);
    uint64_t got = 0;
    ASSERT_EQ(0, step(FIRST_KEY_XB, &got));
    EXPECT_EQ(10u, got);
    for (uint64_t n = 2; n <= tree.count; ++n) {
      ASSERT_EQ(0, step(NEXT_KEY_XB, &got));
      ASSERT_EQ(10 * n, got);
    }
    EXPECT_EQ(XB_END_OF_INDEX, step(NEXT_KEY_XB, &got));
    // After the end was passed, the first previous gives the last key itself, so this loop starts
    // at tree.count and not one below it.
    for (uint64_t n = tree.count; n >= 1; --n) {
      ASSERT_EQ(0, step(PREV_KEY_XB, &got));
      ASSERT_EQ(10 * n, got);
    }
    EXPECT_EQ(XB_START_OF_INDEX, step(PREV_KEY_XB, &got));
    // A second failure at the start must not push the position further away: the single next below
    // still reaches 10.
    EXPECT_EQ(XB_START_OF_INDEX, step(PREV_KEY_XB, &got));
    ASSERT_EQ(0, step(NEXT_KEY_XB, &got));
    EXPECT_EQ(10u, got);
    EXPECT_EQ(10u, current());
    ASSERT_EQ(0, close());
    ASSERT_EQ(0, std::remove(path().c_str()));
  }
}

// Most steps of a walk stay in the leaf already in the node buffer; the position they leave
// must be one that the steps across nodes and back go on from, at every place of a leaf.
TEST_F(BtreeWalkTest, EveryStepLeavesAPositionTheOtherStepsGoOnFrom) {
  const uint64_t count = kTrees[1].count;
  build(count);
  IndexControlBlock *block = nullptr;
  ASSERT_EQ(0, tavrin::lookup_index(h_, &block));
  uint64_t got = 0;
  uint32_t recno = 0;
  ASSERT_EQ(0, step(FIRST_KEY_XB, &got));
  for (uint64_t n = 2; n <= count; ++n) {
    SCOPED_TRACE(n);
    // The count is taken anew for each step, after any detour of the round before, so the
    // difference covers just this one next, including one that crosses into another node.
    uint32_t ops = block->stats[0];
    ASSERT_EQ(0, step(NEXT_KEY_XB, &got, &recno));
    ASSERT_EQ(10 * n, got);
    ASSERT_EQ(n, recno);
    ASSERT_EQ(ops + 1, block->stats[0]) << "one operation per step";
    // For n = 7 the detour goes to 60 and back to 70. Had it left the position elsewhere, the next
    // round would miss key 80.
    if (n % 7 == 0) {  // back and forth again from here, then on with the walk
      ASSERT_EQ(0, step(PREV_KEY_XB, &got));
      ASSERT_EQ(10 * (n - 1), got);
      ASSERT_EQ(0, step(NEXT_KEY_XB, &got));
      ASSERT_EQ(10 * n, got);
      ASSERT_EQ(10 * n, current());
    }
  }
  EXPECT_EQ(XB_END_OF_INDEX, step(NEXT_KEY_XB, &got));
  ASSERT_EQ(0, step(PREV_KEY_XB, &got));
  EXPECT_EQ(10 * count, got);
  expect_sound();
}

TEST_F(BtreeWalkTest, OperationCounterCountsSearchesFromTheRootAndSteps) {
  open_new();
  IndexControlBlock *block = nullptr;
  ASSERT_EQ(0, tavrin::lookup_index(h_, &block));
  uint64_t got = 0;
  uint32_t recno = 0;
  // The cases share one index and depend on their order: the deletion of 10, for example, finds
  // its key in the node that the step to the last key left current.
  struct Case {
    const char *what;
    std::function<int32_t()> call;
    uint32_t searches_and_steps;
  } cases[] = {
      {"first store, into the empty index", [&] { return store(10, 1); }, 0},
      {"store beside it", [&] { return store(20, 2); }, 1},
      {"equal", [&] { return equal(10, &recno); }, 1},
      {"first: a reset and a step", [&] { return step(FIRST_KEY_XB, &got); }, 1},
      {"current", [&] { return step(CURRENT_KEY_XB, &got); }, 0},
      {"last: a search and a step back", [&] { return step(LAST_KEY_XB, &got); }, 2},
      {"delete found in the current node", [&] { return remove(10); }, 1},
      {"delete with no position",
       [&] { return flush() + by_handle(READ_INDEX_HEADER_XB, h_) + remove(20); }, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The counter runs on through all the cases, so each is judged by the difference it makes.
    uint32_t before = block->stats[0];
    ASSERT_EQ(0, c.call());
    EXPECT_EQ(c.searches_and_steps, block->stats[0] - before);
  }
  // A split places the new key by one more search from the root.
  for (uint64_t n = 100; n < 131; ++n) ASSERT_EQ(0, store(n, 1));
  // The two deletions above emptied the index, so keys 100 to 130 are its whole content and
  // exactly fill the root. The next store has to split it.
  ASSERT_EQ(31, stat().key_count);
  uint32_t before = block->stats[0];
  ASSERT_EQ(0, store(200, 1));
  EXPECT_EQ(2u, block->stats[0] - before);
  EXPECT_EQ(1u, block->stats[5]);
}

TEST_F(BtreeWalkTest, EmptyIndexAnswersEveryWalkWith8505) {
  open_new();
  uint64_t got = 0;
  // On an empty index, next and previous must report that it is empty, not that they ran off the
  // end or the start.
  for (int32_t func : {FIRST_KEY_XB, NEXT_KEY_XB, PREV_KEY_XB, LAST_KEY_XB}) {
    SCOPED_TRACE(func);
    EXPECT_EQ(XB_INDEX_EMPTY, step(func, &got));
  }
  uint32_t recno = 0;
  EXPECT_EQ(XB_INDEX_EMPTY, equal(1, &recno));
  EXPECT_EQ(XB_INDEX_EMPTY, remove(1));
  EXPECT_EQ(0u, current(&recno));
  EXPECT_EQ(0u, recno);
}

}  // namespace
}  // namespace tavrin_test
