// A refused relock of a journaled file from shared to exclusive must leave the
// journal's hold as it found it, so that the file's later changes still commit each call.
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavrin_test {
namespace {

using Bytes = std::vector<uint8_t>;

class JournalRelock : public EngineTest {
 protected:
  int32_t create_and_open() {
    uint8_t fields[32] = {};
    std::memcpy(fields, "NAME", 4);
    fields[11] = 'C';
    fields[16] = 8;
    CreateDataPack cd{CREATE_DATA_XB, 0, name_.c_str(), 1, fields, 3};
    EXPECT_EQ(0, engine_call(&cd));
    return open_again();
  }
  int32_t open_again() {
    OpenDataPack od{OPEN_DATA_XB, 0, 0, name_.c_str(),
                    static_cast<int32_t>(XB_OPEN_SHARED | XB_OPEN_JOURNAL)};
    EXPECT_EQ(0, engine_call(&od));
    return od.handle;
  }
  int32_t add(int32_t handle) {
    char record[] = " ABCDEFGH";
    AccessPack p{ADD_RECORD_XB, 0, handle, 0, record, nullptr, nullptr};
    return engine_call(&p);
  }
  int32_t lock_call(int32_t func, int32_t handle, bool shared = false) {
    LockPack p{func, 0, handle, 0, shared ? 1 : 0, 0, 0, nullptr};
    return engine_call(&p);
  }
  std::string name_ = dir_.file("T.DBF");
};

TEST_F(JournalRelock, ARefusedRelockToExclusiveLeavesLaterChangesCommittingEachCall) {
  int32_t h = create_and_open();
  int32_t other = open_again();  // another open file description: its locks conflict
  Bytes empty = read_file(name_);
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, other, true));
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, h, true));
  EXPECT_NE(0, lock_call(RELOCK_DATA_XB, h, false));  // the other shares the file
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, h));
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, other));
  ASSERT_EQ(0, add(h));
  EXPECT_GT(read_file(name_).size(), empty.size()) << "the record waits in memory";
}

}  // namespace
}  // namespace tavrin_test
