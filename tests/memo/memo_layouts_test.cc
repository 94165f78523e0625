// Memo files in the dBASE III layout (file id 0x83) and the FoxPro layout (0xF5, and 0x30 with
// memo fields) through engine_call: new files and appended memos byte for byte, reads,
// updates that never reuse a block, the dBASE III end mark, damaged files, ids of a memo layout
// the engine does not read, and memo names in the case of the data file's.
#include <cstdio>
#include <string>
#include <vector>

#include "data/data_fixture.h"

namespace tavrin_test {
namespace {

struct Layout {
  const char *label;
  int32_t file_id;
  const char *memo_ext;
  uint32_t block_size;   // system variable 38 while the file is created
  uint32_t first_block;  // the block of the first memo
};

const Layout kDbase3{"dBASE III", 0x83, "DBT", 512, 1};
const Layout kFoxPro{"FoxPro", 0xF5, "FPT", 64, 8};
const Layout kVisualFoxPro{"Visual FoxPro", 0x30, "FPT", 512, 1};
const Layout kLayouts[] = {kDbase3, kFoxPro, kVisualFoxPro};

bool is_db3(const Layout &l) { return l.file_id == 0x83; }

void put_be32(std::vector<uint8_t> *b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void put_le32(std::vector<uint8_t> *b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_text(std::vector<uint8_t> *b, size_t at, const std::string &text) {
  if (b->size() < at + text.size()) b->resize(at + text.size(), 0);
  std::copy(text.begin(), text.end(), b->begin() + static_cast<long>(at));
}

// The 512-byte header of a dBASE III memo file.
std::vector<uint8_t> db3_header(uint32_t next, const std::string &name8) {
  std::vector<uint8_t> b(512, 0);
  put_le32(&b, 0, next);
  put_text(&b, 8, name8);
  b[16] = 0x03;
  b[20] = 0x00;
  b[21] = 0x02;
  return b;
}

// The 512-byte header of a FoxPro memo file.
std::vector<uint8_t> fpt_header(uint32_t next, uint32_t block_size) {
  std::vector<uint8_t> b(512, 0);
  put_be32(&b, 0, next);
  b[6] = static_cast<uint8_t>(block_size >> 8);
  b[7] = static_cast<uint8_t>(block_size);
  return b;
}

// A FoxPro memo: type, length and data at byte at.
void put_fpt_memo(std::vector<uint8_t> *b, size_t at, uint32_t type, const std::string &data) {
  if (b->size() < at + 8) b->resize(at + 8, 0);
  put_be32(b, at, type);
  put_be32(b, at + 4, static_cast<uint32_t>(data.size()));
  put_text(b, at + 8, data);
}

class MemoLayouts : public DataTest {
 protected:
  std::vector<uint8_t> memo_fields() {
    return field_list({descriptor("NAME", 'C', 10), descriptor("NOTES", 'M', 10)});
  }
  std::string memo_path(const Layout &l, const char *stem = "T") {
    return dir_.file(std::string(stem) + "." + l.memo_ext);
  }
  // Creates T.DBF of the layout (block size of system variable 38 as the layout says).
  int32_t create_table(const Layout &l) {
    intptr_t old = set_sysvar(XB_SV_MEMO_BLOCK_SIZE, l.block_size);
    int32_t rc = create(path(), memo_fields(), l.file_id);
    set_sysvar(XB_SV_MEMO_BLOCK_SIZE, old);
    return rc;
  }
  int32_t open_table(const Layout &l, int32_t *handle) {
    if (int32_t rc = create_table(l)) return rc;
    return open(path(), handle);
  }
  int32_t memo(int32_t func, int32_t handle, int32_t *block, const std::string &data,
               int32_t offset, int32_t *count) {
    MemoPack m{func, 0, handle, 0, data.empty() ? nullptr : const_cast<char *>(data.data()),
               *block, offset, *count};
    int32_t rc = engine_call(&m);
    *block = m.block;
    *count = m.count;
    return rc;
  }
  int32_t add_memo(int32_t handle, const std::string &data, int32_t *block) {
    int32_t count = static_cast<int32_t>(data.size());
    *block = 0;
    return memo(ADD_MEMO_XB, handle, block, data, 0, &count);
  }
  int32_t add_memo(int32_t handle, const std::string &data) {
    int32_t block = 0;
    EXPECT_EQ(0, add_memo(handle, data, &block));
    return block;
  }
  int32_t size_of(int32_t handle, int32_t block, int32_t *len) {
    *len = 0;
    return memo(GET_MEMO_SIZE_XB, handle, &block, "", 0, len);
  }
  // GET_MEMO_XB of count bytes at offset into *out.
  int32_t get_memo(int32_t handle, int32_t block, int32_t offset, int32_t count,
                   std::string *out) {
    out->assign(static_cast<size_t>(count), '\0');
    MemoPack m{GET_MEMO_XB, 0, handle, 0, out->data(), block, offset, count};
    int32_t rc = engine_call(&m);
    out->resize(rc == 0 ? static_cast<size_t>(m.count) : 0);
    return rc;
  }
  std::string memo_text(int32_t handle, int32_t block) {
    std::string out;
    EXPECT_EQ(0, get_memo(handle, block, 0, 100000, &out));
    return out;
  }
  int32_t update(int32_t handle, int32_t *block, int32_t offset, const std::string &data) {
    int32_t count = static_cast<int32_t>(data.size());
    return memo(UPDATE_MEMO_XB, handle, block, data, offset, &count);
  }
  int32_t shorten(int32_t handle, int32_t block, int32_t len) {
    return memo(UPDATE_MEMO_XB, handle, &block, "", 0, &len);
  }
  int32_t delete_memo(int32_t handle, int32_t block) {
    int32_t count = 0;
    return memo(DELETE_MEMO_XB, handle, &block, "", 0, &count);
  }
  int32_t memo_file(int32_t handle, int32_t code) {
    MemoPack m{MEMO_FILE_XB, 0, handle, code, nullptr, 0, 0, 0};
    return engine_call(&m);
  }
  // Byte 0 of T.DBF set to id, as a file another program wrote would have it.
  void set_file_id(uint8_t id) {
    std::vector<uint8_t> bytes = read_file(path());
    bytes[0] = id;
    write_file(path(), bytes);
  }
};

TEST_F(MemoLayouts, NewMemoFilesHoldTheLayoutsHeaderByteForByte) {
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(l.label);
    ASSERT_EQ(0, create_table(l));
    std::vector<uint8_t> expected =
        is_db3(l) ? db3_header(1, "T") : fpt_header(l.first_block, l.block_size);
    EXPECT_EQ(expected, read_file(memo_path(l)));
    // A Visual FoxPro table says in byte 28 that it has a memo file.
    EXPECT_EQ(l.file_id == 0x30 ? 0x02 : 0x00, read_file(path())[28]);
    int32_t handle = 0;
    ASSERT_EQ(0, open(path(), &handle));
    StatDataPack s = stat(handle);
    EXPECT_NE(0, s.memo_handle);
    EXPECT_EQ(static_cast<int32_t>(l.block_size), s.memo_block_size);
    EXPECT_EQ(0, close(handle));
    std::remove(path().c_str());
    std::remove(memo_path(l).c_str());
  }
}

TEST_F(MemoLayouts, Dbase3MemosAreAppendedWithTheirEndMark) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_table(kDbase3, &handle));
  EXPECT_EQ(1, add_memo(handle, "hello"));
  std::string long_memo(600, 'x');
  EXPECT_EQ(2, add_memo(handle, long_memo));  // "hello" took one block
  EXPECT_EQ(0, close(handle));
  std::vector<uint8_t> expected = db3_header(4, "T");
  put_text(&expected, 512, "hello\x1A\x1A");
  expected.resize(1024, 0);
  put_text(&expected, 1024, long_memo + "\x1A\x1A");
  EXPECT_EQ(expected, read_file(memo_path(kDbase3)));
}

TEST_F(MemoLayouts, FoxProMemosAreAppendedWithTypeAndBigEndianLength) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_table(kFoxPro, &handle));  // blocks of 64: the header takes blocks 0 to 7
  EXPECT_EQ(8, add_memo(handle, "hello"));
  std::string long_memo(100, 'y');
  EXPECT_EQ(9, add_memo(handle, long_memo));
  EXPECT_EQ(0, close(handle));
  std::vector<uint8_t> expected = fpt_header(11, 64);  // 108 bytes take blocks 9 and 10
  put_fpt_memo(&expected, 512, 1, "hello");
  expected.resize(576, 0);
  put_fpt_memo(&expected, 576, 1, long_memo);
  EXPECT_EQ(expected, read_file(memo_path(kFoxPro)));
}

TEST_F(MemoLayouts, ReadsGiveTheDataInPiecesAndStopAtItsEnd) {
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(l.label);
    int32_t handle = 0;
    ASSERT_EQ(0, open_table(l, &handle));
    int32_t block = add_memo(handle, "0123456789");
    int32_t len = 0;
    EXPECT_EQ(0, size_of(handle, block, &len));
    EXPECT_EQ(10, len);
    std::string out;
    EXPECT_EQ(0, get_memo(handle, block, 3, 4, &out));
    EXPECT_EQ("3456", out);
    EXPECT_EQ(0, get_memo(handle, block, 0, 100, &out));
    EXPECT_EQ("0123456789", out);
    EXPECT_EQ(XB_MEMO_OFFSET_PAST_END, get_memo(handle, block, 10, 5, &out));
    EXPECT_EQ(XB_MEMO_BLOCK_ZERO, size_of(handle, 0, &len));
    EXPECT_EQ(XB_MEMO_CHAIN_ZERO, delete_memo(handle, 0));
    EXPECT_EQ(0, close(handle));
    std::remove(path().c_str());
    std::remove(memo_path(l).c_str());
  }
}

TEST_F(MemoLayouts, UpdatesGrowInPlaceOrMoveToTheEndAndBlocksAreNeverReused) {
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(l.label);
    int32_t handle = 0;
    ASSERT_EQ(0, open_table(l, &handle));
    int32_t first = add_memo(handle, "abc");
    int32_t second = add_memo(handle, "zzz");
    EXPECT_EQ(first + 1, second);
    int32_t block = first;
    EXPECT_EQ(0, update(handle, &block, 1, "XY"));
    EXPECT_EQ(first, block);
    EXPECT_EQ(0, update(handle, &block, 3, "de"));  // grows within its block
    EXPECT_EQ(first, block);
    EXPECT_EQ("aXYde", memo_text(handle, first));
    // Past its block: the memo moves behind the last one, the old copy is left alone.
    std::string big(l.block_size, 'q');
    EXPECT_EQ(0, update(handle, &block, 2, big));
    EXPECT_EQ(second + 1, block);
    EXPECT_EQ("aX" + big, memo_text(handle, block));
    EXPECT_EQ("aXYde", memo_text(handle, first));
    EXPECT_EQ("zzz", memo_text(handle, second));
    // A deleted memo's block is not used again: the next memo goes to the end.
    EXPECT_EQ(0, delete_memo(handle, second));
    uint32_t moved_blocks = (l.block_size + 2 + (is_db3(l) ? 2 : 8) + l.block_size - 1) /
                            l.block_size;
    int32_t next = add_memo(handle, "new");
    EXPECT_EQ(block + static_cast<int32_t>(moved_blocks), next);
    // Shortening keeps the block; a length not below the current one is refused.
    EXPECT_EQ(0, shorten(handle, block, 5));
    EXPECT_EQ("aXqqq", memo_text(handle, block));
    EXPECT_EQ(XB_MEMO_NOT_SHORTER, shorten(handle, block, 5));
    // A write past the end fills the gap: spaces in a text-only layout, zeros otherwise.
    int32_t gap = next;
    EXPECT_EQ(0, update(handle, &gap, 5, "k"));
    EXPECT_EQ(next, gap);
    EXPECT_EQ(is_db3(l) ? std::string("new  k") : std::string("new\0\0k", 6),
              memo_text(handle, next));
    EXPECT_EQ(0, close(handle));
    // All of it read again after a close: nothing lived only in memory.
    ASSERT_EQ(0, open(path(), &handle));
    EXPECT_EQ("aXqqq", memo_text(handle, block));
    EXPECT_EQ(0, close(handle));
    std::remove(path().c_str());
    std::remove(memo_path(l).c_str());
  }
}

TEST_F(MemoLayouts, Dbase3RefusesDataItsEndMarkWouldCut) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_table(kDbase3, &handle));
  const std::string cut_short[] = {"a\x1A\x1A" "b", "ab\x1A", "\x1A"};
  for (const std::string &data : cut_short) {
    int32_t block = 0;
    EXPECT_EQ(XB_MEMO_HAS_END_MARK, add_memo(handle, data, &block));
  }
  EXPECT_EQ(512, file_size(memo_path(kDbase3)));  // nothing written
  int32_t block = add_memo(handle, "a\x1A" "b");  // one 0x1A alone is data
  EXPECT_EQ("a\x1A" "b", memo_text(handle, block));
  int32_t same = block;
  EXPECT_EQ(XB_MEMO_HAS_END_MARK, update(handle, &same, 2, "\x1A"));  // after the 0x1A
  EXPECT_EQ(XB_MEMO_HAS_END_MARK, update(handle, &same, 0, "\x1A"));  // before it
  EXPECT_EQ(XB_MEMO_HAS_END_MARK, update(handle, &same, 3, "c\x1A"));  // a new last byte
  EXPECT_EQ(XB_MEMO_HAS_END_MARK, shorten(handle, block, 2));  // would end with the 0x1A
  EXPECT_EQ("a\x1A" "b", memo_text(handle, block));
  EXPECT_EQ(0, close(handle));
}

TEST_F(MemoLayouts, DamagedMemoFilesAnswerCodesAndAreNeverWrittenOver) {
  struct Case {
    const char *label;
    const Layout *layout;
    std::vector<uint8_t> file;
    int32_t block;
    int32_t size_rc;
    int32_t size;  // when size_rc is 0
  };
  std::vector<uint8_t> unended = db3_header(2, "T");
  put_text(&unended, 512, "tail text");  // no end mark: the memo ends with the file
  std::vector<uint8_t> long_length = fpt_header(9, 64);
  put_fpt_memo(&long_length, 512, 1, "short");
  put_be32(&long_length, 516, 1000);  // a length running past the end of the file
  std::vector<uint8_t> odd_type = fpt_header(9, 64);
  put_fpt_memo(&odd_type, 512, 7, "x");
  std::vector<uint8_t> no_block_size = fpt_header(9, 0);
  put_fpt_memo(&no_block_size, 512, 1, "x");
  std::vector<uint8_t> fine_fpt = fpt_header(9, 64);
  put_fpt_memo(&fine_fpt, 512, 1, "x");
  const Case cases[] = {
      {"unended dBASE III memo", &kDbase3, unended, 1, 0, 9},
      {"dBASE III block past the end", &kDbase3, unended, 2, XB_SHORT_READ, 0},
      {"dBASE III block far past the end", &kDbase3, unended, 0x7FFFFFFF, XB_SHORT_READ, 0},
      {"FoxPro length past the end", &kFoxPro, long_length, 8, XB_SHORT_READ, 0},
      {"FoxPro type 7", &kFoxPro, odd_type, 8, XB_NOT_MEMO_START, 0},
      {"FoxPro block inside the header", &kFoxPro, fine_fpt, 1, XB_NOT_MEMO_START, 0},
      {"FoxPro block past the end", &kFoxPro, fine_fpt, 9, XB_SHORT_READ, 0},
      {"FoxPro block size 0", &kFoxPro, no_block_size, 8, XB_MEMO_BLOCK_SMALL, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(0, create_table(*c.layout));
    write_file(memo_path(*c.layout), c.file);
    int32_t handle = 0;
    ASSERT_EQ(0, open(path(), &handle));
    int32_t len = 0;
    EXPECT_EQ(c.size_rc, size_of(handle, c.block, &len));
    std::string out;
    EXPECT_EQ(c.size_rc, get_memo(handle, c.block, 0, 100, &out));
    if (c.size_rc == 0) {
      EXPECT_EQ(c.size, len);
    }
    int32_t block = c.block;
    EXPECT_EQ(c.size_rc, update(handle, &block, 0, "w"));
    EXPECT_EQ(c.size_rc, delete_memo(handle, c.block));
    EXPECT_EQ(0, close(handle));
    std::remove(path().c_str());
    std::remove(memo_path(*c.layout).c_str());
  }
}

TEST_F(MemoLayouts, AddsAfterAHeaderThatPointsIntoTheUsedFileGoToTheEnd) {
  for (const Layout &l : {kDbase3, kFoxPro}) {
    SCOPED_TRACE(l.label);
    int32_t handle = 0;
    ASSERT_EQ(0, open_table(l, &handle));
    int32_t first = add_memo(handle, "keep me");
    EXPECT_EQ(0, close(handle));
    // The next free block on disk set back to the first memo's.
    std::vector<uint8_t> bytes = read_file(memo_path(l));
    ASSERT_EQ(is_db3(l) ? 521u : 527u, bytes.size());  // "keep me" and its mark or header
    if (is_db3(l)) put_le32(&bytes, 0, static_cast<uint32_t>(first));
    else put_be32(&bytes, 0, static_cast<uint32_t>(first));
    write_file(memo_path(l), bytes);
    ASSERT_EQ(0, open(path(), &handle));
    EXPECT_EQ(first + 1, add_memo(handle, "new one"));
    EXPECT_EQ("keep me", memo_text(handle, first));
    EXPECT_EQ(0, close(handle));
    std::remove(path().c_str());
    std::remove(memo_path(l).c_str());
  }
}

TEST_F(MemoLayouts, IdsOfAMemoLayoutTheEngineDoesNotReadAnswer8711) {
  for (int32_t id : {0xE5, 0xB3}) {
    EXPECT_EQ(XB_MEMO_LAYOUT_UNKNOWN, create(path(), memo_fields(), id));
    EXPECT_FALSE(file_exists(path()));
  }
  ASSERT_EQ(0, create(path(), memo_fields(), XB_FILE_ID_PLAIN));
  set_file_id(0xE5);
  int32_t handle = 0;
  ASSERT_EQ(XB_MEMO_LAYOUT_UNKNOWN, open(path(), &handle));
  ASSERT_NE(0, handle);  // open all the same: the other fields can be read
  const std::string record = " name               1";
  ASSERT_EQ(0, add(handle, std::vector<uint8_t>(record.begin(), record.end())));
  std::vector<uint8_t> rec(21);
  EXPECT_EQ(0, get(handle, 1, &rec));
  int32_t len = 0, block = 0;
  EXPECT_EQ(XB_MEMO_LAYOUT_UNKNOWN, size_of(handle, 1, &len));
  EXPECT_EQ(XB_MEMO_LAYOUT_UNKNOWN, add_memo(handle, "x", &block));
  for (int32_t code : {XB_MEMO_CREATE, XB_MEMO_OPEN, XB_MEMO_FLUSH}) {
    EXPECT_EQ(XB_MEMO_LAYOUT_UNKNOWN, memo_file(handle, code));
  }
  EXPECT_FALSE(file_exists(dir_.file("T.DBT")));
  EXPECT_EQ(0, close(handle));
  EXPECT_STREQ("XB_MEMO_LAYOUT_UNKNOWN", xb_result_name(XB_MEMO_LAYOUT_UNKNOWN));
  EXPECT_STREQ("XB_MEMO_HAS_END_MARK", xb_result_name(XB_MEMO_HAS_END_MARK));
}

TEST_F(MemoLayouts, KnownLayoutsWithoutTheirMemoFileAnswer8701And8702) {
  for (const Layout &l : {kDbase3, kFoxPro}) {
    SCOPED_TRACE(l.label);
    intptr_t old_size = set_sysvar(XB_SV_MEMO_BLOCK_SIZE, l.block_size);
    ASSERT_EQ(0, create_table(l));
    ASSERT_EQ(0, std::remove(memo_path(l).c_str()));
    int32_t handle = 0;
    EXPECT_EQ(XB_MEMO_NOT_OPENED, open(path(), &handle));
    int32_t block = 0;
    EXPECT_EQ(XB_NO_MEMO_FILE, add_memo(handle, "x", &block));
    // MEMO_FILE_XB 1 makes the file of the id's layout; 2 attaches it.
    EXPECT_EQ(0, memo_file(handle, XB_MEMO_CREATE));
    EXPECT_EQ(0, memo_file(handle, XB_MEMO_OPEN));
    EXPECT_EQ(static_cast<int32_t>(l.first_block), add_memo(handle, "now"));
    EXPECT_EQ(0, close(handle));
    EXPECT_EQ(static_cast<uint8_t>(l.file_id), read_file(path())[0]);
    set_sysvar(XB_SV_MEMO_BLOCK_SIZE, old_size);
    std::remove(path().c_str());
    std::remove(memo_path(l).c_str());
  }
}

TEST_F(MemoLayouts, VisualFoxProTablesHaveAMemoFileWhenTheyHaveMemoFields) {
  // Without a memo field: no memo file, and none is looked for.
  ASSERT_EQ(0, create(path(), field_list({descriptor("NAME", 'C', 10)}), 0x30));
  EXPECT_FALSE(file_exists(memo_path(kVisualFoxPro)));
  EXPECT_EQ(0, read_file(path())[28]);
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  int32_t block = 0;
  EXPECT_EQ(XB_NO_MEMO_FILE, add_memo(handle, "x", &block));
  EXPECT_EQ(0, close(handle));
  std::remove(path().c_str());
  // With one, but the flag of byte 28 left clear as some writers leave it: attached still.
  ASSERT_EQ(0, create_table(kVisualFoxPro));
  std::vector<uint8_t> bytes = read_file(path());
  bytes[28] = 0;
  write_file(path(), bytes);
  ASSERT_EQ(0, open(path(), &handle));
  EXPECT_EQ(1, add_memo(handle, "x"));
  EXPECT_EQ(0, close(handle));
}

TEST_F(MemoLayouts, MemoNamesTakeTheCaseOfTheDataFilesExtension) {
  struct Case {
    const char *data_name;
    int32_t file_id;
    const char *memo_name;
    const char *not_made;
  };
  const Case cases[] = {{"people.dbf", 0x8B, "people.dbt", "people.DBT"},
                        {"PEOPLE.DBF", 0x8B, "PEOPLE.DBT", "PEOPLE.dbt"},
                        {"$X.DBF", 0x8B, "$X.DBT", "$X.dbt"},
                        {"old.dbf", 0x83, "old.dbt", "old.DBT"},
                        {"fox.dbf", 0xF5, "fox.fpt", "fox.FPT"},
                        {"FOX.DBF", 0xF5, "FOX.FPT", "FOX.fpt"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data_name);
    ASSERT_EQ(0, create(dir_.file(c.data_name), memo_fields(), c.file_id));
    EXPECT_TRUE(file_exists(dir_.file(c.memo_name)));
    EXPECT_FALSE(file_exists(dir_.file(c.not_made)));
  }
}

TEST_F(MemoLayouts, OpenFindsTheMemoFileInTheOtherCaseThenInAnyCase) {
  const std::string data = dir_.file("people.dbf");
  ASSERT_EQ(0, create(data, memo_fields(), 0x83));
  const char *names[] = {"people.dbt", "people.DBT", "PeOpLe.DbT", "PEOPLE.DBT"};
  for (size_t i = 1; i < sizeof names / sizeof *names; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(0, std::rename(dir_.file(names[i - 1]).c_str(), dir_.file(names[i]).c_str()));
    int32_t handle = 0;
    ASSERT_EQ(0, open(data, &handle));
    EXPECT_NE(0, stat(handle).memo_handle);
    EXPECT_EQ(static_cast<int32_t>(i), add_memo(handle, "memo"));
    EXPECT_EQ(0, close(handle));
  }
  ASSERT_EQ(0, std::remove(dir_.file("PEOPLE.DBT").c_str()));
  int32_t handle = 0;
  EXPECT_EQ(XB_MEMO_NOT_OPENED, open(data, &handle));
  EXPECT_EQ(0, close(handle));
}

}  // namespace
}  // namespace tavrin_test
