// Views of files whose enforced open mode denies others writing (os_view.h). One table entry per handle
// below kSlots; callers hold the engine mutex, as for every positional call of the layer.
#include "os/os_view.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "os/journal.h"
#include "os/os.h"

namespace tavrin {

namespace view {
View g_views[kSlots];
}  // namespace view

namespace {

using view::g_views;
using view::slot;
using view::State;
using view::View;

constexpr uint64_t kMapUnit = uint64_t{1} << 20;
constexpr uint64_t kMapStep = uint64_t{64} << 20;
constexpr uint64_t kDefaultBudget = uint64_t{1} << 30;

// Changed under the engine mutex; read without it by STAT_INDEX_XB.
std::atomic<uint64_t> g_mapped_total{0};
uint64_t g_budget = kDefaultBudget;
int g_plain_setting = -1;  // -1: not read yet from TAVRIN_PLAIN_IO

bool plain_io_asked() {
  if (g_plain_setting < 0) {
    const char *env = std::getenv("TAVRIN_PLAIN_IO");
    g_plain_setting = env != nullptr && env[0] != 0 && env[0] != '0' ? 1 : 0;
  }
  return g_plain_setting == 1;
}

void unmap_bytes(uint8_t **base, uint64_t *mapped) {
  if (*base != nullptr) {
    munmap(*base, *mapped);
    g_mapped_total.fetch_sub(*mapped, std::memory_order_relaxed);
  }
  *base = nullptr;
  *mapped = 0;
}

void unmap(View &v) { unmap_bytes(&v.base, &v.mapped); }

void make_plain(View &v) {
  unmap(v);
  v.state = State::kPlain;
}

// Looks the size up, and how far the file is allocated without a hole; false when the view
// cannot go on. Where holes cannot be looked up, no store goes through the mapping.
bool learn_size(int fd, View &v) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != v.dev || st.st_ino != v.ino) return false;
  v.size = uint64_t(st.st_size);
  off_t hole = lseek(fd, 0, SEEK_HOLE);
  v.solid = hole < 0 ? 0 : uint64_t(hole) < v.size ? uint64_t(hole) : v.size;
  return true;
}

bool is_remote(int fd) { return os_handle_is_remote(fd) != 0; }

// Makes a candidate or stale view usable; false when the handle goes plain.
bool ready(int fd, View &v) {
  if (v.state == State::kActive) return true;
  if (v.state == State::kCandidate) {
    if (is_remote(fd) || !learn_size(fd, v)) {
      make_plain(v);
      return false;
    }
    v.state = State::kActive;
    return true;
  }
  if (v.state == State::kStale) {
    if (!learn_size(fd, v)) {
      make_plain(v);
      return false;
    }
    v.state = State::kActive;
    return true;
  }
  return false;
}

// Grows a shared mapping of fd at *base (*mapped bytes) to at least [0, end) when the budget
// allows; false otherwise, the mapping left as it was. A mapping may reach past the end of the
// file; only bytes within the file are ever touched.
bool grow_mapping(int fd, uint8_t **base, uint64_t *mapped, uint64_t end, int prot) {
  if (end <= *mapped) return true;
  // Doubling from 1 MiB, then 64 MiB steps: small files map little, large ones remap seldom.
  uint64_t grown = *mapped < kMapStep ? 2 * *mapped : *mapped + kMapStep;
  uint64_t want = (end + kMapUnit - 1) / kMapUnit * kMapUnit;
  if (want < grown) want = grown;
  if (g_mapped_total.load(std::memory_order_relaxed) - *mapped + want > g_budget) return false;
  void *p = *base == nullptr ? mmap(nullptr, size_t(want), prot, MAP_SHARED, fd, 0)
                             : mremap(*base, size_t(*mapped), size_t(want), MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  g_mapped_total.fetch_add(want - *mapped, std::memory_order_relaxed);
  *base = static_cast<uint8_t *>(p);
  *mapped = want;
  return true;
}

bool mapped_through(int fd, View &v, uint64_t end) {
  return grow_mapping(fd, &v.base, &v.mapped, end, PROT_READ | (v.writable ? PROT_WRITE : 0));
}

}  // namespace

namespace view {

void note_open(int fd, bool candidate, bool writable) {
  View *v = slot(fd);
  struct stat st;
  bool known = fstat(fd, &st) == 0;
  // Another handle of this process on the same file could change its size: neither keeps a
  // view.
  bool shared = false;
  if (known) {
    for (View &other : g_views) {
      if (other.state != State::kNone && other.dev == st.st_dev && other.ino == st.st_ino) {
        make_plain(other);
        shared = true;
      }
    }
  }
  if (v == nullptr) return;
  unmap(*v);
  *v = View{};
  v->writable = writable;
  if (known) {
    v->dev = st.st_dev;
    v->ino = st.st_ino;
  }
  bool allowed = known && !shared && sizeof(void *) >= 8 && !plain_io_asked() &&
                 S_ISREG(st.st_mode);
  v->state = allowed && candidate ? State::kCandidate : State::kPlain;
}

void note_close(int fd) {
  View *v = slot(fd);
  if (v == nullptr) return;
  unmap(*v);
  *v = View{};
}

bool read_slow(int fd, View &v, uint64_t offset, void *buf, uint32_t count, uint32_t *got) {
  if (!ready(fd, v)) return false;
  uint64_t avail = offset >= v.size ? 0 : v.size - offset;
  uint32_t n = avail < count ? uint32_t(avail) : count;
  if (n != 0 && !mapped_through(fd, v, offset + n)) return false;
  if (n != 0) std::memcpy(buf, v.base + offset, n);
  *got = n;
  return true;
}

bool write_slow(int fd, View &v, uint64_t offset, const void *buf, uint32_t count) {
  if (!v.writable || !ready(fd, v)) return false;
  if (offset + count > v.solid || !mapped_through(fd, v, offset + count)) return false;
  std::memcpy(v.base + offset, buf, count);
  return true;
}

// A file made longer ends in a hole; a shorter one is allocated at most to its end.
void note_size_set(int fd, uint64_t size) {
  View *v = slot(fd);
  if (v == nullptr || v->state != State::kActive) return;
  v->size = size;
  if (v->solid > size) v->solid = size;
}

void note_size_unknown(int fd) {
  View *v = slot(fd);
  if (v != nullptr && v->state == State::kActive) v->state = State::kStale;
}

bool reading_map_allowed(int fd) {
  return sizeof(void *) >= 8 && !plain_io_asked() && !is_remote(fd);
}

bool map_for_reading(int fd, uint8_t **base, uint64_t *mapped, uint64_t end) {
  return grow_mapping(fd, base, mapped, end, PROT_READ);
}

void unmap_for_reading(uint8_t **base, uint64_t *mapped) { unmap_bytes(base, mapped); }

}  // namespace view

void os_set_plain_io(bool plain) { g_plain_setting = plain ? 1 : 0; }
bool os_plain_io() { return plain_io_asked(); }

uint64_t os_view_bytes() { return g_mapped_total.load(std::memory_order_relaxed); }
void os_set_view_budget(uint64_t bytes) { g_budget = bytes; }

bool os_handle_has_view(int32_t handle) {
  View *v = slot(handle);
  return v != nullptr && (v->state == State::kActive || v->state == State::kStale);
}

void os_refresh(int32_t handle) {
  view::note_size_unknown(handle);
  if (journal::active(handle)) journal::refresh(handle, false);
}

void os_refresh_even_held(int32_t handle) {
  view::note_size_unknown(handle);
  if (journal::active(handle)) journal::refresh(handle, true);
}

}  // namespace tavrin
