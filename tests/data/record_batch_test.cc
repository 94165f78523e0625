// GET_RECORDS_XB, many records in one read, against GET_RECORD_XB of each: the same bytes for
// blocks of one, of several and of the whole file, nothing written past the records given;
// the clamps at the count and at the buffer; the refusals; a file shorter than its count; the
// records a journaled file still holds in its cache; and a failing read.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "data/data_fixture.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;
using Bytes = std::vector<uint8_t>;
constexpr uint8_t kGuard = 0xEE;

class RecordBatch : public DataTest {
 protected:
  void TearDown() override {
    if (handle_ != 0) close(handle_);
    DataTest::TearDown();
  }
  // n demo records, every third one deleted; the bytes GET_RECORD_XB gives for them, in order.
  Bytes fill(int n) {
    Bytes all;
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(0, add(handle_, demo_record(i, i % 3 == 0 ? 0x2A : 0x20)));
    }
    for (int i = 1; i <= n; ++i) {
      Bytes rec(kDemoRecordLength);
      EXPECT_EQ(0, get(handle_, i, &rec));
      all.insert(all.end(), rec.begin(), rec.end());
    }
    return all;
  }
  // One call into a buffer of buffer_len bytes plus guard bytes; the records it gave, appended
  // to out. The guard bytes after the records given must be untouched.
  int32_t batch(int32_t first, int32_t count, int32_t buffer_len, Bytes *out,
                int32_t *copied = nullptr, int32_t handle = -1) {
    Bytes buf(size_t(buffer_len) + 16, kGuard);
    RecordsPack p{GET_RECORDS_XB, 0, handle < 0 ? handle_ : handle, first, count, buf.data(),
                  buffer_len, -1};
    int32_t rc = engine_call(&p);
    EXPECT_EQ(rc, p.stat);
    if (copied != nullptr) *copied = p.copied;
    EXPECT_GE(p.copied, 0);
    const size_t bytes = size_t(p.copied) * kDemoRecordLength;
    if (rc == 0) {
      for (size_t b = bytes; b < buf.size(); ++b) EXPECT_EQ(kGuard, buf[b]) << "byte " << b;
    }
    if (out != nullptr) out->insert(out->end(), buf.begin(), buf.begin() + long(bytes));
    return rc;
  }
  int32_t handle_ = 0;
};

TEST_F(RecordBatch, BlocksGiveTheBytesOfEachRecordByOneRead) {
  ASSERT_EQ(0, open_demo(&handle_));
  const Bytes expected = fill(50);
  for (int32_t block : {1, 7, 50, 64}) {
    SCOPED_TRACE(block);
    Bytes got;
    int32_t calls = 0;
    for (int32_t first = 1; first <= 50; first += block) {
      int32_t copied = 0;
      tavrin::os_call_count_reset();
      ASSERT_EQ(0, batch(first, block, block * int32_t(kDemoRecordLength), &got, &copied));
      EXPECT_EQ(1, tavrin::os_call_count(OsOp::kRead));
      EXPECT_EQ(std::min(block, 51 - first), copied);
      ++calls;
    }
    EXPECT_EQ(expected, got);
    EXPECT_EQ((50 + block - 1) / block, calls);
  }
}

TEST_F(RecordBatch, ClampsAtTheCountAndTheBufferAndRefusesWhatGetRecordRefuses) {
  ASSERT_EQ(0, open_demo(&handle_));
  const Bytes all = fill(10);
  const int32_t len = int32_t(kDemoRecordLength);
  auto records = [&](int first, int n) {
    return Bytes(all.begin() + (first - 1) * len, all.begin() + (first - 1 + n) * len);
  };
  struct Clamp {
    const char *what;
    int32_t first, count, buffer_len, copied;
  };
  const Clamp clamps[] = {
      {"the end of the file", 8, 100, 100 * len, 3},
      {"the last record alone", 10, 5, 5 * len, 1},
      {"a buffer of two and a half records", 2, 9, 2 * len + len / 2, 2},
      {"a buffer of exactly one record", 4, 9, len, 1},
      {"count 0", 3, 0, 4 * len, 0},
  };
  for (const Clamp &c : clamps) {
    SCOPED_TRACE(c.what);
    Bytes got;
    int32_t copied = -1;
    ASSERT_EQ(0, batch(c.first, c.count, c.buffer_len, &got, &copied));
    EXPECT_EQ(c.copied, copied);
    EXPECT_EQ(records(c.first, c.copied), got);
  }
  struct Refusal {
    const char *what;
    int32_t first, count, buffer_len, code;
  };
  const Refusal refusals[] = {
      {"record 0", 0, 1, len, XB_BAD_RECORD_NUMBER},
      {"past the count", 11, 1, len, XB_BAD_RECORD_NUMBER},
      {"negative first", -1, 1, len, XB_BAD_RECORD_NUMBER},
      {"negative count", 1, -1, len, EINVAL},
      {"a buffer short of one record", 1, 1, len - 1, XB_RECORDS_BUFFER_SMALL},
      {"an empty buffer", 1, 1, 0, XB_RECORDS_BUFFER_SMALL},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    int32_t copied = -1;
    EXPECT_EQ(r.code, batch(r.first, r.count, r.buffer_len, nullptr, &copied));
    EXPECT_EQ(0, copied);
  }
  Bytes buf(len);
  RecordsPack negative{GET_RECORDS_XB, 0, handle_, 1, 1, buf.data(), -1, -1};
  EXPECT_EQ(EINVAL, engine_call(&negative));
  // A null buffer is refused before the handle is looked at; a handle not open, and one of no
  // data file, as GET_RECORD_XB refuses them.
  RecordsPack null_buffer{GET_RECORDS_XB, 0, 12345, 1, 1, nullptr, len, -1};
  EXPECT_EQ(XB_NO_RECORD_BUFFER, engine_call(&null_buffer));
  EXPECT_EQ(0, null_buffer.copied);
  EXPECT_EQ(XB_NOT_OPEN, batch(1, 1, len, nullptr, nullptr, 12345));
  EXPECT_EQ(XB_NOT_OPEN, record_call(GET_RECORD_XB, 12345, 1, buf.data()));
}

TEST_F(RecordBatch, EmptyTableHasNoFirstRecord) {
  ASSERT_EQ(0, open_demo(&handle_));
  EXPECT_EQ(XB_BAD_RECORD_NUMBER, batch(1, 1, int32_t(kDemoRecordLength), nullptr));
}

TEST_F(RecordBatch, AFileShorterThanItsCountGivesTheWholeRecordsBeforeItsEnd) {
  ASSERT_EQ(0, open_demo(&handle_));
  const Bytes all = fill(5);
  ASSERT_EQ(0, close(handle_));
  handle_ = 0;
  // Records 4 and 5 cut off but for half of record 4.
  ASSERT_EQ(0, ::truncate(path().c_str(), long(kDemoHeaderLength + 3 * kDemoRecordLength +
                                               kDemoRecordLength / 2)));
  ASSERT_EQ(0, open(path(), &handle_));
  Bytes rec(kDemoRecordLength);
  ASSERT_EQ(XB_SHORT_READ, get(handle_, 4, &rec));
  Bytes got;
  int32_t copied = -1;
  EXPECT_EQ(XB_SHORT_READ, batch(2, 4, 4 * int32_t(kDemoRecordLength), &got, &copied));
  EXPECT_EQ(2, copied);
  EXPECT_EQ(Bytes(all.begin() + kDemoRecordLength, all.begin() + 3 * kDemoRecordLength), got);
  EXPECT_EQ(XB_SHORT_READ, batch(5, 1, int32_t(kDemoRecordLength), nullptr, &copied));
  EXPECT_EQ(0, copied);
}

TEST_F(RecordBatch, AJournaledFileGivesTheRecordsItStillHolds) {
  ASSERT_EQ(0, create(path(), demo_fields()));
  ASSERT_EQ(0, open(path(), &handle_, XB_OPEN_SHARED | XB_OPEN_JOURNAL));
  fill(3);
  ASSERT_EQ(0, flush(handle_));
  LockPack lock{LOCK_DATA_XB, 0, handle_, 0, 0, 0, 0, nullptr};
  ASSERT_EQ(0, engine_call(&lock));
  const Bytes on_disk = read_file(path());
  Bytes changed = demo_record(77);
  ASSERT_EQ(0, record_call(UPDATE_RECORD_XB, handle_, 2, changed.data()));
  ASSERT_EQ(0, add(handle_, demo_record(4)));
  ASSERT_EQ(on_disk, read_file(path()));  // held in the journal's cache until the unlock
  Bytes expected;
  for (int32_t i = 1; i <= 4; ++i) {
    Bytes rec(kDemoRecordLength);
    ASSERT_EQ(0, get(handle_, i, &rec));
    expected.insert(expected.end(), rec.begin(), rec.end());
  }
  EXPECT_EQ(changed, Bytes(expected.begin() + kDemoRecordLength,
                           expected.begin() + 2 * kDemoRecordLength));
  Bytes got;
  ASSERT_EQ(0, batch(1, 4, 4 * int32_t(kDemoRecordLength), &got));
  EXPECT_EQ(expected, got);
  LockPack unlock{UNLOCK_DATA_XB, 0, handle_, 0, 0, 0, 0, nullptr};
  ASSERT_EQ(0, engine_call(&unlock));
}

TEST_F(RecordBatch, AFailingReadIsReportedWithNothingCopied) {
  ASSERT_EQ(0, open_demo(&handle_));
  const Bytes all = fill(6);
  tavrin::os_fault_arm(OsOp::kRead, 1, EIO);
  int32_t copied = -1;
  EXPECT_EQ(EIO, batch(1, 6, 6 * int32_t(kDemoRecordLength), nullptr, &copied));
  EXPECT_EQ(1, tavrin::os_fault_hits());
  tavrin::os_fault_disarm();
  EXPECT_EQ(0, copied);
  Bytes got;
  ASSERT_EQ(0, batch(1, 6, 6 * int32_t(kDemoRecordLength), &got));
  EXPECT_EQ(all, got);
}

}  // namespace
}  // namespace tavrin_test
