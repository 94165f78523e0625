// The tavrin tool run as a user runs it, on files the engine wrote in the test and on
// damaged copies of them: its output, and an exit status of 0 only for sound files and
// successful commands, never a crash.
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/tool_fixture.h"
#include "demo/demo_runner.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

// The expected lines follow from what make_people writes. The delete mark is byte 0 of a record,
// so NAME starts at 1, AGE at 1 + 12 = 13, NOTE at 13 + 3 = 16, and 16 + 10 gives the record
// length 26. The first field was created as "name", yet info must show NAME.
TEST_F(ToolTest, InfoShowsWhatTheHeadersSay) {
  make_people();
  ToolRun r = tool("info " + path("PEOPLE.DBF") + " " + path("PEOPLE.IX3") + " " +
                   path("PEOPLE.DBT"));
  EXPECT_EQ(0, r.status) << r.output;
  // Each wanted text is searched for on its own, so the order of the lines is free but the spacing
  // inside each is fixed. The free chain head is 3 because the header takes block 0 and the two
  // memos blocks 1 and 2. The deleted record counts among the 3 records and has a key among the 3.
  for (const char *want : {"file id byte      0x8B (with memo file)", "records           3",
                           "record length     26", "NAME       C    12  at 1",
                           "AGE        N     3  at 13", "NOTE       M    10  at 16",
                           "blocks of 512 bytes", "key expression    UPPER(NAME)",
                           "keys              3", "key length        12",
                           "sort function     1, byte order", "node size         512",
                           "depth             1", "free chain head   3"}) {
    EXPECT_TRUE(has(r, want)) << want << "\n" << r.output;
  }
}

// A memo file named on its own, in each layout: its layout, block size and next block.
TEST_F(ToolTest, InfoReadsAMemoFileOfEachLayout) {
  struct Case {
    int32_t file_id;
    const char *memo;
    const char *says;
  };
  // The expected texts run over several output lines, so they also pin which line follows which.
  // Two memos behind a header block make 3 blocks of 512 bytes: the size is 1536, and the next
  // free block is 3 in each of the three layouts.
  const Case cases[] = {
      {XB_FILE_ID_MEMO, "PEOPLE.DBT", "(DBT layout)\n  block size        512\n"
                                      "  free chain head   3\n  size              1536 bytes"},
      {XB_FILE_ID_DBASE3_MEMO, "PEOPLE.DBT",
       "(dBASE III layout, append-only)\n  block size        512\n  next free block   3\n"},
      {XB_FILE_ID_FOXPRO_MEMO, "PEOPLE.FPT",
       "(FoxPro layout, append-only)\n  block size        512\n  next free block   3\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.memo);
    // Two of the layouts use the same name PEOPLE.DBT, so a pass must not meet the files of the
    // one before. PEOPLE.FPT exists only after the FoxPro pass; std::remove simply fails for a
    // file that is not there, and that result is ignored.
    for (const char *name : {"PEOPLE.DBF", "PEOPLE.IX3", "PEOPLE.DBT", "PEOPLE.FPT"}) {
      std::remove(path(name).c_str());
    }
    make_people(c.file_id);
    ToolRun r = tool("info " + path(c.memo));
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r, c.says)) << r.output;
  }
  // A dBASE III header as most other writers leave it: the next block, and zeros after it.
  std::vector<uint8_t> db3(1024, 0);
  // Low byte of the next free block: 2 fits the file, which has 1024 / 512 = 2 blocks, numbered 0
  // and 1. Nothing but this number is set, so the tool must take the layout from a header that is
  // otherwise zeros.
  db3[0] = 2;
  write_file(path("other.dbt"), db3);
  ToolRun r = tool("info " + path("other.dbt"));
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(has(r, "(dBASE III layout, append-only)\n  block size        512\n"
                     "  next free block   2\n  size              1024 bytes, 2 blocks"))
      << r.output;
}

TEST_F(ToolTest, CheckPassesFilesTheEngineWrote) {
  make_people();
  ToolRun r = tool("check " + path("PEOPLE.DBF") + " " + path("PEOPLE.IX3"));
  EXPECT_EQ(0, r.status) << r.output;
  // The deleted record is counted, and it has no memo, hence 3 records but 2 memos. It has its key
  // as well, so the index must come out at 3 keys and not 2.
  EXPECT_TRUE(has(r, "PEOPLE.DBF: sound (3 records, 2 memos in")) << r.output;
  EXPECT_TRUE(has(r, "PEOPLE.IX3: sound (3 keys, depth 1, every key matching its record"))
      << r.output;
}

TEST_F(ToolTest, CheckFindsEachDamage) {
  struct Case {
    const char *what;
    std::function<void()> damage;
    const char *finding;
  };
  // Turns a pointer to one of the fixture's damage methods into a closure without arguments, so
  // that methods and the closures below fit the one std::function type of the table. The closure
  // holds this fixture and the pointer, and damages nothing until the loop calls it.
  auto member = [this](void (ToolTest::*damage)()) { return [this, damage] { (this->*damage)(); }; };
  // Record 1's memo field is at file offset 129 + 16; memo 1's stored length at 512 + 4.
  auto memo_field = [this](const char *text) {
    // Copies exactly ten bytes from the pointer, the width of NOTE, without looking for an end. A
    // text given here must therefore have at least ten characters, and ten NUL bytes reach the
    // file like any others.
    return [this, text] {
      poke("PEOPLE.DBF", kHeaderLength + 16, std::vector<uint8_t>(text, text + 10));
    };
  };
  auto poke_at = [this](const char *file, size_t at, std::vector<uint8_t> bytes) {
    // The bytes are captured by value because the closure runs long after the braces in the table
    // that made them are gone. The file name is kept as a pointer only, which holds for the string
    // literals passed here.
    return [this, file, at, bytes] { poke(file, at, bytes); };
  };
  // Field descriptors are 32 bytes each from offset 32, with the type at + 11: NAME's type is at
  // 43, AGE's at 75. Writing 8 bytes from 64 + 3 fills AGE's name through byte 10, leaving no room
  // for the NUL. The key expression starts at 348, so + 8 hits the M of UPPER(NAME) and makes
  // NAXE. A stored memo length of 8 is reported as 0, since the 8 bytes ahead of the text are
  // counted in it. Of 25 records without keys 20 are listed, which leaves 5.
  const Case cases[] = {
      {"a record cut off", member(&ToolTest::cut_last_record),
       "the header counts 3 records, the file holds 2"},
      {"records behind the count", member(&ToolTest::append_unflushed_record),
       "bytes after the last record"},
      {"a bad delete mark", member(&ToolTest::bad_delete_mark), "record 1: delete mark 0x41"},
      {"a text file named .DBF", member(&ToolTest::text_as_dbf), "not opened as a data file"},
      {"a memo chain into a memo", member(&ToolTest::chain_into_memo), "leads into a memo in use"},
      {"a memo chain loop", member(&ToolTest::chain_loop), "comes back to a block met before"},
      {"a record naming a free memo", member(&ToolTest::record_names_free_block), "memo block 3"},
      {"keys out of order", member(&ToolTest::swap_keys), "PEOPLE.IX3: tree:"},
      {"an index cut short", member(&ToolTest::cut_index), "PEOPLE.IX3:"},
      {"a key of another record", member(&ToolTest::rename_record), "not the key the record has now"},
      {"a record without its key", member(&ToolTest::record_without_key), "record 4 has no key"},
      {"a negative memo number", memo_field("-000000001"),
       "record 1, NOTE: the memo field holds \"-000000001\", not a block number"},
      {"letters in a memo field", memo_field("      abcd"), "holds \"      abcd\", not a"},
      {"a memo number past 32 bits", memo_field("9999999999"), "holds \"9999999999\", not a"},
      {"NUL bytes in a memo field", memo_field("\0\0\0\0\0\0\0\0\0\0"),
       "holds \"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\", not a"},
      {"a memo of length 0", poke_at("PEOPLE.DBT", 512 + 4, {8, 0, 0, 0}),
       "record 1, NOTE: memo block 1 holds a memo of length 0"},
      {"field type 0x00", poke_at("PEOPLE.DBF", 32 + 11, {0x00}),
       "field 1 (NAME): type byte 0x00 is no type"},
      {"field type 0xFF", poke_at("PEOPLE.DBF", 64 + 11, {0xFF}),
       "field 2 (AGE): type byte 0xFF is no type"},
      {"a name without its NUL", poke_at("PEOPLE.DBF", 64 + 3, {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}),
       "field 2 (AGEXXXXXXXX): the name fills all 11 bytes, without its closing NUL"},
      {"another byte for the end-of-file byte", poke_at("PEOPLE.DBF", kHeaderLength + 3 * kRecordLength, {'A'}),
       "the byte after the last record is 0x41, not 0x1A"},
      // The stored text is "UPPER(NAME)"; the key builder follows the stored key parts.
      {"an expression naming no field", poke_at("PEOPLE.IX3", 348 + 8, {'X'}),
       "PEOPLE.IX3: the key expression \"UPPER(NAXE)\" does not compile against the fields of"},
      {"an expression naming another field", poke_at("PEOPLE.IX3", 348 + 6, {'N', 'O', 'T', 'E'}),
       "\"UPPER(NOTE)\" compiled against"},
      {"more problems than are listed", [this] { add_records_without_keys(25); },
       "PEOPLE.IX3: and 5 more problems not listed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Runs before the damage in each pass, because the damage methods work on offsets of freshly
    // written files and the findings name the records of that state.
    make_people();
    c.damage();
    ToolRun r = tool("check " + path("PEOPLE.DBF") + " " + path("PEOPLE.IX3"));
    // The status must be exactly 1: a tool ended by a signal gives -1 in ToolRun, so a crash on
    // damaged input fails here even if the finding was printed first.
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(has(r, c.finding)) << r.output;
    EXPECT_TRUE(has(r, "NOT SOUND")) << r.output;
    // Bounds the whole report. The case with 25 records without keys would go far towards this
    // limit if each were listed, so a change to the listing limit shows here as well as in the
    // count of unlisted problems.
    EXPECT_LT(std::count(r.output.begin(), r.output.end(), '\n'), 30) << r.output;
    for (const char *f : {"PEOPLE.DBF", "PEOPLE.IX3", "PEOPLE.DBT"}) std::remove(path(f).c_str());
  }
}

// Each damage a crash without the journal leaves is followed by the command that mends it, and
// info shows what the open of the file found.
TEST_F(ToolTest, CheckAndInfoNameWhatToRunAfterACrash) {
  // The commands that check and info suggest repeat the paths as they were given, ready to be run.
  // The expected texts are therefore built from the full paths of this test's directory, which is
  // why the table holds std::string and not literals.
  const std::string dbf = path("PEOPLE.DBF"), ix3 = path("PEOPLE.IX3");
  struct Case {
    const char *what;
    void (ToolTest::*damage)();
    std::string mend;
    std::string info;  // tavrin info on the data file, or on the index when it is damaged
  };
  // append_unflushed_record adds 26 blanks, exactly one record, so there is a choice to keep it or
  // cut it. cut_last_record leaves two records and 5 bytes, where only a plain recover is offered.
  // swap_keys changes a key inside a node and leaves the index header as it was; info has nothing
  // to say about it, so its expected text is empty.
  const Case cases[] = {
      {"a record past the count", &ToolTest::append_unflushed_record,
       "PEOPLE.DBF: to mend it: tavrin recover " + dbf + " [its indexes] --keep-orphans (the 1 "
       "record past the header's count counted in) or --cut-orphans (cut off)\n",
       "  after a crash     1 whole record past that count: tavrin recover " + dbf +
           " [its indexes] --keep-orphans or --cut-orphans\n"},
      {"a torn record", &ToolTest::cut_last_record,
       "PEOPLE.DBF: to mend it: tavrin recover " + dbf + " [its indexes]\n",
       "  after a crash     fewer records in the file than that count, a torn last record: "
       "tavrin recover " + dbf + " [its indexes]\n"},
      {"an index cut short", &ToolTest::cut_index,
       "PEOPLE.IX3: to mend it: tavrin reindex " + ix3 + " --data " + dbf + "\n",
       "  header            names nodes past the end of the file: tavrin reindex " + ix3 +
           " --data FILE.DBF\n"},
      {"keys out of order", &ToolTest::swap_keys,
       "PEOPLE.IX3: to mend it: tavrin reindex " + ix3 + " --data " + dbf + "\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make_people();
    (this->*c.damage)();
    ToolRun r = tool("check " + dbf + " " + ix3);
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(has(r, c.mend)) << r.output;
    // The start of the expected advice tells which file was damaged: rfind with position 0 matches
    // only at the beginning of the string. Info is then run on that file, the index or the data
    // file.
    bool index_damaged = c.mend.rfind("PEOPLE.IX3", 0) == 0;
    ToolRun info = tool("info " + (index_damaged ? ix3 : dbf));
    // Info succeeds even on a damaged file: it reports what it found and leaves the verdict, and
    // the failing exit status, to check.
    EXPECT_EQ(0, info.status) << info.output;
    if (!c.info.empty()) {
      EXPECT_TRUE(has(info, c.info)) << info.output;
    }
    // The wording must belong to the kind of file: an index is not given the data file's "after a
    // crash" line, nor a data file the index's header line. For the case without an expected text
    // this is the only test of what info printed.
    EXPECT_EQ(std::string::npos, info.output.find(index_damaged ? "after a crash" : "  header "))
        << info.output;
    for (const char *f : {"PEOPLE.DBF", "PEOPLE.IX3", "PEOPLE.DBT"}) std::remove(path(f).c_str());
  }
}

TEST_F(ToolTest, DumpWritesCsvInFileOrderOrKeyOrder) {
  make_people();
  ToolRun r = tool("dump " + path("PEOPLE.DBF"));
  EXPECT_EQ(0, r.status) << r.output;
  // The first column is the delete mark, * for the deleted record and empty for the others. A
  // value with a comma, a quote or a line break is put in quotes, with quotes inside doubled; the
  // line break of a memo stays as it is, so one record may take two lines. Spaces that pad NAME
  // and AGE are not shown.
  EXPECT_EQ("*,NAME,AGE,NOTE\n"
            ",Smith,42,\"likes \"\"tea\"\", not coffee\"\n"
            "*,jones,7,\n"
            ",Adams,100,\"line one\nline two\"\n",
            r.output);
  r = tool("dump " + path("PEOPLE.DBF") + " --index " + path("PEOPLE.IX3"));
  EXPECT_EQ(0, r.status) << r.output;
  // Position 0 means the output begins with the header and Adams, the third record in the file.
  // The keys are upper case, so jones sorts between Adams and Smith; by its own lower-case bytes
  // it would come after both.
  EXPECT_EQ(0u, r.output.find("*,NAME,AGE,NOTE\n,Adams,"));
  EXPECT_LT(r.output.find("*,jones"), r.output.find(",Smith"));
  // The first key changes from ADAMS to ZDAMS and now stands before JONES in the node. A dump by
  // this index must end with status 1 and name the index, not pass off the wrong order as key
  // order.
  swap_keys();
  r = tool("dump " + path("PEOPLE.DBF") + " --index " + path("PEOPLE.IX3"));
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(has(r, "PEOPLE.IX3: damaged: ")) << r.output;
}

TEST_F(ToolTest, CheckAndDumpReadTheMemosOfEveryLayoutAndShowTheRestOfAnUnknownOne) {
  const std::string rows = ",Smith,42,\"likes \"\"tea\"\", not coffee\"\n"
                           "*,jones,7,\n"
                           ",Adams,100,\"line one\nline two\"\n";
  // Both layouts must give the same rows from the same people; only the memo file's name differs,
  // so it is picked by id for the message and for the removal at the end of the pass.
  for (int32_t id : {XB_FILE_ID_DBASE3_MEMO, XB_FILE_ID_FOXPRO_MEMO}) {
    SCOPED_TRACE(id);
    make_people(id);
    std::string memo = id == XB_FILE_ID_DBASE3_MEMO ? "PEOPLE.DBT" : "PEOPLE.FPT";
    ToolRun r = tool("check " + path("PEOPLE.DBF"));
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r, "sound (3 records, 2 memos in " + path(memo.c_str()))) << r.output;
    r = tool("dump " + path("PEOPLE.DBF"));
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("*,NAME,AGE,NOTE\n" + rows, r.output);
    for (const char *f : {"PEOPLE.DBF", "PEOPLE.IX3", memo.c_str()}) std::remove(path(f).c_str());
  }
  // An id of a memo layout the engine does not read: the other fields all the same.
  make_people(XB_FILE_ID_DBASE3_MEMO);
  // Byte 0 is the file id. Only this byte changes, so fields and records stay readable and just
  // the way to the memos is lost.
  poke("PEOPLE.DBF", 0, {0xE5});
  ToolRun r = tool("dump " + path("PEOPLE.DBF"));
  // The rows are printed and the status is still 1: the memo column was left empty for want of a
  // reader, and a script must be able to tell this from records without memos.
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(has(r, "*,NAME,AGE,NOTE\n,Smith,42,\n*,jones,7,\n,Adams,100,\n")) << r.output;
  EXPECT_TRUE(has(r, "memo fields left empty: memo file of a layout this engine does not read"))
      << r.output;
  r = tool("check " + path("PEOPLE.DBF"));
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(has(r, "memo references not checked")) << r.output;
}

TEST_F(ToolTest, LoadAppendsWhatDumpWrote) {
  make_people();
  std::string csv = path("people.csv");
  // The dump is used as the input file unchanged, with its * column, quoted commas and a line
  // break inside a value. The test thus covers dump and load as each other's inverse.
  std::string dumped = tool("dump " + path("PEOPLE.DBF")).output;
  write_file(csv, std::vector<uint8_t>(dumped.begin(), dumped.end()));
  ToolRun r = tool("load " + path("PEOPLE.DBF") + " " + csv);
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(has(r, "3 records added")) << r.output;
  ToolRun again = tool("dump " + path("PEOPLE.DBF"));
  // The old dump followed by its rows without the header line is what 3 appended copies must give.
  // As the marks are compared too, the row of jones must have been loaded as a deleted record.
  EXPECT_EQ(dumped + dumped.substr(dumped.find('\n') + 1), again.output);
  ToolRun check = tool("check " + path("PEOPLE.DBF"));
  EXPECT_EQ(0, check.status) << check.output;
  // Two memos became four: the loaded rows got memos of their own. A block named by two records
  // would be reported by check and would not pass as sound.
  EXPECT_TRUE(has(check, "sound (6 records, 4 memos")) << check.output;
}

TEST_F(ToolTest, ReindexRebuildsTheIndexOrSaysWhyNot) {
  make_people();
  // The first rebuild starts from an intact index, so the result must equal the old state: 3 keys,
  // and check finds each matching its record.
  ToolRun r = tool("reindex " + path("PEOPLE.IX3") + " --data " + path("PEOPLE.DBF"));
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(has(r, "PEOPLE.IX3: rebuilt, 3 keys")) << r.output;
  ToolRun check = tool("check " + path("PEOPLE.DBF") + " " + path("PEOPLE.IX3"));
  EXPECT_EQ(0, check.status) << check.output;
  EXPECT_TRUE(has(check, "PEOPLE.IX3: sound (3 keys")) << check.output;

  // The same rows loaded again: keys twice in an index without duplicates.
  std::string csv = path("people.csv");
  std::string dumped = tool("dump " + path("PEOPLE.DBF")).output;
  write_file(csv, std::vector<uint8_t>(dumped.begin(), dumped.end()));
  // The load names only the data file and leaves the index alone. The repeated names therefore go
  // in without complaint here, and it is the rebuild, which reads all 6 records, that meets SMITH,
  // JONES and ADAMS a second time.
  ASSERT_EQ(0, tool("load " + path("PEOPLE.DBF") + " " + csv).status);
  r = tool("reindex " + path("PEOPLE.IX3") + " --data " + path("PEOPLE.DBF"));
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(has(r, "not rebuilt: key already in the index (8502 XB_KEY_EXISTS)")) << r.output;
}

// The tool reads with 0x40 and writes with 18, bound by the open modes of this process.
TEST_F(ToolTest, OpenModesOfAnotherProcessBindTheTool) {
  make_people();
  std::string dbf = path("PEOPLE.DBF"), csv = path("people.csv");
  std::string dumped = tool("dump " + dbf).output;
  write_file(csv, std::vector<uint8_t>(dumped.begin(), dumped.end()));
  // The file is held open here while the tool runs as another process. A shared open lets the tool
  // read but not write; an exclusive one keeps it out altogether. The load must fail in both
  // passes, and before it adds a record.
  for (int32_t mode : {XB_OPEN_SHARED, XB_OPEN_EXCLUSIVE}) {
    SCOPED_TRACE(mode);
    OpenDataPack open{OPEN_DATA_XB, 0, 0, dbf.c_str(), mode};
    ASSERT_EQ(0, call(&open));
    ToolRun load = tool("load " + dbf + " " + csv);
    EXPECT_EQ(1, load.status) << load.output;
    EXPECT_TRUE(has(load, "8317 XB_SHARING_VIOLATION")) << load.output;
    ToolRun dump = tool("dump " + dbf);
    if (mode == XB_OPEN_SHARED) {
      EXPECT_EQ(dumped, dump.output);
    } else {
      EXPECT_TRUE(has(dump, "8317 XB_SHARING_VIOLATION")) << dump.output;
    }
    // The handle must be closed within the pass: the second pass asks for the file exclusively,
    // and the dump after the loop would be refused while that open lasts.
    HandlePack close{CLOSE_DATA_XB, 0, open.handle, 0};
    ASSERT_EQ(0, call(&close));
  }
  EXPECT_EQ(dumped, tool("dump " + dbf).output);  // nothing was added
}

TEST_F(ToolTest, LoadRefusesBadRowsAndAddsNothing) {
  struct Case {
    const char *csv;
    const char *message;
  };
  const Case cases[] = {
      {"NAME,COLOUR\nx,red\n", "column \"COLOUR\" names no field"},
      {"name,age\nSmith,1000\n", "AGE: 4 characters for a field of 3"},
      {"NAME,AGE\nSmith,4x\n", "\"4x\" is not a number"},
      {"NAME,AGE\nSmith\n", ":2: 1 value for 2 columns"},
      {"NAME\n\"Smith\n", ":2: a quoted field is not closed"},
      {"*,NAME\nX,Smith\n", "only * or nothing"},
      {"", "no header row"},
  };
  make_people();
  // Read once for the whole loop: since no case may add a record, the same bytes must be there
  // after each. The comparison covers the header too, so a count or date touched by a refused load
  // would show.
  std::vector<uint8_t> before = read_file(path("PEOPLE.DBF"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.csv);
    std::string csv = path("bad.csv");
    write_file(csv, std::vector<uint8_t>(c.csv, c.csv + std::strlen(c.csv)));
    ToolRun r = tool("load " + path("PEOPLE.DBF") + " " + csv);
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(has(r, c.message)) << r.output;
    EXPECT_EQ(before, read_file(path("PEOPLE.DBF")));
  }
}

TEST_F(ToolTest, WrongCommandLinesAndMissingFiles) {
  make_people();
  struct Case {
    std::string arguments;
    int status;
    const char *message;
  };
  // The status separates the two kinds of failure: 2 for a command line that is incomplete or
  // unknown, where the usage is shown, and 1 for a well-formed command whose file is absent or of
  // the wrong kind. Asking for help is a success and gives 0.
  const Case cases[] = {
      {"", 2, "usage: tavrin COMMAND"},
      {"frobnicate x", 2, "unknown command \"frobnicate\""},
      {"dump", 2, "usage: tavrin dump"},
      {"dump " + path("PEOPLE.DBF") + " --index", 2, "usage: tavrin dump"},
      {"load " + path("PEOPLE.DBF"), 2, "usage: tavrin load"},
      {"info " + path("MISSING.DBF"), 1, "MISSING.DBF: no such file"},
      {"dump " + path("PEOPLE.IX3"), 1, "not opened as a data file"},
      {"dump " + path("PEOPLE.DBF") + " --index " + path("PEOPLE.DBF"), 1,
       "not opened as an index"},
      {"reindex " + path("PEOPLE.IX3"), 2, "usage: tavrin reindex"},
      {"check " + path("PEOPLE.IX3") + " --data", 2, "usage: tavrin check"},
      {"reindex " + path("PEOPLE.IX3") + " --data " + path("MISSING.DBF"), 1,
       "MISSING.DBF: not opened as a data file"},
      {"reindex " + path("PEOPLE.DBF") + " --data " + path("PEOPLE.DBF"), 1,
       "not opened as an index for writing"},
      {"--help", 0, "usage: tavrin COMMAND"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolRun r = tool(c.arguments);
    EXPECT_EQ(c.status, r.status) << r.output;
    EXPECT_TRUE(has(r, c.message)) << r.output;
  }
}

TEST_F(ToolTest, CheckPairsEachIndexWithTheDataFileOfItsName) {
  make_people();
  // OTHER.DBF, named last among the data files, has no field NAME.
  XbFieldDescriptor code{};
  std::strcpy(code.name, "CODE");
  code.type = 'C';
  code.length = 5;
  std::string other = path("OTHER.DBF");
  CreateDataPack create{CREATE_DATA_XB, 0, other.c_str(), 1, &code, 3};
  ASSERT_EQ(0, call(&create));
  // The same index under two more names: one with a single letter added to PEOPLE, one with two.
  // The first is still paired with PEOPLE.DBF by its name, the second is not and has its keys left
  // unchecked.
  std::vector<uint8_t> index = read_file(path("PEOPLE.IX3"));
  write_file(path("PEOPLEA.IX3"), index);
  write_file(path("PEOPLEAB.IX3"), index);
  // The order is chosen against simpler rules: PEOPLEA.IX3 comes before any data file, and
  // OTHER.DBF is the last data file before the other two indexes. Pairing with the file named last
  // would fail there, as OTHER.DBF has no NAME.
  ToolRun r = tool("check " + path("PEOPLEA.IX3") + " " + path("PEOPLE.DBF") + " " + other +
                   " " + path("PEOPLE.IX3") + " " + path("PEOPLEAB.IX3"));
  // An index without a data file is judged by its own structure and does not make the command
  // fail; the output says that its keys were not checked.
  EXPECT_EQ(0, r.status) << r.output;
  std::string matching = "(3 keys, depth 1, every key matching its record in " +
                         path("PEOPLE.DBF") + ")";
  EXPECT_TRUE(has(r, "PEOPLEA.IX3: sound " + matching)) << r.output;
  EXPECT_TRUE(has(r, "PEOPLE.IX3: sound " + matching)) << r.output;
  EXPECT_TRUE(has(r, "PEOPLEAB.IX3: sound (3 keys, depth 1, keys not checked: no data file"))
      << r.output;
  // Two indexes are checked against PEOPLE.DBF, yet the data file itself is reported once.
  EXPECT_EQ(1u, count_of(r.output, "PEOPLE.DBF: sound")) << r.output;

  // --data names the data file of the indexes after it: one without the index's fields.
  r = tool("check --data " + other + " " + path("PEOPLE.IX3"));
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(has(r, "PEOPLE.IX3: the key expression \"UPPER(NAME)\" does not compile against "
                     "the fields of " + other + ": ")) << r.output;
  EXPECT_TRUE(has(r, "(8544 XB_EXPR_BAD_NAME)")) << r.output;
  // The index that no name rule could pair above is now checked against its records, because
  // --data names the file outright.
  r = tool("check --data " + path("PEOPLE.DBF") + " " + path("PEOPLEAB.IX3"));
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(has(r, "PEOPLEAB.IX3: sound " + matching)) << r.output;

  // Sort function 10 is a program's own: its keys cannot be ordered here, which is no fault.
  poke("PEOPLE.IX3", 40, {10});
  r = tool("check " + path("PEOPLE.DBF") + " " + path("PEOPLE.IX3"));
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(has(r, "PEOPLE.IX3: keys not checked: sort function 10")) << r.output;
}

TEST_F(ToolTest, CheckPassesTheDemoFiles) {
  // Key store, update, joined view, memos, locks and the float-key load leave their files.
  run_demo_in(dir_.path(), "2\n\n\n20\n\n4\n\n\nn\n20\n\n5\n\n\n\n6\n\n8\n\n9\n\nn\n50\n\n0\n");
  // The names begin with $, which the shell would expand if they stood in the command. The pattern
  // avoids this, as the names it yields are not expanded again. Changing into the directory first
  // makes them bare names, as the expected texts have them.
  std::string all = "cd '" + dir_.path() + "' && " + TAVRIN_CLI_PATH + " check *.DBF *.IX3";
  std::string out;
  int raw = run_command(all + " 2>&1", &out);
  // WIFEXITED comes first because the raw wait status of a process ended by a signal has no exit
  // status to read.
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << out;
  for (const char *want : {"$CX08A.IX3: sound (1 key, depth 1, every key matching its record in "
                           "$CX08.DBF)",
                           "$CX08B.IX3: sound (1 key", "$CX06.IX3: sound (15 keys",
                           "$CX06.DBF: sound (15 records, 15 memos", "$CX04.DBF: sound (20 records)",
                           "$CX09.IX3: keys not checked: sort function 10"}) {
    EXPECT_TRUE(out.find(want) != std::string::npos) << want << "\n" << out;
  }
  // The status already speaks for the files as a whole; this line also rules out a file called
  // unsound in a report that ends with 0.
  EXPECT_EQ(std::string::npos, out.find("NOT SOUND")) << out;
  // The joined view's indexes are named after neither table: --data pairs them.
  ToolRun r = tool("check --data " + quoted("$CX05EMP.DBF") + " " + quoted("$CX05SSN.IX3") +
                   " " + quoted("$CX05LNS.IX3") + " --data " + quoted("$CX05DPT.DBF") + " " +
                   quoted("$CX05DID.IX3"));
  // Each --data holds until the next one: the first covers two indexes, the second the one after
  // it. All three must have been compared with records, not merely passed as trees with their keys
  // unchecked.
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(3u, count_of(r.output, "every key matching its record")) << r.output;
}

// KINDS.DBF: D date, L logical, N N(3,0), P N(5,2); no memo file.
void make_kinds(const ScratchDir &dir) {
  // The vector's elements start out zeroed, so whatever the helper below does not set stays 0. The
  // record comes to 1 + 8 + 1 + 3 + 5 = 18 bytes.
  std::vector<XbFieldDescriptor> fields(4);
  auto set = [](XbFieldDescriptor &f, const char *name, char type, int len, int dec) {
    std::strcpy(f.name, name);
    f.type = type;
    f.length = static_cast<uint8_t>(len);
    f.decimals = static_cast<uint8_t>(dec);
  };
  set(fields[0], "D", 'D', 8, 0);
  set(fields[1], "L", 'L', 1, 0);
  set(fields[2], "N", 'N', 3, 0);
  set(fields[3], "P", 'N', 5, 2);
  std::string dbf = dir.file("KINDS.DBF");
  CreateDataPack create{CREATE_DATA_XB, 0, dbf.c_str(), 4, fields.data(), 3};
  ASSERT_EQ(0, call(&create));
}

TEST_F(ToolTest, LoadChecksEachValueAgainstItsField) {
  struct Case {
    const char *row;      // D,L,N,P
    const char *message;  // empty: the row is added
  };
  // 2000 was a leap year and 1900 was not, being divisible by 100 but not by 400. In P's five
  // places the point and two decimals take three, so two are left in front: 99.99 fits and 123
  // does not. The sign needs a place as well: -1.5 is stored as -1.50, five characters, while
  // -10.50 would need six.
  const Case cases[] = {
      {"20000229,T,-12,99.99", ""},
      {"20240101, ,7,4.25", ""},  // a blank logical is "unknown"
      {",,,", ""},
      {"20000230,T,1,1", "D: \"20000230\" is not a date YYYYMMDD"},
      {"19000229,T,1,1", "D: \"19000229\" is not a date"},
      {"20231301,T,1,1", "D: \"20231301\" is not a date"},
      {"00000101,T,1,1", "D: \"00000101\" is not a date"},
      {"20240101,X,1,1", "L: \"X\" is not a logical value"},
      {"20240101,T,4.5,1", "N: \"4.5\" has a fraction, the field has no decimals"},
      {"20240101,T,1,1.234", "P: \"1.234\" has 3 decimals, the field 2"},
      {"20240101,T,1,123", "P: \"123\" does not fit 5,2: 2 places before the point"},
      {"20240101,T,1,-1.5", ""},
      {"20240101,T,1,-10.5", "P: \"-10.5\" does not fit"},
  };
  make_kinds(dir_);
  std::string dbf = path("KINDS.DBF"), csv = path("kinds.csv");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.row);
    // Read anew in each pass, because the rows that are accepted stay in the file and a later
    // refused row is measured against the file with them in it.
    std::vector<uint8_t> before = read_file(dbf);
    std::string text = std::string("D,L,N,P\n") + c.row + "\n";
    write_file(csv, std::vector<uint8_t>(text.begin(), text.end()));
    ToolRun r = tool("load " + dbf + " " + csv);
    if (*c.message == '\0') {
      EXPECT_EQ(0, r.status) << r.output;
      EXPECT_TRUE(has(r, "KINDS.DBF: 1 record added")) << r.output;
      continue;
    }
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(has(r, "kinds.csv:2: " + std::string(c.message))) << r.output;
    EXPECT_TRUE(has(r, "1 row refused of 1: nothing added")) << r.output;
    EXPECT_EQ(before, read_file(dbf));
  }
  ToolRun dump = tool("dump " + dbf);
  // The four accepted rows have piled up in the order of the table. The blank logical and the row
  // of nothing but commas come back as empty values, not as F or 0.
  EXPECT_EQ("*,D,L,N,P\n,20000229,T,-12,99.99\n,20240101,,7,4.25\n,,,,\n,20240101,T,1,-1.5\n",
            dump.output);
}

TEST_F(ToolTest, LoadReportsEveryBadRow) {
  make_kinds(dir_);
  std::string dbf = path("KINDS.DBF"), csv = path("kinds.csv");
  std::string text = "D,L,N,P\n20240101,T,1,1\n20240132,T,1,1\n20240101,T,1,1\n,Q,1000,\n";
  for (int i = 0; i < 20; ++i) text += "x,,,\n";
  write_file(csv, std::vector<uint8_t>(text.begin(), text.end()));
  std::vector<uint8_t> before = read_file(dbf);
  ToolRun r = tool("load " + dbf + " " + csv);
  EXPECT_EQ(1, r.status) << r.output;
  for (const char *want : {"kinds.csv:3: D: \"20240132\"", "kinds.csv:5: L: \"Q\"",
                           "kinds.csv:5: N: 4 characters for a field of 3",
                           "kinds.csv:22: D: \"x\"",  // the 20th problem listed
                           "kinds.csv: and 3 more problems not listed",
                           "kinds.csv: 22 rows refused of 24: nothing added"}) {
    EXPECT_TRUE(has(r, want)) << want << "\n" << r.output;
  }
  EXPECT_FALSE(has(r, "kinds.csv:23:")) << r.output;
  // The two good rows were not added either: a load goes in whole or not at all.
  EXPECT_EQ(before, read_file(dbf));
}

// A table of one character field NAME C 10 made with the given file id field (a language
// driver in it or not), closed.
void make_names(const std::string &dbf, int32_t file_id) {
  XbFieldDescriptor field{};
  std::strcpy(field.name, "NAME");
  field.type = 'C';
  field.length = 10;
  CreateDataPack create{CREATE_DATA_XB, 0, dbf.c_str(), 1, &field, file_id};
  ASSERT_EQ(0, call(&create));
}

// Takes the length from the string object, so bytes above 0x7F and NULs pass through unchanged.
std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// Writes the low byte first, as the header numbers of a DBF file are stored: 1 becomes 01 00 00
// 00. The vector must already reach to at + 3, since the index is not checked and nothing is
// added.
void put_u32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The first record's NAME field, as stored.
std::string stored_name(const std::vector<uint8_t> &file) {
  // 32 bytes of header, one descriptor of 32, the terminator and the delete mark: the field begins
  // at 66. A file shorter than 76 bytes has no full field and gives an empty string, which then
  // fails the comparison instead of reading past the end.
  size_t at = 32 + 32 + 1 + 1;
  return file.size() < at + 10 ? "" : std::string(file.begin() + at, file.begin() + at + 10);
}

// Load converts UTF-8 into the table's code page, dump back; the page comes from the
// language driver, or from --encoding (also for a table without one, which otherwise keeps
// its bytes as they are).
TEST_F(ToolTest, LoadAndDumpConvertBetweenTheTableCodePageAndUtf8) {
  struct Case {
    const char *what;
    uint8_t driver;
    const char *option;
    std::string utf8;
    std::string stored;
    const char *info;
  };
  // Some literals are split before a d because a hex escape takes in each hex digit that follows:
  // without the split the d would become part of the number. The same letter shows the conversion:
  // é is C3 A9 in UTF-8, one byte E9 in code page 1252 and 82 in 437. With raw, or without a
  // recorded page, the UTF-8 bytes are stored as they came.
  const Case cases[] = {
      {"1252", XB_LANGUAGE_1252, "", "\xC3\xA9t\xC3\xA9", "\xE9t\xE9", "1252 (language driver 0x03)"},
      {"ANSI", XB_LANGUAGE_ANSI, "", "\xC3\xA9t\xC3\xA9", "\xE9t\xE9", "1252 (language driver 0x57)"},
      {"437", XB_LANGUAGE_437, "", "\xC3\xA9t\xC3\xA9", "\x82t\x82", "437 (language driver 0x01)"},
      {"850", XB_LANGUAGE_850, "", "\xC3\x98re", "\x9Dre", "850 (language driver 0x02)"},
      {"852", XB_LANGUAGE_852, "", "\xC5\x82\xC3\xB3" "d\xC5\xBA", "\x88\xA2" "d\xAB", "852"},
      {"866", XB_LANGUAGE_866, "", "\xD0\x96\xD1\x83\xD0\xBA", "\x86\xE3\xAA", "866"},
      {"1250", XB_LANGUAGE_1250, "", "\xC5\x82\xC3\xB3" "d\xC5\xBA", "\xB3\xF3" "d\x9F", "1250"},
      {"1251", XB_LANGUAGE_1251, "", "\xD0\x96\xD1\x83\xD0\xBA", "\xC6\xF3\xEA", "1251"},
      {"none recorded: bytes kept", 0, "", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9",
       "none recorded (language driver 0)"},
      {"none recorded, --encoding 1251", 0, "--encoding cp1251", "\xD0\x96\xD1\x83\xD0\xBA",
       "\xC6\xF3\xEA", "none recorded"},
      {"1252 read raw", XB_LANGUAGE_1252, "--encoding raw", "\xC3\xA9", "\xC3\xA9", "1252"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string dbf = path("NAMES.DBF"), csv = path("names.csv");
    // Driver 0 stands for a table that records no page, so the plain id is used alone and nothing
    // about a page is passed to the engine.
    make_names(dbf, XB_FILE_ID_PLAIN | (c.driver != 0 ? XB_FILE_ID_CODE_PAGE(c.driver) : 0));
    write_file(csv, bytes_of("name\n" + c.utf8 + "\n"));
    ToolRun r = tool("load " + dbf + " " + csv + " " + c.option);
    ASSERT_EQ(0, r.status) << r.output;
    // A character field is filled with blanks to its 10 bytes. The padding is counted in stored
    // bytes, not in letters: été takes 3 in code page 1252 but 5 when kept as UTF-8.
    std::string want_stored = c.stored + std::string(10 - c.stored.size(), ' ');
    EXPECT_EQ(want_stored, stored_name(read_file(dbf)));
    // Dump gets the same option as load. Without it the table loaded raw would be read as code
    // page 1252, and each UTF-8 byte would turn into a character of its own.
    r = tool("dump " + dbf + " " + c.option);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("*,NAME\n," + c.utf8 + "\n", r.output);
    r = tool("info " + dbf);
    EXPECT_TRUE(has(r, std::string("code page         ") + c.info)) << r.output;
    std::remove(dbf.c_str());
  }
}

TEST_F(ToolTest, TextWithoutAFormInTheCodePageIsRefusedNotMangled) {
  std::string dbf = path("NAMES.DBF"), csv = path("names.csv");
  make_names(dbf, XB_FILE_ID_PLAIN | XB_FILE_ID_CODE_PAGE(XB_LANGUAGE_1252));
  std::vector<uint8_t> before = read_file(dbf);
  struct Case {
    std::string csv;
    const char *message;
  };
  // The first text is valid UTF-8 for a letter that code page 1252 lacks; the second is not UTF-8
  // at all. In the first case the good row ahead of the bad one must stay out as well, as the
  // unchanged file shows.
  const Case cases[] = {
      {"NAME\nok\n\xC5\x82\n", "names.csv:3: \"\xC5\x82\" is no UTF-8 text that code page 1252"},
      {"NAME\n\xE9t\xE9\n", "names.csv:2: "},  // 1252 bytes, not UTF-8
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.csv);
    write_file(csv, bytes_of(c.csv));
    ToolRun r = tool("load " + dbf + " " + csv);
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(has(r, c.message)) << r.output;
    EXPECT_EQ(before, read_file(dbf));
  }
  // A byte 1252 has no character for stops the dump, which --encoding raw passes.
  std::vector<uint8_t> file = read_file(dbf);
  // Builds a record by hand, since load would not accept the byte: the end byte comes off, 11
  // bytes go on (delete mark, A, 0x81 and 8 blanks), the end byte returns, and the count at offset
  // 4 goes from 0 to 1.
  file.pop_back();
  for (uint8_t b : bytes_of(" A\x81        ")) file.push_back(b);
  file.push_back(0x1A);
  file[4] = 1;
  write_file(dbf, file);
  ToolRun r = tool("dump " + dbf);
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(has(r, "record 1, field NAME: bytes without a character in code page 1252"))
      << r.output;
  r = tool("dump " + dbf + " --encoding raw");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("*,NAME\n,A\x81\n", r.output);
  // An encoding the tool does not offer, and an option without its value, are errors of the
  // command line and give 2, not the 1 of a failed conversion.
  EXPECT_EQ(2, tool("dump " + dbf + " --encoding 1253").status);
  EXPECT_EQ(2, tool("load " + dbf + " " + csv + " --encoding").status);
}

// A Visual FoxPro table as its writers lay it out: the 263 bytes behind the terminator and
// the binary types. Field NOTE holds a memo reference as a 4-byte number.
std::vector<uint8_t> visual_foxpro_table(uint32_t memo_block) {
  struct Def { const char *name; char type; uint8_t length; };
  const Def defs[] = {{"NAME", 'C', 6}, {"N", 'I', 4}, {"Y", 'Y', 8}, {"T", 'T', 8},
                      {"B", 'B', 8}, {"NOTE", 'M', 4}};
  // The header comes to 32 + 192 + 1 + 263 = 488 bytes and the record to 39. Tests further down
  // repeat these sums to find records in the file, so a field added here has to be added there
  // too.
  const uint32_t header_len = 32 + 6 * 32 + 1 + 263, record_len = 1 + 6 + 4 + 8 + 8 + 8 + 4;
  std::vector<uint8_t> f(header_len, 0);
  f[0] = 0x30;
  put_u32(f, 4, 1);
  // Two 16-bit lengths written as one number: the header length goes to bytes 8 and 9, the record
  // length to 10 and 11. 488 and 39 give E8 01 27 00.
  put_u32(f, 8, header_len | (record_len << 16));
  f[29] = XB_LANGUAGE_1252;
  for (size_t i = 0; i < 6; ++i) {
    std::strcpy(reinterpret_cast<char *>(&f[32 + 32 * i]), defs[i].name);
    f[32 + 32 * i + 11] = static_cast<uint8_t>(defs[i].type);
    f[32 + 32 * i + 16] = defs[i].length;
  }
  f[32 + 6 * 32] = 0x0D;
  std::vector<uint8_t> rec = {' ', 0xE9, 't', 0xE9, ' ', ' ', ' '};
  // Adds the lowest n bytes of v, low byte first. Negative values are cast to an unsigned type
  // before the call, which keeps their two's complement form: -42 becomes D6 FF FF FF.
  auto append = [&rec](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) rec.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  append(static_cast<uint32_t>(-42), 4);
  append(static_cast<uint64_t>(-125001), 8);  // -12.5001
  append(2460375, 4);                         // 2024-03-05
  // The second half of the date and time field: milliseconds since midnight. 13:04:05 is 47,045
  // seconds, so 47,045,000 is stored behind the day number.
  append((13 * 3600 + 4 * 60 + 5) * 1000u, 4);
  append(0x4002000000000000u, 8);  // 2.25
  append(memo_block, 4);
  f.insert(f.end(), rec.begin(), rec.end());
  f.push_back(0x1A);
  return f;
}

TEST_F(ToolTest, VisualFoxProTablesShowTheirFieldsAndBinaryValues) {
  std::string dbf = path("VFP.DBF");
  write_file(dbf, visual_foxpro_table(0));
  // Its memo file: a FoxPro header of 512 bytes, blocks of 64, the next free block 8.
  std::vector<uint8_t> fpt(512, 0);
  // The numbers of this memo header have their high byte first, unlike those of the data file, so
  // a small value sits in the last of its four bytes: 3 for the next free block, 7 for the block
  // size.
  fpt[3] = 8;
  fpt[7] = 64;
  write_file(path("VFP.FPT"), fpt);
  ToolRun r = tool("info " + dbf);
  EXPECT_EQ(0, r.status) << r.output;
  for (const char *want :
       {"file id byte      0x30", "code page         1252 (language driver 0x03)",
        "fields            6\n", "N          I     4  at 7  (integer, binary)",
        "Y          Y     8  at 11  (currency, binary)",
        "T          T     8  at 19  (date and time, binary)",
        "B          B     8  at 27  (double, binary)",
        "NOTE       M     4  at 35  (memo reference, binary)"}) {
    EXPECT_TRUE(has(r, want)) << want << "\n" << r.output;
  }
  r = tool("dump " + dbf);
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("*,NAME,N,Y,T,B,NOTE\n,\xC3\xA9t\xC3\xA9,-42,-12.5001,2024-03-05 13:04:05,2.25,\n",
            r.output);
  // A memo the tool cannot read is never shown as empty.
  write_file(dbf, visual_foxpro_table(8));
  r = tool("dump " + dbf);
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(has(r, "record 1, field NOTE: memo block 8 not read")) << r.output;
}

// VFP.FPT in blocks of 64 bytes: the 512-byte header (8 blocks), then one text memo at
// block 8.
std::vector<uint8_t> visual_foxpro_memo_file(const std::string &text) {
  // Adds the 8 bytes in front of the text and rounds up to whole blocks: "a note" needs 14 bytes,
  // hence one block, a file of 576 bytes and 9 as the next free block. The block number and the
  // text length are each written as a single byte, so the text has to stay within 255 bytes.
  size_t blocks = (8 + text.size() + 63) / 64;
  std::vector<uint8_t> fpt(512 + blocks * 64, 0);
  fpt[3] = static_cast<uint8_t>(8 + blocks);  // next free block
  fpt[7] = 64;
  fpt[512 + 3] = 1;  // text
  fpt[512 + 7] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), fpt.begin() + 512 + 8);
  return fpt;
}

// A binary memo reference names its memo as a 4-byte number: check reads that memo (and
// finds one that is not there) instead of taking the field for "no memo".
TEST_F(ToolTest, CheckReadsTheBinaryMemoReferencesOfVisualFoxPro) {
  std::string dbf = path("VFP.DBF");
  write_file(path("VFP.FPT"), visual_foxpro_memo_file("a note"));
  struct Case {
    uint32_t block;
    int status;
    const char *says;
  };
  // Block 8 holds the one memo. Block 9 would begin at 576, the end of the file, and block 7 lies
  // inside the 512-byte header, so both are faults. 0 and four blanks mean that the record has no
  // memo, and the file stays sound.
  const Case cases[] = {
      {8, 0, "VFP.DBF: sound (1 record, 1 memo in "},
      {0, 0, "VFP.DBF: sound (1 record, 0 memos in "},
      {0x20202020, 0, "VFP.DBF: sound (1 record, 0 memos in "},  // four blanks: none
      {9, 1, "record 1, NOTE: memo block 9"},
      {7, 1, "record 1, NOTE: memo block 7"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.block);
    write_file(dbf, visual_foxpro_table(c.block));
    ToolRun r = tool("check " + dbf);
    EXPECT_EQ(c.status, r.status) << r.output;
    EXPECT_TRUE(has(r, c.says)) << r.output;
  }
  write_file(dbf, visual_foxpro_table(8));
  ToolRun r = tool("dump " + dbf);
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(has(r, ",2.25,a note\n")) << r.output;
}

// Load takes the binary fields of a Visual FoxPro table as dump shows them and stores their
// binary form (never the text in their bytes), memo references as 4-byte numbers; a value
// that is no such value is refused with the field and why.
TEST_F(ToolTest, LoadStoresVisualFoxProBinaryFieldsInTheirBinaryForm) {
  std::string dbf = path("VFP.DBF"), csv = path("vfp.csv");
  write_file(path("VFP.FPT"), visual_foxpro_memo_file("a note"));
  write_file(dbf, visual_foxpro_table(8));
  auto load = [&](const std::string &rows) {
    std::string text = "NAME,N,Y,T,B,NOTE\n" + rows;
    write_file(csv, std::vector<uint8_t>(text.begin(), text.end()));
    return tool("load " + dbf + " " + csv);
  };
  struct Bad {
    const char *row;
    const char *message;
  };
  // The limits are tried one step past the end: 2147483647 is the largest 32-bit number, and
  // 922337203685477.5807 the largest amount a signed 64-bit count of ten-thousandths can hold.
  // 2023 has no 29 February, and the hours end at 23.
  const Bad bad[] = {
      {"a,2147483648,,,,", "N: \"2147483648\" is not a whole number"},
      {"a,1.5,,,,", "N: \"1.5\" is not a whole number"},
      {"a,,1.23456,,,", "Y: \"1.23456\" is not an amount with at most 4 decimals"},
      {"a,,922337203685477.5808,,,", "Y: \"922337203685477.5808\" is not an amount"},
      {"a,,,2023-02-29 00:00:00,,", "T: \"2023-02-29 00:00:00\" is not a date and time"},
      {"a,,,2024-01-01 24:00:00,,", "T: \"2024-01-01 24:00:00\" is not a date and time"},
      {"a,,,,1.5x,", "B: \"1.5x\" is not a number"},
  };
  std::vector<uint8_t> before = read_file(dbf);
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.row);
    ToolRun r = load(std::string(c.row) + "\n");
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(has(r, "vfp.csv:2: " + std::string(c.message))) << r.output;
    EXPECT_EQ(before, read_file(dbf));
  }
  // The same limits from the inside: the lowest amount and the lowest whole number are valid,
  // though their positive counterparts are refused above. A date without a time is accepted too.
  ToolRun r = load("abc,7,-922337203685477.5808,2000-02-29 23:59:59,-0.5,new memo\n"
                   "d,,,,,\n"
                   "e,-2147483648,0.01,2024-03-05,1e300,\n");
  ASSERT_EQ(0, r.status) << r.output;
  // Record 2 byte for byte: I 7, Y as ten-thousandths, T day 2451604 and 86,399,000 ms,
  // B -0.5, NOTE the new memo's block 9 (after "a note" at block 8).
  std::vector<uint8_t> file = read_file(dbf);
  const size_t header_len = 32 + 6 * 32 + 1 + 263, record_len = 39;
  std::vector<uint8_t> record(file.begin() + header_len + record_len,
                              file.begin() + header_len + 2 * record_len);
  // Numbers are stored low byte first. Day 2451604 is 0x256894 and becomes 94 68 25 00; the lowest
  // amount is -2^63 ten-thousandths, seven zero bytes and 0x80; -0.5 is a double whose last two
  // bytes are E0 BF.
  const std::vector<uint8_t> want = {
      ' ', 'a', 'b', 'c', ' ', ' ', ' ', 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80,
      0x94, 0x68, 0x25, 0, 0x18, 0x58, 0x26, 0x05, 0, 0, 0, 0, 0, 0, 0xE0, 0xBF, 9, 0, 0, 0};
  EXPECT_EQ(want, record);
  EXPECT_EQ(0, u32_at(file, header_len + 2 * record_len + 7));  // blanks: zeros
  r = tool("dump " + dbf);
  EXPECT_EQ(0, r.status) << r.output;
  // After a load a blank number cannot be told from zero: the row of d shows 0 and 0.0000, while
  // its date and memo stay empty. A date given alone reads as midnight. 1e300 comes back with 17
  // significant digits, enough to give the same double again.
  EXPECT_EQ("*,NAME,N,Y,T,B,NOTE\n"
            ",\xC3\xA9t\xC3\xA9,-42,-12.5001,2024-03-05 13:04:05,2.25,a note\n"
            ",abc,7,-922337203685477.5808,2000-02-29 23:59:59,-0.5,new memo\n"
            ",d,0,0.0000,,0,\n"
            ",e,-2147483648,0.0100,2024-03-05 00:00:00,1.0000000000000001e+300,\n",
            r.output);
  EXPECT_EQ(0, tool("check " + dbf).status);
  // Fields a CSV leaves out are blank: zeros in the binary ones.
  std::string names_only = "NAME\nf\n";
  write_file(csv, std::vector<uint8_t>(names_only.begin(), names_only.end()));
  ASSERT_EQ(0, tool("load " + dbf + " " + csv).status);
  r = tool("dump " + dbf);
  EXPECT_TRUE(has(r, "\n,f,0,0.0000,,0,\n")) << r.output;
  // Pictures and objects (G, P) are not made from text: field NOTE turned into a G field.
  poke("VFP.DBF", 32 + 5 * 32 + 11, {'G'});
  // Taken again because the loads above and the changed type byte have altered the file since the
  // first copy.
  before = read_file(dbf);
  r = load("x,,,,,a picture\n");
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(has(r, "NOTE: a picture or object memo (type G) is not loaded from text"))
      << r.output;
  EXPECT_EQ(before, read_file(dbf));
}

TEST_F(ToolTest, MemoFieldsThatHoldNoBlockNumberStopTheDump) {
  make_people();
  // Replaces the first three digits of record 1's memo field, 0000000001, giving 12x0000001. The
  // digits at the front must not be read as block 12, nor the field be shown as an empty memo.
  poke("PEOPLE.DBF", kHeaderLength + 16, {'1', '2', 'x'});
  ToolRun r = tool("dump " + path("PEOPLE.DBF"));
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(has(r, "record 1, field NOTE: holds no memo block number")) << r.output;
}

// Tables python3-dbf writes in its FoxPro layouts: their own fields only, and a dump that
// shows each memo or says why not.
TEST_F(ToolTest, FoxProTablesOfPythonDbf) {
  if (!system_python_has("dbf")) GTEST_SKIP() << "python3-dbf is not installed";
  for (std::string kind : {"fp", "vfp"}) {
    SCOPED_TRACE(kind);
    std::string dbf = path(("P_" + kind + ".DBF").c_str()), out;
    // The script is passed to the shell in single quotes, so it must not contain one itself; its
    // Python strings use double quotes. The doubled backslash leaves the escape for Python to
    // read, and the file path goes in as an argument, not as part of the script.
    std::string script = "import sys, dbf\n"
                         "t = dbf.Table(sys.argv[1], \"name C(10); note M\", dbf_type=\"" +
                         kind + "\", codepage=\"cp1252\")\n"
                         "t.open(dbf.READ_WRITE)\n"
                         "t.append((\"\\xe9t\\xe9\", \"a note\"))\n"
                         "t.close()\n";
    ASSERT_EQ(0, run_command(std::string(kSystemPython) + " -c '" + script + "' '" + dbf +
                                 "' 2>&1", &out))
        << out;
    ToolRun r = tool("info " + dbf);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r, "fields            2\n")) << r.output;
    EXPECT_TRUE(has(r, "code page         1252")) << r.output;
    r = tool("dump " + dbf);
    // Either outcome is accepted, since it depends on how the installed module wrote the memo: the
    // full row with status 0, or status 1 with a message that names the record and the field. A
    // row with its memo silently left out fails in both branches.
    if (r.status == 0) {
      EXPECT_EQ("*,NAME,NOTE\n,\xC3\xA9t\xC3\xA9,a note\n", r.output);
    } else {
      EXPECT_EQ(1, r.status) << r.output;
      EXPECT_TRUE(has(r, "record 1, field NOTE: ")) << r.output;
    }
  }
}

}  // namespace
}  // namespace tavrin_test
