// Helpers shared by the data-file sources and not used outside engine/data: descriptor
// decoding and the memo bits of the file id byte.
#pragma once

#include <cstdint>

#include "data/data.h"
#include "data/dbf_format.h"
#include "memo/memo.h"
#include "os/byte_order.h"
#include "tavrin.h"

namespace tavrin {

// Field length of one 32-byte descriptor: byte 16, or the 16-bit value at 18-19 when it is 0.
inline uint32_t descriptor_field_length(const uint8_t *descriptor) {
  uint8_t short_length = descriptor[dbf::kLengthOffset];
  if (short_length != 0) return short_length;
  return get_u16le(descriptor + dbf::kExtendedLengthOffset);
}

// Address of descriptor index (0-based) within a header image.
inline uint8_t *descriptor_at(uint8_t *header, uint32_t index) {
  return header + dbf::kHeaderSize + dbf::kDescriptorSize * index;
}
inline const uint8_t *descriptor_at(const uint8_t *header, uint32_t index) {
  return header + dbf::kHeaderSize + dbf::kDescriptorSize * index;
}

inline bool has_memo_bits(uint8_t file_id) {
  return (file_id & dbf::kMemoBits) == dbf::kMemoBits;
}

// Whether a field of the header image keeps its data in the memo file (types M, G and P).
inline bool has_memo_field(const uint8_t *header, uint32_t field_count) {
  for (uint32_t i = 0; i < field_count; ++i) {
    uint8_t type = descriptor_at(header, i)[dbf::kTypeOffset];
    if (type == 'M' || type == 'G' || type == 'P') return true;
  }
  return false;
}

// The layout of the memo file of a data file with this header image.
inline MemoLayout table_memo_layout(const uint8_t *header, uint32_t field_count) {
  return memo_layout_for_table(header, has_memo_field(header, field_count));
}

}  // namespace tavrin
