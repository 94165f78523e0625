// Lock handlers: pack fields to the lock subsystem. The single-file functions return their
// code; the list functions return 0 or the signed position of the failing pack, each pack's
// field 1 holding its own step's code.
#include "api/handlers.h"
#include "lock/lock.h"
#include "tavrin.h"

namespace tavrin {

namespace {

// Only bit 0 decides: kinds 1 and 3 are shared, 0 and 2 are not. The other bits are ignored.
bool shared_kind(int32_t kind) { return (kind & 1) != 0; }

}  // namespace

// The list handlers do not go through finish. Their result is a pack position, and storing it in
// field 1 would overwrite the code that pack's own step left there.
int32_t run_lock_xb(PackList<LockPack> list) { return lock_list(list.first); }
int32_t run_unlock_xb(PackList<LockPack> list) { return unlock_list(list.first); }
int32_t run_relock_xb(PackList<LockPack> list) { return relock_list(list.first); }

// One LockPack serves index and data files. The index handlers read index_kind and no record
// range, while the data handlers read data_kind and the range.
int32_t run_lock_index_xb(LockPack &p) {
  int32_t handle = p.handle;
  bool shared = shared_kind(p.index_kind);
  return finish(p, lock_index(handle, shared));
}

int32_t run_unlock_index_xb(LockPack &p) {
  int32_t handle = p.handle;
  return finish(p, unlock_index(handle));
}

int32_t run_relock_index_xb(LockPack &p) {
  int32_t handle = p.handle;
  bool shared = shared_kind(p.index_kind);
  return finish(p, relock_index(handle, shared));
}

int32_t run_lock_data_xb(LockPack &p) {
  int32_t handle = p.handle;
  bool shared = shared_kind(p.data_kind);
  uint32_t first = static_cast<uint32_t>(p.first_record);
  uint32_t count = static_cast<uint32_t>(p.record_count);
  return finish(p, lock_data(handle, shared, first, count));
}

// No kind is passed on: the range alone tells unlock_data what to release, so data_kind has no
// effect here.
int32_t run_unlock_data_xb(LockPack &p) {
  int32_t handle = p.handle;
  uint32_t first = static_cast<uint32_t>(p.first_record);
  uint32_t count = static_cast<uint32_t>(p.record_count);
  return finish(p, unlock_data(handle, first, count));
}

int32_t run_relock_data_xb(LockPack &p) {
  int32_t handle = p.handle;
  bool shared = shared_kind(p.data_kind);
  uint32_t first = static_cast<uint32_t>(p.first_record);
  uint32_t count = static_cast<uint32_t>(p.record_count);
  return finish(p, relock_data(handle, shared, first, count));
}

// Handle and drive are both handed over, and check_remote decides between them. The answer reaches
// the pack only on success, so remote means nothing after a nonzero code.
int32_t run_check_remote_xb(RemotePack &p) {
  int32_t remote = 0;
  if (int32_t rc = check_remote(p.handle, p.drive, &remote)) return finish(p, rc);
  p.remote = remote;
  return 0;
}

}  // namespace tavrin
