// The joined-view and memo examples run end to end: their whole output against the sample
// rows, a second run giving the same, and the files they leave read back by the engine and
// by third-party readers.
#include <algorithm>

#include "demo/dialogues.h"

namespace tavrin_test {
namespace {

// Runs menu entries 5 and 6, whose rows are fixed samples without timings, so the output is
// compared whole and unmasked. Further tests run an entry once, then check the closed files
// through the engine's data handles and index walks, or let Python readers print the tables.
// Expected rows are listed in record order, while the index walks give key order and lead back to
// a row through the record number.
class ViewExample : public DemoTest {
 protected:
  void SetUp() override {
    DemoTest::SetUp();
    SKIP_UNLESS_ENGINE_OFFERS(INSERT_XB);
    SKIP_UNLESS_ENGINE_OFFERS(GET_FIRST_XB);
  }
};

TEST_F(ViewExample, ThreeViewsShowTheSampleRowsTwiceInARow) {
  const std::string expected = entry_start(5) + joined_view_dialogue() + kPause;
  // Each 5 is followed by three blank lines, two for the example's questions and one for the
  // pause; the 0 then ends the program.
  DemoRun r = run("5\n\n\n\n5\n\n\n\n0\n");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(expected + expected + kMenu, r.out);
}

TEST_F(ViewExample, JoinedViewFilesAreClosedSoundAndHoldTheRowsAsGiven) {
  run(one_entry_input(5, "\n\n"));
  EXPECT_EQ(15, expect_closed_data_file("$CX05EMP.DBF", 56));
  EXPECT_EQ(8, expect_closed_data_file("$CX05DPT.DBF", 36));
  std::vector<std::string> emp = records_of("$CX05EMP.DBF", 56);
  std::vector<std::string> dpt = records_of("$CX05DPT.DBF", 36);
  // The elements below are read by fixed position, so a short file has to end the test here.
  ASSERT_EQ(15u, emp.size());
  ASSERT_EQ(8u, dpt.size());
  // The fields add up to the record width: 1 blank, 9 for the SSN, 16 and 16 for the names, 8 for
  // the date and 6 for the department make 56.
  EXPECT_EQ(" 465309999" + padded("Que", 16) + padded("Barbie", 16) + "19900131" +
                padded("BOSS", 6),
            emp[0]);
  // February 30 is no calendar day. The row is expected unchanged, so dates must be stored as the
  // text given, without being checked or corrected.
  EXPECT_EQ(" 555033388" + padded("Jasper", 16) + padded("Amy", 16) + "19930230" +
                padded("PRG", 6),
            emp[4]);
  // Here the widths are 1 + 6 + 16 + 9 + 4 = 36, with the number right-aligned in blanks instead
  // of padded with NULs.
  EXPECT_EQ(" " + padded("R&D", 6) + padded("Research & Dev", 16) + "860461892" + "   2", dpt[3]);
  int32_t emp_h = open_data("$CX05EMP.DBF");
  int32_t dpt_h = open_data("$CX05DPT.DBF");
  // Both employee indexes are walked against the one employee handle, the department index against
  // its own, so the handles are closed only after all three walks.
  std::vector<WalkedKey> by_ssn = sound_index_keys("$CX05SSN.IX3", emp_h);
  std::vector<WalkedKey> by_name = sound_index_keys("$CX05LNS.IX3", emp_h);
  std::vector<WalkedKey> by_dept = sound_index_keys("$CX05DID.IX3", dpt_h);
  close_file(CLOSE_DATA_XB, dpt_h);
  close_file(CLOSE_DATA_XB, emp_h);
  ASSERT_EQ(15u, by_ssn.size());
  ASSERT_EQ(15u, by_name.size());
  ASSERT_EQ(8u, by_dept.size());
  // The lowest SSN belongs to the 14th row, which shows that the walk follows the keys and not the
  // order of the rows.
  EXPECT_EQ((WalkedKey{"115036578", 14}), by_ssn[0]);
  // The name key is the first four letters of the last name and the last four digits of the SSN:
  // Baker with 240443355 gives Bake3355.
  EXPECT_EQ((WalkedKey{std::string("Bake") + "3355", 15}), by_name[0]);
  // Department keys keep the full field width, padding included.
  EXPECT_EQ((WalkedKey{padded("ACC", 6), 6}), by_dept[0]);
}

TEST_F(ViewExample, DbfreadAndPythonDbfReadTheJoinedViewTables) {
  run(one_entry_input(5, "\n\n"));
  if (system_python_has("dbfread")) {
    // Raw mode hands over the stored bytes, so the date 19930230 passes as text and the numbers
    // keep their leading blanks; only the NUL padding is stripped.
    std::string out = python(
        "import sys, dbfread\n"
        "t = dbfread.DBF(sys.argv[1] + \"/$CX05DPT.DBF\", raw=True)\n"
        "print([f.name + f.type + str(f.length) for f in t.fields])\n"
        "for r in t: print(\"|\".join(v.rstrip(b\"\\0\").decode() for v in r.values()))\n"
        "for r in dbfread.DBF(sys.argv[1] + \"/$CX05EMP.DBF\", raw=True):\n"
        "  print(\"|\".join(v.rstrip(b\"\\0\").decode() for v in r.values()))\n");
    EXPECT_EQ(
        "['DEPT_IDC6', 'NAMEC16', 'MGR_IDC9', 'ASSIGNEDN4']\n"
        "BOSS|40th Floor|465309999|   1\n"
        "GO4|Secretarial|335209939|   1\n"
        "PRG|Programming|845309944|   7\n"
        "R&D|Research & Dev|860461892|   2\n"
        "MKT|Marketing|745338218|   1\n"
        "ACC|Accounting|445038888|   1\n"
        "PHY|Psycho Healers|500945242|   1\n"
        "HUM|Human Resources|760443232|   1\n"
        "465309999|Que|Barbie|19900131|BOSS\n"
        "445038888|Stewart|Jackie|19910228|ACC\n"
        "760443232|Whitman|Kelly|19920414|HUM\n"
        "845309944|Beatty|Leslie|19940122|PRG\n"
        "555033388|Jasper|Amy|19930230|PRG\n"
        "430443222|Hauntos|Poco|19920414|PRG\n"
        "365502949|Hopkins|Lisa|19910121|PRG\n"
        "685733868|Leonard|Rosina|19850218|PRG\n"
        "500945242|Morton|Holly|19950406|PHY\n"
        "335209939|Buckly|Lois|19930715|GO4\n"
        "745338218|Parker|Angie|19940412|MKT\n"
        "860461892|Sosa|Rhoda|19940623|R&D\n"
        "225374865|Jefferson|Weezie|19941106|R&D\n"
        "115036578|Chung|Connie|19941205|PRG\n"
        "240443355|Baker|Rosinda|19940304|PRG\n",
        out);
  }
  if (system_python_has("dbf")) {
    // This reader converts fields itself, so the count prints as 1 without blanks. From the
    // employee table only SSN and last name are used, and no date is read.
    std::string out = python(
        "import sys, dbf\n"
        "t = dbf.Table(sys.argv[1] + \"/$CX05DPT.DBF\")\n"
        "t.open()\n"
        "print(len(t), t.field_names)\n"
        "for r in t: print(r.dept_id.strip(\"\\0 \"), r.name.strip(\"\\0 \"), r.assigned)\n"
        "t.close()\n"
        "e = dbf.Table(sys.argv[1] + \"/$CX05EMP.DBF\")\n"
        "e.open()\n"
        "print(len(e), [(r.ssn, r.lname.strip(\"\\0 \")) for r in e][:2])\n"
        "e.close()\n");
    EXPECT_EQ(
        "8 ['dept_id', 'name', 'mgr_id', 'assigned']\n"
        "BOSS 40th Floor 1\n"
        "GO4 Secretarial 1\n"
        "PRG Programming 7\n"
        "R&D Research & Dev 2\n"
        "MKT Marketing 1\n"
        "ACC Accounting 1\n"
        "PHY Psycho Healers 1\n"
        "HUM Human Resources 1\n"
        "15 [(\'465309999\', \'Que\'), (\'445038888\', \'Stewart\')]\n",
        out);
  }
  // Either reader alone is enough for the test to count; it is skipped only if neither could be
  // tried.
  if (!system_python_has("dbfread") && !system_python_has("dbf")) {
    GTEST_SKIP() << "neither python3-dbfread nor python3-dbf is installed";
  }
}

TEST_F(ViewExample, MemoListingTwiceInARow) {
  SKIP_UNLESS_ENGINE_OFFERS(GET_MEMO_XB);
  const std::string expected = entry_start(6) + kMemoListing + kPause;
  // This example asks nothing, so the single blank line after each 6 answers the pause.
  DemoRun r = run("6\n\n6\n\n0\n");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(expected + expected + kMenu, r.out);
}

TEST_F(ViewExample, MemoNumbersAreTenDigitsAndFindTheirTexts) {
  run(one_entry_input(6, ""));
  EXPECT_EQ(15, expect_closed_data_file("$CX06.DBF", 60));
  std::vector<std::string> records = records_of("$CX06.DBF", 60);
  ASSERT_EQ(15u, records.size());
  int32_t h = open_data("$CX06.DBF");
  std::vector<WalkedKey> by_ssn = sound_index_keys("$CX06.IX3", h);
  ASSERT_EQ(15u, by_ssn.size());
  std::vector<long> blocks_in_ssn_order;
  for (const WalkedKey &k : by_ssn) {
    // The memo number fills the last ten bytes of the 60-byte record, after 1 + 9 + 16 + 16 + 8 =
    // 50 bytes.
    const std::string notes = records[k.recno - 1].substr(50, 10);
    // Checking for digits first makes sure that stol below converts the whole field and not just
    // its beginning.
    ASSERT_EQ(std::string::npos, notes.find_first_not_of("0123456789")) << notes;
    blocks_in_ssn_order.push_back(std::stol(notes));
    // The texts are listed in record order, so the record number from the index picks the right
    // one during a walk by SSN.
    std::string text = kMemoTexts[k.recno - 1];
    // Eight spare bytes leave room for the closing NUL and for a count that is too long. A text of
    // 20 characters gets a buffer of 28 and must come back with a count of 21.
    std::vector<char> buf(text.size() + 8, 'x');
    MemoPack m{GET_MEMO_XB, 0, h, 0, buf.data(), static_cast<int32_t>(std::stol(notes)), 0,
               static_cast<int32_t>(buf.size())};
    ASSERT_EQ(0, engine_call(&m)) << notes;
    EXPECT_EQ(static_cast<int32_t>(text.size() + 1), m.count);
    EXPECT_EQ(text + '\0', std::string(buf.data(), static_cast<size_t>(m.count)));
  }
  close_file(CLOSE_DATA_XB, h);
  // If the memo numbers also rose in SSN order, the listing could not show which of the two orders
  // it follows.
  EXPECT_FALSE(std::is_sorted(blocks_in_ssn_order.begin(), blocks_in_ssn_order.end()));
}

TEST_F(ViewExample, DbfreadReadsTheMemoTexts) {
  if (!system_python_has("dbfread")) GTEST_SKIP() << "python3-dbfread is not installed";
  run(one_entry_input(6, ""));
  // Raw mode would give the memo number and not its text, so the fields are parsed here. The
  // parser subclass returns dates as plain text because 19930230 cannot become a date object.
  std::string out = python(
      "import sys, dbfread\n"
      "class KeepDates(dbfread.FieldParser):\n"
      "  def parseD(self, field, data): return data.decode()\n"
      "t = dbfread.DBF(sys.argv[1] + \"/$CX06.DBF\", parserclass=KeepDates)\n"
      "for r in t: print(r[\"SSN\"], r[\"HIRED\"], r[\"NOTES\"].rstrip(\"\\0\"))\n");
  std::string expected;
  // Both lists are in record order, matching kMemoTexts, because the reader goes through the table
  // without the index.
  const char *const ssns[15] = {"465309999", "445038888", "760443232", "845309944", "555033388",
                                "430443222", "365502949", "685733868", "500945242", "335209939",
                                "745338218", "860461892", "225374865", "115036578", "240443355"};
  const char *const hired[15] = {"19900131", "19910228", "19920414", "19940122", "19930230",
                                 "19920414", "19910121", "19850218", "19950406", "19930715",
                                 "19940412", "19940623", "19941106", "19941205", "19940304"};
  for (int i = 0; i < 15; ++i) {
    expected += std::string(ssns[i]) + " " + hired[i] + " " + kMemoTexts[i] + "\n";
  }
  EXPECT_EQ(expected, out);
}

}  // namespace
}  // namespace tavrin_test
