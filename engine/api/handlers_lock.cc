// Lock handlers: pack fields to the lock subsystem. The lock functions are not built yet and
// refuse their calls with 8300.
#include "api/handlers.h"
#include "lock/lock.h"
#include "tavrin.h"

namespace tavrin {

namespace {

int32_t refuse(void *pack) { return finish(static_cast<XbPack *>(pack), lock_not_built()); }

}  // namespace

int32_t run_lock_xb(void *pack) { return refuse(pack); }
int32_t run_unlock_xb(void *pack) { return refuse(pack); }
int32_t run_lock_index_xb(void *pack) { return refuse(pack); }
int32_t run_unlock_index_xb(void *pack) { return refuse(pack); }
int32_t run_lock_data_xb(void *pack) { return refuse(pack); }
int32_t run_unlock_data_xb(void *pack) { return refuse(pack); }
int32_t run_relock_xb(void *pack) { return refuse(pack); }
int32_t run_relock_index_xb(void *pack) { return refuse(pack); }
int32_t run_relock_data_xb(void *pack) { return refuse(pack); }

int32_t run_check_remote_xb(void *pack) {
  RemotePack *p = static_cast<RemotePack *>(pack);
  int32_t remote = 0;
  if (int32_t rc = check_remote(p->handle, p->drive, &remote)) return finish(p, rc);
  p->remote = remote;
  return 0;
}

}  // namespace tavrin
