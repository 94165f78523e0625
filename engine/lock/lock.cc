// The lock subsystem's refusals until its functions are built, and the remote-storage query.
#include "lock/lock.h"

#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

int32_t lock_not_built() { return XB_BAD_FUNCTION; }

int32_t check_remote(int32_t handle, int32_t drive, int32_t *remote) {
  if (handle != 0) {
    *remote = os_handle_is_remote(handle);
    return 0;
  }
  return os_drive_is_remote(drive, remote);
}

}  // namespace tavrin
