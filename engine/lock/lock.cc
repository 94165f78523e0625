// Whole-file and record-range locks of one file, and the remote-storage query. The whole-file
// steps are the same for both kinds of file; only the look-up, the header reload and the
// header write differ. Lock counts need no protection beyond the engine mutex; the state bits
// change atomically, since STAT_* read them without it.
#include "lock/lock.h"

#include <atomic>

#include "core/engine_state.h"
#include "data/data.h"
#include "index/index.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

namespace {

constexpr uint32_t kLockBits = XB_STATE_LOCKED | XB_STATE_SHARED;

// How long a refused lock is asked for again, in milliseconds (xb_set_lock_wait); 0 refuses
// at once. Set from any thread without the engine mutex, read by the lock steps under it.
std::atomic<uint32_t> g_lock_wait_ms{0};

uint32_t lock_wait_ms() { return g_lock_wait_ms.load(std::memory_order_relaxed); }

// What the whole-file steps need of one open file, whichever its kind.
struct LockedFile {
  int32_t handle = 0;
  uint32_t *state = nullptr;
  uint32_t *count = nullptr;
  IndexControlBlock *index = nullptr;  // null for a data file
  DataControlBlock *data = nullptr;    // null for an index file
};

int32_t index_file(int32_t handle, LockedFile *out) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = lookup_index(handle, &block)) return rc;
  *out = LockedFile{handle, &block->state, &block->lock_count, block, nullptr};
  return 0;
}

int32_t data_file(int32_t handle, LockedFile *out) {
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  *out = LockedFile{handle, &block->state, &block->lock_count, nullptr, block};
  return 0;
}

int32_t reload_header(const LockedFile &f) {
  if (f.index != nullptr) return read_index_header_block(f.index, f.handle);
  return reload_data_header(f.handle);
}

int32_t write_header(const LockedFile &f) {
  if (f.index != nullptr) return flush_index_block(f.index, f.handle);
  return flush_data_header(f.handle);
}

int32_t lock_whole_range(int32_t handle, bool shared) {
  return os_lock_region_waiting(handle, kWholeFileLockOffset, kWholeFileLockLength, shared,
                                lock_wait_ms());
}

int32_t unlock_whole_range(int32_t handle) {
  return os_lock_region(handle, kWholeFileLockOffset, kWholeFileLockLength, 1);
}

// The journal of the file and of its memo file: a dead writer's rolled back at a first
// lock, before the header is read again; an exclusive lock holds their changes until its
// last release, which is a commit point.
int32_t recover_journals(const LockedFile &f) {
  if (int32_t rc = os_journal_recover_under_lock(f.handle)) return rc;
  if (f.data != nullptr && f.data->memo_handle != 0) {
    return os_journal_recover_under_lock(f.data->memo_handle);
  }
  return 0;
}

void hold_journals(const LockedFile &f, bool held) {
  os_journal_hold(f.handle, held);
  if (f.data != nullptr && f.data->memo_handle != 0) os_journal_hold(f.data->memo_handle, held);
}

void drop_journal_holds(const LockedFile &f) {
  os_journal_drop_hold(f.handle);
  if (f.data != nullptr && f.data->memo_handle != 0) os_journal_drop_hold(f.data->memo_handle);
}

bool holds_shared(const LockedFile &f) { return (state_load(f.state) & XB_STATE_SHARED) != 0; }

void set_lock_bits(const LockedFile &f, bool shared) {
  state_replace(f.state, kLockBits,
                XB_STATE_LOCKED | (shared ? uint32_t{XB_STATE_SHARED} : 0u));
}

void clear_lock_bits(const LockedFile &f) { state_clear(f.state, kLockBits); }

// On a remote file system the client's cache may still hold what this machine read before
// another client's release: a data file's memo file is refreshed with it, as the header
// reload reads the memo header too.
int32_t refresh_remote_file(int32_t data_or_index, const DataControlBlock *data) {
  if (int32_t rc = os_refresh_remote(data_or_index)) return rc;
  if (data != nullptr && data->memo_handle != 0) return os_refresh_remote(data->memo_handle);
  return 0;
}

int32_t take_whole_file(const LockedFile &f, bool shared) {
  if (*f.count != 0) {
    ++*f.count;
    return 0;
  }
  if (int32_t rc = lock_whole_range(f.handle, shared)) return rc;
  if (int32_t rc = recover_journals(f)) {
    unlock_whole_range(f.handle);
    return rc;
  }
  set_lock_bits(f, shared);
  *f.count = 1;
  // Held from here: the recovery looked the lengths up, and no one else changes the files
  // until the last release, so the header reload reads without looking them up again.
  if (!shared) hold_journals(f, true);
  // The holder sees what other processes wrote; a header with unwritten changes of its own
  // cannot be read again (XB_HEADER_CHANGED), and then the lock is not kept.
  int32_t rc = refresh_remote_file(f.handle, f.data);
  if (rc == 0) rc = reload_header(f);
  if (rc != 0) {
    if (!shared) drop_journal_holds(f);
    unlock_whole_range(f.handle);
    clear_lock_bits(f);
    *f.count = 0;
    return rc;
  }
  return 0;
}

int32_t release_whole_file(const LockedFile &f) {
  if (*f.count != 0) --*f.count;
  if (*f.count != 0) return 0;
  // A shared holder is taken to have changed nothing. When the write fails the range stays
  // held with the count at 0, so a later release writes again before others see the file.
  if (!holds_shared(f)) {
    if (int32_t rc = write_header(f)) return rc;
    hold_journals(f, false);
  }
  if (int32_t rc = unlock_whole_range(f.handle)) {
    *f.count = 1;
    return rc;
  }
  clear_lock_bits(f);
  return 0;
}

int32_t relock_whole_file(const LockedFile &f, bool shared) {
  if (*f.count == 0) return XB_NOT_LOCKED;
  // Others may read once the lock is shared, so they must find the changes on disk; the
  // relock goes on when the write fails, as the caller asked for the kind.
  const bool to_shared = shared && !holds_shared(f);
  const bool to_exclusive = !shared && holds_shared(f);
  if (to_shared) {
    write_header(f);
    hold_journals(f, false);
  } else if (to_exclusive) {
    hold_journals(f, true);
  }
  if (int32_t rc = lock_whole_range(f.handle, shared)) {
    // The kind held stays as it was, and so does the journals' hold.
    if (to_exclusive) drop_journal_holds(f);
    if (to_shared) hold_journals(f, true);
    return rc;
  }
  set_lock_bits(f, shared);
  return 0;
}

enum class RangeStep { kLock, kUnlock };

int32_t step_record_range(int32_t handle, bool shared, uint32_t first, uint32_t count,
                          RangeStep step) {
  uint32_t offset = 0, length = 0;
  if (int32_t rc = record_range(handle, first, count, &offset, &length)) return rc;
  if (step == RangeStep::kUnlock) return os_lock_region(handle, offset, length, 1, shared);
  if (int32_t rc = os_lock_region_waiting(handle, offset, length, shared, lock_wait_ms())) {
    return rc;
  }
  // The records read under the lock come from the file server, not from this client's cache;
  // when that cannot be had the range is not kept.
  DataControlBlock *block = nullptr;
  int32_t rc = lookup_data(handle, &block);
  if (rc == 0) rc = refresh_remote_file(handle, block);
  if (rc != 0) os_lock_region(handle, offset, length, 1, shared);
  return rc;
}

}  // namespace

int32_t lock_index(int32_t handle, bool shared) {
  LockedFile f;
  if (int32_t rc = index_file(handle, &f)) return rc;
  return take_whole_file(f, shared);
}

int32_t unlock_index(int32_t handle) {
  LockedFile f;
  if (int32_t rc = index_file(handle, &f)) return rc;
  return release_whole_file(f);
}

int32_t relock_index(int32_t handle, bool shared) {
  LockedFile f;
  if (int32_t rc = index_file(handle, &f)) return rc;
  return relock_whole_file(f, shared);
}

int32_t record_range(int32_t handle, uint32_t first_record, uint32_t count, uint32_t *offset,
                     uint32_t *length) {
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  if (first_record == 0 || first_record > data_record_count(block) || count == 0) {
    return XB_BAD_RECORD_NUMBER;
  }
  // A record length of 0 would give a lock of length 0, which the system reads as "to the
  // end of every possible file".
  uint64_t record_len = data_record_length(block);
  if (record_len == 0) return XB_ZERO_LENGTH;
  uint64_t start = data_header_length(block) + (first_record - 1) * record_len;
  uint64_t bytes = count * record_len;
  if (start + bytes > 0xFFFFFFFFu) return XB_BAD_RECORD_NUMBER;
  *offset = static_cast<uint32_t>(start);
  *length = static_cast<uint32_t>(bytes);
  return 0;
}

int32_t lock_data(int32_t handle, bool shared, uint32_t first_record, uint32_t count) {
  if (first_record != 0) {
    return step_record_range(handle, shared, first_record, count, RangeStep::kLock);
  }
  LockedFile f;
  if (int32_t rc = data_file(handle, &f)) return rc;
  return take_whole_file(f, shared);
}

int32_t unlock_data(int32_t handle, uint32_t first_record, uint32_t count) {
  if (first_record != 0) {
    return step_record_range(handle, false, first_record, count, RangeStep::kUnlock);
  }
  LockedFile f;
  if (int32_t rc = data_file(handle, &f)) return rc;
  return release_whole_file(f);
}

int32_t relock_data(int32_t handle, bool shared, uint32_t first_record, uint32_t count) {
  if (first_record != 0) {
    return step_record_range(handle, shared, first_record, count, RangeStep::kLock);
  }
  LockedFile f;
  if (int32_t rc = data_file(handle, &f)) return rc;
  return relock_whole_file(f, shared);
}

uint32_t set_lock_wait(uint32_t milliseconds) {
  return g_lock_wait_ms.exchange(milliseconds, std::memory_order_relaxed);
}

int32_t check_remote(int32_t handle, int32_t drive, int32_t *remote) {
  if (handle != 0) {
    *remote = os_handle_is_remote(handle);
    return 0;
  }
  return os_drive_is_remote(drive, remote);
}

}  // namespace tavrin

extern "C" int32_t xb_set_lock_wait(int32_t milliseconds) {
  return static_cast<int32_t>(
      tavrin::set_lock_wait(milliseconds > 0 ? static_cast<uint32_t>(milliseconds) : 0u));
}
