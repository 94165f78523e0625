// System functions: INIT_XB, EXIT_XB and the exit routine, MEMORY_XB, BACKUP_FILE_XB,
// STAT_HANDLE_XB, GET_EXTENDED_ERROR_XB, the system variables and NO_OPERATION_XB.
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "api/dispatch.h"
#include "api/engine_state.h"
#include "api/handlers.h"
#include "data/data.h"
#include "index/index.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

namespace {

constexpr uint32_t kBackupBufferSize = 8192;
constexpr uint32_t kBackupOpenMode = 274;  // 0x112: read-write, exclusive, sequential
constexpr rlim_t kMinOpenFiles = 20;

int32_t read_os_version() {
  struct utsname u;
  if (uname(&u) != 0) return 0;
  char *end = nullptr;
  long major = std::strtol(u.release, &end, 10);
  long minor = (end != nullptr && *end == '.') ? std::strtol(end + 1, nullptr, 10) : 0;
  return static_cast<int32_t>(major * 100 + minor);
}

// Raises the soft open-file limit to at least 20, and to `wanted` when that is more than the
// system then allows, within the hard limit. Nothing depends on the outcome.
void raise_open_file_limit(int32_t wanted) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t target = lim.rlim_cur < kMinOpenFiles ? kMinOpenFiles : lim.rlim_cur;
  if (wanted > 0 && static_cast<rlim_t>(wanted) > target) target = static_cast<rlim_t>(wanted);
  if (lim.rlim_max != RLIM_INFINITY && target > lim.rlim_max) target = lim.rlim_max;
  if (target == lim.rlim_cur) return;
  lim.rlim_cur = target;
  setrlimit(RLIMIT_NOFILE, &lim);
}

void install_default_hooks() {
  sysvars_set_default_hooks({builtin_compare, builtin_key_builder, builtin_key_parser});
}

// Closes every registered file from the highest slot down, each with the close of its kind.
// A file whose close was refused is dropped from the registry all the same, its block freed,
// so that shutting down never leaks engine memory.
void close_all_files() {
  for (int slot = kRegistrySlots - 1; slot >= 0; --slot) {
    int32_t handle = registry_handle_at(slot);
    void *block = registry_block_at(slot);
    if (handle == 0 || block == nullptr) continue;
    if (block_is_data(block)) close_data(handle);
    else close_index(handle);
    if (registry_handle_at(slot) == handle && registry_block_at(slot) == block) {
      engine_free(block);
      registry_set(slot, 0, nullptr);
    }
  }
}

void remove_reindex_work_file() {
  int32_t file = reindex_work_file();
  if (file == 0) return;
  os_close(file);
  const char *name = static_cast<const char *>(work_buffer(WorkBuffer::kReindex));
  if (name != nullptr) os_delete(name);
  set_reindex_work_file(0);
}

void release_work_buffers() {
  for (int i = 0; i < static_cast<int>(WorkBuffer::kCount); ++i) {
    WorkBuffer which = static_cast<WorkBuffer>(i);
    engine_free(work_buffer(which));
    set_work_buffer(which, nullptr);
  }
}

void shut_down_engine() {
  if (registry_exists()) {
    close_all_files();
    registry_destroy();
  }
  remove_reindex_work_file();
  release_work_buffers();
  engine_mutex_close();
  set_engine_started(false);
}

// Writes pending header changes of a file before it is copied.
int32_t flush_before_backup(int32_t handle, void *block) {
  uint32_t state = static_cast<uint32_t *>(block)[1];
  if ((state & XB_STATE_CHANGED) == 0) return 0;
  if (state & XB_STATE_SHARED) return XB_BACKUP_SHARED_DIRTY;
  return block_is_data(block) ? flush_data_header(handle) : flush_index_header(handle);
}

int32_t copy_file_contents(int32_t source, int32_t copy, uint8_t *buffer) {
  uint32_t pos = 0;
  if (int32_t rc = os_seek(source, 0, 0, &pos)) return rc;
  for (;;) {
    uint32_t got = 0;
    if (int32_t rc = os_read(source, buffer, kBackupBufferSize, &got)) return rc;
    for (uint32_t done = 0; done < got;) {
      uint32_t put = 0;
      if (int32_t rc = os_write(copy, buffer + done, got - done, &put)) return rc;
      done += put;
    }
    if (got < kBackupBufferSize) return 0;
  }
}

int32_t backup_file(int32_t handle, const char *name) {
  int slot = 0;
  void *block = nullptr;
  if (int32_t rc = registry_lookup(handle, &slot, &block)) return rc;
  if (int32_t rc = flush_before_backup(handle, block)) return rc;
  uint8_t *buffer = nullptr;
  if (int32_t rc = engine_alloc_as(kBackupBufferSize, &buffer)) return rc;
  int32_t copy = 0;
  int32_t rc = os_create_new(name);
  if (rc == 0) rc = os_open(name, kBackupOpenMode, &copy);
  if (rc == 0) rc = copy_file_contents(handle, copy, buffer);
  engine_free(buffer);
  if (copy != 0) {
    int32_t close_rc = os_close(copy);
    if (rc == 0) rc = close_rc;
  }
  return rc;
}

uint32_t available_memory() {
  long pages = sysconf(_SC_AVPHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  unsigned long long bytes = static_cast<unsigned long long>(pages) * page_size;
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

bool sysvar_read_only(uint32_t item) { return item >= 22 && item <= 29; }

}  // namespace

// The exit routine: EXIT_XB's work without the entry and its mutex, for atexit().
extern "C" void tavrin_exit_routine(void) { shut_down_engine(); }

int32_t run_invalid_function(void *pack) {
  return finish(static_cast<XbPack *>(pack), XB_BAD_FUNCTION);
}

int32_t run_init_xb(void *pack) {
  InitPack *p = static_cast<InitPack *>(pack);
  install_default_hooks();
  sysvars_set_defaults();
  if (engine_started()) return finish(p, XB_ALREADY_STARTED);
  set_engine_os_version(read_os_version());
  raise_open_file_limit(p->files_wanted);
  if (int32_t rc = registry_create()) return finish(p, rc);
  set_engine_started(true);
  p->os_version = engine_os_version();
  p->engine_version = XB_ENGINE_VERSION;
  p->constant5 = 5;
  p->exit_routine = tavrin_exit_routine;
  return 0;
}

int32_t run_exit_xb(void *) {
  shut_down_engine();
  return 0;
}

int32_t run_memory_xb(void *pack) {
  static_cast<MemoryPack *>(pack)->bytes_free = available_memory();
  return 0;
}

int32_t run_backup_file_xb(void *pack) {
  HandleNamePack *p = static_cast<HandleNamePack *>(pack);
  return finish(p, backup_file(p->handle, p->name));
}

int32_t run_stat_handle_xb(void *pack) {
  HandlePack *p = static_cast<HandlePack *>(pack);
  int slot = 0;
  void *block = nullptr;
  if (registry_lookup(p->handle, &slot, &block) != 0) p->kind = -1;
  else p->kind = block_is_data(block) ? 1 : 0;
  return 0;
}

int32_t run_get_extended_error_xb(void *pack) {
  ExtendedErrorPack *p = static_cast<ExtendedErrorPack *>(pack);
  p->stat = os_last_error();
  p->zero2 = p->zero3 = p->zero4 = 0;
  return 0;
}

int32_t run_query_sysvars(void *pack) {
  SysvarPack *p = static_cast<SysvarPack *>(pack);
  uint32_t item = static_cast<uint32_t>(p->item);
  if (item >= static_cast<uint32_t>(kSysvarCount)) return finish(p, XB_BAD_SYSVAR);
  p->value = sysvar(static_cast<int>(item));
  return 0;
}

int32_t run_set_sysvars(void *pack) {
  SysvarPack *p = static_cast<SysvarPack *>(pack);
  uint32_t item = static_cast<uint32_t>(p->item);
  if (item >= static_cast<uint32_t>(kSysvarCount)) return finish(p, XB_BAD_SYSVAR);
  if (sysvar_read_only(item)) return finish(p, XB_SYSVAR_READ_ONLY);
  p->value = sysvar_exchange(static_cast<int>(item), p->value);
  return 0;
}

int32_t run_no_operation_xb(void *) { return 0; }

}  // namespace tavrin
