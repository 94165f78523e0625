// Stand-ins for the data-file operations until the data subsystem is built: enough for the
// registry and shutdown to treat a data control block correctly.
#include "api/engine_state.h"
#include "data/data.h"
#include "os/os.h"

#include <cstddef>

namespace tavrin {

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

namespace tavrin {

int32_t read_record(int32_t, uint32_t, void *) { return XB_BAD_FUNCTION; }
int32_t write_record(int32_t, uint32_t, const void *) { return XB_BAD_FUNCTION; }
int32_t append_record(int32_t, DataControlBlock *, const void *, uint32_t *) {
  return XB_BAD_FUNCTION;
}
}  // namespace tavrin
