// The operating-system file layer: every byte of every engine file passes through these
// operations. Each returns 0 or a result code (errno unchanged, or XB_SHORT_READ, XB_DISK_FULL,
// XB_FILE_EXISTS, XB_BAD_OS_HANDLE, XB_BAD_DRIVE) and sets the thread's last error when a system
// call fails. The layer keeps no state of its own beyond the fault-injection seam that tests arm,
// the views of files and the rollback journal of the files opened with it (below); callers hold
// the engine mutex.
//
// Sections: fault seam, file operations (as the raw file functions see them), positional
// I/O for records, nodes, memo blocks and headers, locks, directories and remote storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavrin {

// ---- Fault seam ----------------------------------------------------------------------------

enum class OsOp : int {
  kOpen, kCreate, kRead, kWrite, kSeek, kSetEnd, kCommit, kClose, kLock, kDelete, kRename,
  kAlloc, kCount
};

// Makes the nth call (1-based) of op from now fail with code; when partial_len >= 0 and op is
// kWrite, that call instead writes only partial_len bytes and reports them as written.
// sticky: every call from the nth on fails. One fault is armed at a time.
void os_fault_arm(OsOp op, int nth, int32_t code, int32_t partial_len = -1, bool sticky = false);
// Makes the nth write (1-based) from now a torn one: its first partial_len bytes (all of them
// when it has fewer) reach the file, then it fails with code, as a write that the device broke
// off does; os_write_all_at does not go on after it. sticky: every write after the nth fails
// too, writing nothing, as on a device that stays broken. handle >= 0 limits the fault to the
// writes to that handle (the others neither count nor fail), so that one file's failure lasts
// while the others' writes go on.
void os_fault_arm_torn_write(int nth, int32_t code, int32_t partial_len, bool sticky = false,
                             int32_t handle = -1);
void os_fault_disarm();
// Number of faults the armed record has fired since it was armed.
int os_fault_hits();
// Calls of op made since the seam was last armed or reset (counted whether armed or not).
int os_call_count(OsOp op);
void os_call_count_reset();

// Consulted by each operation (and by the engine allocator) before the system call: 0 to go
// on, otherwise the code to fail with. *partial_len is set for a partial write (with 0) and
// for a torn one (with its code); writes name their handle. Inline: the count and the armed
// test are all a consultation costs while nothing is armed.
inline int32_t os_fault_check(OsOp op, int32_t *partial_len, int32_t handle = -1);

namespace fault_detail {
extern std::atomic<bool> g_fault_armed;
extern std::atomic<int> g_call_counts[static_cast<int>(OsOp::kCount)];
// The consultation while a fault is armed.
int32_t check_armed(OsOp op, int32_t *partial_len, int32_t handle);
}  // namespace fault_detail

// Consultations run under the engine mutex, as the armed record's countdown relies on, so the
// count is a plain load and store: no locked increment for every file operation.
inline int32_t os_fault_check(OsOp op, int32_t *partial_len, int32_t handle) {
  std::atomic<int> &count = fault_detail::g_call_counts[static_cast<int>(op)];
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (__builtin_expect(!fault_detail::g_fault_armed.load(std::memory_order_relaxed), 1)) {
    return 0;
  }
  return fault_detail::check_armed(op, partial_len, handle);
}

// Power-loss recording (os_power.h): while a test records, the layer's steps that reach the
// disk are noted through these; off, each costs the one branch of os_power_recording.
namespace power_detail {
extern bool g_recording;
void note_write(int fd, uint64_t offset, const void *bytes, size_t count);
void note_set_size(int fd, uint64_t size);
void note_sync_file(int fd);
void note_create(const char *name, int fd);  // name null: an unnamed file
void note_link(const char *name, int fd);
void note_unlink(const char *name);
void note_rename(const char *old_name, const char *new_name);
void note_sync_dir();
}  // namespace power_detail
inline bool os_power_recording() { return __builtin_expect(power_detail::g_recording, 0); }

// ---- Clock seam -----------------------------------------------------------------------------
// The local time of day that temporary-file names are made of. A test installs a clock of
// its own; null puts the system clock back.

struct OsTimeOfDay {
  int hour;
  int minute;
  int second;
  int millisecond;
};
using OsClock = void (*)(OsTimeOfDay *out);
void os_set_clock(OsClock clock);

// ---- Last error of the thread --------------------------------------------------------------

int32_t os_last_error();
void os_set_last_error(int32_t code);

// ---- File operations -----------------------------------------------------------------------

// Open-mode helpers: bits 0-1 access, 4-6 sharing, 8 sequential and 9 random hints. os_open
// enforces sharing between every open of this engine, this process's own included: each open
// announces its access and what it denies as shared open-file-description locks on four
// bytes near the top of the 64-bit offsets, where no record-range or whole-file lock reaches,
// and an open that conflicts with one already there fails with XB_SHARING_VIOLATION.
// Sharing 0 denies nothing. A write-only handle announces through a read-only descriptor of
// the file kept beside it until os_close. Where the file system has no such locks (or a
// write-only file cannot be read) the open is not bound and gets no view.
constexpr uint32_t kOpenReadWriteExclusive = 18;  // 0x12

// The mode an engine file (data, memo, index) is opened with for a caller's open mode: bits 16
// to 31 also act shifted down by 8, and only the bits of 0x77F7 reach the system (so the
// keep-names flag, bit 31, never does).
// With the journal on for the whole process (os_journal_default), kOpenJournal is added.
constexpr uint32_t kOpenJournal = 0x80;  // XB_OPEN_JOURNAL
bool os_journal_default();
inline uint32_t os_fold_open_mode(uint32_t mode) {
  uint32_t folded = (mode | ((mode & 0xFFFF0000u) >> 8)) & 0x77F7u;
  return os_journal_default() ? folded | kOpenJournal : folded;
}

int32_t os_create_new(const char *name);
// A new engine file in one step: name created (XB_FILE_EXISTS when it exists), opened for reading
// and writing, len bytes written from its start, closed; the handle is closed on every path. With
// remove_on_failure a file this call created is deleted again when a later step fails.
int32_t os_write_new_file(const char *name, const void *bytes, uint32_t len,
                          bool remove_on_failure = false);
// buf holds a directory path (at least 260 bytes); the new file's full name is written in it:
// the path (when its NUL lies within the first 260 - kTempNameLength bytes; else the name goes
// at the start of buf) and a name of 24 upper-case hexadecimal digits, the time of day, the
// process id and a counter of the process's calls, without extension. The file is created new
// (never opened when it exists) and closed; a name that exists is passed over for the next,
// up to kTempNameAttempts names, then XB_FILE_EXISTS.
constexpr uint32_t kTempNameLength = 24;
constexpr int kTempNameAttempts = 64;
int32_t os_create_temp(char *buf);
int32_t os_open(const char *name, uint32_t mode, int32_t *handle);
// Whether an open of this engine other than handle, in this process or another, has the same
// file open for writing (told by the share announcements above): *other true when one does.
// The system's code where the file system has no such locks (or the handle is not one the
// layer opened): nothing can be told then.
int32_t os_other_writer_open(int32_t handle, bool *other);
// Whether two handles name the same file (device and inode); false when either cannot be told.
bool os_same_file(int32_t a, int32_t b);
int32_t os_read(int32_t handle, void *buf, uint32_t count, uint32_t *got);
// count 0 sets the end of the file at the current position.
int32_t os_write(int32_t handle, const void *buf, uint32_t count, uint32_t *put);
// Seek methods: from the start, from the current position, from the end; others fail (EINVAL).
constexpr int kSeekFromStart = 0;
constexpr int kSeekFromCurrent = 1;
constexpr int kSeekFromEnd = 2;
int32_t os_seek(int32_t handle, int32_t offset, int method, uint32_t *pos);
int32_t os_file_size(int32_t handle, uint32_t *size);
int32_t os_commit(int32_t handle);
int32_t os_close(int32_t handle);
int32_t os_delete(const char *name);
int32_t os_rename(const char *old_name, const char *new_name);
int32_t os_make_dir(const char *name);
// The name of an existing file in the directory of name whose last part equals name's ignoring
// the case of ASCII letters (the first in byte order when several do), into out. ENOENT when
// none does, ENAMETOOLONG when it does not fit out_size, the directory's error otherwise.
int32_t os_find_ignoring_case(const char *name, char *out, size_t out_size);

// ---- Positional I/O ------------------------------------------------------------------------
// One system call each, or none when a view serves them (below); they do not move the file
// position. A read past the end gives fewer
// bytes without error; a write that writes no byte fails with XB_DISK_FULL.

int32_t os_read_at(int32_t handle, uint32_t offset, void *buf, uint32_t count, uint32_t *got);
int32_t os_write_at(int32_t handle, uint32_t offset, const void *buf, uint32_t count,
                    uint32_t *put);
// Reads exactly count bytes or fails: XB_SHORT_READ when fewer came back.
int32_t os_read_exact_at(int32_t handle, uint32_t offset, void *buf, uint32_t count);
// Writes all count bytes: a short write is continued; one that writes nothing fails with
// XB_DISK_FULL.
int32_t os_write_all_at(int32_t handle, uint32_t offset, const void *buf, uint32_t count);
// Sets the file's size (set-end).
int32_t os_set_size(int32_t handle, uint32_t size);

// ---- Views ---------------------------------------------------------------------------------
// A file opened without sharing for writes (sharing enforced, above), on a local file system,
// in a 64-bit build, has its positional reads and writes served from a shared mapping of the
// file (os_view.h): no system call for bytes within the file, the same file bytes after every
// call, the fault seam consulted as for plain I/O. Everything else uses plain positional I/O.

// Plain positional I/O for the files opened from now on, views or not; the environment
// variable TAVRIN_PLAIN_IO (nonzero) asks for plain I/O from the start.
void os_set_plain_io(bool plain);
bool os_plain_io();
// Bytes mapped by all views, and their limit (1 GiB unless set): past it, bytes go by plain
// I/O.
uint64_t os_view_bytes();
void os_set_view_budget(uint64_t bytes);
bool os_handle_has_view(int32_t handle);
// The file may have been changed by others: a view looks its size up again before next use.
void os_refresh(int32_t handle);
// The same under this process's exclusive whole-file lock too (which os_refresh takes as
// proof that no one else changed the file): for a remote file whose attributes were just
// fetched again from its server.
void os_refresh_even_held(int32_t handle);

// ---- Rollback journal ------------------------------------------------------------------------
// A handle opened for writing with kOpenJournal (bit 7, which no other meaning of the open
// mode uses, and which folding never makes from another bit) is journaled (journal.h): its
// writes are held and undone by a rollback journal NAME-journal until a commit point, and it
// gets no view; where a view would be allowed, the bytes no held page covers are read through
// a read-only mapping (counted in os_view_bytes, within the same budget). Every os_open first
// rolls back a journal of a writer that is gone. The commit
// points of the engine mark their files; the entry point commits every marked file as one
// group when the call ends. A handle opened for sharing with writers that holds no
// exclusive whole-file lock is marked by each of its writes: its changes commit at the end of
// every call that made them. A close of a journaled handle with changes keeps its descriptor
// until that commit; an unlock of a marked handle is made after it.

// The journal for every engine file: the environment variable TAVRIN_JOURNAL (nonzero), or
// this call, for the opens from now on.
void os_set_journal_default(bool on);
// Commits make the journal and the files durable (fsync) unless TAVRIN_JOURNAL_SYNC=0 or
// this call turns it off: then a killed process still leaves every file at its last commit,
// but a power loss may not.
void os_set_journal_sync(bool on);
// Redo commits (TAVRIN_JOURNAL_REDO=1, or this call): a small group commit writes its
// after-images to the process's redo log and syncs that alone; the pages then go to the files
// in place, unsynced, and a recovery after a power loss puts them back from the logs.
void os_set_journal_redo(bool on);
// The size past which a redo log starts over, its files checkpointed first (8 MiB unless set;
// 0 puts the default back).
void os_journal_set_redo_log_limit(uint64_t bytes);
// Test seam: the process behaves as if the machine had booted since the files were written.
void os_journal_pretend_new_boot();
// The bytes of dirty pages a journaled file holds before it spills them (64 MiB unless set;
// 0 puts the default back). Appended pages the writer has moved past are written out every
// sixteenth of it, before it is reached.
void os_journal_set_cache_limit(uint64_t bytes);
bool os_handle_journaled(int32_t handle);
// The file of the handle is committed when the call ends (nothing for a plain handle).
void os_journal_mark(int32_t handle);
// An exclusive whole-file lock taken (held) or released; its last release marks the file.
void os_journal_hold(int32_t handle, bool held);
// A hold given back by a first lock that failed after it: nothing to commit for it.
void os_journal_drop_hold(int32_t handle);
// Rolls back the journal of the handle's file when its writer is gone (a first whole-file
// lock does this before it reads the file again).
// busy: a journal of the file holds entries of a writer whose lock on it is still held.
int32_t os_journal_recover(int32_t handle, bool *busy = nullptr);
// The same under a whole-file lock, where no other live process writes the file: a journal
// that stays active (its writer killed, but the writer's lock on it not yet gone, as on a
// network file system whose client tells the server a moment later, in no fixed order) is
// asked for again for a bounded time on a remote file, then EAGAIN as for a range another
// holder has.
int32_t os_journal_recover_under_lock(int32_t handle);
bool os_journal_marked();
// Commits the marked files as one group (all or none): 0 or the failure's code.
int32_t os_journal_commit_marked();
// Kill seam of the crash tests: the nth write from now, counting the journal's own writes,
// truncations, syncs and deletions, kills the process with SIGKILL (0 disarms).
void os_fault_arm_kill(int nth);

// ---- Locks ---------------------------------------------------------------------------------

// Locks (unlock 0) or unlocks (unlock 1) a byte range; never waits. shared picks a read lock.
int32_t os_lock_region(int32_t handle, uint32_t offset, uint32_t length, int unlock,
                       bool shared = false);
// The waiting form of a lock: a range another holder has is asked for again, after sleeps
// that grow from 1 to 32 ms, until it is granted or wait_ms milliseconds have passed, and
// then fails with EAGAIN as the plain form does at once; wait_ms 0 is the plain form. Only the
// calling thread sleeps: no signal, no timer, so it is safe in any thread of the program.
// Other codes of the file layer end the wait at once.
int32_t os_lock_region_waiting(int32_t handle, uint32_t offset, uint32_t length, bool shared,
                               uint32_t wait_ms);

// ---- Whole-file moves -----------------------------------------------------------------------

// Appends the whole of source, read from its start in buffer_len pieces, to copy at copy's
// position. Read and write codes.
int32_t os_copy_file(int32_t source, int32_t copy, uint8_t *buffer, uint32_t buffer_len);
// Makes the file end n bytes past its current position and moves the position there; gives
// the new position. EFBIG past 2 GiB; seek and set-end codes.
int32_t os_expand_file(int32_t handle, uint32_t n, uint32_t *new_pos);

// ---- System queries ------------------------------------------------------------------------

// The kernel release as major * 100 + minor (0 when unknown).
int32_t os_kernel_version();
// Raises the soft open-file limit to at least 20, and to wanted when more, within the hard
// limit; nothing depends on the outcome.
void os_raise_open_file_limit(int32_t wanted);
// Available physical memory in bytes, clamped to 0xFFFFFFFF.
uint32_t os_available_memory();

// ---- Remote storage ------------------------------------------------------------------------

int32_t os_drive_is_remote(int32_t drive, int32_t *remote);
int32_t os_handle_is_remote(int32_t handle);
// Other clients of a remote file system may have changed a remote file since this machine
// last read it: drops the file's cached pages here and asks the file system for its size
// again, so that the reads after a lock see every change another client made before its
// release. Nothing on a local file, where the system's cache is the file. The size lookup's
// code when it fails.
int32_t os_refresh_remote(int32_t handle);
// The handle's remote-storage answer is asked again at its next refresh (its descriptor was
// opened or closed).
void os_forget_remote_kind(int32_t handle);

}  // namespace tavrin
