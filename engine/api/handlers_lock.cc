// Lock handlers: CHECK_REMOTE_XB; the lock functions are not built yet and refuse their
// calls as invalid functions.
#include "api/handlers.h"
#include "os/os.h"

#include "tavrin.h"

namespace tavrin {

int32_t run_lock_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_unlock_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_lock_index_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_unlock_index_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_lock_data_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_unlock_data_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_relock_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_relock_index_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_relock_data_xb(void *pack) { return run_invalid_function(pack); }

// CHECK_REMOTE_XB: a handle is asked about first; 0 asks about a drive instead.
int32_t run_check_remote_xb(void *pack) {
  RemotePack *p = static_cast<RemotePack *>(pack);
  if (p->handle != 0) {
    p->remote = os_handle_is_remote(p->handle);
    return 0;
  }
  int32_t remote = 0;
  if (int32_t rc = os_drive_is_remote(p->drive, &remote)) return finish(p, rc);
  p->remote = remote;
  return 0;
}

}  // namespace tavrin
