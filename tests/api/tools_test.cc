// The checks and repairs of tavrin_tools.h: each runs under the engine mutex and only while
// the engine is started; problems come to the caller's sink with their codes; the repairs
// write the bytes the file formats prescribe.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "tavrin_tools.h"

namespace tavrin_test {
namespace {

constexpr uint32_t kRecordLength = 1 + 8 + 10;  // NAME C 8, NOTE M 10
constexpr uint32_t kHeaderLength = 32 + 2 * 32 + 1;

struct Found {
  std::vector<std::pair<std::string, int32_t>> problems;
  static void sink(void *context, const char *problem, int32_t code) {
    static_cast<Found *>(context)->problems.emplace_back(problem, code);
  }
  bool has(const std::string &text, int32_t code) const {
    for (const auto &p : problems) {
      if (p.first == text && p.second == code) return true;
    }
    return false;
  }
};

class ToolsTest : public EngineTest {
 protected:
  std::string dbf() const { return dir_.file("T.DBF"); }
  std::string dbt() const { return dir_.file("T.DBT"); }

  // T.DBF of NAME C 8 and a memo field NOTE of note_length bytes, with the file id given.
  int32_t create_name_and_note(uint8_t note_length, int32_t file_id) {
    XbFieldDescriptor fields[2]{};
    std::strcpy(fields[0].name, "NAME");
    fields[0].type = 'C';
    fields[0].length = 8;
    std::strcpy(fields[1].name, "NOTE");
    fields[1].type = 'M';
    fields[1].length = note_length;
    std::string name = dbf();
    CreateDataPack create{CREATE_DATA_XB, 0, name.c_str(), 2, fields, file_id};
    return call(&create);
  }

  // T.DBF with a memo file, one record per note (nullptr: no memo), opened exclusive.
  int32_t make_table(const std::vector<const char *> &names,
                     const std::vector<std::string *> &notes) {
    EXPECT_EQ(0, create_name_and_note(10, XB_FILE_ID_MEMO));
    std::string name = dbf();
    OpenDataPack open{OPEN_DATA_XB, 0, 0, name.c_str(), XB_OPEN_EXCLUSIVE};
    EXPECT_EQ(0, call(&open));
    for (size_t i = 0; i < names.size(); ++i) add(open.handle, names[i], notes[i]);
    return open.handle;
  }
  void add(int32_t handle, const char *name, const std::string *note) {
    char memo[11] = "";
    if (note != nullptr) {
      MemoPack m{ADD_MEMO_XB, 0, handle, 0, const_cast<char *>(note->data()), 0, 0,
                 static_cast<int32_t>(note->size())};
      ASSERT_EQ(0, call(&m));
      std::snprintf(memo, sizeof memo, "%10d", m.block);
    }
    char record[kRecordLength + 1];
    std::snprintf(record, sizeof record, " %-8s%-10s", name, memo);
    AccessPack a{ADD_RECORD_XB, 0, handle, 0, record, nullptr, nullptr};
    ASSERT_EQ(0, call(&a));
  }
  void close(int32_t handle) {
    HandlePack c{CLOSE_DATA_XB, 0, handle, 0};
    ASSERT_EQ(0, call(&c));
  }
  int32_t open(uint32_t mode = XB_OPEN_EXCLUSIVE) {
    std::string name = dbf();
    OpenDataPack o{OPEN_DATA_XB, 0, 0, name.c_str(), static_cast<int32_t>(mode)};
    EXPECT_EQ(0, call(&o));
    return o.handle;
  }
};

// Each function, called with the handle given; its result code.
std::vector<std::pair<const char *, std::function<int32_t(int32_t)>>> every_function() {
  return {
      {"xb_check_data", [](int32_t h) { return xb_check_data(h, nullptr, nullptr, nullptr); }},
      {"xb_check_tree", [](int32_t h) { XbTreeCheck r; return xb_check_tree(h, &r); }},
      {"xb_check_keys", [](int32_t h) { return xb_check_keys(h, 0, nullptr, nullptr, nullptr); }},
      {"xb_survey_data", [](int32_t h) { XbDataSurvey s; return xb_survey_data(h, &s); }},
      {"xb_repair_records", [](int32_t h) { return xb_repair_records(h, 0, nullptr); }},
      {"xb_find_duplicate_records",
       [](int32_t h) { return xb_find_duplicate_records(h, nullptr, nullptr, nullptr); }},
      {"xb_rebuild_memo_chain", [](int32_t h) { return xb_rebuild_memo_chain(h, nullptr); }},
      {"xb_memo_name", [](int32_t) { char n[XB_MAX_PATH]; return xb_memo_name("A.DBF", n); }},
      {"xb_memo_file_info",
       [](int32_t) { XbMemoFileInfo i; return xb_memo_file_info("/nonexistent.dbt", &i); }},
      {"xb_memo_file_name",
       [](int32_t) { char n[XB_MAX_PATH]; return xb_memo_file_name("A.DBF", 0xF5, n); }},
  };
}

TEST_F(ToolsTest, ThreadedCallsTakeTheEngineMutex) {
  int32_t h = make_table({"A"}, {nullptr});
  {
    EngineMutexHold hold;  // this thread is inside the engine: the others are refused
    std::thread other([h] {
      for (const auto &f : every_function()) {
        SCOPED_TRACE(f.first);
        EXPECT_EQ(XB_MUTEX_TIMEOUT, f.second(h));
      }
    });
    other.join();
  }
  close(h);
}

TEST_F(ToolsTest, NothingRunsBeforeTheEngineIsStarted) {
  XbPack exit_pack{EXIT_XB, 0};
  ASSERT_EQ(0, engine_call(&exit_pack));
  for (const auto &f : every_function()) {
    SCOPED_TRACE(f.first);
    EXPECT_EQ(XB_NOT_STARTED, f.second(5));
  }
  InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
  ASSERT_EQ(0, engine_call(&init));
}

TEST_F(ToolsTest, HandlesOfTheWrongKindAreRefused) {
  int32_t h = make_table({"A"}, {nullptr});
  std::string ix3 = dir_.file("T.IX3");
  CreateIndexPack ci{CREATE_INDEX_XB, 0, ix3.c_str(), "NAME", XB_UNBOUND,
                     XB_SORT_BYTES | (8 << 8), 0, 0, nullptr, XB_NODE_512};
  ASSERT_EQ(0, call(&ci));
  OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, ix3.c_str(), XB_OPEN_EXCLUSIVE, XB_UNBOUND};
  ASSERT_EQ(0, call(&oi));
  EXPECT_EQ(XB_WRONG_KIND, xb_check_data(oi.handle, nullptr, nullptr, nullptr));
  EXPECT_EQ(XB_WRONG_KIND, xb_rebuild_memo_chain(oi.handle, nullptr));
  EXPECT_EQ(XB_WRONG_KIND, xb_check_keys(h, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(XB_NO_DATA_FILE, xb_check_keys(oi.handle, 0, nullptr, nullptr, nullptr));
  XbTreeCheck tree{};
  EXPECT_EQ(XB_OK, xb_check_tree(oi.handle, &tree));
  EXPECT_EQ(XB_NOT_OPEN, xb_check_data(999, nullptr, nullptr, nullptr));
  HandlePack c{CLOSE_INDEX_XB, 0, oi.handle, 0};
  ASSERT_EQ(0, call(&c));
  close(h);
}

TEST_F(ToolsTest, DataCheckHandsEachProblemWithItsCode) {
  std::string tea = "tea", milk = "milk";
  int32_t h = make_table({"A", "B", "C"}, {&tea, nullptr, &milk});
  close(h);
  // Record 2 names block 1, which is record 1's memo; record 3 names block 9, past the end.
  std::vector<uint8_t> f = read_file(dbf());
  std::memcpy(f.data() + kHeaderLength + kRecordLength + 9, "         1", 10);
  std::memcpy(f.data() + kHeaderLength + 2 * kRecordLength + 9, "         9", 10);
  write_file(dbf(), f);
  h = open(XB_OPEN_READ | XB_SHARE_READ_WRITE);
  Found found;
  XbDataCheck report{};
  ASSERT_EQ(0, xb_check_data(h, Found::sink, &found, &report));
  EXPECT_TRUE(found.has("record 3, NOTE: memo block 9", XB_SHORT_READ));
  EXPECT_EQ(2u, found.problems.size());
  EXPECT_EQ(3u, report.records);
  EXPECT_EQ(1u, report.memos);
  EXPECT_EQ(2u, report.problems);
  EXPECT_EQ(1, report.records_checked);
  EXPECT_EQ("record 2, NOTE: memo block 1 is also another record's", found.problems[0].first);
  EXPECT_EQ(0, found.problems[0].second);
  close(h);
}

TEST_F(ToolsTest, RecordRepairSetsTheCountToTheWholeRecords) {
  int32_t h = make_table({"A", "B"}, {nullptr, nullptr});
  close(h);
  // Two records counted, a third whole one and 5 bytes of a fourth behind them.
  std::vector<uint8_t> f = read_file(dbf());
  f.pop_back();
  for (uint32_t i = 0; i < kRecordLength + 5; ++i) f.push_back(i == 0 ? ' ' : 'Z');
  write_file(dbf(), f);
  h = open();
  XbDataSurvey s{};
  ASSERT_EQ(0, xb_survey_data(h, &s));
  EXPECT_EQ(2u, s.header_count);
  EXPECT_EQ(3u, s.whole_records);
  EXPECT_EQ(5u, s.torn_bytes);
  EXPECT_EQ(1u, s.orphans);
  EXPECT_EQ(0u, s.missing);
  EXPECT_EQ(0, s.tail_sound);
  for (uint32_t flags : {0u, 3u}) {
    EXPECT_EQ(XB_ORPHANS_UNDECIDED, xb_repair_records(h, flags, nullptr));
    EXPECT_EQ(f, read_file(dbf())) << "nothing written";
  }
  XbDataRepair r{};
  ASSERT_EQ(0, xb_repair_records(h, XB_REPAIR_KEEP_ORPHANS, &r));
  EXPECT_EQ(2u, r.count_before);
  EXPECT_EQ(3u, r.count_after);
  EXPECT_EQ(5u, r.torn_bytes);
  EXPECT_EQ(1u, r.orphans_kept);
  EXPECT_EQ(1, r.tail_rewritten);
  std::vector<uint8_t> after = read_file(dbf());
  ASSERT_EQ(kHeaderLength + 3 * kRecordLength + 1, after.size());
  EXPECT_EQ(3u, u32_at(after, 4));
  EXPECT_EQ(0x1A, after.back());
  EXPECT_TRUE(std::equal(after.begin() + kHeaderLength, after.end() - 1, f.begin() + kHeaderLength))
      << "records kept as written";
  // A sound file is left alone.
  ASSERT_EQ(0, xb_repair_records(h, 0, &r));
  EXPECT_EQ(0, r.tail_rewritten);
  EXPECT_EQ(after, read_file(dbf()));

  // A count above what the file holds comes down to it; cutting orphans keeps the count.
  close(h);
  after[4] = 9;
  write_file(dbf(), after);
  h = open();
  ASSERT_EQ(0, xb_survey_data(h, &s));
  EXPECT_EQ(6u, s.missing);
  ASSERT_EQ(0, xb_repair_records(h, 0, &r));
  EXPECT_EQ(3u, r.count_after);
  EXPECT_EQ(3u, u32_at(read_file(dbf()), 4));
  close(h);
}

TEST_F(ToolsTest, DuplicatesAreNamedWithTheFirstOfTheirBytes) {
  int32_t h = make_table({"A", "B", "A", "C", "B", "A"}, {nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr});
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  uint32_t n = 0;
  ASSERT_EQ(0, xb_find_duplicate_records(
                   h,
                   [](void *c, uint32_t a, uint32_t b) {
                     static_cast<std::vector<std::pair<uint32_t, uint32_t>> *>(c)->emplace_back(a, b);
                   },
                   &pairs, &n));
  std::vector<std::pair<uint32_t, uint32_t>> want{{1, 3}, {2, 5}, {1, 6}};
  EXPECT_EQ(want, pairs);
  EXPECT_EQ(3u, n);
  close(h);
}

TEST_F(ToolsTest, MemoChainRebuiltFromTheRecordsByteForByte) {
  std::string long_note(600, 'L'), a = "aaa", b = "bbb";
  // Memos: the long one in blocks 1 and 2, "aaa" in 3, "bbb" in 4; the file ends at block 5.
  int32_t h = make_table({"L", "A", "B"}, {&long_note, &a, &b});
  close(h);
  // Record 2's reference cleared behind the engine's back, and the chain head broken.
  std::vector<uint8_t> f = read_file(dbf());
  std::memset(f.data() + kHeaderLength + kRecordLength + 9, ' ', 10);
  write_file(dbf(), f);
  std::vector<uint8_t> m = read_file(dbt());
  ASSERT_EQ(5u * 512, m.size());
  ASSERT_EQ(5u, u32_at(m, 0));
  m[0] = 0;
  write_file(dbt(), m);

  h = open();
  Found found;
  ASSERT_EQ(0, xb_check_data(h, Found::sink, &found, nullptr));
  EXPECT_TRUE(found.has("memo free chain holds a link of 0", 0));
  XbMemoRepair r{};
  ASSERT_EQ(0, xb_rebuild_memo_chain(h, &r));
  EXPECT_EQ(2u, r.memos);
  EXPECT_EQ(3u, r.used_blocks);
  EXPECT_EQ(1u, r.free_runs);
  EXPECT_EQ(1u, r.free_blocks);
  EXPECT_EQ(0u, r.bad_references);
  EXPECT_EQ(1, r.chain_rebuilt);
  m = read_file(dbt());
  EXPECT_EQ(3u, u32_at(m, 0)) << "the head names the run";
  EXPECT_EQ(5u, u32_at(m, 3 * 512)) << "which links the block past the end";
  EXPECT_EQ(512u, u32_at(m, 3 * 512 + 4)) << "and offers one block";
  EXPECT_EQ(0x0008FFFFu, u32_at(m, 4 * 512)) << "memo bbb untouched";
  found.problems.clear();
  ASSERT_EQ(0, xb_check_data(h, Found::sink, &found, nullptr));
  EXPECT_TRUE(found.problems.empty()) << found.problems.front().first;

  // The engine takes the run for the next memo that fits it.
  MemoPack add{ADD_MEMO_XB, 0, h, 0, const_cast<char *>("ccc"), 0, 0, 3};
  ASSERT_EQ(0, call(&add));
  EXPECT_EQ(3, add.block);
  close(h);

  XbMemoFileInfo info{};
  ASSERT_EQ(0, xb_memo_file_info(dbt().c_str(), &info));
  EXPECT_EQ(512u, info.block_size);
  EXPECT_EQ(5u, info.free_head);
  EXPECT_EQ(5u, info.blocks);
  char name[XB_MAX_PATH];
  ASSERT_EQ(0, xb_memo_name(dbf().c_str(), name));
  EXPECT_EQ(dbt(), name);
}

TEST_F(ToolsTest, MemoLayoutsAndTheMemoFileFoundOfEachId) {
  struct Case {
    int32_t file_id;
    int32_t layout;
    const char *memo;  // for people.dbf, none on disk
  };
  const Case cases[] = {
      {XB_FILE_ID_PLAIN, XB_LAYOUT_NONE, "people.dbt"},
      {XB_FILE_ID_MEMO, XB_LAYOUT_DBT, "people.dbt"},
      {XB_FILE_ID_MEMO | XB_FILE_ID_CODE_PAGE(XB_LANGUAGE_1252), XB_LAYOUT_DBT, "people.dbt"},
      {XB_FILE_ID_DBASE3_MEMO, XB_LAYOUT_DBASE3, "people.dbt"},
      {XB_FILE_ID_FOXPRO_MEMO, XB_LAYOUT_FOXPRO, "people.fpt"},
      {XB_FILE_ID_VISUAL_FOXPRO, XB_LAYOUT_FOXPRO, "people.fpt"},
      {0xE5, XB_LAYOUT_UNREAD, "people.dbt"},
  };
  std::string data = dir_.file("people.dbf");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file_id);
    EXPECT_EQ(c.layout, xb_memo_layout(c.file_id));
    char name[XB_MAX_PATH];
    ASSERT_EQ(0, xb_memo_file_name(data.c_str(), c.file_id, name));
    EXPECT_EQ(dir_.file(c.memo), name);
  }
  // The file on disk in another case is the one named, as the open finds it.
  write_file(dir_.file("PEOPLE.FPT"), std::vector<uint8_t>(512, 0));
  char name[XB_MAX_PATH];
  ASSERT_EQ(0, xb_memo_file_name(data.c_str(), XB_FILE_ID_FOXPRO_MEMO, name));
  EXPECT_EQ(dir_.file("PEOPLE.FPT"), name);
  EXPECT_EQ(XB_NAME_TOO_LONG,
            xb_memo_file_name(std::string(300, 'a').c_str(), XB_FILE_ID_MEMO, name));
}
// A memo file on its own, read by name: the layout its name and header show, and the block
// size and next block of that layout, byte order included (FoxPro's are big-endian).
TEST_F(ToolsTest, MemoFileInfoReadsTheHeaderOfEachLayout) {
  struct Case {
    const char *name;
    std::vector<uint8_t> head;
    int32_t layout;
    uint32_t block_size, free_head, next_free;
  };
  std::vector<uint8_t> dbt_head(1024, 0), db3_head(1536, 0), db3_bare(1024, 0),
      fpt_head(1024, 0);
  dbt_head[0] = 5;            // free chain head, little-endian
  dbt_head[21] = 0x02;        // block size 512
  db3_head[0] = 3;            // next free block
  db3_head[16] = 0x03;        // version
  db3_head[21] = 0x02;        // block size written anyway
  db3_bare[0] = 2;            // most dBASE III writers leave the rest zero
  fpt_head[3] = 0x10;         // next free block 16, big-endian
  fpt_head[6] = 0x01;         // block size 0x0140 = 320, big-endian
  fpt_head[7] = 0x40;
  const Case cases[] = {
      {"A.DBT", dbt_head, XB_LAYOUT_DBT, 512, 5, 0},
      {"B.DBT", db3_head, XB_LAYOUT_DBASE3, 512, 0, 3},
      {"C.dbt", db3_bare, XB_LAYOUT_DBASE3, 512, 0, 2},
      {"D.fpt", fpt_head, XB_LAYOUT_FOXPRO, 320, 0, 16},
      {"E.FPT", fpt_head, XB_LAYOUT_FOXPRO, 320, 0, 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = dir_.file(c.name);
    write_file(name, c.head);
    XbMemoFileInfo info{};
    ASSERT_EQ(0, xb_memo_file_info(name.c_str(), &info));
    EXPECT_EQ(c.layout, info.layout);
    EXPECT_EQ(c.block_size, info.block_size);
    EXPECT_EQ(c.free_head, info.free_head);
    EXPECT_EQ(c.next_free, info.next_free);
    EXPECT_EQ(c.head.size(), info.size);
    EXPECT_EQ((c.head.size() + c.block_size - 1) / c.block_size, info.blocks);
  }
  std::string short_one = dir_.file("F.FPT");
  write_file(short_one, std::vector<uint8_t>(23, 0));
  XbMemoFileInfo info{};
  EXPECT_EQ(XB_SHORT_READ, xb_memo_file_info(short_one.c_str(), &info));
}

// In a Visual FoxPro table a memo field of 4 bytes holds its block as a 4-byte number: the
// check reads the memo it names (and finds one that is not there), and the memo count of a
// chain rebuild takes it for a memo, not for a field that names none.
TEST_F(ToolsTest, BinaryMemoReferencesOfVisualFoxProTablesNameTheirMemos) {
  ASSERT_EQ(0, create_name_and_note(4, XB_FILE_ID_VISUAL_FOXPRO));
  int32_t h = open();
  std::string note = "a note";
  MemoPack m{ADD_MEMO_XB, 0, h, 0, const_cast<char *>(note.data()), 0, 0,
             static_cast<int32_t>(note.size())};
  ASSERT_EQ(0, call(&m));
  auto add_with = [&](uint32_t block, bool blanks) {
    char record[1 + 8 + 4];
    std::memset(record, ' ', sizeof record);
    std::memcpy(record + 1, "n", 1);
    if (!blanks) {
      for (int i = 0; i < 4; ++i) record[9 + i] = static_cast<char>(block >> (8 * i));
    }
    AccessPack a{ADD_RECORD_XB, 0, h, 0, record, nullptr, nullptr};
    ASSERT_EQ(0, call(&a));
  };
  add_with(static_cast<uint32_t>(m.block), false);
  add_with(0, false);
  add_with(0, true);
  Found found;
  XbDataCheck report{};
  ASSERT_EQ(0, xb_check_data(h, Found::sink, &found, &report));
  EXPECT_TRUE(found.problems.empty()) << found.problems.front().first;
  EXPECT_EQ(1u, report.memos);
  XbMemoRepair repair{};
  ASSERT_EQ(0, xb_rebuild_memo_chain(h, &repair));
  EXPECT_EQ(1u, repair.memos);
  EXPECT_EQ(0u, repair.bad_references);
  EXPECT_EQ(0, repair.chain_rebuilt);

  add_with(0x01000000u, false);  // a block far past the end of the memo file
  found.problems.clear();
  ASSERT_EQ(0, xb_check_data(h, Found::sink, &found, &report));
  ASSERT_EQ(1u, found.problems.size());
  EXPECT_EQ(0u, found.problems[0].first.find("record 4, NOTE: memo block 16777216"))
      << found.problems[0].first;
  close(h);
}


TEST_F(ToolsTest, NoMemoFileNoChain) {
  XbFieldDescriptor fields[1]{};
  std::strcpy(fields[0].name, "NAME");
  fields[0].type = 'C';
  fields[0].length = 8;
  std::string name = dbf();
  CreateDataPack create{CREATE_DATA_XB, 0, name.c_str(), 1, fields, 3};
  ASSERT_EQ(0, call(&create));
  int32_t h = open();
  EXPECT_EQ(XB_NO_MEMO_FILE, xb_rebuild_memo_chain(h, nullptr));
  XbDataCheck report{};
  EXPECT_EQ(0, xb_check_data(h, nullptr, nullptr, &report));
  EXPECT_EQ(0u, report.problems);
  close(h);
}

}  // namespace
}  // namespace tavrin_test
