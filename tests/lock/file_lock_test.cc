// Locks of one file within one process: the counted whole-file lock and its header reload and
// write, relocks, record ranges, look-up codes, failing system calls through the fault seam,
// and CHECK_REMOTE_XB. Another open file description of the same file stands for another
// opener; the suites with peer processes show the same between processes.
#include <fcntl.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "lock/lock_fixture.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;

// Each test starts with the fixture's table t_ open, empty and unlocked: one data file and two
// indexes, ssn and name. A LockState holds the state bits, the lock count and the record (or key)
// count, in that order, as the handle sees them. probe and whole_file_free ask the system instead,
// so a test can tell when the handle's view and the real lock differ.
class FileLock : public LockTest {};

TEST_F(FileLock, NestedIndexLockCountsWithoutASystemCall) {
  ASSERT_EQ(0, lock_call(LOCK_INDEX_XB, t_.ssn));
  EXPECT_EQ((LockState{XB_STATE_LOCKED, 1, 0}), index_state(t_.ssn));
  // Probing one byte is enough: the answer describes the whole conflicting lock, so l_start and
  // l_len give the range the engine took, not the one asked about.
  struct flock held = probe(t_.ssn_path, 0, 1);
  EXPECT_EQ(F_WRLCK, held.l_type);
  EXPECT_EQ(0, held.l_start);
  EXPECT_EQ(kWholeFileLength, held.l_len);

  // Reset after the first lock, so that the count covers the nested call alone.
  tavrin::os_call_count_reset();
  ASSERT_EQ(0, lock_call(LOCK_INDEX_XB, t_.ssn, kShared));  // a nested lock ignores the kind
  EXPECT_EQ(0, tavrin::os_call_count(OsOp::kLock));
  EXPECT_EQ((LockState{XB_STATE_LOCKED, 2, 0}), index_state(t_.ssn));

  // The count runs 1, 2, 1, 0, and the system lock is given back only on the step from 1 to 0.
  ASSERT_EQ(0, lock_call(UNLOCK_INDEX_XB, t_.ssn));
  EXPECT_EQ((LockState{XB_STATE_LOCKED, 1, 0}), index_state(t_.ssn));
  EXPECT_FALSE(whole_file_free(t_.ssn_path));
  ASSERT_EQ(0, lock_call(UNLOCK_INDEX_XB, t_.ssn));
  EXPECT_EQ((LockState{0, 0, 0}), index_state(t_.ssn));
  EXPECT_TRUE(whole_file_free(t_.ssn_path));
  // A release of an unlocked file stays at count 0.
  ASSERT_EQ(0, lock_call(UNLOCK_INDEX_XB, t_.ssn));
  EXPECT_EQ((LockState{0, 0, 0}), index_state(t_.ssn));
}

TEST_F(FileLock, SharedKindTakesAReadLockThatOtherReadersShare) {
  struct Case {
    int32_t lock_func, unlock_func, handle;
    const std::string *path;
  };
  const Case cases[] = {{LOCK_INDEX_XB, UNLOCK_INDEX_XB, t_.ssn, &t_.ssn_path},
                        {LOCK_DATA_XB, UNLOCK_DATA_XB, t_.data, &t_.data_path}};
  for (const Case &c : cases) {
    SCOPED_TRACE(*c.path);
    ASSERT_EQ(0, lock_call(c.lock_func, c.handle, kShared));
    // Each kind of handle has its own state call, so the function under test decides which one to
    // use.
    LockState s = c.lock_func == LOCK_DATA_XB ? data_state(c.handle) : index_state(c.handle);
    EXPECT_EQ(XB_STATE_LOCKED | XB_STATE_SHARED, s.state);
    EXPECT_EQ(1, s.lock_count);
    // The same held lock is probed twice: a would-be reader sees no conflict, while a would-be
    // writer is told of the read lock.
    EXPECT_EQ(F_UNLCK, probe(*c.path, 0, kWholeFileLength, F_RDLCK).l_type);
    EXPECT_EQ(F_RDLCK, probe(*c.path, 0, kWholeFileLength, F_WRLCK).l_type);
    ASSERT_EQ(0, lock_call(c.unlock_func, c.handle));
    EXPECT_TRUE(whole_file_free(*c.path));
  }
}

TEST_F(FileLock, AnotherHandleOfTheFileIsRefusedAtOnce) {
  // These handles open the same files again, so their locks conflict with those of t_ even inside
  // one process.
  int32_t other_data = 0, other_index = 0;
  ASSERT_EQ(0, open_data_file(t_.data_path, &other_data));
  ASSERT_EQ(0, open_index_file(t_.ssn_path, other_data, &other_index));
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data));
  ASSERT_EQ(0, lock_call(LOCK_INDEX_XB, t_.ssn, kShared));
  // The data file is held exclusively, so even a shared lock is refused. The index is held shared,
  // so an exclusive lock is refused but the shared one further down is granted.
  EXPECT_EQ(EAGAIN, lock_call(LOCK_DATA_XB, other_data, kShared));
  EXPECT_EQ(EAGAIN, lock_call(LOCK_INDEX_XB, other_index));
  // A refusal must leave no count or state bit behind, or a later release would act on a lock that
  // was never taken.
  EXPECT_EQ((LockState{0, 0, 0}), data_state(other_data));
  EXPECT_EQ((LockState{0, 0, 0}), index_state(other_index));
  EXPECT_EQ(0, lock_call(LOCK_INDEX_XB, other_index, kShared));
  EXPECT_EQ(0, lock_call(UNLOCK_INDEX_XB, other_index));
  EXPECT_EQ(0, close_file(CLOSE_INDEX_XB, other_index));
  EXPECT_EQ(0, close_file(CLOSE_DATA_XB, other_data));
}

TEST_F(FileLock, FirstLockOfAFileWithUnwrittenChangesIsRefused) {
  // Added without a lock, the record and its keys leave both headers changed in memory only.
  ASSERT_EQ(0, add_with_keys(t_, 1));
  struct Case {
    int32_t func, handle;
    const std::string *path;
  };
  const Case cases[] = {{LOCK_DATA_XB, t_.data, &t_.data_path},
                        {LOCK_INDEX_XB, t_.ssn, &t_.ssn_path}};
  for (const Case &c : cases) {
    SCOPED_TRACE(*c.path);
    // A first lock takes the header from the file, which would replace the count of 1 in memory
    // with the older one on disk. It is refused instead, and the checks below show that the change
    // is still pending and that no system lock stays behind.
    EXPECT_EQ(XB_HEADER_CHANGED, lock_call(c.func, c.handle));
    LockState s = c.func == LOCK_DATA_XB ? data_state(c.handle) : index_state(c.handle);
    EXPECT_EQ(XB_STATE_CHANGED, s.state);
    EXPECT_EQ(0, s.lock_count);
    EXPECT_EQ(1, s.records);
    EXPECT_TRUE(whole_file_free(*c.path));
  }
}

TEST_F(FileLock, FirstLockReadsTheHeaderOtherHandlesWrote) {
  Table other = table_in(dir_);
  ASSERT_EQ(0, open_table(&other));
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(0, add_with_keys(other, n));
  ASSERT_EQ(0, close_table(&other));

  // The handles of t_ were opened before the three adds and still show 0. Only their first lock
  // brings the count to 3, so counts read without a lock may be stale.
  EXPECT_EQ(0, data_state(t_.data).records);
  EXPECT_EQ(0, index_state(t_.ssn).records);
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data, kShared));
  ASSERT_EQ(0, lock_call(LOCK_INDEX_XB, t_.ssn, kShared));
  EXPECT_EQ(3, data_state(t_.data).records);
  EXPECT_EQ(3, index_state(t_.ssn).records);
  // The index walks the tree the other handle built, from its first key.
  uint8_t key[64] = {};
  AccessPack first{FIRST_KEY_XB, 0, t_.ssn, 0, nullptr, key, nullptr};
  ASSERT_EQ(0, engine_call(&first));
  EXPECT_EQ(1, first.recno);
  EXPECT_EQ(0, std::memcmp(key, "000000001", 9));
  // A nested lock reads nothing again.
  tavrin::os_call_count_reset();
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data));
  EXPECT_EQ(0, tavrin::os_call_count(OsOp::kRead));
  EXPECT_EQ(2, data_state(t_.data).lock_count);
}

TEST_F(FileLock, ExclusiveDataReleaseWritesHeaderEndByteAndCut) {
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data));
  ASSERT_EQ(0, add_with_keys(t_, 1));
  ASSERT_EQ(0, add_with_keys(t_, 2));
  // Bytes behind the last record (left by a writer that stopped) are cut off by the release.
  std::vector<uint8_t> bytes = read_file(t_.data_path);
  bytes.insert(bytes.end(), {0xAA, 0xBB, 0xCC});
  write_file(t_.data_path, bytes);
  // The header on disk still says 0 records although two were added: under the exclusive lock its
  // update waits for the last release.
  EXPECT_EQ(0, u32_at(bytes, 4));

  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
  bytes = read_file(t_.data_path);
  // With records of 56 bytes after a header of 193, the two records end at 305, so the file must
  // be 306 bytes long with the end byte at offset 305. The three stray bytes are gone.
  const size_t end = kDemoHeaderLength + 2 * kDemoRecordLength;
  ASSERT_EQ(end + 1, bytes.size());
  EXPECT_EQ(2u, u32_at(bytes, 4));
  EXPECT_EQ(0x1A, bytes[end]);
  EXPECT_EQ(std::vector<uint8_t>(demo_record(2)),
            std::vector<uint8_t>(bytes.begin() + end - kDemoRecordLength, bytes.begin() + end));
  EXPECT_EQ((LockState{0, 0, 2}), data_state(t_.data));
}

TEST_F(FileLock, ExclusiveIndexReleaseWritesTheHeader) {
  ASSERT_EQ(0, lock_call(LOCK_INDEX_XB, t_.ssn));
  ASSERT_EQ(0, add_with_keys(t_, 1));
  // The key is in the tree, but the count in the file stays 0 while the lock is held.
  EXPECT_EQ(0u, u32_at(read_file(t_.ssn_path), 12));
  ASSERT_EQ(0, lock_call(UNLOCK_INDEX_XB, t_.ssn));
  EXPECT_EQ(1u, u32_at(read_file(t_.ssn_path), 12));  // key count at header offset 12
  EXPECT_EQ((LockState{0, 0, 1}), index_state(t_.ssn));
}

TEST_F(FileLock, SharedReleaseWritesNothing) {
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data, kShared));
  ASSERT_EQ(0, lock_call(LOCK_INDEX_XB, t_.ssn, kShared));
  ASSERT_EQ(0, add_with_keys(t_, 1));
  // The copies are taken after the add, so that any difference found later comes from the releases
  // alone.
  std::vector<uint8_t> data_before = read_file(t_.data_path);
  std::vector<uint8_t> index_before = read_file(t_.ssn_path);
  tavrin::os_call_count_reset();
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
  ASSERT_EQ(0, lock_call(UNLOCK_INDEX_XB, t_.ssn));
  EXPECT_EQ(0, tavrin::os_call_count(OsOp::kWrite));
  EXPECT_EQ(data_before, read_file(t_.data_path));
  EXPECT_EQ(index_before, read_file(t_.ssn_path));
  // The changed bit survives the release, and the count of 1 is known only to this handle. As long
  // as that bit is set, a new first lock of the file would fail with XB_HEADER_CHANGED.
  EXPECT_EQ((LockState{XB_STATE_CHANGED, 0, 1}), data_state(t_.data));
  EXPECT_EQ((LockState{XB_STATE_CHANGED, 0, 1}), index_state(t_.ssn));
  EXPECT_TRUE(whole_file_free(t_.data_path));
}

TEST_F(FileLock, RelockOfAnUnlockedFileFails) {
  for (int32_t func : {RELOCK_INDEX_XB, RELOCK_DATA_XB}) {
    SCOPED_TRACE(func);
    int32_t handle = func == RELOCK_DATA_XB ? t_.data : t_.ssn;
    tavrin::os_call_count_reset();
    // A relock converts a lock that is already held. With none held it fails before any system
    // call, and does not fall back to taking a new lock.
    EXPECT_EQ(XB_NOT_LOCKED, lock_call(func, handle, kShared));
    EXPECT_EQ(0, tavrin::os_call_count(OsOp::kLock));
  }
  EXPECT_EQ((LockState{0, 0, 0}), data_state(t_.data));
}

TEST_F(FileLock, RelockToSharedWritesFirstAndBackToExclusiveWritesAtRelease) {
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data));
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data));
  ASSERT_EQ(0, add_with_keys(t_, 1));
  // The header has to be written before the lock turns shared, because other readers may come in
  // from then on and a shared release writes nothing. The relock changes the kind only: the count
  // stays 2.
  ASSERT_EQ(0, lock_call(RELOCK_DATA_XB, t_.data, kShared));
  EXPECT_EQ(1u, u32_at(read_file(t_.data_path), 4));
  EXPECT_EQ((LockState{XB_STATE_LOCKED | XB_STATE_SHARED, 2, 1}), data_state(t_.data));
  EXPECT_EQ(F_RDLCK, probe(t_.data_path, 0, 1).l_type);

  ASSERT_EQ(0, lock_call(RELOCK_DATA_XB, t_.data, kExclusive));
  EXPECT_EQ((LockState{XB_STATE_LOCKED, 2, 1}), data_state(t_.data));
  EXPECT_EQ(F_WRLCK, probe(t_.data_path, 0, 1).l_type);
  ASSERT_EQ(0, add_with_keys(t_, 2));
  // Two locks were taken at the start and the relocks added none, so two releases are needed
  // before the second record reaches the header.
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
  EXPECT_EQ(2u, u32_at(read_file(t_.data_path), 4));
  EXPECT_EQ((LockState{0, 0, 2}), data_state(t_.data));
}

TEST_F(FileLock, RelockOfAnIndexToSharedWritesItsHeader) {
  ASSERT_EQ(0, lock_call(LOCK_INDEX_XB, t_.name));
  ASSERT_EQ(0, add_with_keys(t_, 1));
  ASSERT_EQ(0, lock_call(RELOCK_INDEX_XB, t_.name, kShared));
  EXPECT_EQ(1u, u32_at(read_file(t_.name_path), 12));
  EXPECT_EQ((LockState{XB_STATE_LOCKED | XB_STATE_SHARED, 1, 1}), index_state(t_.name));
  // Shared to shared writes nothing and changes nothing.
  ASSERT_EQ(0, add_with_keys(t_, 2));
  // The handle now counts 2 keys and the file 1. A header write belongs to leaving an exclusive
  // lock, so neither this relock nor the shared release below brings the file up to date.
  ASSERT_EQ(0, lock_call(RELOCK_INDEX_XB, t_.name, kShared));
  EXPECT_EQ(1u, u32_at(read_file(t_.name_path), 12));
  ASSERT_EQ(0, lock_call(UNLOCK_INDEX_XB, t_.name));
  EXPECT_EQ(1u, u32_at(read_file(t_.name_path), 12));
}

TEST_F(FileLock, RecordRangeLocksThoseRecordsBytes) {
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(0, add_with_keys(t_, n));
  struct Case {
    int32_t kind;
    short type;
  };
  for (const Case &c : {Case{kExclusive, F_WRLCK}, Case{kShared, F_RDLCK}}) {
    SCOPED_TRACE(c.kind);
    // First record 3, count 2: records 3 and 4, bytes 305 to 416. Unlike a first whole-file lock,
    // a range lock is granted although the file has unwritten changes, since it does not reload
    // the header.
    ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data, c.kind, 3, 2));
    struct flock held = probe(t_.data_path, 0, kWholeFileLength);
    EXPECT_EQ(c.type, held.l_type);
    EXPECT_EQ(305, held.l_start);  // 193 + 2 * 56
    EXPECT_EQ(112, held.l_len);
    EXPECT_FALSE(whole_file_free(t_.data_path));
    // The neighbours stay free up to the exact byte: records 1 and 2 end before 305, and record 5
    // starts at 417.
    EXPECT_EQ(F_UNLCK, probe(t_.data_path, 0, 305).l_type);
    EXPECT_EQ(F_UNLCK, probe(t_.data_path, 417, kWholeFileLength).l_type);
    // No count, no state bits, no header work.
    EXPECT_EQ((LockState{XB_STATE_CHANGED, 0, 5}), data_state(t_.data));
    // No count is kept for ranges, so the release must name the same range again. It passes
    // kExclusive in the shared case too, which shows that the kind plays no part in a release.
    ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data, kExclusive, 3, 2));
    EXPECT_TRUE(whole_file_free(t_.data_path));
  }
  // A relock of a range is a lock of it in the new kind; a range may reach past the last record.
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data, kExclusive, 5, 10));
  ASSERT_EQ(0, lock_call(RELOCK_DATA_XB, t_.data, kShared, 5, 10));
  struct flock held = probe(t_.data_path, 0, kWholeFileLength);
  EXPECT_EQ(F_RDLCK, held.l_type);
  // Record 5 starts at 417, and ten records of 56 bytes make 560, so the range runs through record
  // 14 although the file holds only 5.
  EXPECT_EQ(193 + 4 * 56, held.l_start);
  EXPECT_EQ(560, held.l_len);
}

TEST_F(FileLock, BadRecordRangesFailWith8609) {
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(0, add_with_keys(t_, n));
  struct Case {
    const char *what;
    int32_t first, count;
  };
  // The file holds 5 records. Read as unsigned, -1 is 4294967295, far above 5. In the fourth case
  // the first record is valid, but 0x7FFFFFFF records of 56 bytes come to about 120 thousand
  // million bytes, well beyond a 32-bit offset.
  const Case cases[] = {
      {"first above the record count", 6, 1},
      {"count 0", 1, 0},
      {"negative first, read as unsigned", -1, 1},
      {"a range past the 32-bit offsets", 5, 0x7FFFFFFF},
      {"a negative count, read as unsigned", 2, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Lock, unlock and relock apply the same range check, and apply it before any system call.
    for (int32_t func : {LOCK_DATA_XB, UNLOCK_DATA_XB, RELOCK_DATA_XB}) {
      tavrin::os_call_count_reset();
      EXPECT_EQ(XB_BAD_RECORD_NUMBER, lock_call(func, t_.data, kExclusive, c.first, c.count));
      EXPECT_EQ(0, tavrin::os_call_count(OsOp::kLock));
    }
  }
}

TEST_F(FileLock, HandlesThatAreNotOpenOrOfTheOtherKind) {
  struct Case {
    int32_t func;
    bool wants_data;
  };
  const Case cases[] = {{LOCK_INDEX_XB, false},  {UNLOCK_INDEX_XB, false},
                        {RELOCK_INDEX_XB, false}, {LOCK_DATA_XB, true},
                        {UNLOCK_DATA_XB, true},   {RELOCK_DATA_XB, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.func);
    EXPECT_EQ(XB_NOT_OPEN, lock_call(c.func, 0));
    EXPECT_EQ(XB_NOT_OPEN, lock_call(c.func, 999));
    // This handle is open but of the other kind, which gets its own code, distinct from that of a
    // handle that is not open.
    EXPECT_EQ(XB_WRONG_KIND, lock_call(c.func, c.wants_data ? t_.ssn : t_.data));
    // The record-range form of the data calls must check its handle in the same way as the
    // whole-file form.
    if (c.wants_data) {
      EXPECT_EQ(XB_WRONG_KIND, lock_call(c.func, t_.ssn, kExclusive, 1, 1));
      EXPECT_EQ(XB_NOT_OPEN, lock_call(c.func, 999, kExclusive, 1, 1));
    }
  }
}

TEST_F(FileLock, ThreadedLocksBelongToTheHandleNotTheThread) {
  int32_t rc1 = -1, rc2 = -1;
  // Each thread is joined before the next step, so the calls never overlap, and the first lock has
  // to outlive the thread that took it.
  std::thread first([&] { rc1 = lock_call(LOCK_DATA_XB, t_.data); });
  first.join();
  std::thread second([&] { rc2 = lock_call(LOCK_DATA_XB, t_.data, kShared); });
  second.join();
  EXPECT_EQ(0, rc1);
  EXPECT_EQ(0, rc2);  // nested on the same handle, not refused
  EXPECT_EQ(2, data_state(t_.data).lock_count);
  // The main thread took neither lock, yet it can release both.
  EXPECT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
  EXPECT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
  EXPECT_TRUE(whole_file_free(t_.data_path));
}

// ---- Failing system calls ----------------------------------------------------------------

TEST_F(FileLock, RefusedLockChangesNothing) {
  // The flushes clear the changed state. Without them the whole-file cases would fail with
  // XB_HEADER_CHANGED and never reach the system call that is meant to fail.
  ASSERT_EQ(0, add_with_keys(t_, 1));
  ASSERT_EQ(0, close_file(FLUSH_DATA_XB, t_.data));
  ASSERT_EQ(0, close_file(FLUSH_INDEX_XB, t_.ssn));
  struct Case {
    const char *what;
    int32_t func, handle, first;
  };
  const Case cases[] = {{"index", LOCK_INDEX_XB, t_.ssn, 0},
                        {"data", LOCK_DATA_XB, t_.data, 0},
                        {"record range", LOCK_DATA_XB, t_.data, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tavrin::os_fault_arm(OsOp::kLock, 1, ENOLCK);
    // The count is 1 in all three cases, but a first record of 0 asks for the whole file, so only
    // the last case locks a range.
    EXPECT_EQ(ENOLCK, lock_call(c.func, c.handle, kExclusive, c.first, 1));
    LockState s = c.func == LOCK_DATA_XB ? data_state(c.handle) : index_state(c.handle);
    EXPECT_EQ((LockState{0, 0, 1}), s);
  }
  EXPECT_TRUE(whole_file_free(t_.data_path));
  EXPECT_TRUE(whole_file_free(t_.ssn_path));
}

TEST_F(FileLock, FailingReloadReleasesTheRangeAgain) {
  for (int32_t func : {LOCK_DATA_XB, LOCK_INDEX_XB}) {
    SCOPED_TRACE(func);
    bool data = func == LOCK_DATA_XB;
    // The system lock is granted first and the header is read under it, so this failure comes when
    // the range is already held. It must be given back, or the file would stay locked with a count
    // of 0 and no owner to release it.
    tavrin::os_fault_arm(OsOp::kRead, 1, EIO);
    EXPECT_EQ(EIO, lock_call(func, data ? t_.data : t_.ssn));
    LockState s = data ? data_state(t_.data) : index_state(t_.ssn);
    EXPECT_EQ(0, s.state);
    EXPECT_EQ(0, s.lock_count);
    EXPECT_TRUE(whole_file_free(data ? t_.data_path : t_.ssn_path));
  }
}

TEST_F(FileLock, FailingHeaderWriteKeepsTheRangeUntilALaterReleaseWrites) {
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data));
  ASSERT_EQ(0, add_with_keys(t_, 1));
  tavrin::os_fault_arm(OsOp::kWrite, 1, EIO);
  EXPECT_EQ(EIO, lock_call(UNLOCK_DATA_XB, t_.data));
  // The release has taken the count to 0, but the locked bit and the range stay, so that no other
  // opener can read the old header. The changed bit marks the write as still owed.
  EXPECT_EQ((LockState{XB_STATE_CHANGED | XB_STATE_LOCKED, 0, 1}), data_state(t_.data));
  EXPECT_FALSE(whole_file_free(t_.data_path));
  EXPECT_EQ(0u, u32_at(read_file(t_.data_path), 4));
  tavrin::os_fault_disarm();
  // The count is already 0, but with the locked bit still set this call finishes the release: it
  // writes the header and then frees the range. On a file that is not locked the same call does
  // nothing.
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
  EXPECT_EQ((LockState{0, 0, 1}), data_state(t_.data));
  EXPECT_EQ(1u, u32_at(read_file(t_.data_path), 4));
  EXPECT_TRUE(whole_file_free(t_.data_path));
}

TEST_F(FileLock, RefusedUnlockPutsTheCountBack) {
  ASSERT_EQ(0, lock_call(LOCK_INDEX_XB, t_.ssn));
  tavrin::os_fault_arm(OsOp::kLock, 1, ENOLCK);
  EXPECT_EQ(ENOLCK, lock_call(UNLOCK_INDEX_XB, t_.ssn));
  // Here the count returns to 1, whereas a failed header write leaves it at 0. In both cases the
  // caller simply repeats the release.
  EXPECT_EQ((LockState{XB_STATE_LOCKED, 1, 0}), index_state(t_.ssn));
  EXPECT_FALSE(whole_file_free(t_.ssn_path));
  ASSERT_EQ(0, lock_call(UNLOCK_INDEX_XB, t_.ssn));
  EXPECT_TRUE(whole_file_free(t_.ssn_path));
}

TEST_F(FileLock, RelockGoesOnWhenTheHeaderWriteFails) {
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data));
  ASSERT_EQ(0, add_with_keys(t_, 1));
  tavrin::os_fault_arm(OsOp::kWrite, 1, EIO);
  // A release reports a failed header write, but a relock returns 0 and changes the kind anyway.
  // The changed bit is then the only sign that the header is still unwritten.
  EXPECT_EQ(0, lock_call(RELOCK_DATA_XB, t_.data, kShared));
  EXPECT_EQ((LockState{XB_STATE_CHANGED | XB_STATE_LOCKED | XB_STATE_SHARED, 1, 1}),
            data_state(t_.data));
  EXPECT_EQ(F_RDLCK, probe(t_.data_path, 0, 1).l_type);
  // A refused relock keeps the kind it had.
  tavrin::os_fault_arm(OsOp::kLock, 1, ENOLCK);
  EXPECT_EQ(ENOLCK, lock_call(RELOCK_DATA_XB, t_.data, kExclusive));
  EXPECT_EQ(XB_STATE_CHANGED | XB_STATE_LOCKED | XB_STATE_SHARED, data_state(t_.data).state);
  tavrin::os_fault_disarm();
  EXPECT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
}

// ---- CHECK_REMOTE_XB -------------------------------------------------------------------------

class CheckRemote : public EngineTest {};

TEST_F(CheckRemote, LocalFilesAndDirectoryAreLocalAndOtherDrivesUnknown) {
  write_file(dir_.file("x"), {1, 2, 3});
  int fd = ::open(dir_.file("x").c_str(), O_RDONLY);
  // The handle is a system file descriptor here, and 0 means that the drive is tested instead, so
  // the descriptor must not be 0.
  ASSERT_GE(fd, 3);
  struct Case {
    const char *what;
    int32_t handle, drive, rc, remote;
  };
  // The scratch directory may be on a network mount; the current directory is the build's.
  const int32_t file_remote = temp_dir_is_remote() ? 1 : 0;
  // A handle other than 0 decides alone, so drive 7 is ignored in the second case. With handle 0,
  // drive 0 stands for the current directory, and the other drives tried give XB_BAD_DRIVE.
  const Case cases[] = {{"the scratch file's handle", fd, 0, 0, file_remote},
                        {"a handle picks the handle test whatever the drive", fd, 7, 0, file_remote},
                        {"the current directory", 0, 0, 0, 0},
                        {"drive A", 0, 1, XB_BAD_DRIVE, 99},
                        {"drive 26", 0, 26, XB_BAD_DRIVE, 99},
                        {"a negative drive", 0, -1, XB_BAD_DRIVE, 99}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The result field starts at 99, a value no answer uses, so the failing cases can show that
    // the call left it untouched.
    RemotePack p{CHECK_REMOTE_XB, 0, c.handle, c.drive, 99};
    EXPECT_EQ(c.rc, engine_call(&p));
    EXPECT_EQ(c.rc, p.stat);
    EXPECT_EQ(c.remote, p.remote);
  }
  ::close(fd);
}

}  // namespace
}  // namespace tavrin_test
