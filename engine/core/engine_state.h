// Process-wide engine state that every subsystem uses: the started flag, the system
// variables, the handle registry, the counting allocator and the work buffers that EXIT_XB
// must be able to release. Includes no subsystem. Callers hold the engine mutex, except for
// the read-only queries that run without it (system variables, and the STAT_* readers, which
// hold the registry lock instead).
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "os/os_mutex.h"
#include "tavrin.h"

namespace tavrin {

constexpr int kRegistrySlots = XB_REGISTRY_SLOTS;
constexpr int kMaxPath = XB_MAX_PATH;
constexpr int kSysvarCount = XB_SYSVAR_COUNT;

// The state that every call reads, defined in engine_state.cc and read here by the inline
// accessors below, so that the entry and the record, key and memo paths pay no call for them.
// Nothing outside this header touches them.
namespace state_detail {
extern std::atomic<bool> g_started;
extern std::atomic<intptr_t> g_sysvars[kSysvarCount];
extern int32_t *g_registry_handles;  // kRegistrySlots handles, then the block pointers
extern void **g_registry_blocks;
}  // namespace state_detail

// ---- Started flag and version --------------------------------------------------------------

inline bool engine_started() {
  return state_detail::g_started.load(std::memory_order_acquire);
}
void set_engine_started(bool started);
int32_t engine_os_version();
void set_engine_os_version(int32_t version);

// ---- Engine mutex ownership ------------------------------------------------------------------
// The mutex and the count of this thread's takes are os's (os_mutex.h); code beneath the entry
// checks in debug builds that its caller holds the mutex. Takes nest, as when a caller's hook
// calls back into the engine. A holder that locked the mutex through its address, or stands
// in for one, notes its take and release here.

inline void engine_mutex_note_taken() { os_mutex_note_taken(); }
inline void engine_mutex_note_released() { os_mutex_note_released(); }
// Whether the calling thread holds the engine mutex (one thread-local read).
inline bool engine_mutex_held() { return os_mutex_held(); }

// ---- System variables ----------------------------------------------------------------------
// Atomic items, so that QUERY_SYSVARS may run beside a SET_SYSVARS.

inline intptr_t sysvar(int item) {
  return state_detail::g_sysvars[item].load(std::memory_order_relaxed);
}
// Low 32 bits of a numeric item.
inline uint32_t sysvar_u32(int item) { return static_cast<uint32_t>(sysvar(item)); }
// Stores value and returns the old one in one exchange; no access check.
intptr_t sysvar_exchange(int item, intptr_t value);
// Address of the table (item 0).
intptr_t sysvar_table_address();
// Sets every read-write item and item 27 and 28 to the defaults of INIT_XB.
void sysvars_set_defaults();
// Values that INIT_XB installs into items 1 to 6, 20 and 21; set by the entry at start-up.
struct DefaultHooks {
  XbCompareRoutine compare;
  XbKeyBuilder key_builder;
  XbKeyParser key_parser;
};
void sysvars_set_default_hooks(const DefaultHooks &hooks);
// Items 26 and 29 are kept by the allocator and the entry.
void sysvar_set_mutex_handle(intptr_t handle);

// ---- Allocator -----------------------------------------------------------------------------
// Zero-filled blocks, counted in XB_SV_ALLOC_COUNTS. Returns 0 or the operating system's code
// (ENOMEM, or an injected fault of OsOp::kAlloc).

int32_t engine_alloc(size_t size, void **out);
template <typename T>
int32_t engine_alloc_as(size_t size, T **out) {
  void *p = nullptr;
  int32_t rc = engine_alloc(size, &p);
  *out = static_cast<T *>(p);
  return rc;
}
// Null is accepted and does nothing (not counted).
int32_t engine_free(void *block);

// ---- Handle registry -----------------------------------------------------------------------

bool registry_exists();
int32_t registry_create();   // 8192 bytes, zero-filled
void registry_destroy();
// First free slot from 0 up: 0 and *slot, or XB_NO_FREE_HANDLE.
int32_t registry_find_free(int *slot);
// 0 is never found: 0 with *slot and *block, or XB_NOT_OPEN.
inline int32_t registry_lookup(int32_t handle, int *slot, void **block) {
  const int32_t *handles = state_detail::g_registry_handles;
  if (handle == 0 || handles == nullptr) return XB_NOT_OPEN;
  for (int i = 0; i < kRegistrySlots; ++i) {
    if (handles[i] == handle) {
      *slot = i;
      *block = state_detail::g_registry_blocks[i];
      return *block != nullptr ? 0 : XB_NOT_OPEN;
    }
  }
  return XB_NOT_OPEN;
}
// What the subsystem that enters a block tells the registry about a second descriptor the
// block holds beside its own (a data file's memo file), so that the registry can drop or
// close it without knowing the block's layout. A block without one is entered with no ops.
struct BlockOps {
  // The block's second descriptor, 0 when it holds none.
  int32_t (*second_descriptor)(const void *block);
  // Closes the second descriptor (close) or only forgets it, when its number has been handed
  // out again for another file. Called by a holder of the engine mutex, under the registry
  // lock when it only forgets, since the STAT_* readers copy what it changes.
  void (*drop_second_descriptor)(void *block, bool close);
};
// Enters handle and block in slot, with the ops of its subsystem (null when the block holds
// no second descriptor). A nonzero handle has just come from the system, so what the registry
// still holds under that number is stale and is forgotten first (below).
void registry_set(int slot, int32_t handle, void *block, const BlockOps *ops = nullptr);
// For a descriptor the system has just handed out: an entry under that number lost its
// descriptor behind the engine's back (a close the engine did not make), so it is dropped,
// its second descriptor closed and its block released; a block whose second descriptor had
// that number forgets it (a data file has its memo file detached). Nothing of keep is
// touched. A look-up then never answers with a block for a file the descriptor no longer names.
void registry_forget_descriptor(int32_t handle, const void *keep);
// True when handle is that of an open block or its second descriptor (a data file's memo
// file): the raw file functions leave such a descriptor to the engine.
bool registry_owns_descriptor(int32_t handle);
void registry_clear_handle(int slot);
void registry_clear_block(int slot);
int32_t registry_handle_at(int slot);
void *registry_block_at(int slot);

// The registry lock: a small lock, never the engine mutex, that every change of a slot takes
// and that the STAT_* readers hold while they look a handle up and copy from its block. So a
// block is seen only once it is whole (it is entered after it is loaded) and never while it is
// released (it leaves the registry before it is freed). Holders of the engine mutex look up
// without it, since only they change slots. It is held briefly: never across file I/O or a
// caller's routine. Engine-mutex holders also take it around changes of block fields that a
// reader copies (key count, key length, current record) when such a change may run beside
// readers, as a reindex does.
class RegistryLock {
 public:
  RegistryLock();
  ~RegistryLock();
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
};

// STAT_HANDLE_XB's look-up under the registry lock: 1 an open data file, 0 an open index
// file, -1 neither (0 included).
int32_t registry_kind_of(int32_t handle);

// Kind of a control block from its head word.
inline bool block_is_data(const void *block) {
  return (*static_cast<const uint32_t *>(block) & XB_KIND_DATA) != 0;
}

// ---- State word -----------------------------------------------------------------------------
// The state word (the second word of every control block) is read by the STAT_* functions
// without the engine mutex while its holder changes it, so it is read and changed only
// through these atomic operations. Bits 16 to 23 (an index's reindex progress) are stored
// alone, with one single-byte store.

inline uint32_t state_load(const uint32_t *state) {
  return __atomic_load_n(state, __ATOMIC_RELAXED);
}
inline void state_store(uint32_t *state, uint32_t value) {
  __atomic_store_n(state, value, __ATOMIC_RELAXED);
}
// Bits already set are not set again: a record or key added to a changed file pays a load,
// not a locked read-modify-write.
inline void state_set(uint32_t *state, uint32_t bits) {
  if ((state_load(state) & bits) != bits) __atomic_fetch_or(state, bits, __ATOMIC_RELAXED);
}
inline void state_clear(uint32_t *state, uint32_t bits) {
  __atomic_fetch_and(state, ~bits, __ATOMIC_RELAXED);
}
// Only the holder of the engine mutex changes a state word, so a load and a store make one
// change: the bits of mask replaced by bits.
inline void state_replace(uint32_t *state, uint32_t mask, uint32_t bits) {
  state_store(state, (state_load(state) & ~mask) | bits);
}
inline void state_store_bits16_23(uint32_t *state, uint8_t value) {
  constexpr int kByte = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 2 : 1;
  __atomic_store_n(reinterpret_cast<uint8_t *>(state) + kByte, value, __ATOMIC_RELAXED);
}

// ---- Work buffers --------------------------------------------------------------------------
// The one registry of scratch blocks that a function holds while it runs, one slot for each
// function that needs one, so that EXIT_XB can release any that a call cut short left.
// kPack: PACK_DATA_XB's; kCreate: CREATE_DATA_XB's; kUpdate: UPDATE_XB's record copies;
// kReindex: REINDEX_XB's sort buffer, whose first bytes name its work file.

enum class WorkBuffer : int { kPack, kCreate, kUpdate, kReindex, kCount };
void *work_buffer(WorkBuffer which);
void set_work_buffer(WorkBuffer which, void *block);
// Frees every work buffer still held (EXIT_XB after a call was cut short).
void release_work_buffers();

}  // namespace tavrin
