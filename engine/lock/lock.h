// Locking: counted whole-file locks on data and index files, record-range locks on data
// files and relocks that change a held lock's kind, one file at a time and over lock-pack
// lists, and the remote-storage query. Callers hold the engine mutex, except for
// check_remote. Locks are the file layer's byte-range locks: they belong to the handle and
// are honoured between handles and processes. By default they never wait, so a range that
// another opener holds fails at once with EAGAIN (11); with a lock wait set (set_lock_wait)
// the locks and relocks ask again until the range is free or the wait has passed. A shared
// kind takes a read lock, an exclusive kind a write lock; asking again for a range the
// handle holds converts it.
//
// A whole-file lock covers bytes 0 to 0x7FFFFFFE. The first lock on a handle reads the
// header again from disk (what other processes wrote); the release that brings the count to
// 0 writes the header first unless the lock is shared. Record-range locks are not counted and
// leave no trace in the control block.
#pragma once

#include <cstdint>

#include "tavrin.h"

namespace tavrin {

// The byte range of every whole-file lock: it encloses every byte a data or index file may
// reach (XB_SV_MAX_DATA_SIZE and XB_SV_MAX_INDEX_SIZE).
constexpr uint32_t kWholeFileLockOffset = 0;
constexpr uint32_t kWholeFileLockLength = 0x7FFFFFFFu;

// ---- One file ------------------------------------------------------------------------------
// Every operation returns XB_NOT_OPEN for a handle that is not open and XB_WRONG_KIND for one of
// the other kind, before it changes anything.

// LOCK_INDEX_XB: a nested lock only counts (no system call, the kind is not looked at). The
// first one locks the range, sets state bits 1 (and 2 when shared), count 1, and reads the
// header again. The lock code of the file layer when the range is refused; the reload's code
// (XB_HEADER_CHANGED with unwritten changes, XB_SHORT_READ, header checks) after which the range is
// released again, the bits cleared and the count 0.
int32_t lock_index(int32_t handle, bool shared);

// UNLOCK_INDEX_XB: counts down, not below 0; at 0, the header is written unless the lock is
// shared, then the range released and bits 1 and 2 cleared. A failing header write returns
// its code with the count at 0 and the range still held (a later release writes again); a
// refused unlock returns its code with the count back at 1.
int32_t unlock_index(int32_t handle);

// RELOCK_INDEX_XB: XB_NOT_LOCKED when the count is 0. Going from exclusive to shared writes the
// header first (a failing write does not stop the relock); then the range is asked for again in the
// new kind (the lock code when refused, the old kind then kept) and bit 2 follows the new kind. The
// count and the header image stay as they are.
int32_t relock_index(int32_t handle, bool shared);

// LOCK_DATA_XB, UNLOCK_DATA_XB, RELOCK_DATA_XB: with first_record 0 the whole-file lock, its
// release and its relock as for index files (the reload and write also cover the memo
// header). With first_record f not 0, the range of records f to f + count - 1: XB_BAD_RECORD_NUMBER
// when f is above the record count, count is 0 or the range would pass the 32-bit offsets;
// otherwise the file layer's lock code. A relock of a range is a lock of it in the new kind.
int32_t lock_data(int32_t handle, bool shared, uint32_t first_record, uint32_t count);
int32_t unlock_data(int32_t handle, uint32_t first_record, uint32_t count);
int32_t relock_data(int32_t handle, bool shared, uint32_t first_record, uint32_t count);

// The byte range of records first to first + count - 1 of a data file: header length +
// (first - 1) * record length, count * record length bytes; the checks of lock_data.
int32_t record_range(int32_t handle, uint32_t first_record, uint32_t count, uint32_t *offset,
                     uint32_t *length);

// ---- Pack lists ------------------------------------------------------------------------------
// Each pack names an index file (field 2, kind in field 3) and through it the data file bound
// to that index (kind in field 4, record range in fields 5 and 6; an index bound to none
// fails that step with XB_NOT_OPEN). Every pack's field 1 receives its own step's code. The result
// is 0, +k when pack k failed in the index phase, or -k when it failed in the data phase. A list of
// more than 256 packs changes nothing: pack 257 gets XB_LIST_TOO_LONG and the result is +257.

// LOCK_XB: index files of packs 1 to n locked, then their data files. A failing index step
// releases the index files before it; a failing data step releases the data locks before it,
// then every pack's index file in order (stopping at a release that fails), and leaves the
// step's code in its pack.
int32_t lock_list(LockPack *first);
// UNLOCK_XB: index files released in order, then data locks; the first failure ends the call.
int32_t unlock_list(LockPack *first);
// RELOCK_XB: as lock_list with relocks; a failure undoes by releases as lock_list does.
int32_t relock_list(LockPack *first);

// ---- Waiting -----------------------------------------------------------------------------------

// The process's lock wait in milliseconds for every whole-file and record-range lock and
// relock from now on (0, the default: refused at once); gives the wait set before. Releases
// never wait. Safe from any thread, with or without the engine mutex.
uint32_t set_lock_wait(uint32_t milliseconds);

// ---- Remote storage --------------------------------------------------------------------------

// CHECK_REMOTE_XB, run without the mutex: with a handle, whether its file lies on remote
// storage; with handle 0, whether drive does (0 the current directory; XB_BAD_DRIVE for any other
// drive). *remote is 1 or 0.
int32_t check_remote(int32_t handle, int32_t drive, int32_t *remote);

}  // namespace tavrin
