// The load examples run end to end: records appended, the index rebuilt on a second thread
// or on the menu's own, both walks; the files they leave are checked afterwards.
#include <cstdlib>
#include <map>

#include "demo/dialogues.h"

namespace tavrin_test {
namespace {

// Runs menu entries 1 and 9 with answers made by load_answers (display, thread, count), compares
// the masked output, then checks the data file and walks its index in this process. Entry 1 has
// keys that follow from the record number, so expect_load_files can compute each one. Entry 9 has
// drawn salaries, so SalaryExample checks order, grouping and agreement with the records instead,
// and needs its own compare function installed in the engine before the walk.
class LoadExample : public DemoTest {
 protected:
  void SetUp() override {
    DemoTest::SetUp();
    SKIP_UNLESS_ENGINE_OFFERS(REINDEX_XB);
    SKIP_UNLESS_ENGINE_OFFERS(GET_FIRST_XB);
  }
  // The first example's files: n records, keys 00000000 up in record order, a sound tree.
  void expect_load_files(long n) {
    EXPECT_EQ(n, expect_closed_data_file("$CX01.DBF", 56));
    int32_t data = open_data("$CX01.DBF");
    std::vector<WalkedKey> keys = sound_index_keys("$CX01.IX3", data);
    // The handle is closed before the assertions, since a fatal one returns from here at once.
    close_file(CLOSE_DATA_XB, data);
    ASSERT_EQ(static_cast<size_t>(n), keys.size());
    for (long i = 1; i <= n; ++i) {
      // Record numbers start at 1 and the vector at 0, so record 1 with key 00000000 is keys[0].
      // Stopping at the first mismatch keeps a shifted tree from reporting every record.
      ASSERT_EQ((WalkedKey{load_key(i), static_cast<int32_t>(i)}), keys[i - 1]) << i;
    }
  }
};

TEST_F(LoadExample, FiveRecordsWithAndWithoutTheThread) {
  // Both ways of rebuilding must leave the same five records and the same index.
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "thread" : "no thread");
    DemoRun r = run(one_entry_input(1, load_answers(false, threaded, "5")));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(one_entry_output(1, quiet_load(5, threaded)), mask_timing(r.out));
    expect_load_files(5);
  }
}

TEST_F(LoadExample, ThreadedRebuildOfManyRecordsShowsItsProgressRising) {
  DemoRun r = run(one_entry_input(1, load_answers(false, true, "100000")));
  EXPECT_EQ(one_entry_output(1, quiet_load(100000, true)), mask_timing(r.out));
  expect_load_files(100000);
}

TEST_F(LoadExample, TenThousandAndOneRecordsCarryTheirNumbersAsKeysInOrder) {
  DemoRun r = run(one_entry_input(1, load_answers(false, false, "10001")));
  EXPECT_EQ(one_entry_output(1, quiet_load(10001, false)), mask_timing(r.out));
  expect_load_files(10001);
  // Element 9999 is record 10000 with key 00009999, and element 10000 is record 10001 with key
  // 00010000. The last name begins with the upper four digits, so it changes from 0000 to 0001
  // exactly here.
  EXPECT_EQ("0000LastNameNum", records_of("$CX01.DBF", 56)[9999].substr(10, 15));
  EXPECT_EQ("0001LastNameNum", records_of("$CX01.DBF", 56)[10000].substr(10, 15));
}

TEST_F(LoadExample, CountsOutOfRangeOrNotNumbersLoadOneRecord) {
  for (const char *count : {"0", "abc", "-4", "10000000", ""}) {
    SCOPED_TRACE(count);
    DemoRun r = run(one_entry_input(1, load_answers(false, false, count)));
    EXPECT_EQ(one_entry_output(1, quiet_load(1, false)), mask_timing(r.out));
    // Each round leaves one record in all; a run that appended to the files of the round before
    // would leave two.
    expect_load_files(1);
  }
}

TEST_F(LoadExample, DisplayShowsEveryKeyAndRecordInOrder) {
  const long n = 3;
  DemoRun r = run(one_entry_input(1, load_answers(true, false, "3")));
  std::string keys, records;
  for (long i = 1; i <= n; ++i) {
    char recno[32];
    std::snprintf(recno, sizeof recno, "%09ld", i);
    // Each line ends in a carriage return, so on a terminal the next one overwrites it. Record 3
    // gives 00000002, two blanks and 000000003.
    keys += load_key(i) + "  " + recno + "\r";
    records += load_key(i) + "  " + recno + "   " + load_record_text(i) + "\r";
  }
  EXPECT_EQ(one_entry_output(1, buffer_line(false) + kLoadQuestions +
                                    "    Adding 3 records...  took # secs.\n" +
                                    reindex_lines(3, false) + " Accessing 3 keys...     \n" +
                                    keys + "\n...took # secs. for 3 keys\n" +
                                    " Accessing 3 keys+recs...\n" + records +
                                    "\n...took # secs. for 3 keys & records\n"),
            mask_timing(r.out));
}

TEST_F(LoadExample, ARunAgainStartsFromNewFilesAndKeepsTheRaisedBuffer) {
  // Both loads happen in one process: the blank line after each set of answers ends the pause, and
  // 0 leaves the menu.
  DemoRun r = run("1\n" + load_answers(false, false, "7") + "\n1\n" +
                  load_answers(false, true, "5") + "\n0\n");
  // The third argument of quiet_load selects the buffer text for a program whose buffer an earlier
  // example has already raised.
  EXPECT_EQ(entry_start(1) + quiet_load(7, false) + kPause + entry_start(1) +
                quiet_load(5, true, true) + kPause + kMenu,
            mask_timing(r.out));
  // Five is fewer than the seven loaded before, so records or keys left from the first load would
  // be noticed.
  expect_load_files(5);
}

TEST_F(LoadExample, DbfreadReadsTheLoadedTable) {
  if (!system_python_has("dbfread")) GTEST_SKIP() << "python3-dbfread is not installed";
  run(one_entry_input(1, load_answers(false, false, "3")));
  std::string out = python(
      "import sys, dbfread\n"
      "t = dbfread.DBF(sys.argv[1] + \"/$CX01.DBF\", raw=True)\n"
      "print([f.name + f.type + str(f.length) for f in t.fields])\n"
      "for r in t: print(r[\"SSN\"].decode(), r[\"LNAME\"].rstrip(b\"\\0\").decode(),"
      " r[\"HIRED\"].decode(), r[\"DEPT\"].rstrip(b\"\\0\").decode())\n");
  EXPECT_EQ(
      "['SSNC9', 'LNAMEC16', 'FNAMEC16', 'HIREDD8', 'DEPTC6']\n"
      "465990000 0000LastNameNum 19950527 MIS\n"
      "465990001 0000LastNameNum 19950527 MIS\n"
      "465990002 0000LastNameNum 19950527 MIS\n",
      out);
}

// ---- The salary sort function ----------------------------------------------------------

// The same order as the demo's routine, with equal salaries ordered by their enumerator, so
// that the tree checker can prove the order the reindex left strictly ascending.
intptr_t salary_then_enumerator(const void *k1, const void *k2, int32_t len, int32_t) {
  // A 12-byte key is ten characters of salary and a two-byte enumerator; this one has the top
  // value in both parts. It is static because its address is handed out and must outlive the call.
  static const char kHighest[12] = {'9', '9', '9', '9', '9', '9', '9', '.', '9', '9',
                                    '\xFF', '\xFF'};
  // A null key asks for the highest key instead of a comparison, so this test has to come before
  // either pointer is read.
  if (k1 == nullptr || k2 == nullptr) return reinterpret_cast<intptr_t>(kHighest);
  // The salary has no terminator inside the key. Copying exactly ten bytes gives strtod one and
  // keeps the enumerator out of the number.
  double a = std::strtod(std::string(static_cast<const char *>(k1), 10).c_str(), nullptr);
  double b = std::strtod(std::string(static_cast<const char *>(k2), 10).c_str(), nullptr);
  if (a != b) return a < b ? -1 : 1;
  // memcmp compares unsigned bytes from the left, which orders a high-byte-first enumerator
  // correctly: 00 FF comes before 01 00. The length must cover the salary; with 12 it leaves 2
  // bytes to compare.
  return std::memcmp(static_cast<const char *>(k1) + 10, static_cast<const char *>(k2) + 10,
                     static_cast<size_t>(len - 10));
}

// Inherits the skip rules of LoadExample, since entry 9 also rebuilds an index and walks it.
class SalaryExample : public LoadExample {
 protected:
  // The ninth example's index walked: salaries ascending, equal ones together and numbered
  // 0, 1, 2 in their group, every record once with its own salary as key.
  std::vector<WalkedKey> expect_salary_files(long n) {
    EXPECT_EQ(n, expect_closed_data_file("$CX09.DBF", 58));
    std::vector<std::string> records = records_of("$CX09.DBF", 58);
    // The demo's own routine lives in the demo's process, so this one has to be installed here
    // before the index is opened and walked.
    set_sysvar(10, reinterpret_cast<intptr_t>(&salary_then_enumerator));
    int32_t data = open_data("$CX09.DBF");
    std::vector<WalkedKey> keys = sound_index_keys("$CX09.IX3", data);
    close_file(CLOSE_DATA_XB, data);
    EXPECT_EQ(static_cast<size_t>(n), keys.size());
    // One slot more than there are records lets a record number, which starts at 1, be the
    // subscript directly.
    std::vector<bool> seen(static_cast<size_t>(n) + 1, false);
    for (size_t i = 0; i < keys.size(); ++i) {
      const WalkedKey &k = keys[i];
      int32_t recno = k.recno;
      EXPECT_TRUE(recno >= 1 && recno <= n && !seen[recno]) << recno;
      // The expectation above only reports, so a number outside the file must be skipped before it
      // is used as a subscript.
      if (recno < 1 || recno > n) continue;
      seen[recno] = true;
      EXPECT_EQ(records[recno - 1].substr(42, 10), k.key.substr(0, 10));
      EXPECT_EQ(".50", k.key.substr(7, 3));
      // The enumerator is stored high byte first, so 01 02 reads as 258. The casts keep a byte
      // above 7F from turning negative where char is signed.
      unsigned enumerator = (static_cast<uint8_t>(k.key[10]) << 8) | static_cast<uint8_t>(k.key[11]);
      // A new salary text starts a new group. Three equal salaries must carry 0, 1 and 2, and the
      // next different one starts at 0 again.
      if (i == 0 || keys[i - 1].key.substr(0, 10) != k.key.substr(0, 10)) {
        EXPECT_EQ(0u, enumerator) << k.key.substr(0, 10);
      } else {
        unsigned before = (static_cast<uint8_t>(keys[i - 1].key[10]) << 8) |
                          static_cast<uint8_t>(keys[i - 1].key[11]);
        EXPECT_EQ(before + 1, enumerator) << k.key.substr(0, 10);
      }
      if (i > 0) {
        // Compared as numbers, as the sort function does, with equality allowed for members of one
        // group.
        EXPECT_LE(std::atof(keys[i - 1].key.substr(0, 10).c_str()),
                  std::atof(k.key.substr(0, 10).c_str()));
      }
    }
    return keys;
  }
};

TEST_F(SalaryExample, TwoThousandRecordsWalkInSalaryOrderWithRepeatedSalariesTogether) {
  DemoRun r = run(one_entry_input(9, load_answers(false, false, "2000")));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(one_entry_output(9, quiet_load(2000, false)), mask_timing(r.out));
  std::vector<WalkedKey> keys = expect_salary_files(2000);
  size_t repeated = 0;
  // A nonzero low byte marks a key that is not the first of its group. Without such a key the
  // grouping checks would prove nothing; even draws would give about 61 equal pairs (2000 * 1999 /
  // 2 / 32768).
  for (size_t i = 1; i < keys.size(); ++i) repeated += keys[i].key[11] != 0;
  EXPECT_GT(repeated, 0u) << "2000 draws from 32768 values repeat some";
}

TEST_F(SalaryExample, ThreadedRunDisplaysTheKeysInTheOrderOfTheFile) {
  DemoRun r = run(one_entry_input(9, load_answers(true, true, "6")));
  // The salaries are not known beforehand, so the expected lines are built from the files the run
  // left, after those have been checked on their own.
  std::vector<WalkedKey> keys = expect_salary_files(6);
  std::vector<std::string> records = records_of("$CX09.DBF", 58);
  std::string key_lines, record_lines;
  for (const WalkedKey &k : keys) {
    char recno[16];
    std::snprintf(recno, sizeof recno, "%09d", k.recno);
    // The text stops at the first NUL. An enumerator below 256 has a zero high byte, so just the
    // ten salary characters remain.
    std::string key_text = k.key.substr(0, k.key.find('\0'));
    const std::string &rec = records[k.recno - 1];
    key_lines += key_text + "  " + recno + "\r";
    record_lines += key_text + "  " + recno + "   " + rec.substr(0, rec.find('\0')) + "\r";
  }
  EXPECT_EQ(one_entry_output(9, buffer_line(false) + kLoadQuestions +
                                    "    Adding 6 records...  took # secs.\n" +
                                    reindex_lines(6, true) + " Accessing 6 keys...     \n" +
                                    key_lines + "\n...took # secs. for 6 keys\n" +
                                    " Accessing 6 keys+recs...\n" + record_lines +
                                    "\n...took # secs. for 6 keys & records\n"),
            mask_timing(r.out));
}

}  // namespace
}  // namespace tavrin_test
