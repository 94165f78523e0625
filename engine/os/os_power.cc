// Power-loss recording (os_power.h). Runs under the engine mutex, as the rest of the layer.
#include "os/os_power.h"

#include <sys/stat.h>

#include "os/os.h"

namespace tavrin {
namespace power_detail {

// The note functions do not test this themselves; callers ask os_power_recording first.
bool g_recording = false;

namespace {

std::vector<PowerEvent> g_events;

// Gives 0 when fstat fails, the same value that the steps without a descriptor carry.
uint64_t inode_of(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

void add(PowerStep step, uint64_t inode, const char *name = nullptr,
         const char *new_name = nullptr) {
  PowerEvent e;
  e.step = step;
  e.inode = inode;
  if (name != nullptr) e.name = name;
  if (new_name != nullptr) e.new_name = new_name;
  g_events.push_back(std::move(e));
}

}  // namespace

void note_write(int fd, uint64_t offset, const void *bytes, size_t count) {
  add(PowerStep::kWrite, inode_of(fd));
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  g_events.back().offset = offset;
  // The bytes are copied into the event add just pushed, so the record holds even if the caller
  // reuses its buffer.
  g_events.back().bytes.assign(p, p + count);
}
void note_set_size(int fd, uint64_t size) {
  add(PowerStep::kSetSize, inode_of(fd));
  // A size change has no position, so offset carries the new size.
  g_events.back().offset = size;
}
void note_sync_file(int fd) { add(PowerStep::kSyncFile, inode_of(fd)); }
void note_create(const char *name, int fd) { add(PowerStep::kCreate, inode_of(fd), name); }
void note_link(const char *name, int fd) { add(PowerStep::kLink, inode_of(fd), name); }
void note_unlink(const char *name) { add(PowerStep::kUnlink, 0, name); }
// No descriptor comes with a rename, so the event is known by its two names alone.
void note_rename(const char *old_name, const char *new_name) {
  add(PowerStep::kRename, 0, old_name, new_name);
}
void note_sync_dir() { add(PowerStep::kSyncDir, 0); }

static const std::vector<PowerEvent> &events() { return g_events; }
// Swapping with an empty temporary also frees the storage, which a plain clear would keep.
static void clear() { std::vector<PowerEvent>().swap(g_events); }

}  // namespace power_detail

void os_power_record_start() {
  power_detail::clear();
  power_detail::g_recording = true;
}
void os_power_record_stop() { power_detail::g_recording = false; }
// Refers to the live list, not a copy: the next start empties it, and steps noted meanwhile may
// move its elements.
const std::vector<PowerEvent> &os_power_events() { return power_detail::events(); }

}  // namespace tavrin
