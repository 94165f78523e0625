// The engine state of one process: started flag, system variables, allocator counters, the
// handle registry and the held work buffers. The system variables are atomics so that
// QUERY_SYSVARS can run outside the engine mutex; the registry's slots change under the
// registry lock as well, for the STAT_* readers; everything else changes only under the mutex.
#include "core/engine_state.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/os.h"

namespace tavrin {

namespace state_detail {

// Stored with release and loaded with acquire, so a thread that reads true also sees what the
// starting thread wrote before the store.
std::atomic<bool> g_started{false};
std::atomic<intptr_t> g_sysvars[kSysvarCount] = {};
int32_t *g_registry_handles = nullptr;
void **g_registry_blocks = nullptr;

}  // namespace state_detail

namespace {

using state_detail::g_registry_blocks;
using state_detail::g_registry_handles;
using state_detail::g_started;
using state_detail::g_sysvars;

// 2,146,435,071, which is 0x100000 below the largest signed 32-bit value.
constexpr intptr_t kMaxFileSize = 0x7FEFFFFF;
// One character a byte, the first in the lowest: 0x544244, which lies in memory as D, B, T and a
// zero byte on a little-endian machine.
constexpr intptr_t kMemoExtensionDbt = 'D' | ('B' << 8) | ('T' << 16);

int32_t g_os_version = 0;

DefaultHooks g_default_hooks = {};

std::mutex g_registry_lock;

void *g_work_buffers[static_cast<int>(WorkBuffer::kCount)] = {};

// The ops each slot's block was entered with; they change with the slot, under the lock.
const BlockOps *g_slot_ops[kRegistrySlots] = {};

// Ops are non-null only while the slot has a block, so the routine is never handed a null block.
int32_t second_descriptor_of(int slot) {
  const BlockOps *ops = g_slot_ops[slot];
  return ops != nullptr ? ops->second_descriptor(g_registry_blocks[slot]) : 0;
}

// Items that hold a constant from program start, before INIT_XB sets them anew.
struct StaticItems {
  StaticItems() {
    g_sysvars[XB_SV_CONSTANT_999].store(999);
    g_sysvars[XB_SV_MAX_FILES].store(kRegistrySlots);
  }
} g_static_items;

// Adds 1 to the low (allocations) or high (releases) 16-bit counter of item 26; each wraps on
// its own.
void count_in_item26(bool release) {
  // With 0x0002FFFF stored, an allocation gives 0x00020000: the low half wraps to 0 and nothing
  // carries into the releases. Masking each half before they are joined ensures this.
  std::atomic<intptr_t> &item = g_sysvars[XB_SV_ALLOC_COUNTS];
  intptr_t old = item.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t v = static_cast<uint32_t>(old);
    uint32_t allocs = v & 0xFFFF, frees = v >> 16;
    if (release) frees = (frees + 1) & 0xFFFF;
    else allocs = (allocs + 1) & 0xFFFF;
    intptr_t next = static_cast<intptr_t>((frees << 16) | allocs);
    // A failed exchange reloads old with the current value, so the next round counts on top of the
    // other thread's change.
    if (item.compare_exchange_weak(old, next, std::memory_order_relaxed)) return;
  }
}

}  // namespace

// ---- Started flag and version --------------------------------------------------------------

void set_engine_started(bool started) { g_started.store(started, std::memory_order_release); }
int32_t engine_os_version() { return g_os_version; }
void set_engine_os_version(int32_t version) { g_os_version = version; }

// ---- System variables ----------------------------------------------------------------------

intptr_t sysvar_exchange(int item, intptr_t value) {
  return g_sysvars[item].exchange(value, std::memory_order_acq_rel);
}

intptr_t sysvar_table_address() { return reinterpret_cast<intptr_t>(&g_sysvars[0]); }

// Only keeps the hooks; they reach the table at the next sysvars_set_defaults, so this has to come
// first.
void sysvars_set_default_hooks(const DefaultHooks &hooks) { g_default_hooks = hooks; }

void sysvar_set_mutex_handle(intptr_t handle) { g_sysvars[XB_SV_MUTEX].store(handle); }

// The items are stored one by one, so a query running beside this can see old and new values
// mixed. The allocation counters and the mutex handle are not set here and keep their values.
void sysvars_set_defaults() {
  auto set = [](int item, intptr_t v) { g_sysvars[item].store(v, std::memory_order_relaxed); };
  set(XB_SV_TABLE, sysvar_table_address());
  for (int i = 1; i <= 6; ++i) set(i, reinterpret_cast<intptr_t>(g_default_hooks.compare));
  for (int i = 7; i <= 19; ++i) set(i, 0);
  set(XB_SV_KEY_BUILDER, reinterpret_cast<intptr_t>(g_default_hooks.key_builder));
  set(XB_SV_KEY_PARSER, reinterpret_cast<intptr_t>(g_default_hooks.key_parser));
  set(XB_SV_CONSTANT_999, 999);
  set(XB_SV_MAX_FILES, kRegistrySlots);
  set(XB_SV_USER, 0);
  set(XB_SV_MUTEX_WAIT, 0);
  set(XB_SV_PACK_BUFFER, 0);
  set(XB_SV_REINDEX_BUFFER, 0);
  set(XB_SV_REINDEX_FILL, 100);
  set(XB_SV_WORK_DIR, 0);
  set(XB_SV_RECORD_MARK, 0);
  set(XB_SV_WRITE_THROUGH, 0);
  set(XB_SV_MEMO_BLOCK_SIZE, 512);
  set(XB_SV_MEMO_EXTENSION, kMemoExtensionDbt);
  set(XB_SV_MAX_DATA_SIZE, kMaxFileSize);
  set(XB_SV_MAX_INDEX_SIZE, kMaxFileSize);
}

// ---- Allocator -----------------------------------------------------------------------------

int32_t engine_alloc(size_t size, void **out) {
  *out = nullptr;
  if (int32_t rc = os_fault_check(OsOp::kAlloc, nullptr)) return rc;
  // calloc may answer a size of 0 with null, which would be taken for lack of memory, so at least
  // one byte is requested.
  void *p = std::calloc(1, size == 0 ? 1 : size);
  if (p == nullptr) {
    os_set_last_error(ENOMEM);
    return ENOMEM;
  }
  count_in_item26(false);
  *out = p;
  return 0;
}

int32_t engine_free(void *block) {
  if (block == nullptr) return 0;
  std::free(block);
  count_in_item26(true);
  return 0;
}

// ---- Handle registry -----------------------------------------------------------------------

bool registry_exists() { return g_registry_handles != nullptr; }

// Call only while no registry exists, since an earlier table's address would be overwritten. A
// failed allocation leaves the registry absent.
int32_t registry_create() {
  assert(engine_mutex_held());
  void *block = nullptr;
  size_t size = kRegistrySlots * (sizeof(int32_t) + sizeof(void *));
  if (int32_t rc = engine_alloc(size, &block)) return rc;
  std::lock_guard<std::mutex> hold(g_registry_lock);
  g_registry_handles = static_cast<int32_t *>(block);
  // The pointers begin right behind the handles, at byte 4 * kRegistrySlots, so the slot count
  // must be even to align 8-byte pointers.
  g_registry_blocks = reinterpret_cast<void **>(g_registry_handles + kRegistrySlots);
  return 0;
}

// Frees the table alone, not the blocks still entered in it. The pointers are cleared under the
// lock before the table is freed, so a reader finds either a whole table or none.
void registry_destroy() {
  assert(engine_mutex_held());
  void *table = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    table = g_registry_handles;
    g_registry_handles = nullptr;
    g_registry_blocks = nullptr;
    // The ops lie outside the table and would otherwise outlive it, leaving a new registry with
    // ops beside null blocks.
    for (const BlockOps *&ops : g_slot_ops) ops = nullptr;
  }
  engine_free(table);
}

// Judges a slot by its handle alone and reserves nothing: until registry_set fills the slot, a
// second search returns the same one.
int32_t registry_find_free(int *slot) {
  if (g_registry_handles == nullptr) return XB_NO_FREE_HANDLE;
  for (int i = 0; i < kRegistrySlots; ++i) {
    if (g_registry_handles[i] == 0) {
      *slot = i;
      return 0;
    }
  }
  return XB_NO_FREE_HANDLE;
}

void registry_set(int slot, int32_t handle, void *block, const BlockOps *ops) {
  assert(engine_mutex_held());
  assert(slot >= 0 && slot < kRegistrySlots);
  // Must precede the lock below, which the called function takes itself and which is not
  // recursive.
  if (handle != 0) registry_forget_descriptor(handle, block);
  std::lock_guard<std::mutex> hold(g_registry_lock);
  g_registry_handles[slot] = handle;
  g_registry_blocks[slot] = block;
  g_slot_ops[slot] = block != nullptr ? ops : nullptr;
}

// Suppose a slot holds handle 7 with second descriptor 9. If the system hands out 7 again, the
// slot is emptied, 9 is closed and the block freed. If it hands out 9, the block stays and merely
// forgets 9, because closing it would close the new file.
void registry_forget_descriptor(int32_t handle, const void *keep) {
  assert(engine_mutex_held());
  if (handle == 0 || g_registry_handles == nullptr) return;
  for (int i = 0; i < kRegistrySlots; ++i) {
    void *block = g_registry_blocks[i];
    if (block == nullptr || block == keep) continue;
    const BlockOps *ops = g_slot_ops[i];
    // Read before the slot is cleared, since it depends on the slot's ops and block.
    int32_t second = second_descriptor_of(i);
    if (g_registry_handles[i] == handle) {
      // Its header cannot be written: the file is no longer reachable through the number.
      // The block leaves the registry (under the lock, for the STAT_* readers) before it is
      // freed.
      {
        std::lock_guard<std::mutex> hold(g_registry_lock);
        g_registry_handles[i] = 0;
        g_registry_blocks[i] = nullptr;
        g_slot_ops[i] = nullptr;
      }
      // Done after the lock is dropped, because a close is file I/O. A second descriptor equal to
      // handle now names the new file and is left open.
      if (second != 0 && second != handle) ops->drop_second_descriptor(block, true);
      engine_free(block);
    } else if (second == handle) {
      std::lock_guard<std::mutex> hold(g_registry_lock);
      ops->drop_second_descriptor(block, false);
    }
  }
}

bool registry_owns_descriptor(int32_t handle) {
  if (handle == 0 || g_registry_handles == nullptr) return false;
  for (int i = 0; i < kRegistrySlots; ++i) {
    if (g_registry_blocks[i] == nullptr) continue;
    if (g_registry_handles[i] == handle || second_descriptor_of(i) == handle) return true;
  }
  return false;
}

// Look-ups miss the block from here on, which lets release_closed_block free it before its pointer
// is cleared.
void registry_clear_handle(int slot) {
  assert(engine_mutex_held());
  std::lock_guard<std::mutex> hold(g_registry_lock);
  g_registry_handles[slot] = 0;
}

void registry_clear_block(int slot) {
  assert(engine_mutex_held());
  std::lock_guard<std::mutex> hold(g_registry_lock);
  g_registry_blocks[slot] = nullptr;
  g_slot_ops[slot] = nullptr;
}

RegistryLock::RegistryLock() { g_registry_lock.lock(); }
RegistryLock::~RegistryLock() { g_registry_lock.unlock(); }

// The lock is held until the head word has been read, so the block cannot be freed between the
// look-up and that read.
int32_t registry_kind_of(int32_t handle) {
  RegistryLock hold;
  int slot = 0;
  void *block = nullptr;
  if (registry_lookup(handle, &slot, &block) != 0) return -1;
  return block_is_data(block) ? 1 : 0;
}

// Neither the slot nor the table is checked: the registry must exist and slot be in range.
int32_t registry_handle_at(int slot) { return g_registry_handles[slot]; }
void *registry_block_at(int slot) { return g_registry_blocks[slot]; }

// ---- Work buffers --------------------------------------------------------------------------

void *work_buffer(WorkBuffer which) { return g_work_buffers[static_cast<int>(which)]; }

// Does not free the block it replaces. Whoever frees a buffer must set null here, or
// release_work_buffers would free it again.
void set_work_buffer(WorkBuffer which, void *block) {
  assert(engine_mutex_held());
  g_work_buffers[static_cast<int>(which)] = block;
}

void release_work_buffers() {
  assert(engine_mutex_held());
  for (void *&buffer : g_work_buffers) {
    engine_free(buffer);
    buffer = nullptr;
  }
}

}  // namespace tavrin
