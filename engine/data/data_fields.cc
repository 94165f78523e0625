// The data control block as other subsystems see it: the registry look-up, the header-image
// accessors and the field look-up by name that GET_DESCRIPTOR_XB and the key-expression parser
// use.
#include <cstddef>
#include <cstring>

#include "core/engine_state.h"
#include "data/data.h"
#include "data/data_int.h"

namespace tavrin {

int32_t lookup_data(int32_t handle, DataControlBlock **block) {
  int slot = 0;
  void *found = nullptr;
  if (int32_t rc = registry_lookup(handle, &slot, &found)) return rc;
  if (!block_is_data(found)) return XB_WRONG_KIND;
  *block = static_cast<DataControlBlock *>(found);
  return 0;
}

// The image runs past the declared array: address it from the block's base.
uint8_t *data_header(DataControlBlock *block) {
  return reinterpret_cast<uint8_t *>(block) + offsetof(DataControlBlock, header);
}
const uint8_t *data_header(const DataControlBlock *block) {
  return reinterpret_cast<const uint8_t *>(block) + offsetof(DataControlBlock, header);
}

uint32_t data_record_count(const DataControlBlock *block) {
  return get_u32le(data_header(block) + dbf::kRecordCountOffset);
}
uint32_t data_record_length(const DataControlBlock *block) {
  return get_u16le(data_header(block) + dbf::kRecordLengthOffset);
}
uint32_t data_header_length(const DataControlBlock *block) {
  return get_u16le(data_header(block) + dbf::kHeaderLengthOffset);
}

void set_data_record_count(DataControlBlock *block, uint32_t count) {
  put_u32le(data_header(block) + dbf::kRecordCountOffset, count);
}

int32_t find_field(const DataControlBlock *block, const char *name, FieldInfo *out) {
  const uint8_t *header = data_header(block);
  uint32_t position = 0;
  for (uint32_t i = 0; i < block->field_count; ++i) {
    const uint8_t *d = descriptor_at(header, i);
    uint32_t length = descriptor_field_length(d);
    if (std::memcmp(d + dbf::kNameOffset, name, dbf::kNameCompared) == 0) {
      out->index = i;
      out->type = d[dbf::kTypeOffset];
      out->length = length;
      out->decimals = d[dbf::kDecimalsOffset];
      out->position = position;
      return 0;
    }
    position += length;
  }
  return XB_FIELD_NOT_FOUND;
}

}  // namespace tavrin
