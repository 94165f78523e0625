// Record functions 40 to 47 on the demo's table: field descriptors, reading, appending,
// rewriting and marking records, removing the last one, and packing out deleted records,
// with the failure paths of the add and the pack.
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "data/data.h"
#include "data/data_fixture.h"
#include "os/byte_order.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;

class Records : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    ASSERT_EQ(0, open_demo(&handle_));
  }
  void TearDown() override {
    close(handle_);
    DataTest::TearDown();
  }
  std::vector<uint8_t> record(int32_t recno) {
    std::vector<uint8_t> rec(kDemoRecordLength);
    EXPECT_EQ(0, get(handle_, recno, &rec));
    return rec;
  }
  int32_t pack() { return record_call(PACK_RECORDS_XB, handle_, 0); }
  // Adds n records, deleting those for which deleted(i) holds; gives the kept ones in order.
  std::vector<std::vector<uint8_t>> add_marked(int n, bool (*deleted)(int)) {
    std::vector<std::vector<uint8_t>> kept;
    for (int i = 1; i <= n; ++i) {
      std::vector<uint8_t> rec = demo_record(i, deleted(i) ? 0x2A : 0x20);
      EXPECT_EQ(0, add(handle_, rec));
      if (!deleted(i)) kept.push_back(rec);
    }
    return kept;
  }
  void expect_records(const std::vector<std::vector<uint8_t>> &want) {
    ASSERT_EQ(int32_t(want.size()), stat(handle_).record_count);
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(want[i], record(static_cast<int32_t>(i + 1)));
    }
    EXPECT_EQ(long(kDemoHeaderLength + want.size() * kDemoRecordLength + 1), file_size(path()));
    EXPECT_EQ(0x1A, read_file(path()).back());
    EXPECT_EQ(0, stat(handle_).state_low);
  }
  int32_t handle_ = 0;
};

TEST_F(Records, DescriptorByNameAndByNumber) {
  struct Case {
    int32_t number;
    const char *name;
    int32_t rc;
    int32_t number_out;
    int32_t position;
    const char *stored;
  };
  for (Case c : {Case{0, "LNAME", 0, 2, 10, "LNAME"}, Case{1, "", 0, 1, 1, "SSN"},
                 Case{5, "", 0, 5, 50, "DEPT"}, Case{6, "", XB_BAD_FIELD_COUNT, 0, 0, ""},
                 Case{-1, "", XB_BAD_FIELD_COUNT, 0, 0, ""},
                 Case{0, "lname", XB_FIELD_NOT_FOUND, 0, 0, ""},
                 Case{0, "LNAMEX", XB_FIELD_NOT_FOUND, 0, 0, ""}}) {
    SCOPED_TRACE(std::to_string(c.number) + " " + c.name);
    DescriptorPack d{};
    d.func = GET_DESCRIPTOR_XB;
    d.handle = handle_;
    d.field_number = c.number;
    std::memcpy(d.descriptor, c.name, std::strlen(c.name));
    EXPECT_EQ(c.rc, engine_call(&d));
    if (c.rc != 0) {
      EXPECT_EQ(c.number, d.field_number);  // outputs unwritten
      continue;
    }
    EXPECT_EQ(c.number_out, d.field_number);
    EXPECT_EQ(c.position, d.position);
    EXPECT_STREQ(c.stored, d.descriptor);
    EXPECT_EQ(demo_fields()[32 * (c.number_out - 1) + 16], uint8_t(d.descriptor[16]));
  }
}

TEST_F(Records, FindFieldGivesPositionAfterTheDeleteMark) {
  DataControlBlock *block = nullptr;
  ASSERT_EQ(0, tavrin::lookup_data(handle_, &block));
  tavrin::FieldInfo info{};
  char name[10] = {'H', 'I', 'R', 'E', 'D'};
  ASSERT_EQ(0, tavrin::find_field(block, name, &info));
  EXPECT_EQ(3u, info.index);
  EXPECT_EQ('D', info.type);
  EXPECT_EQ(8u, info.length);
  EXPECT_EQ(41u, info.position);
}

TEST_F(Records, GetAddUpdateAndMarks) {
  add_demo_records(handle_, 3);
  EXPECT_EQ(demo_record(2), record(2));
  std::vector<uint8_t> rec(kDemoRecordLength);
  for (int32_t bad : {0, 4, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(XB_BAD_RECORD_NUMBER, get(handle_, bad, &rec));
    EXPECT_EQ(XB_BAD_RECORD_NUMBER, record_call(UPDATE_RECORD_XB, handle_, bad, rec.data()));
    EXPECT_EQ(XB_BAD_RECORD_NUMBER, record_call(DELETE_RECORD_XB, handle_, bad));
    EXPECT_EQ(XB_BAD_RECORD_NUMBER, record_call(UNDELETE_RECORD_XB, handle_, bad));
  }
  // A null buffer is refused before the handle is looked at.
  EXPECT_EQ(XB_NO_RECORD_BUFFER, record_call(GET_RECORD_XB, 12345, 1, nullptr));

  ASSERT_EQ(0, record_call(DELETE_RECORD_XB, handle_, 2));
  std::vector<uint8_t> deleted = demo_record(2, 0x2A);
  EXPECT_EQ(deleted, record(2));
  ASSERT_EQ(0, record_call(UNDELETE_RECORD_XB, handle_, 2));
  EXPECT_EQ(demo_record(2), record(2));

  std::vector<uint8_t> changed = demo_record(77);
  ASSERT_EQ(0, record_call(UPDATE_RECORD_XB, handle_, 3, changed.data()));
  EXPECT_EQ(changed, record(3));
  EXPECT_EQ(demo_record(1), record(1));

  int32_t recno = 0;
  ASSERT_EQ(0, add(handle_, demo_record(4, 0x2A), &recno));
  EXPECT_EQ(4, recno);
  EXPECT_EQ(0x2A, record(4)[0]);  // deleted from the start
}

TEST_F(Records, EachRecordCallIsOneFileCall) {
  add_demo_records(handle_, 2);
  struct Case {
    const char *what;
    int32_t func;
    OsOp op;
  };
  std::vector<uint8_t> rec = demo_record(5);
  for (Case c : {Case{"get", GET_RECORD_XB, OsOp::kRead}, Case{"add", ADD_RECORD_XB, OsOp::kWrite},
                 Case{"update", UPDATE_RECORD_XB, OsOp::kWrite},
                 Case{"delete", DELETE_RECORD_XB, OsOp::kWrite}}) {
    SCOPED_TRACE(c.what);
    tavrin::os_call_count_reset();
    ASSERT_EQ(0, record_call(c.func, handle_, 2, rec.data()));
    EXPECT_EQ(1, tavrin::os_call_count(c.op));
    EXPECT_EQ(0, tavrin::os_call_count(OsOp::kSeek));
    EXPECT_EQ(0, tavrin::os_call_count(c.op == OsOp::kRead ? OsOp::kWrite : OsOp::kRead));
  }
}

TEST_F(Records, FailedAddLeavesTheCountAndIsOverwrittenByTheNextAdd) {
  add_demo_records(handle_, 1);
  tavrin::os_fault_arm(OsOp::kWrite, 1, EIO);
  EXPECT_EQ(EIO, add(handle_, demo_record(2)));
  tavrin::os_fault_disarm();
  EXPECT_EQ(1, stat(handle_).record_count);
  int32_t recno = 0;
  ASSERT_EQ(0, add(handle_, demo_record(3), &recno));
  EXPECT_EQ(2, recno);
  EXPECT_EQ(demo_record(3), record(2));
  // A short write is carried on to the whole record.
  tavrin::os_fault_arm(OsOp::kWrite, 1, 0, 10);
  ASSERT_EQ(0, add(handle_, demo_record(4), &recno));
  tavrin::os_fault_disarm();
  EXPECT_EQ(3, recno);
  EXPECT_EQ(demo_record(4), record(3));
}

TEST_F(Records, AddPastTheMaximumDataOffsetIsRefused) {
  add_demo_records(handle_, 2);
  // Record 3 would start at 193 + 2 * 56 = 305.
  set_sysvar(XB_SV_MAX_DATA_SIZE, 304);
  EXPECT_EQ(XB_FILE_TOO_LARGE, add(handle_, demo_record(3)));
  set_sysvar(XB_SV_MAX_DATA_SIZE, 305);
  EXPECT_EQ(0, add(handle_, demo_record(3)));
  set_sysvar(XB_SV_MAX_DATA_SIZE, 248);
  std::vector<uint8_t> rec(kDemoRecordLength);
  EXPECT_EQ(XB_FILE_TOO_LARGE, get(handle_, 2, &rec));
  EXPECT_EQ(0, get(handle_, 1, &rec));
}

TEST_F(Records, AddWhoseFileEndWouldPass32BitsIsRefused) {
  // With the offset limit raised to 32 bits, the new record starts within it and ends past
  // it, where no header write could put the end-of-file byte behind it.
  set_sysvar(XB_SV_MAX_DATA_SIZE, 0xFFFFFFFF);
  DataControlBlock *block = stat(handle_).block;
  uint32_t count = (0xFFFFFFFFu - kDemoHeaderLength) / kDemoRecordLength;
  ASSERT_GT(uint64_t{kDemoHeaderLength} + uint64_t{count + 1} * kDemoRecordLength, 0xFFFFFFFFu);
  tavrin::put_u32le(tavrin::data_header(block) + 4, count);
  EXPECT_EQ(XB_FILE_TOO_LARGE, add(handle_, demo_record(1)));
  EXPECT_EQ(int32_t(count), stat(handle_).record_count);
  EXPECT_EQ(long(kDemoHeaderLength + 1), file_size(path()));  // nothing written far out
  tavrin::put_u32le(tavrin::data_header(block) + 4, 0);
}

TEST_F(Records, RemoveLastRecord) {
  add_demo_records(handle_, 3);
  ASSERT_EQ(0, flush(handle_));
  for (int32_t bad : {0, -3, 2, 4}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(XB_BAD_RECORD_NUMBER, record_call(REMOVE_LAST_RECORD_XB, handle_, bad));
  }
  ASSERT_EQ(0, record_call(REMOVE_LAST_RECORD_XB, handle_, 3));
  expect_records({demo_record(1), demo_record(2)});
}

TEST_F(Records, PackDropsDeletedRecordsKeepingOrder) {
  auto kept = add_marked(5, [](int i) { return i == 1 || i == 3; });
  ASSERT_EQ(0, pack());
  expect_records(kept);
}

TEST_F(Records, PackInSmallChunksAndEdgePatterns) {
  struct Case {
    const char *what;
    int records;
    intptr_t buffer;
    bool (*deleted)(int);
  };
  std::vector<Case> cases = {
      {"every other, 3-record chunks", 50, 3 * 56 + 20, [](int i) { return i % 2 == 0; }},
      {"runs across chunks, 7-record chunks", 60, 7 * 56, [](int i) { return (i / 5) % 3 == 1; }},
      {"nothing deleted, 1-record chunks", 9, 56, [](int) { return false; }},
      {"everything deleted", 20, 0, [](int) { return true; }},
      {"only the last kept", 20, 4 * 56, [](int i) { return i != 20; }},
      {"only the first kept, default buffer", 3000, 0, [](int i) { return i != 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, zap(handle_));
    set_sysvar(XB_SV_PACK_BUFFER, c.buffer);
    auto kept = add_marked(c.records, c.deleted);
    ASSERT_EQ(0, pack());
    expect_records(kept);
  }
}

TEST_F(Records, PackErrorsChangeNothing) {
  EXPECT_EQ(XB_BAD_RECORD_NUMBER, pack());  // no records
  add_marked(4, [](int i) { return i == 2; });
  ASSERT_EQ(0, flush(handle_));
  std::vector<uint8_t> before = read_file(path());
  set_sysvar(XB_SV_PACK_BUFFER, 55);
  EXPECT_EQ(XB_PACK_BUFFER_SMALL, pack());
  EXPECT_EQ(before, read_file(path()));
  EXPECT_EQ(4, stat(handle_).record_count);
}

// Pack, zap and remove-last change the count of a header that may already be on disk
// unchanged (just flushed, or just opened): each must still write its header, or the file
// keeps the old count and its 0x1A byte where the records used to end.
TEST_F(Records, CountChangesReachTheDiskOfAFileWhoseHeaderIsClean) {
  struct Case {
    const char *what;
    std::function<int32_t()> change;
    int32_t count_after;
  };
  const Case changes[] = {
      {"pack", [this] { return pack(); }, 3},
      {"zap", [this] { return zap(handle_); }, 0},
      {"remove last", [this] { return record_call(REMOVE_LAST_RECORD_XB, handle_, 5); }, 4},
  };
  for (const Case &c : changes) {
    for (bool reopened : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reopened ? ", freshly opened" : ", after a flush"));
      ASSERT_EQ(0, zap(handle_));
      add_marked(5, [](int i) { return i == 2 || i == 4; });
      if (reopened) {
        ASSERT_EQ(0, close(handle_));
        ASSERT_EQ(0, open(path(), &handle_));
      } else {
        ASSERT_EQ(0, flush(handle_));
      }
      ASSERT_EQ(0, stat(handle_).state_low);
      ASSERT_EQ(0, c.change());
      ASSERT_EQ(0, close(handle_));
      std::vector<uint8_t> bytes = read_file(path());
      uint32_t end = kDemoHeaderLength + c.count_after * kDemoRecordLength;
      EXPECT_EQ(uint32_t(c.count_after), u32_at(bytes, 4));
      ASSERT_EQ(end + 1, bytes.size());
      EXPECT_EQ(0x1A, bytes[end]);
      ASSERT_EQ(0, open(path(), &handle_));
      EXPECT_EQ(c.count_after, stat(handle_).record_count);
    }
  }
}

TEST_F(Records, PackFaultAtEachCallGivesItsCodeAndReleasesTheBuffer) {
  set_sysvar(XB_SV_PACK_BUFFER, 4 * 56);
  for (OsOp op : {OsOp::kAlloc, OsOp::kRead, OsOp::kWrite, OsOp::kSetEnd, OsOp::kCommit}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth));
      ASSERT_EQ(0, zap(handle_));
      auto kept = add_marked(10, [](int i) { return i % 3 == 0; });
      tavrin::os_fault_arm(op, nth, EIO);
      int32_t rc = pack();
      bool fired = tavrin::os_fault_hits() > 0;
      tavrin::os_fault_disarm();
      EXPECT_EQ(nullptr, tavrin::work_buffer(tavrin::WorkBuffer::kPack));
      if (!fired) {
        EXPECT_EQ(0, rc);
        expect_records(kept);
        break;
      }
      EXPECT_EQ(EIO, rc);
      // The pass itself failed: the count in memory is the old one.
      if (op == OsOp::kAlloc || op == OsOp::kRead) {
        EXPECT_EQ(10, stat(handle_).record_count);
      }
    }
  }
}

}  // namespace
}  // namespace tavrin_test
