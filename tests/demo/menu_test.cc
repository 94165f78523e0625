// End-to-end runs of the demo program: its menu texts, the selection rules and the end of input.
#include "demo/demo_runner.h"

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

}  // namespace
}  // namespace tavrin_test
