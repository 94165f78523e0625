// Private to the file layer: views, which serve the positional reads and writes of a file
// from a shared mapping of it, so that bytes already in memory cost no system call. A store
// into a shared mapping reaches the file as surely as a write when the process dies, and
// reads and writes of other handles see it at once, so the file's bytes after each call are
// the ones plain positional I/O leaves.
//
// A file gets a view only when no other writer can change its size under the mapping (a
// mapped access past the end would raise SIGBUS): its open mode denies others writing and the
// file layer enforces that mode (so no other open of this engine may write it); no other
// handle of this process has it open, it lies on a local file system, the build has 64-bit
// addresses, and plain positional I/O is not asked for. A whole-file lock gives no view: it
// binds only the writers that take it, not one that packs or zaps without it. The
// layer tracks the file's size itself, since every change of it goes through the layer:
// bytes within it come from the mapping, a read past it ends there without a system call, and
// writes that grow the file still go out as positional writes. Stores through the mapping
// stay within the file's allocated prefix (up to its first hole, looked up with the size), so
// they never need a block allocated and a full disk cannot raise SIGBUS; a write that reaches
// past it is a positional write, which allocates what it writes and nothing more, as plain
// I/O does (holes stay holes). Mappings start at 1 MiB and double up to 64 MiB steps, within
// one budget for the process; bytes past a view's mapping go by plain I/O.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>

namespace tavrin::view {

// ---- The table of views ----------------------------------------------------------------------
// One entry per handle below kSlots, defined in os_view.cc; the inline fast paths at the end
// of this header read it so that a positional call on an active view pays no call for it.

constexpr int kSlots = 4096;

enum class State : uint8_t {
  kNone,       // not a handle the layer opened, or closed
  kPlain,      // plain positional I/O for good
  kCandidate,  // a view is allowed; set up at the first positional call
  kActive,     // served from the mapping; size known
  kStale,      // active, but the size must be looked up again first
};

struct View {
  State state = State::kNone;
  bool writable = false;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;      // the file's size
  uint64_t solid = 0;     // [0, solid) has all its blocks: stores through the mapping stay below
  uint8_t *base = nullptr;
  uint64_t mapped = 0;    // bytes of the mapping
};

extern View g_views[kSlots];

inline View *slot(int fd) { return fd >= 0 && fd < kSlots ? &g_views[fd] : nullptr; }

// ---- Operations --------------------------------------------------------------------------

// A handle the layer opened: notes its file, and drops the views of other handles on it.
// candidate: the open mode allows a view.
void note_open(int fd, bool candidate, bool writable);
// The handle is closed: its view and mapping go.
void note_close(int fd);

// Positional I/O through a view. Each returns false when the handle has no usable view for
// these bytes; the caller then makes the system call itself and reports the outcome with
// note_written. The fault seam has been consulted already.
inline bool read(int fd, uint64_t offset, void *buf, uint32_t count, uint32_t *got);
inline bool write(int fd, uint64_t offset, const void *buf, uint32_t count);
// The system call wrote count bytes at offset.
inline void note_written(int fd, uint64_t offset, uint32_t count);
// The file's size was set through the handle.
void note_size_set(int fd, uint64_t size);
// The size changed in a way the layer did not follow (a write at the file position): the
// view looks it up again before its next use.
void note_size_unknown(int fd);

// ---- Read-only mappings of journaled files ----------------------------------------------------
// A journaled handle (journal.h) reads the bytes no held page covers through a read-only shared
// mapping, kept by the journal, under the rules of views and within their budget (and their
// count of mapped bytes). PROT_READ: the mapping never writes the file.

// Not remote, plain I/O not asked for, a 64-bit build; the caller checks the share mode.
bool reading_map_allowed(int fd);
// Grows the read-only mapping of fd at *base (*mapped bytes; null and 0 for none yet) to at
// least [0, end); false when the budget or the system refuses, the mapping left as it was.
bool map_for_reading(int fd, uint8_t **base, uint64_t *mapped, uint64_t end);
void unmap_for_reading(uint8_t **base, uint64_t *mapped);

// ---- Fast paths -------------------------------------------------------------------------------
// An active view and bytes within the file and the mapping: served here. Anything else goes
// to the full operations in os_view.cc, which set views up, look sizes up, map and grow.

bool read_slow(int fd, View &v, uint64_t offset, void *buf, uint32_t count, uint32_t *got);
bool write_slow(int fd, View &v, uint64_t offset, const void *buf, uint32_t count);

inline bool read(int fd, uint64_t offset, void *buf, uint32_t count, uint32_t *got) {
  View *v = slot(fd);
  if (v == nullptr) return false;
  uint64_t end = offset + count;
  if (v->state == State::kActive && count != 0 && end <= v->size && end <= v->mapped) {
    std::memcpy(buf, v->base + offset, count);
    *got = count;
    return true;
  }
  return read_slow(fd, *v, offset, buf, count, got);
}

inline bool write(int fd, uint64_t offset, const void *buf, uint32_t count) {
  View *v = slot(fd);
  if (v == nullptr) return false;
  uint64_t end = offset + count;
  if (v->state == State::kActive) {
    // A write that grows the file, or reaches a hole, goes out as a positional write.
    if (end > v->solid || !v->writable) return false;
    if (end <= v->mapped) {
      std::memcpy(v->base + offset, buf, count);
      return true;
    }
  }
  return write_slow(fd, *v, offset, buf, count);
}

// A write from within the allocated prefix extends it; one past a hole leaves the hole.
inline void note_written(int fd, uint64_t offset, uint32_t count) {
  View *v = slot(fd);
  if (v == nullptr || v->state != State::kActive) return;
  uint64_t end = offset + count;
  if (offset <= v->solid && end > v->solid) v->solid = end;
  if (end > v->size) v->size = end;
}

}  // namespace tavrin::view
