// tavrin recover on files damaged as a crash or another program leaves them, written byte by
// byte: afterwards check finds them sound, and every record, key and memo that was there
// before the damage is still there (the dumps in file order and in key order say so).
#include <signal.h>
#include <unistd.h>

#include "cli/tool_fixture.h"

namespace tavrin_test {
namespace {

class RecoverTest : public ToolTest {
 protected:
  std::string files() const { return path("PEOPLE.DBF") + " " + path("PEOPLE.IX3"); }
  // Records with their memo texts, in file order and in key order.
  std::string dumps() const {
    return tool("dump " + path("PEOPLE.DBF")).output + "--\n" +
           tool("dump " + path("PEOPLE.DBF") + " --index " + path("PEOPLE.IX3")).output;
  }
  ToolRun recover(const std::string &options) const {
    return tool("recover " + files() + " " + options + " </dev/null");
  }
  void expect_sound(const ToolRun &r) const {
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r, "PEOPLE.DBF: sound (")) << r.output;
    EXPECT_TRUE(has(r, "PEOPLE.IX3: sound (")) << r.output;
    ToolRun check = tool("check " + files());
    EXPECT_EQ(0, check.status) << check.output;
  }
  void remove_all() {
    for (const char *f : {"PEOPLE.DBF", "PEOPLE.IX3", "PEOPLE.DBT", "PEOPLE.DBF.bak",
                          "PEOPLE.IX3.bak", "PEOPLE.DBT.bak"}) {
      std::remove(path(f).c_str());
    }
  }
  // Record text as the file holds it: delete mark, NAME C 12, AGE N 3, NOTE M 10.
  static std::vector<uint8_t> record(const char *name, const char *age, const char *memo) {
    char rec[kRecordLength + 1];
    std::snprintf(rec, sizeof rec, " %-12s%3s%-10s", name, age, memo);
    return std::vector<uint8_t>(rec, rec + kRecordLength);
  }
  // Bytes at the end of the data file in place of its 0x1A, the header not told.
  void append_raw(const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> f = read_file(path("PEOPLE.DBF"));
    f.pop_back();
    f.insert(f.end(), bytes.begin(), bytes.end());
    write_file(path("PEOPLE.DBF"), f);
  }
};

TEST_F(RecoverTest, MendsEachDamageAndLosesNothing) {
  struct Case {
    const char *what;
    std::function<void()> damage;
    const char *options;
    const char *said;  // what recover says it changed
  };
  const Case cases[] = {
      {"a torn last record",
       [this] {
         std::vector<uint8_t> torn = record("Torn", "1", "");
         torn.resize(11);
         append_raw(torn);
       },
       "", "cut a torn last record of 11 bytes"},
      {"a record count above what the file holds", [this] { poke("PEOPLE.DBF", 4, {5}); }, "",
       "the header counted 5 records, the file holds 3: the count set to that"},
      {"a record past the count, cut",
       [this] { append_raw(record("Orphan", "5", "")); }, "--cut-orphans",
       "cut 1 record past the header's count"},
      {"a record and a torn one past the count, cut",
       [this] {
         std::vector<uint8_t> bytes = record("Orphan", "5", "");
         bytes.insert(bytes.end(), 7, 'x');
         append_raw(bytes);
       },
       "--cut-orphans", "cut a torn last record of 7 bytes"},
      {"a free chain into a memo", [this] { chain_into_memo(); }, "", "free chain rebuilt: "},
      {"a free chain loop",
       [this] {
         // A free block 3 at the end whose link names itself, the head naming it.
         std::vector<uint8_t> f = read_file(path("PEOPLE.DBT"));
         f.resize(4 * 512, 0);
         f[3 * 512] = 3;
         f[3 * 512 + 5] = 2;  // run length 512
         f[0] = 3;
         write_file(path("PEOPLE.DBT"), f);
       },
       "", "free chain rebuilt: 1 run of 1 free block; 2 memos of the records kept in 2 blocks"},
      {"a free chain head past the end", [this] { poke("PEOPLE.DBT", 0, {9, 0, 0, 0}); }, "",
       "free chain rebuilt: 0 runs of 0 free blocks; 2 memos of the records kept in 2 blocks"},
      {"keys out of order", [this] { swap_keys(); }, "", "PEOPLE.IX3: rebuilt, 3 keys"},
      {"an index cut short", [this] { cut_index(); }, "", "PEOPLE.IX3: rebuilt, 3 keys"},
      {"a record without its key", [this] { record_without_key(); }, "",
       "PEOPLE.IX3: rebuilt, 4 keys"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make_people();
    std::string before = dumps();
    if (std::string(c.what) == "a record without its key") {
      c.damage();  // the record added is a record of the file from now on
      before = tool("dump " + path("PEOPLE.DBF")).output;
    } else {
      c.damage();
    }
    ASSERT_EQ(1, tool("check " + files()).status) << "the damage shows";
    std::vector<uint8_t> damaged = read_file(path("PEOPLE.DBF"));
    ToolRun r = recover(c.options);
    EXPECT_TRUE(has(r, c.said)) << r.output;
    expect_sound(r);
    if (std::string(c.what) == "a record without its key") {
      EXPECT_EQ(before, tool("dump " + path("PEOPLE.DBF")).output);
    } else {
      EXPECT_EQ(before, dumps());
    }
    // The copy holds the file as recover found it.
    EXPECT_EQ(damaged, read_file(path("PEOPLE.DBF.bak")));
    remove_all();
  }
}

TEST_F(RecoverTest, RecordsPastTheCountAreKeptOnlyWhenAsked) {
  make_people();
  std::string before = dumps();
  append_raw(record("Zed", "99", ""));
  std::vector<uint8_t> damaged = read_file(path("PEOPLE.DBF"));

  // No choice and no terminal: refused, nothing written, no copies.
  ToolRun refused = recover("");
  EXPECT_EQ(2, refused.status) << refused.output;
  EXPECT_TRUE(has(refused, "1 whole record past the header's count of 3: give --keep-orphans "
                           "or --cut-orphans")) << refused.output;
  EXPECT_EQ(damaged, read_file(path("PEOPLE.DBF")));
  EXPECT_GT(0, file_size(path("PEOPLE.DBF.bak")));
  EXPECT_EQ(2, recover("--keep-orphans --cut-orphans").status);

  // On a terminal it asks; "k" keeps the record, counted in and given its key.
  std::string out;
  int raw = run_command("printf 'k\\n' | TMP='" + dir_.path() + "' script -qec \"" +
                            std::string(TAVRIN_CLI_PATH) + " recover " + files() +
                            "\" /dev/null 2>&1", &out);
  ToolRun asked{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
  EXPECT_TRUE(has(asked, "Keep them (k) or cut them off (c)?")) << out;
  EXPECT_TRUE(has(asked, "counted in 1 record past the header's count")) << out;
  expect_sound(asked);
  std::string after = tool("dump " + path("PEOPLE.DBF")).output;
  EXPECT_NE(std::string::npos, after.find("Zed")) << after;
  EXPECT_TRUE(has(tool("dump " + path("PEOPLE.DBF") + " --index " + path("PEOPLE.IX3")), "Zed"));
  EXPECT_EQ(0, before.compare(0, before.find("--\n"), after, 0, before.find("--\n")))
      << "the records before are kept, in their places";
}

TEST_F(RecoverTest, CopiesFirstAndNeverOverACopy) {
  make_people();
  poke("PEOPLE.DBF", 4, {7});
  std::vector<uint8_t> dbf = read_file(path("PEOPLE.DBF")), dbt = read_file(path("PEOPLE.DBT")),
                       ix3 = read_file(path("PEOPLE.IX3"));
  ToolRun first = recover("");
  expect_sound(first);
  EXPECT_EQ(dbf, read_file(path("PEOPLE.DBF.bak")));
  EXPECT_EQ(dbt, read_file(path("PEOPLE.DBT.bak")));
  EXPECT_EQ(ix3, read_file(path("PEOPLE.IX3.bak")));

  // A second run finds the copies there: it refuses and changes nothing.
  poke("PEOPLE.DBF", 4, {7});
  std::vector<uint8_t> again = read_file(path("PEOPLE.DBF"));
  ToolRun refused = recover("");
  EXPECT_EQ(1, refused.status) << refused.output;
  EXPECT_TRUE(has(refused, "PEOPLE.DBF.bak: exists: not overwritten")) << refused.output;
  EXPECT_EQ(again, read_file(path("PEOPLE.DBF")));
  EXPECT_EQ(dbf, read_file(path("PEOPLE.DBF.bak")));

  // --in-place mends without a copy.
  std::remove(path("PEOPLE.DBF.bak").c_str());
  ToolRun in_place = recover("--in-place");
  expect_sound(in_place);
  EXPECT_GT(0, file_size(path("PEOPLE.DBF.bak")));
}

TEST_F(RecoverTest, ReportsTheDuplicatesOfAnInterruptedPack) {
  // A pack that moved record 3 over the deleted record 2 and stopped before it wrote the
  // count leaves record 3 twice: both stay, and both are named.
  make_people();
  std::vector<uint8_t> f = read_file(path("PEOPLE.DBF"));
  std::copy(f.begin() + kHeaderLength + 2 * kRecordLength,
            f.begin() + kHeaderLength + 3 * kRecordLength, f.begin() + kHeaderLength + kRecordLength);
  write_file(path("PEOPLE.DBF"), f);
  ToolRun r = recover("");
  EXPECT_TRUE(has(r, "records 2 and 3 hold the same bytes")) << r.output;
  // Both name one memo, which check reports: a person decides which goes.
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(has(r, "record 3, NOTE: memo block 2 is also another record's")) << r.output;
  EXPECT_EQ(f, read_file(path("PEOPLE.DBF")));
}

// A child adds two people (memo, record, key) and is killed before it writes a header: the
// records lie past the data file's count and the index's header does not count their keys.
void add_people_and_die(const std::string &dbf, const std::string &ix3) {
  OpenDataPack open{OPEN_DATA_XB, 0, 0, dbf.c_str(), XB_OPEN_EXCLUSIVE};
  if (engine_call(&open) != 0) _exit(3);
  OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, ix3.c_str(), XB_OPEN_EXCLUSIVE, open.handle};
  if (engine_call(&oi) != 0) _exit(3);
  const char *people[][2] = {{"Young", "a note of Young's"}, {"Baker", "bread"}};
  for (const auto &p : people) {
    MemoPack add{ADD_MEMO_XB, 0, open.handle, 0, const_cast<char *>(p[1]), 0, 0,
                 static_cast<int32_t>(std::strlen(p[1]))};
    if (engine_call(&add) != 0) _exit(3);
    char record[kRecordLength + 1];
    std::snprintf(record, sizeof record, " %-12s%3s%010d", p[0], "30", add.block);
    AccessPack rec{ADD_RECORD_XB, 0, open.handle, 0, record, nullptr, nullptr};
    uint8_t key[XB_MAX_KEY_LENGTH];
    AccessPack build{BUILD_KEY_XB, 0, oi.handle, 0, record, key, nullptr};
    if (engine_call(&rec) != 0 || engine_call(&build) != 0) _exit(3);
    AccessPack store{STORE_KEY_XB, 0, oi.handle, rec.recno, nullptr, key, nullptr};
    if (engine_call(&store) != 0) _exit(3);
  }
  raise(SIGKILL);
  _exit(4);
}

TEST_F(RecoverTest, MendsWhatAWriterKilledBeforeItsHeadersLeaves) {
  make_people();
  std::string before = tool("dump " + path("PEOPLE.DBF")).output;
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) add_people_and_die(path("PEOPLE.DBF"), path("PEOPLE.IX3"));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped at " << WEXITSTATUS(status);
  ASSERT_EQ(1, tool("check " + files()).status);

  ToolRun r = recover("--keep-orphans");
  EXPECT_TRUE(has(r, "counted in 2 records past the header's count")) << r.output;
  EXPECT_TRUE(has(r, "PEOPLE.IX3: rebuilt, 5 keys")) << r.output;
  expect_sound(r);
  std::string after = tool("dump " + path("PEOPLE.DBF")).output;
  EXPECT_EQ(before + ",Young,30,a note of Young's\n,Baker,30,bread\n", after);
  std::string by_key = tool("dump " + path("PEOPLE.DBF") + " --index " + path("PEOPLE.IX3")).output;
  EXPECT_EQ("*,NAME,AGE,NOTE\n,Adams,100,\"line one\nline two\"\n,Baker,30,bread\n*,jones,7,\n"
            ",Smith,42,\"likes \"\"tea\"\", not coffee\"\n,Young,30,a note of Young's\n",
            by_key);
}

// The dBASE III and FoxPro memo layouts only append and have no free chain: recover mends the
// data file, copies the memo file found for it, and leaves that file's bytes as they were.
TEST_F(RecoverTest, AppendOnlyMemoFilesAreCopiedButNeverGivenAChain) {
  struct Case {
    int32_t file_id;
    const char *memo;
  };
  for (const Case &c : {Case{XB_FILE_ID_DBASE3_MEMO, "PEOPLE.DBT"},
                        Case{XB_FILE_ID_FOXPRO_MEMO, "PEOPLE.FPT"}}) {
    SCOPED_TRACE(c.memo);
    make_people(c.file_id);
    std::string before = dumps();
    std::vector<uint8_t> memo = read_file(path(c.memo));
    std::vector<uint8_t> torn = record("Torn", "1", "");
    torn.resize(11);
    append_raw(torn);
    ToolRun r = recover("");
    expect_sound(r);
    EXPECT_TRUE(has(r, "cut a torn last record of 11 bytes")) << r.output;
    EXPECT_TRUE(has(r, path(c.memo) + ": its layout never reuses blocks")) << r.output;
    EXPECT_TRUE(has(r, "sound (3 records, 2 memos in " + path(c.memo))) << r.output;
    EXPECT_EQ(memo, read_file(path(c.memo)));
    EXPECT_EQ(memo, read_file(path(c.memo) + ".bak"));
    EXPECT_EQ(before, dumps());
    remove_all();
    for (std::string f : {std::string(c.memo), std::string(c.memo) + ".bak"}) {
      std::remove(path(f.c_str()).c_str());
    }
  }
}

TEST_F(RecoverTest, WrongCommandLines) {
  make_people();
  EXPECT_EQ(2, tool("recover").status);
  EXPECT_EQ(2, tool("recover " + path("PEOPLE.DBF") + " --sideways").status);
  EXPECT_EQ(1, tool("recover " + path("NONE.DBF")).status);
  EXPECT_EQ(1, tool("recover " + path("PEOPLE.DBF") + " " + path("NONE.IX3")).status);
  EXPECT_GT(0, file_size(path("PEOPLE.DBF.bak"))) << "nothing copied for a wrong command";
}

}  // namespace
}  // namespace tavrin_test
