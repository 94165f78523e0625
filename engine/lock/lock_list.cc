// LOCK_XB, UNLOCK_XB and RELOCK_XB over a list of lock packs: an index phase over every pack,
// then a data phase over the data files bound to the packs' indexes, with the undo of the
// steps already taken when one fails. Each step leaves its own code in its pack's field 1;
// the list's result names the failing pack, positive in the index phase, negative in the
// data phase.
#include "core/pack_list.h"
#include "index/index.h"
#include "lock/lock.h"
#include "tavrin.h"

namespace tavrin {

namespace {

enum class Step { kLock, kRelock, kRelease };

bool shared_kind(int32_t kind) { return (kind & 1) != 0; }

// The packs of the list in order. A list longer than 256 packs is refused before any step:
// pack 257 gets XB_LIST_TOO_LONG and the result is its position.
int32_t collect_packs(LockPack *first, LockPack *(&packs)[XB_MAX_PACK_LIST], int *n) {
  int count = 0;
  int32_t result = walk_pack_list(first, [&](LockPack &p, int32_t) {
    packs[count++] = &p;
    return 0;
  });
  *n = count;
  return result;
}

int32_t index_step(LockPack *p, Step step) {
  p->stat = 0;
  int32_t rc = 0;
  switch (step) {
    case Step::kLock: rc = lock_index(p->handle, shared_kind(p->index_kind)); break;
    case Step::kRelock: rc = relock_index(p->handle, shared_kind(p->index_kind)); break;
    case Step::kRelease: rc = unlock_index(p->handle); break;
  }
  if (rc != 0) p->stat = rc;
  return rc;
}

// The data file of a pack is the one bound to its index file.
int32_t bound_data_file(const LockPack *p, int32_t *data_handle) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = lookup_index(p->handle, &block)) return rc;
  if (block->data_handle == -1) return XB_NOT_OPEN;
  *data_handle = block->data_handle;
  return 0;
}

int32_t data_step(LockPack *p, Step step) {
  p->stat = 0;
  int32_t data_handle = 0;
  int32_t rc = bound_data_file(p, &data_handle);
  if (rc == 0) {
    bool shared = shared_kind(p->data_kind);
    uint32_t first = static_cast<uint32_t>(p->first_record);
    uint32_t count = static_cast<uint32_t>(p->record_count);
    switch (step) {
      case Step::kLock: rc = lock_data(data_handle, shared, first, count); break;
      case Step::kRelock: rc = relock_data(data_handle, shared, first, count); break;
      case Step::kRelease: rc = unlock_data(data_handle, first, count); break;
    }
  }
  if (rc != 0) p->stat = rc;
  return rc;
}

// LOCK_XB and RELOCK_XB: the undo releases what the call holds, whichever step it took.
int32_t take_list(LockPack *first, Step step) {
  LockPack *packs[XB_MAX_PACK_LIST];
  int n = 0;
  if (int32_t position = collect_packs(first, packs, &n)) return position;
  for (int k = 0; k < n; ++k) {
    if (index_step(packs[k], step) == 0) continue;
    for (int j = 0; j < k; ++j) index_step(packs[j], Step::kRelease);
    return k + 1;
  }
  for (int k = 0; k < n; ++k) {
    int32_t rc = data_step(packs[k], step);
    if (rc == 0) continue;
    for (int j = 0; j < k; ++j) data_step(packs[j], Step::kRelease);
    for (int j = 0; j < n; ++j) {
      if (index_step(packs[j], Step::kRelease) != 0) break;
    }
    packs[k]->stat = rc;
    return -(k + 1);
  }
  return 0;
}

}  // namespace

int32_t lock_list(LockPack *first) { return take_list(first, Step::kLock); }

int32_t relock_list(LockPack *first) { return take_list(first, Step::kRelock); }

int32_t unlock_list(LockPack *first) {
  LockPack *packs[XB_MAX_PACK_LIST];
  int n = 0;
  if (int32_t position = collect_packs(first, packs, &n)) return position;
  for (int k = 0; k < n; ++k) {
    if (index_step(packs[k], Step::kRelease) != 0) return k + 1;
  }
  for (int k = 0; k < n; ++k) {
    if (data_step(packs[k], Step::kRelease) != 0) return -(k + 1);
  }
  return 0;
}

}  // namespace tavrin
