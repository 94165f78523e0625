// End-to-end runs of the demo program: its menu texts, the selection rules and the end of input.
#include "demo/dialogues.h"

namespace tavrin_test {
namespace {

DemoRun run_demo(const std::string &input) {
  ScratchDir dir;
  return run_demo_in(dir.path(), input);
}

TEST(DemoMenu, ZeroPrintsTheBannerAndMenuAndExitsCleanly) {
  DemoRun r = run_demo("0\n");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::string(kMenu), r.out);
}

TEST(DemoMenu, EndOfInputLeavesTheLoop) {
  for (const char *input : {"", "\n", "x\n"}) {
    SCOPED_TRACE(input);
    DemoRun r = run_demo(input);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find(kMenu));
  }
}

TEST(DemoMenu, OtherCharactersPauseAndShowTheMenuAgain) {
  DemoRun r = run_demo("x\n\n\n\n0\n");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::string(kMenu) + kPause + kMenu + kPause + kMenu, r.out);
}

TEST(DemoMenu, OnlyTheFirstCharacterCounts) {
  DemoRun r = run_demo("12\n\n0\n");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find(entry_start(1)));
  EXPECT_EQ(2u, count_of(r.out, "Selection: "));
}

// Every entry in one run, in an order of its own: each works after the others, and 0 then
// ends the program with status 0.
class DemoMenuRun : public DemoTest {};

TEST_F(DemoMenuRun, EveryEntryInOneRun) {
  for (int32_t func : {GET_FIRST_XB, INSERT_XB, UPDATE_XB, REINDEX_XB, LOCK_XB}) {
    if (!engine_offers(func)) GTEST_SKIP() << "function " << func << " answers 8300: not built yet";
  }
  struct Entry {
    int number;
    std::string answers;
    std::string dialogue;
  };
  const Entry entries[] = {
      {9, "\nn\n50\n", quiet_load(50, false)},
      {8, "", lock_dialogue()},
      {7, "5\n", full_blowout(2)},
      {6, "", std::string(kMemoListing)},
      {5, "\n\n", joined_view_dialogue()},
      {4, "\n\nn\n20\n", update_dialogue(20, false, false)},
      {3, "\n\n20\n", insert_dialogue(20, false)},
      {2, "\n\n20\n", key_store_dialogue(20, false)},
      {1, "\n\n5\n", quiet_load(5, true, true)},
  };
  std::string input, expected;
  for (const Entry &e : entries) {
    input += std::to_string(e.number) + "\n" + e.answers + "\n";
    expected += entry_start(e.number) + e.dialogue + kPause;
  }
  DemoRun r = run(input + "0\n");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(expected + kMenu, mask_timing(r.out));
}

}  // namespace
}  // namespace tavrin_test
