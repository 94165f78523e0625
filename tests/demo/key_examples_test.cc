// The key-store and transaction examples run end to end with the repeat answer kept, so the
// keys are those the program's generator draws from seed 1; the files they leave are checked
// against those keys afterwards.
#include <algorithm>
#include <set>

#include "demo/demo_runner.h"

namespace tavrin_test {
namespace {

std::string recno_text(long n) {
  char text[32];
  std::snprintf(text, sizeof text, "%09ld", n);
  return text;
}

// The keys a run stores, in the order stored (record n gets keys[n - 1]), and how many
// draws came out as a key already stored.
struct DrawnKeys {
  std::vector<std::string> keys;
  long duplicates = 0;
};

// Eight-digit keys of the key store, (a / 8) * (b / 8); nine-digit SSNs of the transaction
// examples, (a / 2) * (b / 4).
DrawnKeys draw_keys(long count, bool eight_digits) {
  DemoRandom random(1);
  DrawnKeys out;
  std::set<std::string> seen;
  while (static_cast<long>(out.keys.size()) < count) {
    int a = random.next();
    int b = random.next();
    char text[16];
    if (eight_digits) {
      std::snprintf(text, sizeof text, "%08d", (a / 8) * (b / 8));
    } else {
      std::snprintf(text, sizeof text, "%09d", (a / 2) * (b / 4));
    }
    if (!seen.insert(text).second) {
      ++out.duplicates;
      continue;
    }
    out.keys.push_back(text);
  }
  return out;
}

// Keys with their record numbers in key order.
std::vector<WalkedKey> in_key_order(const std::vector<std::string> &keys) {
  std::vector<WalkedKey> out;
  for (size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], static_cast<int32_t>(i + 1)});
  std::sort(out.begin(), out.end(),
            [](const WalkedKey &a, const WalkedKey &b) { return a.key < b.key; });
  return out;
}

// ---- Key store ---------------------------------------------------------------------------

std::string key_store_dialogue(long n, bool display) {
  DrawnKeys drawn = draw_keys(n, true);
  std::string out =
      "Display keys and key data (slower results)? (y/N) "
      "           Repeat same random key sequence? (Y/n) "
      "\n Since storing keys one at a time, it's recommended that you\n"
      " limit the keys for this test to less than 100,000 or so.  You could\n"
      " add until your disk fills...use Ctrl-C if you can't wait.\n\n"
      "    How many keys to store (100k takes 1-4 min.)? "
      "  Storing " + std::to_string(n) + " keys... ";
  if (display) out += "\n";
  if (display) {
    for (size_t i = 0; i < drawn.keys.size(); ++i) {
      out += drawn.keys[i] + "  " + recno_text(static_cast<long>(i + 1)) + "\r";
    }
    out += "\n...";
  }
  out += "took # secs.";
  out += drawn.duplicates != 0
             ? " (had " + std::to_string(drawn.duplicates) + " duplicates--ignored)\n"
             : std::string("\n");
  out += "Accessing " + std::to_string(n) + " keys in order... ";
  if (display) {
    out += "\n";
    for (const WalkedKey &k : in_key_order(drawn.keys)) {
      out += k.key + "  " + recno_text(k.recno) + "\r";
    }
    out += "\n...";
  }
  return out + "took # secs. for " + std::to_string(n) + " keys\n";
}

class KeyStoreExample : public DemoTest {};

TEST_F(KeyStoreExample, RepeatedSequenceStoresTheSameKeysEveryRunAndReplacesDuplicates) {
  const long n = 730;  // draw 728 repeats a key
  ASSERT_EQ(1, draw_keys(n, true).duplicates);
  std::string expected = one_entry_output(2, key_store_dialogue(n, true));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    DemoRun r = run(one_entry_input(2, "y\n\n730\n"));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(expected, mask_seconds(r.out));
    EXPECT_EQ(in_key_order(draw_keys(n, true).keys), sound_index_keys("$CX02.IX3", -1));
  }
}

TEST_F(KeyStoreExample, QuietRunCountsExactlyTheKeysAskedFor) {
  DemoRun r = run(one_entry_input(2, "\n\n25\n"));
  EXPECT_EQ(one_entry_output(2, key_store_dialogue(25, false)), mask_seconds(r.out));
  EXPECT_EQ(25u, sound_index_keys("$CX02.IX3", -1).size());
}

TEST_F(KeyStoreExample, TimeSeededRunStillStoresTheCountAskedFor) {
  DemoRun r = run(one_entry_input(2, "\nn\n300\n"));
  EXPECT_NE(std::string::npos, mask_seconds(r.out).find("took # secs. for 300 keys\n"));
  std::vector<WalkedKey> keys = sound_index_keys("$CX02.IX3", -1);
  ASSERT_EQ(300u, keys.size());
  std::set<int32_t> recnos;
  for (const WalkedKey &k : keys) recnos.insert(k.recno);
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

// ---- Transactions ------------------------------------------------------------------------

const char kTableQuestions[] =
    "Display all data accessed (slower results)? (y/N) "
    "           Repeat same random key sequence? (Y/n) ";
const char kCountQuestion[] = "  How many records do you want for this test run? ";

std::string record_text(const std::string &ssn) { return " " + ssn + "YourLastName"; }

// The two walks over keys in key order.
std::string walks(const std::vector<WalkedKey> &keys, bool display) {
  std::string n = std::to_string(keys.size());
  if (!display) {
    return " Accessing " + n + " keys...     took # secs. for " + n + " keys\n Accessing " + n +
           " keys+recs...took # secs. for " + n + " keys & records\n";
  }
  std::string key_lines, record_lines;
  for (const WalkedKey &k : keys) {
    key_lines += k.key + "  " + recno_text(k.recno) + "\r";
    record_lines += k.key + "  " + recno_text(k.recno) + "   " + record_text(k.key) + "\r";
  }
  return " Accessing " + n + " keys...     \n" + key_lines + "\n...took # secs. for " + n +
         " keys\n Accessing " + n + " keys+recs...\n" + record_lines + "\n...took # secs. for " +
         n + " keys & records\n";
}

std::string insert_dialogue(long n, bool display) {
  return std::string(
             "INSERT_XB, an all-or-nothing transaction insert into up to\n"
             "256 files (total of 512 data and index files) from a single call.\n\n") +
         kTableQuestions + kCountQuestion + "Inserting " + std::to_string(n) +
         " recs/keys..  took # secs.\n" + walks(in_key_order(draw_keys(n, false).keys), display);
}

// The SSNs raised by 200000000: the first digit, 0 or 1, becomes 2 or 3.
std::vector<std::string> raised(std::vector<std::string> keys) {
  for (std::string &k : keys) k[0] = static_cast<char>(k[0] + 2);
  return keys;
}

std::string update_dialogue(long n, bool optimize, bool display) {
  std::string count = std::to_string(n);
  return std::string(
             "UPDATE_XB, an all-or-nothing transaction UPDATE into up to\n"
             "512 files (combination of data and index) from a single call.\n\n") +
         kTableQuestions + "               Optimize index after update? (Y/n) " +
         kCountQuestion + "Inserting " + count + " recs/keys..  took # secs.\n" +
         "\nUpdating the entire database by adding 200000000 to key field\n" + " Updating " +
         count + " recs/keys..  took # secs. for " + count + " updates\n" +
         (optimize ? "Optimizing index... Done\n" : "") +
         walks(in_key_order(raised(draw_keys(n, false).keys)), display);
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
      ASSERT_EQ(" " + ssns[i], records[i].substr(0, 10)) << i;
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
  EXPECT_EQ(one_entry_output(3, insert_dialogue(n, false)), mask_seconds(r.out));
  expect_table("$CX03.DBF", "$CX03.IX3", draw_keys(n, false).keys);
}

TEST_F(TransactionExample, InsertDisplaysKeysAndRecordsInKeyOrder) {
  DemoRun r = run(one_entry_input(3, "y\n\n4\n"));
  EXPECT_EQ(one_entry_output(3, insert_dialogue(4, true)), mask_seconds(r.out));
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
    EXPECT_EQ(one_entry_output(4, update_dialogue(n, optimize, false)), mask_seconds(r.out));
    expect_table("$CX04.DBF", "$CX04.IX3", raised(draw_keys(n, false).keys));
  }
}

TEST_F(TransactionExample, UpdateDisplaysTheRaisedKeys) {
  SKIP_UNLESS_ENGINE_OFFERS(UPDATE_XB);
  DemoRun r = run(one_entry_input(4, "y\n\nn\n3\n"));
  EXPECT_EQ(one_entry_output(4, update_dialogue(3, false, true)), mask_seconds(r.out));
}

TEST_F(TransactionExample, DbfreadReadsTheInsertedTable) {
  if (!system_python_has("dbfread")) GTEST_SKIP() << "python3-dbfread is not installed";
  run(one_entry_input(3, "\n\n3\n"));
  std::string out = python(
      "import sys, dbfread\n"
      "t = dbfread.DBF(sys.argv[1] + \"/$CX03.DBF\", raw=True)\n"
      "for r in t: print(r[\"SSN\"].decode(), r[\"LNAME\"].rstrip(b\"\\0\").decode())\n");
  std::string expected;
  for (const std::string &k : draw_keys(3, false).keys) expected += k + " YourLastName\n";
  EXPECT_EQ(expected, out);
}

}  // namespace
}  // namespace tavrin_test
