// Open data files: the header states (changed, clean, reloaded), closing when a step fails,
// the memo file following its data file, STAT_DATA_XB, and damaged files that must give
// result codes at open or at the first record access.
#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "data/data_fixture.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;

// Checks when an open data file's header in memory differs from the one on disk, and what remains
// open or written when a step fails. The fixture's calls go through the C interface, and
// os_fault_arm makes the nth call of one system operation fail, so the order of writes inside
// flush, zap and close matters to the tests. Leaks are found by counting descriptors before and
// after; the count includes the directory's own entries and descriptor, which cancel out in a
// comparison. The last group damages files on disk and expects result codes at the open or at a
// record access.
int open_descriptor_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

class DataFile : public DataTest {
 protected:
  // Tells whether a handle is still registered without touching its file: 1 for an open data file,
  // -1 for a handle that is closed.
  int32_t handle_kind(int32_t handle) {
    HandlePack p{STAT_HANDLE_XB, 0, handle, 0};
    engine_call(&p);
    return p.kind;
  }
};

TEST_F(DataFile, HeaderIsChangedAfterAnAddUntilFlushed) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle));
  ASSERT_EQ(0, add(handle, demo_record(1)));
  EXPECT_EQ(XB_STATE_CHANGED, stat(handle).state_low);
  // A reload would replace the header in memory and lose the count of the added record, so it is
  // refused until the flush.
  EXPECT_EQ(XB_HEADER_CHANGED, reload(handle));
  EXPECT_EQ(XB_HEADER_CHANGED, record_call(REMOVE_LAST_RECORD_XB, handle, 1));
  ASSERT_EQ(0, flush(handle));
  EXPECT_EQ(0, stat(handle).state_low);
  EXPECT_EQ(0, reload(handle));
  // Update, delete and undelete write records straight through and leave the header clean.
  std::vector<uint8_t> rec = demo_record(9);
  EXPECT_EQ(0, record_call(UPDATE_RECORD_XB, handle, 1, rec.data()));
  EXPECT_EQ(0, record_call(DELETE_RECORD_XB, handle, 1));
  EXPECT_EQ(0, record_call(UNDELETE_RECORD_XB, handle, 1));
  EXPECT_EQ(0, stat(handle).state_low);
  EXPECT_EQ(0, close(handle));
}

TEST_F(DataFile, ReloadSeesRecordsAddedThroughAnotherHandle) {
  int32_t writer = 0, reader = 0;
  ASSERT_EQ(0, open_demo(&writer));
  ASSERT_EQ(0, open(path(), &reader));
  add_demo_records(writer, 3);
  ASSERT_EQ(0, flush(writer));
  // Each handle has its own copy of the header, taken at its open. The flushed count reaches the
  // reader only with a reload.
  EXPECT_EQ(0, stat(reader).record_count);
  ASSERT_EQ(0, reload(reader));
  EXPECT_EQ(3, stat(reader).record_count);
  std::vector<uint8_t> rec(kDemoRecordLength);
  ASSERT_EQ(0, get(reader, 3, &rec));
  EXPECT_EQ(demo_record(3), rec);
  EXPECT_EQ(0, close(reader));
  EXPECT_EQ(0, close(writer));
}

TEST_F(DataFile, ReloadRefusesAHeaderWhoseLayoutChangedOnDisk) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle));
  std::vector<uint8_t> bytes = read_file(path());
  struct Case {
    const char *what;
    size_t offset;
    int32_t rc;
  };
  // The low byte of one length becomes 7. A header of 7 bytes has no room for a field, and a
  // record of 7 bytes cannot hold the demo fields.
  for (Case c : {Case{"header length", 8, XB_BAD_FIELD_COUNT},
                 Case{"record length", 10, XB_RECORD_TOO_LONG}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = bytes;
    damaged[c.offset] = 7;
    // A false record count goes along with the bad length. If the reload copied the header before
    // checking it, the count would show 99 instead of 0.
    damaged[4] = 99;
    write_file(path(), damaged);
    EXPECT_EQ(c.rc, reload(handle));
    EXPECT_EQ(0, stat(handle).record_count);  // the image is left as it was
    EXPECT_EQ(int32_t(kDemoRecordLength), stat(handle).record_length);
  }
  EXPECT_EQ(0, close(handle));
}

TEST_F(DataFile, FlushFailureKeepsTheHeaderChanged) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle));
  add_demo_records(handle, 2);
  // One failure for each step of a flush: writing, setting the end of the file, and committing it
  // to disk. After any of them the header must stay marked, or a later flush would have nothing to
  // do.
  for (OsOp op : {OsOp::kWrite, OsOp::kSetEnd, OsOp::kCommit}) {
    SCOPED_TRACE(static_cast<int>(op));
    tavrin::os_fault_arm(op, 1, EIO);
    EXPECT_EQ(EIO, flush(handle));
    tavrin::os_fault_disarm();
    EXPECT_EQ(XB_STATE_CHANGED, stat(handle).state_low);
  }
  ASSERT_EQ(0, flush(handle));
  // The header, two records and one end byte: 193 + 2 * 56 + 1 = 306 bytes.
  EXPECT_EQ(long(kDemoHeaderLength + 2 * kDemoRecordLength + 1), file_size(path()));
  EXPECT_EQ(0, close(handle));
}

TEST_F(DataFile, ZapFailurePutsTheRecordCountBack) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle));
  add_demo_records(handle, 3);
  ASSERT_EQ(0, flush(handle));
  // The failure comes at the cut itself, so the three records are still in the file and the count
  // must return to 3. The header is marked changed again although it was clean before the zap.
  tavrin::os_fault_arm(OsOp::kSetEnd, 1, EIO);
  EXPECT_EQ(EIO, zap(handle));
  tavrin::os_fault_disarm();
  EXPECT_EQ(3, stat(handle).record_count);
  EXPECT_EQ(XB_STATE_CHANGED, stat(handle).state_low);
  EXPECT_EQ(0, close(handle));
}

TEST_F(DataFile, ZapWhoseMemoHeaderWriteFailsKeepsTheCountAtZero) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle, "M.DBF", 0x8B));
  add_demo_records(handle, 3);
  // Marks the memo header as changed by hand, which gives the zap a third write to fail on.
  stat(handle).block->memo_state |= 1;
  tavrin::os_fault_arm(OsOp::kWrite, 3, EIO);  // header, end byte, then the memo header
  EXPECT_EQ(EIO, zap(handle));
  tavrin::os_fault_disarm();
  // The file is already cut to no records: memory must say so too.
  EXPECT_EQ(long(kDemoHeaderLength + 1), file_size(path("M.DBF")));
  EXPECT_EQ(0, stat(handle).record_count);
  // The data header was written before the failure, so it counts as clean even though the zap
  // reports an error.
  EXPECT_EQ(0, stat(handle).state_low);
  EXPECT_EQ(0, close(handle));
}

TEST_F(DataFile, CloseWhoseFlushFailsStillClosesAndReports8193) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle));
  add_demo_records(handle, 2);
  int fds = open_descriptor_count();
  tavrin::os_fault_arm(OsOp::kWrite, 1, EIO);
  // The result is a sum: the base says that the file was closed with losses, the addend which step
  // failed.
  EXPECT_EQ(XB_CLOSE_PARTIAL + XB_CLOSE_FLUSH_FAILED, close(handle));
  tavrin::os_fault_disarm();
  EXPECT_EQ(-1, handle_kind(handle));
  // The count was taken while the file was open, so one fewer means that its descriptor was
  // released.
  EXPECT_EQ(fds - 1, open_descriptor_count());
  EXPECT_EQ(XB_NOT_OPEN, close(handle));
}

TEST_F(DataFile, CloseRefusedByTheSystemKeepsTheFileOpen) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle));
  tavrin::os_fault_arm(OsOp::kClose, 1, EIO);
  // A refused close gives the plain system code without the partial base, and the handle remains
  // valid for another try.
  EXPECT_EQ(EIO, close(handle));
  tavrin::os_fault_disarm();
  EXPECT_EQ(1, handle_kind(handle));
  EXPECT_EQ(0, close(handle));
}

TEST_F(DataFile, MissingMemoFileGives8701AndAUsableHandle) {
  ASSERT_EQ(0, create(path(), demo_fields(), 0x8B));
  ASSERT_TRUE(file_exists(dir_.file("T.DBT")));
  ASSERT_EQ(0, std::remove(dir_.file("T.DBT").c_str()));
  int32_t handle = 0;
  // The code is a warning here: the handle is filled in and has to be closed by the caller, and
  // records work as usual. Only the memo calls fail.
  ASSERT_EQ(XB_MEMO_NOT_OPENED, open(path(), &handle));
  ASSERT_NE(0, handle);
  EXPECT_EQ(0, stat(handle).memo_handle);
  MemoPack m{GET_MEMO_SIZE_XB, 0, handle, 0, nullptr, 1, 0, 0};
  EXPECT_EQ(XB_NO_MEMO_FILE, engine_call(&m));
  add_demo_records(handle, 1);
  std::vector<uint8_t> rec(kDemoRecordLength);
  EXPECT_EQ(0, get(handle, 1, &rec));
  EXPECT_EQ(0, close(handle));
}

TEST_F(DataFile, MemoFileFollowsItsDataFile) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle, "M.DBF", 0x8B));
  StatDataPack s = stat(handle);
  EXPECT_NE(0, s.memo_handle);
  EXPECT_EQ(512, s.memo_block_size);
  // A changed memo header is written by a flush even while the data header is clean.
  s.block->memo_header[4] = 0x5A;
  s.block->memo_state |= 1;
  ASSERT_EQ(0, flush(handle));
  EXPECT_EQ(0x5A, read_file(dir_.file("M.DBT"))[4]);
  EXPECT_EQ(0, stat(handle).memo_state & 1);
  // The copy of the layout has its own empty memo file.
  ASSERT_EQ(0, copy_header(handle, path("C.DBF")));
  // An empty memo file consists of its 512-byte header block alone.
  EXPECT_EQ(512, file_size(dir_.file("C.DBT")));
  EXPECT_EQ(0, close(handle));
}

TEST_F(DataFile, MemoCloseFailureReports8196AndLeavesNothingOpen) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle, "M.DBF", 0x8B));
  StatDataPack s = stat(handle);
  int32_t memo_handle = s.memo_handle;
  s.block->memo_state |= 1;  // the memo header must be written at close, and that fails
  // Nothing was added, so the data header is clean and the first write of the close is that of the
  // memo header.
  tavrin::os_fault_arm(OsOp::kWrite, 1, EIO);
  EXPECT_EQ(XB_CLOSE_PARTIAL + XB_CLOSE_MEMO_FAILED, close(handle));
  tavrin::os_fault_disarm();
  EXPECT_EQ(-1, handle_kind(handle));
  // The memo handle is a descriptor of the system, so fcntl can tell directly that it has been
  // closed.
  EXPECT_EQ(-1, fcntl(memo_handle, F_GETFD));
}

TEST_F(DataFile, CloseOfAChangedFileFlushesTheMemoHeaderAndTriesItAgainAtTheMemoClose) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle, "M.DBF", 0x8B));
  // The added record marks the data header as changed, which makes the close run a flush before it
  // closes the memo file.
  add_demo_records(handle, 1);
  StatDataPack s = stat(handle);
  s.block->memo_header[4] = 0x5A;
  s.block->memo_state |= 1;
  tavrin::os_fault_arm(OsOp::kWrite, 3, EIO);  // header, end byte, then the memo header
  // The failure hits one write only. The memo header fails within the flush and succeeds at the
  // memo close, so just the flush is reported.
  EXPECT_EQ(XB_CLOSE_PARTIAL + XB_CLOSE_FLUSH_FAILED, close(handle));
  tavrin::os_fault_disarm();
  EXPECT_EQ(0x5A, read_file(dir_.file("M.DBT"))[4]);  // written by the memo close
  // The data header had been written before the failing write, so the record is not lost.
  EXPECT_EQ(1u, u32_at(read_file(path("M.DBF")), 4));
}

TEST_F(DataFile, StatReportsTheStoredValues) {
  ASSERT_EQ(0, create(path(), demo_fields(), 3));
  std::vector<uint8_t> bytes = read_file(path());
  bytes[14] = 0x41;
  bytes[15] = 0x42;
  struct Case {
    uint8_t year;
    int32_t shown;
  };
  // The year byte counts from 1900, but values below 70 are taken as 2000 and later: 124 gives
  // 2024, 70 gives 1970 and 69 gives 2069.
  for (Case c : {Case{95, 1995}, Case{124, 2024}, Case{5, 2005}, Case{70, 1970}, Case{69, 2069}}) {
    SCOPED_TRACE(c.year);
    bytes[1] = c.year;
    bytes[2] = 12;
    bytes[3] = 31;
    write_file(path(), bytes);
    int32_t handle = 0;
    ASSERT_EQ(0, open(path(), &handle, 66 | XB_KEEP_NAMES));
    StatDataPack s = stat(handle);
    // Year, month and day are packed into one number: for 1995-12-31 it is 1995 * 65536 + 12 * 256
    // + 31 = 130747423.
    EXPECT_EQ(c.shown * 65536 + 12 * 256 + 31, s.update_date);
    EXPECT_EQ(1, s.kind);
    EXPECT_EQ(5, s.field_count);
    // The mode comes back without the XB_KEEP_NAMES flag that was added to it at the open.
    EXPECT_EQ(66, s.open_mode);
    EXPECT_EQ(3, s.file_id);
    EXPECT_EQ(0x41, s.header_byte14);
    EXPECT_EQ(0x42, s.header_byte15);
    EXPECT_EQ(path(), std::string(s.file_name));
    EXPECT_EQ(0, s.memo_handle);
    EXPECT_EQ(0, close(handle));
  }
}

TEST_F(DataFile, LongFileNameIsHeldCutTo259Characters) {
  std::string dir = dir_.path();
  // A single name in a path may not exceed 255 characters on Linux, so the length is built from
  // directories of 40. Growing from below 250, the path ends at 290 at most, which leaves at least
  // 9 letters for the file name.
  while (dir.size() < 250) {
    dir += "/" + std::string(40, 'd');
    ASSERT_EQ(0, mkdir(dir.c_str(), 0777));
  }
  std::string name = dir + "/" + std::string(300 - dir.size() - 1, 'n');
  ASSERT_EQ(300u, name.size());
  ASSERT_EQ(0, create(name, demo_fields(), 3));
  int32_t handle = 0;
  ASSERT_EQ(0, open(name, &handle));
  // The full name was used to open the file; the cut affects only the copy kept for reporting.
  EXPECT_EQ(name.substr(0, 259), std::string(stat(handle).file_name));
  EXPECT_EQ(0, close(handle));
}

TEST_F(DataFile, HandleErrors) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle));
  ASSERT_EQ(0, close(handle));
  for (int32_t func : {CLOSE_DATA_XB, READ_DATA_HEADER_XB, FLUSH_DATA_XB, ZAP_DATA_XB,
                       STAT_DATA_XB, PACK_RECORDS_XB}) {
    SCOPED_TRACE(func);
    // One pack type serves all these calls, since the function code, the result and the handle are
    // the fields that matter when the handle is refused.
    StatDataPack p{};
    p.func = func;
    p.handle = handle;
    EXPECT_EQ(XB_NOT_OPEN, engine_call(&p));
    // The result is given twice, as the return value and in the pack.
    EXPECT_EQ(XB_NOT_OPEN, p.stat);
  }
  int32_t other = 0;
  EXPECT_EQ(ENOENT, open(path("NONE.DBF"), &other));
  EXPECT_EQ(XB_FILE_EXISTS, create(path(), demo_fields()));
}

TEST_F(DataFile, FailedOpenLeavesNothingOpen) {
  ASSERT_EQ(0, create(path(), demo_fields(), 3));
  for (OsOp op : {OsOp::kOpen, OsOp::kRead, OsOp::kAlloc}) {
    for (int nth = 1; nth <= 2; ++nth) {
      SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth));
      int fds = open_descriptor_count();
      tavrin::os_fault_arm(op, nth, EIO);
      int32_t handle = 0;
      int32_t rc = open(path(), &handle);
      // An operation may run fewer times than nth during an open. Then nothing was made to fail,
      // and the open has to succeed and be closed again.
      bool fired = tavrin::os_fault_hits() > 0;
      tavrin::os_fault_disarm();
      if (!fired) {
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0, close(handle));
        continue;
      }
      EXPECT_EQ(EIO, rc);
      EXPECT_EQ(fds, open_descriptor_count());
      // An empty first slot shows that the failed open did not leave its file registered.
      EXPECT_EQ(0, tavrin::registry_handle_at(0));
    }
  }
}

TEST_F(DataFile, CreateFaultAtEachCallGivesItsCodeAndReleasesItsWorkBuffer) {
  int n = 0;
  for (int32_t file_id : {3, 0x8B}) {
    for (OsOp op : {OsOp::kAlloc, OsOp::kCreate, OsOp::kOpen, OsOp::kWrite, OsOp::kClose}) {
      // Raises the call number until the failure no longer strikes, so each call of the operation
      // fails once without the test having to know how many there are.
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::to_string(file_id) + " op " + std::to_string(static_cast<int>(op)) +
                     " call " + std::to_string(nth));
        // A fresh name for each attempt, because create refuses a file that exists and would hide
        // the code under test.
        std::string name = path(("F" + std::to_string(n++) + ".DBF").c_str());
        tavrin::os_fault_arm(op, nth, EIO);
        int32_t rc = create(name, demo_fields(), file_id);
        bool fired = tavrin::os_fault_hits() > 0;
        tavrin::os_fault_disarm();
        EXPECT_EQ(nullptr, tavrin::work_buffer(tavrin::WorkBuffer::kCreate));
        if (!fired) {
          ASSERT_EQ(0, rc);
          // The header of 32 + 5 * 32 + 1 = 193 bytes and the end byte.
          EXPECT_EQ(194, file_size(name));
          break;
        }
        EXPECT_EQ(EIO, rc);
        // Ends the endless loop: a third call of one operation that still fails stops the test.
        ASSERT_LT(nth, 3);
      }
    }
  }
}

TEST_F(DataFile, ReadOnlyOpenRefusesWritesAndKeepsTheCount) {
  ASSERT_EQ(0, create(path(), demo_fields(), 3));
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle, 0));
  EXPECT_EQ(EBADF, add(handle, demo_record(1)));
  // The refused add must not leave a record counted in memory that the file does not have.
  EXPECT_EQ(0, stat(handle).record_count);
  EXPECT_EQ(0, stat(handle).state_low);
  EXPECT_EQ(0, close(handle));
}

TEST_F(DataFile, ExitWritesTheHeadersOfFilesLeftOpen) {
  int32_t first = 0, second = 0;
  ASSERT_EQ(0, open_demo(&first, "A.DBF"));
  ASSERT_EQ(0, open_demo(&second, "B.DBF"));
  add_demo_records(first, 2);
  add_demo_records(second, 3);
  XbPack exit_pack{EXIT_XB, 0};
  ASSERT_EQ(0, engine_call(&exit_pack));
  EXPECT_EQ(2u, u32_at(read_file(path("A.DBF")), 4));
  EXPECT_EQ(long(kDemoHeaderLength + 3 * kDemoRecordLength + 1), file_size(path("B.DBF")));
  // The engine was stopped by the test itself, so it is started again for the fixture's teardown.
  InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
  ASSERT_EQ(0, engine_call(&init));
}

void put_u32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  // Lowest byte first, as the header stores its numbers: 0x7FFFFFFF becomes FF FF FF 7F.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A demo-table file with its header bytes changed by `damage`.
class DamagedFile : public DataTest {
 protected:
  // Builds a sound file of three records, closes it so that the bytes on disk are complete, then
  // applies the damage. Callers that loop must remove the file after each case, because the next
  // create would find it there.
  void write_damaged(void (*damage)(std::vector<uint8_t> &)) {
    int32_t handle = 0;
    ASSERT_EQ(0, open_demo(&handle));
    add_demo_records(handle, 3);
    ASSERT_EQ(0, close(handle));
    std::vector<uint8_t> bytes = read_file(path());
    damage(bytes);
    write_file(path(), bytes);
  }
};

TEST_F(DamagedFile, OpenRefusesHeadersItCannotHold) {
  struct Case {
    const char *what;
    void (*damage)(std::vector<uint8_t> &);
    int32_t rc;
  };
  // A header takes 32 bytes, 32 for each field and 1 for the terminator. So 64 has no room for a
  // field, while 0x2021 = 8225 = 33 + 256 * 32 means one field more than the 255 allowed. 0x1FFF =
  // 8191 passes as a length but exceeds the 362 bytes of the file. The demo fields fill 55 bytes,
  // so a record needs 56 with its delete mark.
  std::vector<Case> cases = {
      {"empty file", [](std::vector<uint8_t> &b) { b.clear(); }, XB_SHORT_READ},
      {"shorter than 32 bytes", [](std::vector<uint8_t> &b) { b.resize(20); }, XB_SHORT_READ},
      {"shorter than its header", [](std::vector<uint8_t> &b) { b.resize(150); }, XB_SHORT_READ},
      {"header length 0", [](std::vector<uint8_t> &b) { b[8] = 0; b[9] = 0; }, XB_BAD_FIELD_COUNT},
      {"header length 32", [](std::vector<uint8_t> &b) { b[8] = 32; b[9] = 0; },
       XB_BAD_FIELD_COUNT},
      {"header length 64 (no field)", [](std::vector<uint8_t> &b) { b[8] = 64; b[9] = 0; },
       XB_BAD_FIELD_COUNT},
      {"header length of 256 fields", [](std::vector<uint8_t> &b) { b[8] = 0x21; b[9] = 0x20; },
       XB_BAD_FIELD_COUNT},
      {"header length past the file", [](std::vector<uint8_t> &b) { b[8] = 0xFF; b[9] = 0x1F; },
       XB_SHORT_READ},
      {"fields longer than the record", [](std::vector<uint8_t> &b) { b[10] = 30; },
       XB_RECORD_TOO_LONG},
      {"fields filling the record, no byte for the delete mark",
       [](std::vector<uint8_t> &b) { b[10] = kDemoRecordLength - 1; }, XB_RECORD_TOO_LONG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_damaged(c.damage);
    // Counted after the damaged file has been written and closed, so a difference can only come
    // from the open.
    int fds = open_descriptor_count();
    int32_t handle = 0;
    EXPECT_EQ(c.rc, open(path(), &handle));
    EXPECT_EQ(fds, open_descriptor_count());
    EXPECT_EQ(0, tavrin::registry_handle_at(0));
    ASSERT_EQ(0, std::remove(path().c_str()));
  }
}

// A header must end its descriptors with 0x0D where its header length says; files whose
// header plainly is no data file's are refused before a byte of them is written.
TEST_F(DamagedFile, OpenRefusesHeadersWithoutTheirFieldTerminator) {
  struct Case {
    const char *what;
    void (*damage)(std::vector<uint8_t> &);
    int32_t rc;
  };
  // The terminator is byte 192, after 32 + 5 * 32 bytes. With the length one descriptor short,
  // byte 160 is checked instead, and that is where the fifth descriptor begins. Extra bytes behind
  // the terminator are accepted when the header length includes them.
  std::vector<Case> cases = {
      {"the terminator overwritten", [](std::vector<uint8_t> &b) { b[192] = ' '; },
       XB_BAD_FIELD_COUNT},
      {"a header length one descriptor too long",
       [](std::vector<uint8_t> &b) { b[8] = 193 + 32; b[192] = 'X'; }, XB_BAD_FIELD_COUNT},
      {"a header length one descriptor short", [](std::vector<uint8_t> &b) { b[8] = 193 - 32; },
       XB_BAD_FIELD_COUNT},
      {"a pad byte behind the terminator",
       [](std::vector<uint8_t> &b) { b[8] = 194; b.insert(b.begin() + 193, 0); }, 0},
      {"the 263 bytes FoxPro writers reserve",
       [](std::vector<uint8_t> &b) {
         // One write covers both lengths: the low half is the header length 193 + 263 = 456, the
         // high half the record length at bytes 10 and 11.
         put_u32(b, 8, (193 + 263) | (kDemoRecordLength << 16));
         b.insert(b.begin() + 193, 263, 0);
       },
       0},
      {"a plain text file", [](std::vector<uint8_t> &b) {
         // Bytes 8 and 9 are blanks: a header length of 8224, 255 fields.
         std::string text;
         while (text.size() < 9000) text += "Minutes:  the tables were not read.\n";
         // The text is longer than the 8224 bytes it seems to claim as its header, so the refusal
         // is due to the missing terminator and not to a short read.
         b.assign(text.begin(), text.end());
       },
       XB_BAD_FIELD_COUNT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_damaged(c.damage);
    std::vector<uint8_t> before = read_file(path());
    int32_t handle = 0;
    int32_t rc = open(path(), &handle);
    EXPECT_EQ(c.rc, rc);
    if (rc == 0) {
      std::vector<uint8_t> rec(kDemoRecordLength);
      EXPECT_EQ(0, get(handle, 3, &rec));
      // Reading the last record proves that records are looked for at the stated header length and
      // not right behind the terminator.
      EXPECT_EQ(demo_record(3), rec);
      EXPECT_EQ(0, close(handle));
    } else {
      // The refused open left the handle at 0, so the add has no file to reach, and the bytes
      // compared next must be untouched.
      EXPECT_EQ(XB_NOT_OPEN, add(handle, demo_record(4)));
      EXPECT_EQ(before, read_file(path()));
    }
    ASSERT_EQ(0, std::remove(path().c_str()));
  }
}

TEST_F(DamagedFile, RecordLengthZeroIsRefusedByEveryRecordAccess) {
  write_damaged([](std::vector<uint8_t> &b) { b[10] = 0; b[11] = 0; });
  int32_t handle = 0;
  // A record length of 0 does not stop the open, so the check falls to each call that works on
  // records.
  ASSERT_EQ(0, open(path(), &handle));
  std::vector<uint8_t> rec(kDemoRecordLength);
  EXPECT_EQ(XB_ZERO_LENGTH, get(handle, 1, &rec));
  EXPECT_EQ(XB_ZERO_LENGTH, add(handle, rec));
  EXPECT_EQ(XB_ZERO_LENGTH, record_call(DELETE_RECORD_XB, handle, 1));
  EXPECT_EQ(XB_ZERO_LENGTH, record_call(PACK_RECORDS_XB, handle, 0));
  EXPECT_EQ(XB_ZERO_LENGTH, zap(handle));
  EXPECT_EQ(XB_CLOSE_PARTIAL + XB_CLOSE_FLUSH_FAILED, close(handle));
}

TEST_F(DamagedFile, RecordCountPastTheLimitNeverReadsOrCutsTheFile) {
  // 0x7FFFFFFF records of 56 bytes: the last ones start past system variable 40, and the end
  // of the file would pass 32 bits.
  write_damaged([](std::vector<uint8_t> &b) { put_u32(b, 4, 0x7FFFFFFF); });
  long size = file_size(path());
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  std::vector<uint8_t> rec(kDemoRecordLength);
  EXPECT_EQ(0, get(handle, 3, &rec));
  // The file ends after three records and the end byte, so record 4 passes the check against the
  // count but cannot be read in full.
  EXPECT_EQ(XB_SHORT_READ, get(handle, 4, &rec));
  // This record would start at 193 + 0x7FFFFFFE * 56, about 120 thousand million bytes, so it is
  // refused by its position before any read.
  EXPECT_EQ(XB_FILE_TOO_LARGE, get(handle, 0x7FFFFFFF, &rec));
  EXPECT_EQ(XB_FILE_TOO_LARGE, add(handle, rec));
  EXPECT_EQ(XB_FILE_TOO_LARGE, record_call(PACK_RECORDS_XB, handle, 0));
  EXPECT_EQ(XB_FILE_TOO_LARGE, record_call(REMOVE_LAST_RECORD_XB, handle, 0x7FFFFFFF));
  EXPECT_EQ(size, file_size(path()));
  EXPECT_EQ(XB_CLOSE_PARTIAL + XB_CLOSE_FLUSH_FAILED, close(handle));
  // The size is compared again after the close, since its failed flush could otherwise have cut or
  // extended the file to match the false count.
  EXPECT_EQ(size, file_size(path()));
}

}  // namespace
}  // namespace tavrin_test
