// The field look-up by name that GET_DESCRIPTOR_XB and the key-expression parser use. The
// registry look-up and the header-image accessors are inline in data.h.
#include <cstddef>
#include <cstring>

#include "core/engine_state.h"
#include "data/data.h"
#include "data/data_int.h"

namespace tavrin {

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
