// Stand-ins for the data-file operations until the data subsystem is built: enough for the
// registry and shutdown to treat a data control block correctly.
#include "api/engine_state.h"
#include "data/data.h"
#include "os/os.h"

namespace tavrin {

int32_t lookup_data(int32_t handle, DataControlBlock **block) {
  int slot = 0;
  void *found = nullptr;
  if (int32_t rc = registry_lookup(handle, &slot, &found)) return rc;
  if (!block_is_data(found)) return XB_WRONG_KIND;
  *block = static_cast<DataControlBlock *>(found);
  return 0;
}

int32_t close_data(int32_t handle) {
  int slot = 0;
  void *found = nullptr;
  if (int32_t rc = registry_lookup(handle, &slot, &found)) return rc;
  if (int32_t rc = os_close(handle)) return rc;
  registry_clear_handle(slot);
  engine_free(found);
  registry_clear_block(slot);
  return 0;
}

int32_t flush_data_header(int32_t) { return 0; }
int32_t reload_data_header(int32_t) { return 0; }

}  // namespace tavrin
