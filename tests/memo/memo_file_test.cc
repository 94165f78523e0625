// The memo file of a data file: its name, the bytes of a new file, and attaching, header
// write, reload and close on a data control block that the test sets up itself.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "memo/memo_int.h"
#include "memo_test_support.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;

// Checks the calls that look after the 24-byte header at the start of a memo file. Attach opens
// the file, reads the header into memo_header and sets memo_handle, where 0 means that nothing is
// attached. A change is made in that image and marked with kMemoHeaderChanged in memo_state; flush
// and close write the image when the mark is set and then clear it. The tests set image and mark
// by hand, arm a fault just before the call that is to meet it, and compare the image, the disk
// and the count of open descriptors.
class MemoFile : public MemoBlockTest {};

// Builds the expected file: head 1 in byte 0, the name from byte 8 without a terminating zero when
// it has all eight characters, and the block size from byte 20, low byte first. A size of 512
// gives the bytes 0, 2, 0, 0. The rest stays zero.
std::vector<uint8_t> new_file_bytes(const char *name8, uint32_t block_size, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  bytes[0] = 1;
  std::memcpy(bytes.data() + 8, name8, std::strlen(name8));
  for (int i = 0; i < 4; ++i) bytes[20 + i] = static_cast<uint8_t>(block_size >> (8 * i));
  return bytes;
}

TEST_F(MemoFile, NewFileIsOneBlockWithHeadOneBaseNameAndBlockSize) {
  ASSERT_EQ(0, tavrin::memo_create_for(dir_.file("EMP.DBF").c_str()));
  EXPECT_EQ(new_file_bytes("EMP", 512, 512), read_file(dir_.file("EMP.DBT")));
}

TEST_F(MemoFile, NewFileFollowsTheBlockSizeOfItem38) {
  struct Case {
    intptr_t block_size;
    int32_t rc;
    size_t file_bytes;
  };
  // 24 is the smallest size accepted, just enough for the header. The new file is one block long
  // but at most 512 bytes: a size of 100 gives 100 bytes, while 4096 gives 512 with 4096 still
  // stored in the header.
  const Case cases[] = {{23, XB_MEMO_BLOCK_SMALL, 0}, {0, XB_MEMO_BLOCK_SMALL, 0},
                        {24, 0, 24}, {100, 0, 100}, {1024, 0, 512}, {4096, 0, 512}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.block_size);
    std::string name = dir_.file("B" + std::to_string(c.block_size));
    set_sysvar(XB_SV_MEMO_BLOCK_SIZE, c.block_size);
    EXPECT_EQ(c.rc, tavrin::memo_create_for(name.c_str()));
    if (c.rc != 0) {
      EXPECT_FALSE(file_exists(name + ".DBT"));
      continue;
    }
    std::string base = "B" + std::to_string(c.block_size);
    EXPECT_EQ(new_file_bytes(base.c_str(), static_cast<uint32_t>(c.block_size), c.file_bytes),
              read_file(name + ".DBT"));
  }
}

TEST_F(MemoFile, HeaderNameIsTheBaseNameCutAtEightCharactersOrTheFirstDot) {
  struct Case {
    const char *data_name;
    const char *memo_name;
    const char *name8;
  };
  // The file name and the name in the header are cut by different rules: "ab.cd.DBF" loses just
  // its last extension for the file but everything from the first dot for the header. A backslash
  // ends the directory part, so "sub\x.y" gives "x".
  const Case cases[] = {{"EMPLOYEES", "EMPLOYEES.DBT", "EMPLOYEE"},
                        {"ab.cd.DBF", "ab.cd.DBT", "ab"},
                        {"sub\\x.y", "sub\\x.dbt", "x"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data_name);
    ASSERT_EQ(0, tavrin::memo_create_for(dir_.file(c.data_name).c_str()));
    std::vector<uint8_t> bytes = read_file(dir_.file(c.memo_name));
    ASSERT_EQ(512u, bytes.size());
    EXPECT_EQ(new_file_bytes(c.name8, 512, 512), bytes);
  }
}

// The bytes are too few for a real header, so any write by the failed create would show.
TEST_F(MemoFile, CreateOfAnExistingMemoFileFailsWith80AndLeavesIt) {
  write_file(dir_.file("EMP.DBT"), {1, 2, 3});
  EXPECT_EQ(XB_FILE_EXISTS, tavrin::memo_create_for(dir_.file("EMP.DBF").c_str()));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), read_file(dir_.file("EMP.DBT")));
}

TEST_F(MemoFile, FailedHeaderWriteRemovesTheNewFile) {
  tavrin::os_fault_arm(OsOp::kWrite, 1, EIO);
  EXPECT_EQ(EIO, tavrin::memo_create_for(dir_.file("EMP.DBF").c_str()));
  EXPECT_FALSE(file_exists(dir_.file("EMP.DBT")));
  // Would answer XB_FILE_EXISTS if the failed create had left its file behind.
  EXPECT_EQ(0, tavrin::memo_create_for(dir_.file("EMP.DBF").c_str()));
}

TEST_F(MemoFile, MemoNameCutsAnExtensionAmongTheLastFourCharacters) {
  struct Case {
    const char *data_name;
    intptr_t extension;
    const char *memo_name;
  };
  // The extension is packed with its first character in the low byte. At most three characters are
  // used, and a zero ends it early: 'X' gives "E.X", and 0 leaves the bare dot.
  const intptr_t dbt = 'D' | ('B' << 8) | ('T' << 16);
  // An extension whose letters are all of one case passes that case on, so "E.dbf" with "MeM"
  // gives "E.mem". With mixed case, no letters or no extension, the variable's text is used as it
  // stands. The dot is looked for in the last four characters: "EMP.DBF" ends in ".DBF" and is
  // cut, while "abc.defg" ends in "defg" and is kept whole.
  const Case cases[] = {
      {"dir/EMP.DBF", dbt, "dir/EMP.DBT"},
      {"EMPLOYEES", dbt, "EMPLOYEES.DBT"},
      {"x.tar.gz", dbt, "x.tar.dbt"},    // the extension takes the data file's case
      {"people.dbf", dbt, "people.dbt"},
      {"People.Dbf", dbt, "People.DBT"},  // mixed case: as system variable 39 gives it
      {"p.d1", dbt, "p.dbt"},
      {"p.123", dbt, "p.DBT"},
      {"name.", dbt, "name.DBT"},
      {"a.b/c", dbt, "a.dbt"},           // a "." in the last four cuts even in a directory
      {"abc.defg", dbt, "abc.defg.DBT"},  // five characters after the "." are kept
      {".ab", dbt, ".ab.DBT"},            // the first character never cuts
      {"E.DBF", 'M' | ('E' << 8) | ('M' << 16), "E.MEM"},
      {"E.DBF", 'M' | ('E' << 8) | ('M' << 16) | ('O' << 24), "E.MEM"},
      {"E.DBF", 'X', "E.X"},
      {"E.DBF", 0, "E."},
      {"E.DBF", 'd' | ('b' << 8) | ('t' << 16), "E.DBT"},
      {"E.dbf", 'M' | ('e' << 8) | ('M' << 16), "E.mem"},
      {"E", 'd' | ('B' << 8) | ('t' << 16), "E.dBt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data_name);
    set_sysvar(XB_SV_MEMO_EXTENSION, c.extension);
    char out[XB_MAX_PATH];
    ASSERT_EQ(0, tavrin::memo_build_name(c.data_name, out));
    EXPECT_STREQ(c.memo_name, out);
  }
}

TEST_F(MemoFile, MemoNameThatDoesNotFitFailsWith8535) {
  char out[XB_MAX_PATH];
  std::string fits = std::string(255, 'a') + ".DBF";  // 259 characters: the memo name fits
  ASSERT_EQ(0, tavrin::memo_build_name(fits.c_str(), out));
  EXPECT_EQ(std::string(255, 'a') + ".DBT", out);
  std::string too_long = std::string(259, 'a');  // + ".DBT" would need 264 bytes
  EXPECT_EQ(XB_NAME_TOO_LONG, tavrin::memo_build_name(too_long.c_str(), out));
  // No zero within XB_MAX_PATH bytes: the search for the end of the name must stop there, as the
  // vector holds nothing beyond.
  std::vector<char> unterminated(XB_MAX_PATH, 'a');
  EXPECT_EQ(XB_NAME_TOO_LONG, tavrin::memo_build_name(unterminated.data(), out));
  EXPECT_EQ(XB_NAME_TOO_LONG, tavrin::memo_create_for(unterminated.data()));
}

TEST_F(MemoFile, OpenModeFoldsBitsSixteenUpIntoBitsEightUp) {
  struct Case {
    uint32_t mode, folded;
  };
  // In 0x10002, bit 16 moves down to bit 8 and bit 1 stays, which gives 0x102. The last case, with
  // all bits set, shows which ones are dropped from the result: bits 3, 11 and 15.
  const Case cases[] = {{0x12, 0x12},        {0x42, 0x42},       {0x10002, 0x102},
                        {0x70000, 0x700},    {0x80000042, 0x42}, {0x0808, 0},
                        {0xFFFFFFFF, 0x77F7}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(c.folded, tavrin::os_fold_open_mode(c.mode));
  }
}

TEST_F(MemoFile, AttachReadsTheHeaderAndClearsTheMemoState) {
  ASSERT_EQ(0, tavrin::memo_create_for(dir_.file("EMP.DBF").c_str()));
  DataControlBlock *b = make_block(dir_.file("EMP.DBF"));
  // Values left over from earlier use, so the zeros below must come from the attach itself.
  b->memo_state = 7;
  b->last_memo_block = 9;
  b->last_memo_header[0] = b->last_memo_header[1] = 5;
  ASSERT_EQ(0, tavrin::memo_attach(b));
  // Descriptors 0 to 2 are the standard streams, and 0 would also read as nothing attached.
  EXPECT_GE(b->memo_handle, 3);
  std::vector<uint8_t> disk = read_file(dir_.file("EMP.DBT"));
  EXPECT_EQ(0, std::memcmp(disk.data(), b->memo_header, 24));
  EXPECT_EQ(0u, b->memo_state);
  EXPECT_EQ(0u, b->last_memo_block);
  EXPECT_EQ(0u, b->last_memo_header[0]);
  EXPECT_EQ(0u, b->last_memo_header[1]);
}

TEST_F(MemoFile, FailedAttachLeavesNothingAttachedOrOpen) {
  int fds = open_descriptor_count();
  DataControlBlock *b = make_block(dir_.file("EMP.DBF"));
  EXPECT_EQ(ENOENT, tavrin::memo_attach(b));
  EXPECT_EQ(0, b->memo_handle);
  // One byte short of the header. The file opens, so the attach has to close it again before it
  // returns the error.
  write_file(dir_.file("EMP.DBT"), std::vector<uint8_t>(23, 0));
  EXPECT_EQ(XB_SHORT_READ, tavrin::memo_attach(b));
  EXPECT_EQ(0, b->memo_handle);
  tavrin::os_fault_arm(OsOp::kRead, 1, EIO);
  write_file(dir_.file("EMP.DBT"), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(EIO, tavrin::memo_attach(b));
  EXPECT_EQ(0, b->memo_handle);
  EXPECT_EQ(fds, open_descriptor_count());
}

TEST_F(MemoFile, AttachingAgainWritesTheChangedHeaderAndClosesTheOldHandle) {
  DataControlBlock *b = attached_block(dir_.file("EMP.DBF"));
  int fds = open_descriptor_count();
  // Differs from the 1 on disk. If the attach read the file before writing the old image, the 7
  // would be lost.
  b->memo_header[0] = 7;
  b->memo_state = tavrin::kMemoHeaderChanged;
  ASSERT_EQ(0, tavrin::memo_attach(b));
  EXPECT_EQ(fds, open_descriptor_count());
  EXPECT_EQ(7, b->memo_header[0]);
  EXPECT_EQ(0u, b->memo_state);
  EXPECT_EQ(7u, u32_at(read_file(dir_.file("EMP.DBT")), 0));
}

TEST_F(MemoFile, FlushWritesTheImageOnlyWhenChanged) {
  DataControlBlock *b = attached_block(dir_.file("EMP.DBF"));
  tavrin::os_call_count_reset();
  ASSERT_EQ(0, tavrin::memo_flush_header(b));
  // With the mark clear, neither a write nor a commit is spent.
  EXPECT_EQ(0, tavrin::os_call_count(OsOp::kWrite));
  EXPECT_EQ(0, tavrin::os_call_count(OsOp::kCommit));

  b->memo_header[0] = 5;
  b->memo_header[4] = 0xAB;  // reserved bytes are written back as they are in the image
  b->memo_state = tavrin::kMemoHeaderChanged;
  ASSERT_EQ(0, tavrin::memo_flush_header(b));
  EXPECT_EQ(1, tavrin::os_call_count(OsOp::kCommit));
  EXPECT_EQ(0u, b->memo_state);
  std::vector<uint8_t> disk = read_file(dir_.file("EMP.DBT"));
  // Only the header is rewritten; the file keeps its length.
  ASSERT_EQ(512u, disk.size());
  EXPECT_EQ(0, std::memcmp(disk.data(), b->memo_header, 24));
}

TEST_F(MemoFile, FailedFlushKeepsTheChangedBit) {
  DataControlBlock *b = attached_block(dir_.file("EMP.DBF"));
  b->memo_state = tavrin::kMemoHeaderChanged;
  // The mark may go only after both the write and the commit succeed, or a later flush would skip
  // a header that may not be on disk. The second round relies on the mark kept by the first.
  for (OsOp op : {OsOp::kWrite, OsOp::kCommit}) {
    SCOPED_TRACE(static_cast<int>(op));
    tavrin::os_fault_arm(op, 1, EIO);
    EXPECT_EQ(EIO, tavrin::memo_flush_header(b));
    EXPECT_EQ(tavrin::kMemoHeaderChanged, b->memo_state);
  }
}

TEST_F(MemoFile, ReloadReplacesTheImageWithTheDiskCopy) {
  DataControlBlock *b = attached_block(dir_.file("EMP.DBF"));
  uint8_t nine[4] = {9, 0, 0, 0};
  // Changes the file behind the image, as another writer would. The mark is not set, so the reload
  // has no change to keep.
  ASSERT_EQ(0, tavrin::os_write_all_at(b->memo_handle, 0, nine, 4));
  b->memo_header[0] = 1;
  ASSERT_EQ(0, tavrin::memo_reload_header(b));
  EXPECT_EQ(9, b->memo_header[0]);

  // Leaves 20 of the 24 header bytes, with the 9 still in byte 0. The image must keep its 3, so a
  // short read may not copy even the part it got.
  ASSERT_EQ(0, tavrin::os_set_size(b->memo_handle, 20));
  b->memo_header[0] = 3;
  EXPECT_EQ(XB_SHORT_READ, tavrin::memo_reload_header(b));
  EXPECT_EQ(3, b->memo_header[0]);
}

TEST_F(MemoFile, CloseWritesTheChangedHeaderAndDetaches) {
  DataControlBlock *b = attached_block(dir_.file("EMP.DBF"));
  int fds = open_descriptor_count();
  b->memo_header[0] = 4;
  b->memo_state = tavrin::kMemoHeaderChanged;
  ASSERT_EQ(0, tavrin::memo_close(b));
  EXPECT_EQ(0, b->memo_handle);
  EXPECT_EQ(0u, b->memo_state);
  // The count was taken while attached, so one less means that the descriptor was really closed.
  EXPECT_EQ(fds - 1, open_descriptor_count());
  EXPECT_EQ(4u, u32_at(read_file(dir_.file("EMP.DBT")), 0));
  EXPECT_EQ(0, tavrin::memo_close(b));  // nothing attached: nothing to do
}

TEST_F(MemoFile, FailedCloseLeavesTheMemoFileAttached) {
  DataControlBlock *b = attached_block(dir_.file("EMP.DBF"));
  int32_t handle = b->memo_handle;
  b->memo_state = tavrin::kMemoHeaderChanged;
  // The faults follow the order of the steps in a close. Each round gets one step further, and the
  // handle must stay so that the close can be tried again.
  for (OsOp op : {OsOp::kWrite, OsOp::kCommit, OsOp::kClose}) {
    SCOPED_TRACE(static_cast<int>(op));
    tavrin::os_fault_arm(op, 1, EIO);
    EXPECT_EQ(EIO, tavrin::memo_close(b));
    EXPECT_EQ(handle, b->memo_handle);
  }
  EXPECT_EQ(0u, b->memo_state);  // the header did reach the disk before the close failed
  // With the header already written, this call has just the descriptor left to close.
  EXPECT_EQ(0, tavrin::memo_close(b));
  EXPECT_EQ(0, b->memo_handle);
}

TEST_F(MemoFile, WithoutAttachedMemoFileFlushReloadAndCloseDoNothing) {
  DataControlBlock *b = make_block(dir_.file("EMP.DBF"));
  // The mark is set without a memo file, so the calls must look at the handle before the mark;
  // otherwise they would try to write to handle 0.
  b->memo_state = tavrin::kMemoHeaderChanged;
  tavrin::os_call_count_reset();
  EXPECT_EQ(0, tavrin::memo_flush_header(b));
  EXPECT_EQ(0, tavrin::memo_reload_header(b));
  EXPECT_EQ(0, tavrin::memo_close(b));
  EXPECT_EQ(0, tavrin::os_call_count(OsOp::kWrite));
  EXPECT_EQ(0, tavrin::os_call_count(OsOp::kRead));
}

}  // namespace
}  // namespace tavrin_test
