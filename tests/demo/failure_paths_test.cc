// Examples that meet a file they cannot create: each prints its failure, closes what it had
// opened, and either lets the menu go on (a file was open, its close succeeded) or ends the
// program (nothing was open, the failure is the example's result).
#include <sys/stat.h>

#include "demo/dialogues.h"

namespace tavrin_test {
namespace {

class ExampleFailure : public DemoTest {};

TEST_F(ExampleFailure, ADirectoryInPlaceOfAFileEndsTheExampleCleanly) {
  const struct {
    int entry;
    const char *blocker;
    const char *answers;
    std::string dialogue;
    bool menu_goes_on;
  } cases[] = {
      {1, "$CX01.DBF", "", buffer_line(false) + "Failed data file create.  Err: 80\n", false},
      {9, "$CX09.IX3", "", buffer_line(false) + "Failed index file create.  Err: 80\n", true},
      {2, "$CX02.IX3", "", "Failed index file create.  Err: 80\n", false},
      {3, "$CX03.IX3", "",
       "INSERT_XB, an all-or-nothing transaction insert into up to\n"
       "256 files (total of 512 data and index files) from a single call.\n\n"
       "Failed index file create.  Err: 80\n",
       true},
      {4, "$CX04.DBF", "",
       "UPDATE_XB, an all-or-nothing transaction UPDATE into up to\n"
       "512 files (combination of data and index) from a single call.\n\n"
       "Failed data file create.  Err: 80\n",
       false},
      {5, "$CX05LNS.IX3", "",
       "Employee-Department database using two data files & three index files\n\n"
       "Failed EMP NAME index file create.  Err: 80\n",
       true},
      {6, "$CX06.IX3", "",
       "Memo file example (sort order is by SSN, not in memo number order)\n\n"
       "Failed EMP SSN index file create.  Err: 80\n",
       true},
      {8, "$CX08B.IX3", "",
       "(Self-running module)\n\n"
       "Creating one data file ... opening ... Done.\n"
       "Creating two index files ... Failed second index file create.  Err: 80\n"
       "\nUnlocking the database (exclusive locks) ... Done.\n\n"
       "Closing files ... Done.\n",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_EQ(0, mkdir(path(c.blocker).c_str(), 0755));
    DemoRun r = run(one_entry_input(c.entry, c.answers));
    EXPECT_EQ(0, r.status);
    std::string expected = entry_start(c.entry) + c.dialogue;
    if (c.menu_goes_on) expected += std::string(kPause) + kMenu;
    EXPECT_EQ(expected, r.out);
    ASSERT_EQ(0, rmdir(path(c.blocker).c_str()));
  }
  // What the examples had opened before the failure they closed again.
  EXPECT_EQ(0, expect_closed_data_file("$CX05EMP.DBF", 56));
  EXPECT_EQ(0, expect_closed_data_file("$CX05DPT.DBF", 36));
  EXPECT_EQ(0, expect_closed_data_file("$CX06.DBF", 60));
  EXPECT_EQ(0, expect_closed_data_file("$CX08.DBF", 56));
  EXPECT_EQ(0, expect_closed_data_file("$CX09.DBF", 58));
}

}  // namespace
}  // namespace tavrin_test
