// Descriptors of open engine files belong to their control blocks: the raw file functions
// refuse them, and when a descriptor is closed behind the engine's back and the system hands
// its number out again, the registry forgets what it held under it instead of answering with
// the old file's block.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavrin_test {
namespace {

class EngineDescriptors : public EngineTest {
 protected:
  // A data file of one 8-byte character field, with a memo file when memo is set.
  int32_t open_new_data(const std::string &name, bool memo, uint8_t field_len = 8) {
    XbFieldDescriptor field{};
    std::strcpy(field.name, "TEXT");
    field.type = 'C';
    field.length = field_len;
    std::string path = dir_.file(name);
    CreateDataPack create{CREATE_DATA_XB, 0, path.c_str(), 1, &field,
                          memo ? XB_FILE_ID_MEMO : XB_FILE_ID_PLAIN};
    EXPECT_EQ(0, call(&create));
    OpenDataPack open{OPEN_DATA_XB, 0, 0, path.c_str(), XB_OPEN_EXCLUSIVE};
    EXPECT_EQ(0, call(&open));
    return open.handle;
  }
  int32_t open_new_index(const std::string &name) {
    std::string path = dir_.file(name);
    CreateIndexPack create{CREATE_INDEX_XB, 0, path.c_str(), "KEY", XB_UNBOUND,
                           XB_SORT_BYTES | XB_SORT_KEY_LENGTH(4), 0, 0, nullptr, XB_NODE_512};
    EXPECT_EQ(0, call(&create));
    OpenIndexPack open{OPEN_INDEX_XB, 0, 0, path.c_str(), XB_OPEN_EXCLUSIVE, XB_UNBOUND};
    EXPECT_EQ(0, call(&open));
    return open.handle;
  }
  int32_t memo_handle_of(int32_t data) {
    StatDataPack s{};
    s.func = STAT_DATA_XB;
    s.handle = data;
    EXPECT_EQ(0, call(&s));
    return s.memo_handle;
  }
  int32_t by_handle(int32_t func, int32_t handle) {
    HandlePack p{func, 0, handle, 0};
    return call(&p);
  }
};

TEST_F(EngineDescriptors, RawFileFunctionsRefuseEngineFilesAndTouchNothing) {
  int32_t data = open_new_data("A.DBF", true);
  int32_t index = open_new_index("A.IX3");
  int32_t memo = memo_handle_of(data);
  ASSERT_NE(0, memo);
  std::vector<std::vector<uint8_t>> before = {read_file(dir_.file("A.DBF")),
                                              read_file(dir_.file("A.DBT")),
                                              read_file(dir_.file("A.IX3"))};
  const int32_t funcs[] = {SEEK_FILE_XB,  READ_FILE_XB,   WRITE_FILE_XB,
                           CLOSE_FILE_XB, EXPAND_FILE_XB, COMMIT_FILE_XB};
  for (int32_t handle : {data, memo, index}) {
    for (int32_t func : funcs) {
      SCOPED_TRACE("function " + std::to_string(func) + " on " + std::to_string(handle));
      char buffer[4] = {'x', 'y', 'z', 'w'};
      FilePack p{func, 0, nullptr, handle, 0, 4, 2, 0, buffer, 0, nullptr};
      EXPECT_EQ(XB_WRONG_KIND, call(&p));
      EXPECT_EQ(XB_WRONG_KIND, p.stat);
      EXPECT_EQ(4, p.count);
      EXPECT_EQ(2, p.offset);
      EXPECT_EQ(handle, p.handle);
    }
  }
  EXPECT_EQ(before[0], read_file(dir_.file("A.DBF")));
  EXPECT_EQ(before[1], read_file(dir_.file("A.DBT")));
  EXPECT_EQ(before[2], read_file(dir_.file("A.IX3")));
  // Every descriptor is still open: the engine's own closes succeed.
  EXPECT_EQ(0, by_handle(CLOSE_INDEX_XB, index));
  EXPECT_EQ(0, by_handle(CLOSE_DATA_XB, data));
  // Closed, the numbers are nobody's: a raw close of one fails as the system says.
  FilePack p{CLOSE_FILE_XB, 0, nullptr, data, 0, 0, 0, 0, nullptr, 0, nullptr};
  EXPECT_EQ(EBADF, call(&p));
}

// A descriptor closed behind the engine's back whose number the next open gets: the stale
// entry is dropped and the new file gets its own header, not the old file's.
TEST_F(EngineDescriptors, AReusedDataDescriptorNamesTheNewFileOnly) {
  int32_t old_data = open_new_data("OLD.DBF", false, 8);
  ASSERT_EQ(0, ::close(old_data));
  EXPECT_EQ(EBADF, by_handle(CLOSE_DATA_XB, old_data));  // the system refuses; it stays listed
  int32_t data = open_new_data("NEW.DBF", false, 20);
  ASSERT_EQ(old_data, data) << "the system handed out another number";
  std::vector<uint8_t> record(21, ' ');
  AccessPack add{ADD_RECORD_XB, 0, data, 0, record.data(), nullptr, nullptr};
  ASSERT_EQ(0, call(&add));
  EXPECT_EQ(1, add.recno);
  StatDataPack s{};
  s.func = STAT_DATA_XB;
  s.handle = data;
  ASSERT_EQ(0, call(&s));
  EXPECT_EQ(dir_.file("NEW.DBF"), s.file_name);
  EXPECT_EQ(21, s.record_length);
  ASSERT_EQ(0, by_handle(CLOSE_DATA_XB, data));
  std::vector<uint8_t> bytes = read_file(dir_.file("NEW.DBF"));
  EXPECT_EQ(1u, u32_at(bytes, 4));   // record count
  EXPECT_EQ(21u, u16_at(bytes, 10));  // record length of NEW.DBF, not OLD.DBF's 9
  EXPECT_EQ(65u + 21 + 1, bytes.size());
  EXPECT_EQ(XB_NOT_OPEN, by_handle(CLOSE_DATA_XB, data));
}

TEST_F(EngineDescriptors, AReusedMemoDescriptorDetachesTheMemoFile) {
  int32_t data = open_new_data("M.DBF", true);
  int32_t memo = memo_handle_of(data);
  ASSERT_EQ(0, ::close(memo));
  int32_t index = open_new_index("I.IX3");
  ASSERT_EQ(memo, index) << "the system handed out another number";
  std::vector<uint8_t> index_before = read_file(dir_.file("I.IX3"));
  char text[] = "memo text";
  MemoPack add{ADD_MEMO_XB, 0, data, 0, text, 0, 0, 9};
  EXPECT_EQ(XB_NO_MEMO_FILE, call(&add));
  EXPECT_EQ(index_before, read_file(dir_.file("I.IX3")));
  HandlePack kind{STAT_HANDLE_XB, 0, index, 0};
  ASSERT_EQ(0, call(&kind));
  EXPECT_EQ(XB_HANDLE_INDEX, kind.kind);
  EXPECT_EQ(0, by_handle(CLOSE_INDEX_XB, index));
  EXPECT_EQ(0, by_handle(CLOSE_DATA_XB, data));
}

// The memo file reopened while the data file's own descriptor was closed behind the engine's
// back gets that number: the data file is gone, so the open is refused and nothing freed.
TEST_F(EngineDescriptors, AMemoOpenOnTheLostDataDescriptorIsRefused) {
  int32_t data = open_new_data("M.DBF", true);
  MemoPack close_memo{MEMO_FILE_XB, 0, data, XB_MEMO_CLOSE, nullptr, 0, 0, 0};
  ASSERT_EQ(0, call(&close_memo));
  ASSERT_EQ(0, ::close(data));
  MemoPack open_memo{MEMO_FILE_XB, 0, data, XB_MEMO_OPEN, nullptr, 0, 0, 0};
  EXPECT_EQ(EBADF, call(&open_memo));
  EXPECT_EQ(0, memo_handle_of(data));
  EXPECT_EQ(EBADF, by_handle(CLOSE_DATA_XB, data));
}

TEST_F(EngineDescriptors, ARawOpenOfAReusedNumberIsTheCallersFile) {
  int32_t old_data = open_new_data("OLD.DBF", false);
  ASSERT_EQ(0, ::close(old_data));
  std::string path = dir_.file("RAW");
  write_file(path, {'a', 'b', 'c'});
  FilePack open{OPEN_FILE_XB, 0, path.c_str(), 0, XB_OPEN_READ, 0, 0, 0, nullptr, 0, nullptr};
  ASSERT_EQ(0, call(&open));
  ASSERT_EQ(old_data, open.handle) << "the system handed out another number";
  char got[3] = {};
  FilePack read{READ_FILE_XB, 0, nullptr, open.handle, 0, 3, 0, 0, got, 0, nullptr};
  EXPECT_EQ(0, call(&read));
  EXPECT_EQ(0, std::memcmp(got, "abc", 3));
  // The old data file's entry is gone, so its close cannot close the caller's file.
  EXPECT_EQ(XB_NOT_OPEN, by_handle(CLOSE_DATA_XB, old_data));
  FilePack close{CLOSE_FILE_XB, 0, nullptr, open.handle, 0, 0, 0, 0, nullptr, 0, nullptr};
  EXPECT_EQ(0, call(&close));
}

}  // namespace
}  // namespace tavrin_test
