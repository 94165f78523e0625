// Memo files with their data files through engine_call: created, opened, flushed and closed
// with the data file, memo data kept across a close, MEMO_FILE_XB on a data file without a
// memo file, and a file with memo data read back by Debian's python3-dbfread when installed.
#include <cstdio>
#include <string>
#include <vector>

#include "data/data_fixture.h"

namespace tavrin_test {
namespace {

// Runs memo files together with their data file, from create through flush, reload and close to a
// second open. The helpers pack each request into a MemoPack and hand back the block number the
// engine left in it; the tests keep these numbers to find the memos again. Much of what is checked
// is the free chain, whose head is the 32-bit block number at byte 0 of the memo file. An append
// writes that head at once, while a delete changes it in memory until a flush or a close, so a
// test must do one of these before it looks for a freed block on disk.
class MemoWithDataFile : public DataTest {
 protected:
  // NAME C 10, NOTES M 10: a record holds the memo's block number as text.
  std::vector<uint8_t> memo_fields() {
    return field_list({descriptor("NAME", 'C', 10), descriptor("NOTES", 'M', 10)});
  }
  int32_t create_with_memo(int32_t file_id = 0x8B) {
    return create(path(), memo_fields(), file_id);
  }
  std::string memo_path() { return dir_.file("T.DBT"); }

  // The block goes in and comes back, since an update can move a memo to another block. A count
  // below 0 stands for the length of data. Empty data is sent as a null pointer, and with a count
  // of its own it asks UPDATE_MEMO_XB to shorten the memo to that count.
  int32_t memo_call(int32_t func, int32_t handle, int32_t *block, const std::string &data = "",
                    int32_t offset = 0, int32_t count = -1) {
    MemoPack m{func, 0, handle, 0, data.empty() ? nullptr : const_cast<char *>(data.data()),
               *block, offset, count < 0 ? static_cast<int32_t>(data.size()) : count};
    int32_t rc = engine_call(&m);
    *block = m.block;
    return rc;
  }
  int32_t add_memo(int32_t handle, const std::string &data) {
    int32_t block = 0;
    // EXPECT_EQ, because the ASSERT macros return without a value and do not compile in a function
    // that returns one. After a failure the test goes on with the block as the engine left it.
    EXPECT_EQ(0, memo_call(ADD_MEMO_XB, handle, &block, data));
    return block;
  }
  std::string read_memo(int32_t handle, int32_t block) {
    // Larger than the memos of these tests, so one call reads a whole memo and the count that
    // comes back is its length.
    std::string out(100000, '\0');
    MemoPack m{GET_MEMO_XB, 0, handle, 0, out.data(), block, 0,
               static_cast<int32_t>(out.size())};
    EXPECT_EQ(0, engine_call(&m));
    out.resize(static_cast<size_t>(m.count));
    return out;
  }
  int32_t memo_file(int32_t handle, int32_t code) {
    MemoPack m{MEMO_FILE_XB, 0, handle, code, nullptr, 0, 0, 0};
    return engine_call(&m);
  }
  std::vector<uint8_t> record_for(const std::string &name, int32_t block) {
    char rec[32];
    // One flag byte, ten characters of name and the block number right-aligned in ten make the 21
    // bytes of the record. The zero that ends the text is left off.
    std::snprintf(rec, sizeof rec, " %-10.10s%10d", name.c_str(), block);
    return std::vector<uint8_t>(rec, rec + 21);
  }
};

TEST_F(MemoWithDataFile, MemoDataSurvivesCloseAndReopen) {
  ASSERT_EQ(0, create_with_memo());
  EXPECT_EQ(512, file_size(memo_path()));
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  int32_t one = add_memo(handle, "first memo");
  // With the 8 bytes of the memo header this is 1008 bytes, so the memo runs over into a second
  // block of 512.
  int32_t two = add_memo(handle, std::string(1000, 'y'));
  int32_t gone = add_memo(handle, "to be deleted");
  ASSERT_EQ(0, memo_call(DELETE_MEMO_XB, handle, &gone));
  StatDataPack s = stat(handle);
  EXPECT_NE(0, s.memo_handle);
  EXPECT_EQ(512, s.memo_block_size);
  EXPECT_EQ(1, s.memo_state);
  EXPECT_EQ(gone, s.last_memo_block);
  // The stored length counts the memo's own 8 header bytes: 13 characters give 21.
  EXPECT_EQ(13 + 8, s.last_memo_length);
  ASSERT_EQ(0, close(handle));
  // The close wrote the head that the delete had changed in memory.
  EXPECT_EQ(static_cast<uint32_t>(gone), u32_at(read_file(memo_path()), 0));

  ASSERT_EQ(0, open(path(), &handle));
  EXPECT_EQ("first memo", read_memo(handle, one));
  EXPECT_EQ(std::string(1000, 'y'), read_memo(handle, two));
  // 20 characters and 8 header bytes fit in the single freed block, so the add takes it instead of
  // the end of the file.
  EXPECT_EQ(gone, add_memo(handle, "reuses the freed run"));
  ASSERT_EQ(0, close(handle));
}

TEST_F(MemoWithDataFile, FlushWritesTheChangedMemoHeaderAndReloadReadsIt) {
  ASSERT_EQ(0, create_with_memo());
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  int32_t block = add_memo(handle, "abc");
  ASSERT_EQ(0, memo_call(DELETE_MEMO_XB, handle, &block));
  // The add at block 1 moved the head on disk to 2. The delete made block 1 the head again, but in
  // memory alone.
  EXPECT_EQ(2u, u32_at(read_file(memo_path()), 0));
  ASSERT_EQ(0, flush(handle));
  EXPECT_EQ(1u, u32_at(read_file(memo_path()), 0));
  EXPECT_EQ(0, stat(handle).memo_state);
  ASSERT_EQ(0, reload(handle));
  EXPECT_EQ(1, add_memo(handle, "again"));
  ASSERT_EQ(0, close(handle));
}

TEST_F(MemoWithDataFile, ReloadKeepsAChangedMemoHeaderWhoseDiskCopyLeadsIntoAMemo) {
  ASSERT_EQ(0, create_with_memo());
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  // The three memos take block 1, blocks 2 and 3, and block 4.
  int32_t small = add_memo(handle, std::string(20, 'a'));
  int32_t big = add_memo(handle, std::string(1000, 'b'));
  int32_t last = add_memo(handle, std::string(20, 'c'));
  ASSERT_EQ(0, memo_call(DELETE_MEMO_XB, handle, &big));
  ASSERT_EQ(0, flush(handle));  // the head on disk is the big run
  ASSERT_EQ(0, memo_call(DELETE_MEMO_XB, handle, &small));
  // Too long for the small run at the head: takes the big run behind it, whose link is
  // written in the file while the head on disk still names it.
  ASSERT_EQ(big, add_memo(handle, std::string(900, 'd')));
  // The head on disk names block 2, which now holds a memo. Loading it over the changed image
  // would make the next add take memo data for a free run.
  ASSERT_EQ(0, reload(handle));
  int32_t block = 0;
  ASSERT_EQ(0, memo_call(ADD_MEMO_XB, handle, &block, std::string(30, 'e')));
  EXPECT_EQ(small, block);
  EXPECT_EQ(std::string(900, 'd'), read_memo(handle, big));
  EXPECT_EQ(std::string(20, 'c'), read_memo(handle, last));
  ASSERT_EQ(0, close(handle));
  ASSERT_EQ(0, open(path(), &handle));
  // The chain must still be usable after the reopen, and this add must leave the 30 bytes at the
  // small run alone.
  EXPECT_EQ(0, memo_call(ADD_MEMO_XB, handle, &block, "f"));
  EXPECT_EQ(std::string(30, 'e'), read_memo(handle, small));
  ASSERT_EQ(0, close(handle));
}

TEST_F(MemoWithDataFile, DataFileWithoutMemoBitsHasNoMemoFileUntilOneIsCreated) {
  ASSERT_EQ(0, create_with_memo(3));
  EXPECT_FALSE(file_exists(memo_path()));
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  int32_t block = 0;
  EXPECT_EQ(XB_NO_MEMO_FILE, memo_call(ADD_MEMO_XB, handle, &block, "x"));
  for (int32_t code : {0, 3, 4, 5, 6}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(XB_NO_MEMO_FILE, memo_file(handle, code));  // before the code is looked at
  }

  // Code 1 makes the file and sets the id to 0x8B in memory; memo calls work once code 2 has
  // attached it.
  ASSERT_EQ(0, memo_file(handle, 1));
  EXPECT_EQ(512, file_size(memo_path()));
  EXPECT_EQ(0x8B, stat(handle).file_id);
  ASSERT_EQ(0, memo_file(handle, 2));
  block = add_memo(handle, "now with memo");
  ASSERT_EQ(0, add(handle, record_for("A", block)));  // the header write carries the id byte
  ASSERT_EQ(0, close(handle));

  // The id byte now on disk makes the open attach the memo file by itself, without MEMO_FILE_XB.
  ASSERT_EQ(0, open(path(), &handle));
  EXPECT_EQ(0x8B, stat(handle).file_id);
  EXPECT_EQ("now with memo", read_memo(handle, block));
  ASSERT_EQ(0, close(handle));
}

TEST_F(MemoWithDataFile, TooSmallBlockSizeFailsTheCreateAfterTheDataFile) {
  // One below the smallest size, 24. The data file is made first and stays when the memo file is
  // refused.
  set_sysvar(XB_SV_MEMO_BLOCK_SIZE, 23);
  EXPECT_EQ(XB_MEMO_BLOCK_SMALL, create_with_memo());
  EXPECT_TRUE(file_exists(path()));
  EXPECT_FALSE(file_exists(memo_path()));
}

TEST_F(MemoWithDataFile, DbfreadReadsMemosThatWereMovedShortenedAndReused) {
  if (!system_python_has("dbfread")) {
    GTEST_SKIP() << "python3-dbfread is not installed for /usr/bin/python3";
  }
  std::string out;
  ASSERT_EQ(0, create_with_memo());
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  int32_t moved = add_memo(handle, "grows");
  int32_t cut = add_memo(handle, std::string(1500, 'c') + "tail");
  int32_t freed = add_memo(handle, "freed");
  // 905 characters and the header need two blocks, and the block behind is in use, so the memo has
  // to move.
  ASSERT_EQ(0, memo_call(UPDATE_MEMO_XB, handle, &moved, std::string(900, 'g'), 5));
  // Of the three blocks for 1512 bytes, 608 bytes still need two; the third becomes free.
  ASSERT_EQ(0, memo_call(UPDATE_MEMO_XB, handle, &cut, "", 0, 600));
  // Deleted last, so its run is at the head of the chain when the next add looks for room.
  ASSERT_EQ(0, memo_call(DELETE_MEMO_XB, handle, &freed));
  int32_t reused = add_memo(handle, "in the freed run");
  EXPECT_EQ(freed, reused);
  ASSERT_EQ(0, add(handle, record_for("MOVED", moved)));
  ASSERT_EQ(0, add(handle, record_for("CUT", cut)));
  ASSERT_EQ(0, add(handle, record_for("REUSED", reused)));
  ASSERT_EQ(0, close(handle));

  // The reader takes the stored length for the data length and so returns up to 8 bytes
  // past each memo: the zero fill, or after a shortening the bytes that were cut off.
  ASSERT_EQ(0, run_command(std::string(kSystemPython) + " -c '" +
                       "import sys, dbfread\n"
                       "for r in dbfread.DBF(sys.argv[1]):\n"
                       "  print(r[\"NAME\"] + \"=\" + r[\"NOTES\"].rstrip(\"\\0\"))\n" +
                       "' '" + path() + "' 2>&1",
                   &out))
      << out;
  const std::vector<std::string> expected = {"MOVED=grows" + std::string(900, 'g'),
                                             "CUT=" + std::string(600, 'c'),
                                             "REUSED=in the freed run"};
  size_t at = 0;
  for (const std::string &line : expected) {
    SCOPED_TRACE(line.substr(0, 10));
    size_t end = out.find('\n', at);
    ASSERT_NE(std::string::npos, end) << out;
    std::string got = out.substr(at, end - at);
    EXPECT_EQ(line, got.substr(0, line.size()));
    EXPECT_LE(got.size(), line.size() + 8);
    at = end + 1;
  }
  // Nothing may follow the third line, neither another record nor an error message, which 2>&1
  // would put into the same output.
  EXPECT_EQ(out.size(), at);
}

}  // namespace
}  // namespace tavrin_test
