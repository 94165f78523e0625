// Stand-ins for the data-file operations until the data subsystem is built: enough for the
// registry and shutdown to treat a data control block correctly.
#include "api/engine_state.h"
#include "data/data.h"
#include "os/os.h"

#include <cstddef>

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

namespace tavrin {

// The image runs past the declared array: address it from the block's base.
uint8_t *data_header(DataControlBlock *block) {
  return reinterpret_cast<uint8_t *>(block) + offsetof(DataControlBlock, header);
}
const uint8_t *data_header(const DataControlBlock *block) {
  return reinterpret_cast<const uint8_t *>(block) + offsetof(DataControlBlock, header);
}
uint32_t data_record_count(const DataControlBlock *block) {
  const uint8_t *h = data_header(block);
  return h[4] | (h[5] << 8) | (h[6] << 16) | (static_cast<uint32_t>(h[7]) << 24);
}
uint32_t data_record_length(const DataControlBlock *block) {
  return data_header(block)[10] | (data_header(block)[11] << 8);
}
uint32_t data_header_length(const DataControlBlock *block) {
  return data_header(block)[8] | (data_header(block)[9] << 8);
}
int32_t read_record(int32_t, uint32_t, void *) { return XB_BAD_FUNCTION; }
int32_t write_record(int32_t, uint32_t, const void *) { return XB_BAD_FUNCTION; }
int32_t append_record(int32_t, DataControlBlock *, const void *, uint32_t *) {
  return XB_BAD_FUNCTION;
}
int32_t find_field(const DataControlBlock *, const char *, FieldInfo *) {
  return XB_FIELD_NOT_FOUND;
}

}  // namespace tavrin
