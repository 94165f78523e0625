// Stand-ins for the index-file operations until the index subsystem is built.
#include "api/engine_state.h"
#include "index/index.h"
#include "os/os.h"

namespace tavrin {

// Data files and indexes share one registry, so a handle found there may still be of the wrong
// kind; *block is written only on success.
int32_t lookup_index(int32_t handle, IndexControlBlock **block) {
  int slot = 0;
  void *found = nullptr;
  if (int32_t rc = registry_lookup(handle, &slot, &found)) return rc;
  if (block_is_data(found)) return XB_WRONG_KIND;
  *block = static_cast<IndexControlBlock *>(found);
  return 0;
}

int32_t close_index(int32_t handle) {
  int slot = 0;
  void *found = nullptr;
  if (int32_t rc = registry_lookup(handle, &slot, &found)) return rc;
  // A failed close returns before anything is released, so the slot keeps its handle and block.
  if (int32_t rc = os_close(handle)) return rc;
  registry_clear_handle(slot);
  engine_free(found);
  registry_clear_block(slot);
  return 0;
}

int32_t flush_index_header(int32_t) { return 0; }

}  // namespace tavrin
