// System functions: INIT_XB, EXIT_XB and the exit routine, MEMORY_XB, BACKUP_FILE_XB,
// STAT_HANDLE_XB, GET_EXTENDED_ERROR_XB, the system variables and NO_OPERATION_XB.
#include "api/dispatch.h"
#include "api/handlers.h"
#include "composite/composite.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "index/index.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

namespace {

void install_default_hooks() {
  sysvars_set_default_hooks({builtin_compare, builtin_key_builder, builtin_key_parser});
}

void shut_down_engine() {
  if (registry_exists()) {
    close_all_files();
    os_journal_commit_marked();  // every file closed commits in one group
    registry_destroy();
  }
  release_composite_state();
  release_work_buffers();
  engine_mutex_close();
  set_engine_started(false);
}

bool sysvar_read_only(uint32_t item) { return item >= 22 && item <= 29; }

}  // namespace

// The exit routine: EXIT_XB's work without the entry and its mutex, for atexit(). It runs
// when no call is inside the engine any more, so it stands in for the mutex's holder.
extern "C" void tavrin_exit_routine(void) {
  engine_mutex_note_taken();
  shut_down_engine();
  engine_mutex_note_released();
}

int32_t run_invalid_function(XbPack &p) { return finish(p, XB_BAD_FUNCTION); }

int32_t run_init_xb(InitPack &p) {
  install_default_hooks();
  sysvars_set_defaults();
  if (engine_started()) return finish(p, XB_ALREADY_STARTED);
  set_engine_os_version(os_kernel_version());
  os_raise_open_file_limit(p.files_wanted);
  if (int32_t rc = registry_create()) return finish(p, rc);
  set_engine_started(true);
  p.os_version = engine_os_version();
  p.engine_version = XB_ENGINE_VERSION;
  p.constant5 = 5;
  p.exit_routine = tavrin_exit_routine;
  return 0;
}

int32_t run_exit_xb(XbPack &) {
  shut_down_engine();
  return 0;
}

int32_t run_memory_xb(MemoryPack &p) {
  p.bytes_free = os_available_memory();
  return 0;
}

int32_t run_backup_file_xb(HandleNamePack &p) {
  return finish(p, backup_file(p.handle, p.name));
}

int32_t run_stat_handle_xb(HandlePack &p) {
  p.kind = registry_kind_of(p.handle);
  return 0;
}

int32_t run_get_extended_error_xb(ExtendedErrorPack &p) {
  p.stat = os_last_error();
  p.zero2 = p.zero3 = p.zero4 = 0;
  return 0;
}

int32_t run_query_sysvars(SysvarPack &p) {
  uint32_t item = static_cast<uint32_t>(p.item);
  if (item >= static_cast<uint32_t>(kSysvarCount)) return finish(p, XB_BAD_SYSVAR);
  p.value = sysvar(static_cast<int>(item));
  return 0;
}

int32_t run_set_sysvars(SysvarPack &p) {
  uint32_t item = static_cast<uint32_t>(p.item);
  if (item >= static_cast<uint32_t>(kSysvarCount)) return finish(p, XB_BAD_SYSVAR);
  if (sysvar_read_only(item)) return finish(p, XB_SYSVAR_READ_ONLY);
  p.value = sysvar_exchange(static_cast<int>(item), p.value);
  return 0;
}

int32_t run_no_operation_xb(XbPack &) { return 0; }

}  // namespace tavrin
