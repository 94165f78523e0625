// The key-store and transaction examples run end to end with the repeat answer kept, so the
// keys are those the program's generator draws from seed 1; the files they leave are checked
// against those keys afterwards.
#include <algorithm>
#include <set>

#include "demo/dialogues.h"

namespace tavrin_test {
namespace {

// Runs menu entries 2, 3 and 4 with scripted answers, compares the masked output with a dialogue
// built for the same count, then reopens the files the run left and compares them with the keys
// from draw_keys. The key store is checked against draws made with true, the two transaction
// examples against draws made with false. An index walked with -1 stands alone, while expect_table
// opens the data file first and walks the index against its handle.
class KeyStoreExample : public DemoTest {};

TEST_F(KeyStoreExample, RepeatedSequenceStoresTheSameKeysEveryRunAndReplacesDuplicates) {
  const long n = 730;  // draw 728 repeats a key
  ASSERT_EQ(1, draw_keys(n, true).duplicates);
  std::string expected = one_entry_output(2, key_store_dialogue(n, true));
  // The second round runs where the first left its index and must still give the same text and the
  // same keys.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    DemoRun r = run(one_entry_input(2, "y\n\n730\n"));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(expected, mask_timing(r.out));
    EXPECT_EQ(in_key_order(draw_keys(n, true).keys), sound_index_keys("$CX02.IX3", -1));
  }
}

TEST_F(KeyStoreExample, QuietRunCountsExactlyTheKeysAskedFor) {
  DemoRun r = run(one_entry_input(2, "\n\n25\n"));
  EXPECT_EQ(one_entry_output(2, key_store_dialogue(25, false)), mask_timing(r.out));
  EXPECT_EQ(25u, sound_index_keys("$CX02.IX3", -1).size());
}

TEST_F(KeyStoreExample, TimeSeededRunStillStoresTheCountAskedFor) {
  // The answer n gives up the repeatable sequence, so the keys cannot be foretold and only the
  // count line and the record numbers are checked.
  DemoRun r = run(one_entry_input(2, "\nn\n300\n"));
  EXPECT_NE(std::string::npos, mask_timing(r.out).find("took # secs. for 300 keys\n"));
  std::vector<WalkedKey> keys = sound_index_keys("$CX02.IX3", -1);
  // This must stop the test on a wrong count, because an empty set would have no first or last
  // element to read below.
  ASSERT_EQ(300u, keys.size());
  std::set<int32_t> recnos;
  for (const WalkedKey &k : keys) recnos.insert(k.recno);
  // 300 distinct numbers with 1 as the lowest and 300 as the highest leave no gap, so each record
  // number from 1 to 300 occurs once.
  EXPECT_EQ(300u, recnos.size());
  EXPECT_EQ(1, *recnos.begin());
  EXPECT_EQ(300, *recnos.rbegin());
}

TEST_F(KeyStoreExample, KeyAndRecordFunctionsRefuseTheIndexWithoutDataFile) {
  SKIP_UNLESS_ENGINE_OFFERS(GET_FIRST_XB);
  run(one_entry_input(2, "\n\n5\n"));
  int32_t h = open_index("$CX02.IX3", -1);
  char key[68] = {};
  uint8_t record[64] = {};
  AccessPack p{GET_FIRST_XB, 0, h, 0, record, key, nullptr};
  EXPECT_EQ(XB_NOT_OPEN, engine_call(&p));
  close_file(CLOSE_INDEX_XB, h);
}

class TransactionExample : public DemoTest {
 protected:
  void SetUp() override {
    DemoTest::SetUp();
    SKIP_UNLESS_ENGINE_OFFERS(INSERT_XB);
    SKIP_UNLESS_ENGINE_OFFERS(GET_FIRST_XB);
  }
  // The table holds exactly the SSNs given, record n the n-th, and its index their keys.
  void expect_table(const std::string &data, const std::string &index,
                    const std::vector<std::string> &ssns) {
    EXPECT_EQ(static_cast<int32_t>(ssns.size()), expect_closed_data_file(data, 56));
    std::vector<std::string> records = records_of(data, 56);
    ASSERT_EQ(ssns.size(), records.size());
    for (size_t i = 0; i < ssns.size(); ++i) {
      // Byte 0 is a blank, the SSN takes bytes 1 to 9 and the last name starts at 10. The hire
      // date sits at 42, which is 1 + 9 + 16 + 16.
      ASSERT_EQ(" " + ssns[i], records[i].substr(0, 10)) << i;
      // The explicit length 13 keeps the NUL after the 12 letters in the comparison.
      ASSERT_EQ(std::string("YourLastName\0", 13), records[i].substr(10, 13)) << i;
      ASSERT_EQ("19950618", records[i].substr(42, 8)) << i;
    }
    int32_t h = open_data(data);
    EXPECT_EQ(in_key_order(ssns), sound_index_keys(index, h));
    close_file(CLOSE_DATA_XB, h);
  }
};

TEST_F(TransactionExample, InsertRetriesDuplicatesAndLeavesAsManyRecordsAsKeys) {
  const long n = 4001;  // the 4001st record first draws a key already stored
  ASSERT_EQ(1, draw_keys(n, false).duplicates);
  DemoRun r = run(one_entry_input(3, "\n\n4001\n"));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(one_entry_output(3, insert_dialogue(n, false)), mask_timing(r.out));
  // A refused insert that left its record behind would make 4002 records here instead of 4001.
  expect_table("$CX03.DBF", "$CX03.IX3", draw_keys(n, false).keys);
}

TEST_F(TransactionExample, InsertDisplaysKeysAndRecordsInKeyOrder) {
  DemoRun r = run(one_entry_input(3, "y\n\n4\n"));
  EXPECT_EQ(one_entry_output(3, insert_dialogue(4, true)), mask_timing(r.out));
  // Displaying changes the output only, so the keys are the same draws as in a quiet run.
  expect_table("$CX03.DBF", "$CX03.IX3", draw_keys(4, false).keys);
}

TEST_F(TransactionExample, UpdateRaisesEverySsnWithAndWithoutTheRebuild) {
  SKIP_UNLESS_ENGINE_OFFERS(UPDATE_XB);
  SKIP_UNLESS_ENGINE_OFFERS(REINDEX_XB);
  const long n = 600;
  for (bool optimize : {true, false}) {
    SCOPED_TRACE(optimize ? "optimized" : "as updated");
    DemoRun r = run(one_entry_input(4, std::string("\n\n") + (optimize ? "\n" : "n\n") + "600\n"));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(one_entry_output(4, update_dialogue(n, optimize, false)), mask_timing(r.out));
    // Both rounds expect keys raised once; a second run that built on the first one's files would
    // not match.
    expect_table("$CX04.DBF", "$CX04.IX3", raised(draw_keys(n, false).keys));
  }
}

TEST_F(TransactionExample, UpdateDisplaysTheRaisedKeys) {
  SKIP_UNLESS_ENGINE_OFFERS(UPDATE_XB);
  DemoRun r = run(one_entry_input(4, "y\n\nn\n3\n"));
  EXPECT_EQ(one_entry_output(4, update_dialogue(3, false, true)), mask_timing(r.out));
}

TEST_F(TransactionExample, DbfreadReadsTheInsertedTable) {
  if (!system_python_has("dbfread")) GTEST_SKIP() << "python3-dbfread is not installed";
  run(one_entry_input(3, "\n\n3\n"));
  std::string out = python(
      "import sys, dbfread\n"
      "t = dbfread.DBF(sys.argv[1] + \"/$CX03.DBF\", raw=True)\n"
      "for r in t: print(r[\"SSN\"].decode(), r[\"LNAME\"].rstrip(b\"\\0\").decode())\n");
  std::string expected;
  // The reader goes through the table itself, so the lines follow the order of the draws and not
  // the key order.
  for (const std::string &k : draw_keys(3, false).keys) expected += k + " YourLastName\n";
  EXPECT_EQ(expected, out);
}

}  // namespace
}  // namespace tavrin_test
