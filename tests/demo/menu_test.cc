// End-to-end runs of the demo program: its menu texts, the selection rules and the end of input.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace tavrin_test {
namespace {

const char kMenu[] =
    "Tavrin 2 Demo.  NLS IX3/DBF/DBT/external [17-Oct-95]\n\n"
    "Take your pick (each has selectable run options):\n"
    "\n 0. Exit demo\n"
    " 1. Import/Add/REINDEX, with import data generated on-the-fly to DBF.\n"
    " 2. Key I/O on non-Tavrin data file (only index file is maintained).\n"
    " 3. Atomic INSERT (transaction-list of up to 512 files).\n"
    " 4. Atomic UPDATE (transaction-list of up to 512 files).\n"
    " 5. Two-table joined view of EMPLOYEE and DEPARTMENT tables.\n"
    " 6. Memo support for text/BLOB data to DBT.\n"
    " 7. Files blowout -- many files opened simultaneously.\n"
    " 8. Lock file, region, & record; exclusive/shared relock.\n"
    " 9. Import/Add/REINDEX (as #1) using Custom sortFunction (float key).\n"
    "\nSelection: ";

struct DemoRun {
  std::string out;
  int status;
};

// Runs the demo in a scratch directory with `input` on its standard input.
DemoRun run_demo(const std::string &input) {
  ScratchDir dir;
  std::string in_path = dir.file("input");
  std::string out_path = dir.file("output");
  write_file(in_path, std::vector<uint8_t>(input.begin(), input.end()));
  std::string cmd = "cd '" + dir.path() + "' && '" TAVRIN_DEMO_PATH "' < '" + in_path +
                    "' > '" + out_path + "' 2>&1";
  int status = std::system(cmd.c_str());
  std::vector<uint8_t> out = read_file(out_path);
  return {std::string(out.begin(), out.end()), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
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
  EXPECT_EQ(std::string(kMenu) + "\nPress ENTER for select menu..." + kMenu +
                "\nPress ENTER for select menu..." + kMenu,
            r.out);
}

TEST(DemoMenu, OnlyTheFirstCharacterCounts) {
  DemoRun r = run_demo("12\n\n0\n");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find(std::string(kMenu) +
                           "\nImport/Add/REINDEX, with import data generated on-the-fly to DBF.\n"));
  EXPECT_EQ(2u, count_of(r.out, "Selection: "));
}

}  // namespace
}  // namespace tavrin_test
