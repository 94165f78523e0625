// The fields and memo references the checks and repairs share.
#include <cstring>

#include "composite/check.h"
#include "data/data.h"

namespace tavrin {

// Copies each descriptor through describe_field, which numbers fields from 1. The first failure
// returns its code with *count unset, so the array counts as filled only after a 0.
int32_t checked_fields(int32_t handle, CheckedField *fields, uint32_t *count) {
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  uint32_t n = block->field_count < kMaxCheckedFields ? block->field_count : kMaxCheckedFields;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t number = 0, position = 0;
    uint8_t d[dbf::kDescriptorSize];
    if (int32_t rc = describe_field(handle, i + 1, nullptr, &number, &position, d)) return rc;
    CheckedField &f = fields[i];
    // Clearing all 12 bytes keeps a closing NUL even when the name fills its 11.
    std::memset(f.name, 0, sizeof f.name);
    std::memcpy(f.name, d + dbf::kNameOffset, dbf::kNameSize);
    f.type = d[dbf::kTypeOffset];
    // A length byte of 0 selects the 16-bit length: bytes 0x2C 0x01 there give 300.
    f.length = d[dbf::kLengthOffset] != 0 ? d[dbf::kLengthOffset]
                                          : get_u16le(d + dbf::kExtendedLengthOffset);
    f.position = position;
  }
  *count = n;
  return 0;
}

// Only outer blanks are trimmed: "  12 " gives block 12, while "1 2" is kBad and leaves *block 0.
MemoRef memo_reference(const uint8_t *field, uint32_t length, uint32_t *block) {
  uint32_t begin = 0, end = length;
  while (begin < end && field[begin] == ' ') ++begin;
  while (end > begin && field[end - 1] == ' ') --end;
  *block = 0;
  if (begin == end) return MemoRef::kNone;
  uint64_t n = 0;
  for (uint32_t i = begin; i < end; ++i) {
    if (field[i] < '0' || field[i] > '9') return MemoRef::kBad;
    n = n * 10 + (field[i] - '0');
    // Testing after each digit keeps n from wrapping however long the field is; 4294967295 passes,
    // 4294967296 is kBad.
    if (n > 0xFFFFFFFFu) return MemoRef::kBad;
  }
  *block = static_cast<uint32_t>(n);
  return n == 0 ? MemoRef::kNone : MemoRef::kBlock;
}

namespace {

bool is_binary_memo_field(uint8_t file_id, const CheckedField &field) {
  bool memo_type = field.type == 'M' || field.type == 'G' || field.type == 'P';
  return dbf::is_visual_foxpro_id(file_id) && memo_type && field.length == 4;
}

}  // namespace

bool is_memo_field(uint8_t file_id, const CheckedField &field) {
  // G and P fields count only in the binary form, M fields in either.
  return field.type == 'M' || is_binary_memo_field(file_id, field);
}

MemoRef memo_field_reference(uint8_t file_id, const CheckedField &field, const uint8_t *record,
                             uint32_t *block) {
  const uint8_t *bytes = record + field.position;
  if (!is_binary_memo_field(file_id, field)) return memo_reference(bytes, field.length, block);
  *block = std::memcmp(bytes, "    ", 4) == 0 ? 0 : get_u32le(bytes);
  return *block == 0 ? MemoRef::kNone : MemoRef::kBlock;
}

}  // namespace tavrin
