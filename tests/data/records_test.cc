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

// Runs the record calls on the demo table and checks their effect in three places: the count in
// memory, the records read back, and the bytes of the file. Tests share one open handle, which is
// opened before each test body and closed after it. For the pack tests the path is fixed: one
// helper adds records and works out which must survive, the pack runs, and another helper compares
// the table with that list. The fault and limit tests change global engine settings or arm a fault
// first, then look at what the failed call left behind. The last two tests use the base fixture
// instead, because they open their own files in two modes.
class Records : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    ASSERT_EQ(0, open_demo(&handle_));
  }
  // The table is closed before the base teardown runs. The result of the close is not checked.
  void TearDown() override {
    close(handle_);
    DataTest::TearDown();
  }
  std::vector<uint8_t> record(int32_t recno) {
    std::vector<uint8_t> rec(kDemoRecordLength);
    // A failed read is recorded but does not stop the test; the buffer is still returned and the
    // caller's comparison goes on.
    EXPECT_EQ(0, get(handle_, recno, &rec));
    return rec;
  }
  // A pack works on the whole table, so the 0 only fills the record number argument.
  int32_t pack() { return record_call(PACK_RECORDS_XB, handle_, 0); }
  // Adds n records, deleting those for which deleted(i) holds; gives the kept ones in order.
  std::vector<std::vector<uint8_t>> add_marked(int n, bool (*deleted)(int)) {
    // The predicate is a plain function pointer, so only lambdas without captures can be passed.
    // It gets 1-based numbers, which equal the record numbers only if the table was empty before
    // the call.
    std::vector<std::vector<uint8_t>> kept;
    for (int i = 1; i <= n; ++i) {
      std::vector<uint8_t> rec = demo_record(i, deleted(i) ? 0x2A : 0x20);
      EXPECT_EQ(0, add(handle_, rec));
      if (!deleted(i)) kept.push_back(rec);
    }
    return kept;
  }
  void expect_records(const std::vector<std::vector<uint8_t>> &want) {
    // The count is checked first and fatally, so the loop never asks for a record past the end. A
    // fatal failure leaves only this helper; the calling test carries on.
    ASSERT_EQ(int32_t(want.size()), stat(handle_).record_count);
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(want[i], record(static_cast<int32_t>(i + 1)));
    }
    // Header, records and one end byte: two records give 193 + 2 * 56 + 1 = 306. A file not cut
    // after shrinking would be longer than this.
    EXPECT_EQ(long(kDemoHeaderLength + want.size() * kDemoRecordLength + 1), file_size(path()));
    EXPECT_EQ(0x1A, read_file(path()).back());
    // The callers do not flush between the change and this check, so the pack or the removal must
    // itself have left the header with nothing pending.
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
  // Number 0 selects the lookup by name, any other number is used directly. Positions count the
  // delete mark as byte 0, so LNAME is at 1 + 9 = 10 and DEPT at 1 + 9 + 16 + 16 + 8 = 50. Names
  // must match in case and in full: both "lname" and "LNAMEX" are not found.
  for (Case c : {Case{0, "LNAME", 0, 2, 10, "LNAME"}, Case{1, "", 0, 1, 1, "SSN"},
                 Case{5, "", 0, 5, 50, "DEPT"}, Case{6, "", XB_BAD_FIELD_COUNT, 0, 0, ""},
                 Case{-1, "", XB_BAD_FIELD_COUNT, 0, 0, ""},
                 Case{0, "lname", XB_FIELD_NOT_FOUND, 0, 0, ""},
                 Case{0, "LNAMEX", XB_FIELD_NOT_FOUND, 0, 0, ""}}) {
    SCOPED_TRACE(std::to_string(c.number) + " " + c.name);
    // Zeroing the pack also terminates the name, since the copy below leaves out the terminating
    // null.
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
    // Each descriptor takes 32 bytes and field numbers start at 1, so the length byte of field 2
    // is at 32 * 1 + 16 = 48 in the list the table was made from.
    EXPECT_EQ(demo_fields()[32 * (c.number_out - 1) + 16], uint8_t(d.descriptor[16]));
  }
}

TEST_F(Records, FindFieldGivesPositionAfterTheDeleteMark) {
  DataControlBlock *block = nullptr;
  ASSERT_EQ(0, tavrin::lookup_data(handle_, &block));
  tavrin::FieldInfo info{};
  char name[10] = {'H', 'I', 'R', 'E', 'D'};
  ASSERT_EQ(0, tavrin::find_field(block, name, &info));
  // This index starts at 0, unlike the field numbers of GET_DESCRIPTOR_XB: HIRED is the fourth
  // field.
  EXPECT_EQ(3u, info.index);
  EXPECT_EQ('D', info.type);
  EXPECT_EQ(8u, info.length);
  // Counted from the byte after the delete mark: 9 + 16 + 16 = 41. GET_DESCRIPTOR_XB counts the
  // mark as well, so its positions are one higher.
  EXPECT_EQ(41u, info.position);
}

TEST_F(Records, GetAddUpdateAndMarks) {
  add_demo_records(handle_, 3);
  EXPECT_EQ(demo_record(2), record(2));
  std::vector<uint8_t> rec(kDemoRecordLength);
  // With three records, 4 is the first number past the end, while 0 and -1 lie below the first
  // record.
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
  // The whole record is compared, so a delete that changed more than the mark in the first byte
  // would fail here.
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
  // All four calls share one buffer and record number 2. The get fills the buffer with record 2,
  // so the add and the update after it write those bytes, not the ones set above.
  for (Case c : {Case{"get", GET_RECORD_XB, OsOp::kRead}, Case{"add", ADD_RECORD_XB, OsOp::kWrite},
                 Case{"update", UPDATE_RECORD_XB, OsOp::kWrite},
                 Case{"delete", DELETE_RECORD_XB, OsOp::kWrite}}) {
    SCOPED_TRACE(c.what);
    tavrin::os_call_count_reset();
    ASSERT_EQ(0, record_call(c.func, handle_, 2, rec.data()));
    // A single write for an add leaves no room for a header write: the new count stays in memory
    // until a later flush or close.
    EXPECT_EQ(1, tavrin::os_call_count(c.op));
    EXPECT_EQ(0, tavrin::os_call_count(OsOp::kSeek));
    // A delete must not read the record first to change its mark, and a get must not write.
    EXPECT_EQ(0, tavrin::os_call_count(c.op == OsOp::kRead ? OsOp::kWrite : OsOp::kRead));
  }
}

TEST_F(Records, FailedAddLeavesTheCountAndIsOverwrittenByTheNextAdd) {
  add_demo_records(handle_, 1);
  tavrin::os_fault_arm(OsOp::kWrite, 1, EIO);
  EXPECT_EQ(EIO, add(handle_, demo_record(2)));
  tavrin::os_fault_disarm();
  // The count goes up only after the record is written, so the failed add leaves its slot free and
  // the next add takes number 2 again.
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
  // The limit applies to the offset where a record starts, and that offset itself is allowed: 305
  // is refused under 304 and accepted under 305.
  EXPECT_EQ(XB_FILE_TOO_LARGE, add(handle_, demo_record(3)));
  set_sysvar(XB_SV_MAX_DATA_SIZE, 305);
  EXPECT_EQ(0, add(handle_, demo_record(3)));
  set_sysvar(XB_SV_MAX_DATA_SIZE, 248);
  std::vector<uint8_t> rec(kDemoRecordLength);
  // Reads obey the same limit. Record 2 starts at 193 + 56 = 249, past 248, while record 1 starts
  // at 193.
  EXPECT_EQ(XB_FILE_TOO_LARGE, get(handle_, 2, &rec));
  EXPECT_EQ(0, get(handle_, 1, &rec));
}

TEST_F(Records, AddWhoseFileEndWouldPass32BitsIsRefused) {
  // With the offset limit raised to 32 bits, the new record starts within it and ends past
  // it, where no header write could put the end-of-file byte behind it.
  set_sysvar(XB_SV_MAX_DATA_SIZE, 0xFFFFFFFF);
  DataControlBlock *block = stat(handle_).block;
  // This gives 76695841 records. The next one would start at 193 + 76695841 * 56 = 4294967289, six
  // below the 32-bit maximum, and end at 4294967345, past it.
  uint32_t count = (0xFFFFFFFFu - kDemoHeaderLength) / kDemoRecordLength;
  ASSERT_GT(uint64_t{kDemoHeaderLength} + uint64_t{count + 1} * kDemoRecordLength, 0xFFFFFFFFu);
  // Only the count in the header held in memory is changed, which avoids writing a file of 4 GB.
  tavrin::put_u32le(tavrin::data_header(block) + 4, count);
  EXPECT_EQ(XB_FILE_TOO_LARGE, add(handle_, demo_record(1)));
  EXPECT_EQ(int32_t(count), stat(handle_).record_count);
  EXPECT_EQ(long(kDemoHeaderLength + 1), file_size(path()));  // nothing written far out
  // The true count goes back before TearDown closes the table, so the close does not work with
  // records the file does not have.
  tavrin::put_u32le(tavrin::data_header(block) + 4, 0);
}

TEST_F(Records, RemoveLastRecord) {
  add_demo_records(handle_, 3);
  ASSERT_EQ(0, flush(handle_));
  // Record 2 exists but is not the last one, so it is refused just like the numbers outside the
  // table.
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
  // A buffer need not be a multiple of the record length: 3 * 56 + 20 = 188 bytes hold three whole
  // records. In the second case records 5 to 9, 20 to 24, 35 to 39 and 50 to 54 are deleted; with
  // chunks of seven, the first run crosses the border between records 7 and 8. A size of 0 selects
  // the default buffer.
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
    // Emptying the table makes the numbers given to the predicate match the record numbers again.
    ASSERT_EQ(0, zap(handle_));
    set_sysvar(XB_SV_PACK_BUFFER, c.buffer);
    auto kept = add_marked(c.records, c.deleted);
    ASSERT_EQ(0, pack());
    expect_records(kept);
  }
}

TEST_F(Records, PackErrorsChangeNothing) {
  // A table with no records is an error, whereas one whose records are all deleted packs
  // successfully down to none.
  EXPECT_EQ(XB_BAD_RECORD_NUMBER, pack());  // no records
  add_marked(4, [](int i) { return i == 2; });
  ASSERT_EQ(0, flush(handle_));
  std::vector<uint8_t> before = read_file(path());
  // One byte less than a record, so not even a chunk of one record fits.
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
      // Five records with 2 and 4 deleted: the pack leaves three, and the removal needs 5 to be
      // the last number.
      add_marked(5, [](int i) { return i == 2 || i == 4; });
      if (reopened) {
        ASSERT_EQ(0, close(handle_));
        // The reopen may give a different handle. The change functions capture the fixture and
        // read the handle when they run, so they use the new one.
        ASSERT_EQ(0, open(path(), &handle_));
      } else {
        ASSERT_EQ(0, flush(handle_));
      }
      // Confirms the starting condition, a header with nothing to write; without it the test could
      // pass thanks to an earlier pending change.
      ASSERT_EQ(0, stat(handle_).state_low);
      ASSERT_EQ(0, c.change());
      ASSERT_EQ(0, close(handle_));
      std::vector<uint8_t> bytes = read_file(path());
      // After the pack this is 193 + 3 * 56 = 361, so the file must have 362 bytes with 0x1A as
      // the last.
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
    // The loop has no upper bound. It fails the first call of this kind, then the second and so
    // on, and ends with the first pack that finishes before the armed call is reached.
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth));
      ASSERT_EQ(0, zap(handle_));
      auto kept = add_marked(10, [](int i) { return i % 3 == 0; });
      // Armed only after the table is refilled, so the calls counted are those of the pack. Ten
      // records in chunks of at most four make the pack take several chunks, so a fault can also
      // strike partway.
      tavrin::os_fault_arm(op, nth, EIO);
      int32_t rc = pack();
      bool fired = tavrin::os_fault_hits() > 0;
      tavrin::os_fault_disarm();
      // Checked whether or not the fault fired, as the work buffer must be given back on both
      // paths.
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

// ---- Null record buffers and files that shrink, in both open modes -------------------------
// Mode 0x12 opens without sharing, so the file is served by a view of it; 0x42 shares the file
// and keeps to positional reads and writes.

struct OpenMode {
  const char *what;
  int32_t mode;
};
const OpenMode kModes[] = {{"exclusive (view)", 0x12}, {"shared", 0x42}};

TEST_F(DataTest, ANullRecordIsRefusedBeforeAnyFileCallInEveryMode) {
  set_sysvar(XB_SV_WORK_DIR, reinterpret_cast<intptr_t>(dir_.path().c_str()));
  for (const OpenMode &m : kModes) {
    SCOPED_TRACE(m.what);
    // The mode is printed in decimal, so the two rounds use 18.DBF and 66.DBF and do not meet each
    // other's files.
    std::string data_name = path((std::to_string(m.mode) + ".DBF").c_str());
    std::string index_name = path((std::to_string(m.mode) + ".IX3").c_str());
    ASSERT_EQ(0, create(data_name, demo_fields()));
    int32_t data = 0;
    ASSERT_EQ(0, open(data_name, &data, m.mode));
    add_demo_records(data, 3);
    ASSERT_EQ(0, flush(data));
    EXPECT_EQ(m.mode == 0x12 && views_possible(), tavrin::os_handle_has_view(data));
    CreateIndexPack ci{CREATE_INDEX_XB, 0, index_name.c_str(), "SSN", data, 1, 0, 0, nullptr,
                       512};
    ASSERT_EQ(0, engine_call(&ci));
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index_name.c_str(), m.mode, data};
    ASSERT_EQ(0, engine_call(&oi));
    // The index is rebuilt once the three records exist, so the key looked up below is found.
    AccessPack rebuild{REINDEX_XB, 0, oi.handle, 0, nullptr, nullptr, nullptr};
    ASSERT_EQ(0, engine_call(&rebuild));
    ASSERT_EQ(0, by_handle(FLUSH_INDEX_XB, oi.handle));
    const std::vector<uint8_t> data_before = read_file(data_name);

    struct Case {
      const char *what;
      int32_t func;
      bool on_index;  // a key-and-record function: the key step comes first
    };
    const Case cases[] = {
        {"GET_RECORD_XB", GET_RECORD_XB, false},  {"ADD_RECORD_XB", ADD_RECORD_XB, false},
        {"UPDATE_RECORD_XB", UPDATE_RECORD_XB, false}, {"GET_FIRST_XB", GET_FIRST_XB, true},
        {"GET_EQUAL_XB", GET_EQUAL_XB, true},     {"GET_NEXT_XB", GET_NEXT_XB, true},
        {"GET_PREV_XB", GET_PREV_XB, true},       {"GET_LAST_XB", GET_LAST_XB, true},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> key(9, 0);
      std::memcpy(key.data(), "000000002", 9);
      // Next and previous start from a current key. The middle one of three has a neighbour on
      // both sides, so the refusal cannot come from reaching an end of the index.
      if (c.func == GET_NEXT_XB || c.func == GET_PREV_XB) {
        AccessPack eq{EQUAL_KEY_XB, 0, oi.handle, 0, nullptr, key.data(), nullptr};
        ASSERT_EQ(0, engine_call(&eq));
      }
      AccessPack p{c.func, 0, c.on_index ? oi.handle : data, 2, nullptr, key.data(), nullptr};
      // Reset after the positioning call, so that its reads are not counted against the call under
      // test.
      tavrin::os_call_count_reset();
      EXPECT_EQ(XB_NO_RECORD_BUFFER, engine_call(&p));
      EXPECT_EQ(XB_NO_RECORD_BUFFER, p.stat);
      // The index functions do their key step before the record is refused, so file calls and the
      // record number are checked only for the plain data functions.
      if (!c.on_index) {
        EXPECT_EQ(0, tavrin::os_call_count(tavrin::OsOp::kRead));
        EXPECT_EQ(0, tavrin::os_call_count(tavrin::OsOp::kWrite));
        EXPECT_EQ(2, p.recno);  // unwritten
      }
      EXPECT_EQ(3, stat(data).record_count);
      // A refused add or update must neither raise the count nor leave the header waiting to be
      // written.
      EXPECT_EQ(0, stat(data).state_low);
    }
    // Also a null record for a handle that is not open.
    for (int32_t func : {GET_RECORD_XB, ADD_RECORD_XB, UPDATE_RECORD_XB}) {
      EXPECT_EQ(XB_NO_RECORD_BUFFER, record_call(func, 12345, 1, nullptr));
    }
    // INSERT_XB adds its record through the same append: refused on its data side.
    std::vector<uint8_t> key(9, 0);
    AccessPack ins{INSERT_XB, 0, oi.handle, 0, nullptr, key.data(), nullptr};
    // INSERT_XB returns -1 and puts the reason in stat, unlike the calls above, which return the
    // same code they store.
    EXPECT_EQ(-1, engine_call(&ins));
    EXPECT_EQ(XB_NO_RECORD_BUFFER, ins.stat);
    EXPECT_EQ(3, stat(data).record_count);

    ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, oi.handle));
    ASSERT_EQ(0, close(data));
    EXPECT_EQ(data_before, read_file(data_name));
  }
}

// After a zap, a pack or a removal of the last record the file is shorter; records added then
// must land in the file, in memory and on disk.
TEST_F(DataTest, RecordsAddedAfterTheFileShrankReadBackInEveryMode) {
  struct Change {
    const char *what;
    std::function<int32_t(int32_t handle)> run;
    std::vector<int> kept;  // records of the first 12 left by it
  };
  const Change changes[] = {
      {"zap", [this](int32_t h) { return zap(h); }, {}},
      {"pack", [this](int32_t h) { return by_handle(PACK_RECORDS_XB, h); }, {1, 2, 3, 4, 5, 6}},
      {"remove last", [this](int32_t h) { return record_call(REMOVE_LAST_RECORD_XB, h, 12); },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const OpenMode &m : kModes) {
    for (const Change &c : changes) {
      SCOPED_TRACE(std::string(m.what) + ", " + c.what);
      std::string name = path((std::to_string(m.mode) + c.what + ".DBF").c_str());
      ASSERT_EQ(0, create(name, demo_fields()));
      int32_t h = 0;
      ASSERT_EQ(0, open(name, &h, m.mode));
      // Records 7 to 12 are added already deleted, so the pack keeps exactly the first six.
      for (int i = 1; i <= 12; ++i) ASSERT_EQ(0, add(h, demo_record(i, i > 6 ? 0x2A : 0x20)));
      ASSERT_EQ(0, flush(h));
      std::vector<uint8_t> rec(kDemoRecordLength);
      ASSERT_EQ(0, get(h, 12, &rec));  // the whole file has been read through the view
      EXPECT_EQ(m.mode == 0x12 && views_possible(), tavrin::os_handle_has_view(h));
      ASSERT_EQ(0, c.run(h));
      std::vector<std::vector<uint8_t>> want;
      // The marks are rebuilt too: after the removal of the last record, 7 to 11 are still there
      // and still marked deleted.
      for (int i : c.kept) want.push_back(demo_record(i, i > 6 ? 0x2A : 0x20));
      // These numbers differ from those of the first twelve records, so old bytes left in a slot
      // would show up in the comparison.
      for (int i = 100; i < 104; ++i) {
        int32_t recno = 0;
        ASSERT_EQ(0, add(h, demo_record(i), &recno));
        want.push_back(demo_record(i));
        // Numbering continues from the shortened table: the first new record is 1 after the zap, 7
        // after the pack and 12 after the removal.
        EXPECT_EQ(int32_t(want.size()), recno);
      }
      auto expect_records = [&](int32_t handle) {
        ASSERT_EQ(int32_t(want.size()), stat(handle).record_count);
        for (size_t i = 0; i < want.size(); ++i) {
          SCOPED_TRACE(i + 1);
          ASSERT_EQ(0, get(handle, int32_t(i + 1), &rec));
          EXPECT_EQ(want[i], rec);
        }
      };
      expect_records(h);
      ASSERT_EQ(0, close(h));
      // On disk: the header's count, the records byte for byte, then 0x1A.
      std::vector<uint8_t> bytes = read_file(name);
      // Everything behind the header is compared in one piece, so leftover bytes past the end fail
      // as well. After the pack that is 10 * 56 + 1 = 561 bytes.
      std::vector<uint8_t> body(bytes.begin() + kDemoHeaderLength, bytes.end());
      std::vector<uint8_t> expected;
      for (const auto &r : want) expected.insert(expected.end(), r.begin(), r.end());
      expected.push_back(0x1A);
      EXPECT_EQ(uint32_t(want.size()), u32_at(bytes, 4));
      EXPECT_EQ(expected, body);
      // The second check reads through a fresh open, so it depends on the file alone and not on
      // state kept from before the close.
      ASSERT_EQ(0, open(name, &h, m.mode));
      expect_records(h);
      ASSERT_EQ(0, close(h));
    }
  }
}

}  // namespace
}  // namespace tavrin_test
