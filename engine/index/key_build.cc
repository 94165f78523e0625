// The built-in key builder: turns one record of the bound data file into the key of an index
// by following the component descriptors of its header, and the numeric text conversion of
// integer keys. Every component is checked against the key length and the record length
// before a byte of it is copied, so a damaged header or a data file of another layout bound
// at open is refused instead of read or written out of bounds.
#include <cstring>

#include "core/engine_state.h"
#include "core/upcase.h"
#include "data/data.h"
#include "index/index.h"
#include "index/ix3_format.h"
#include "index/keys.h"

namespace tavrin {

namespace {

constexpr uint32_t kDefaultTextChars = 15;  // numeric text read when descriptor 1 holds 0

bool is_integer_code(uint32_t code) { return code >= 3 && code <= 6; }

bool is_numeric_type(uint8_t type) { return type == 'N' || type == 'F'; }

// The key of an integer index: the field's text converted, 2 or 4 bytes low byte first.
int32_t put_integer_component(const uint8_t *header, uint32_t code, const uint8_t *data,
                              uint32_t data_len, const ix3::KeyComponent &c, uint8_t *out) {
  uint32_t chars = ix3::component_at(header, ix3::kTextLengthDescriptor);
  uint32_t room = data_len - c.offset;  // offset checked by the caller
  if (chars == 0) chars = kDefaultTextChars < room ? kDefaultTextChars : room;
  if (chars > room) return XB_BAD_KEY_LENGTH;
  uint32_t value = numeric_text_value(data + c.offset, chars);
  if (code <= 4) put_u16le(out, static_cast<uint16_t>(value));
  else put_u32le(out, value);
  return 0;
}

// Components are a few bytes long; a plain loop beats a library call for them.
void copy_component(uint8_t *to, const uint8_t *from, uint32_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
}

}  // namespace

uint32_t numeric_text_value(const uint8_t *text, uint32_t chars, uint32_t *used) {
  uint32_t i = 0;
  while (i < chars && text[i] == ' ') ++i;
  bool negative = false;
  if (i < chars && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < chars && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  if (used != nullptr) *used = i;
  return negative ? 0u - value : value;
}

int32_t build_key_builtin(const IndexControlBlock *index, uint32_t record_len,
                          const uint8_t *record, uint8_t *key) {
  const uint8_t *header = index->header;
  uint32_t sort_field = ix3::header_u32(header, ix3::kSortFieldAt);
  uint32_t code = ix3::sort_code(sort_field);
  uint32_t keylen = ix3::header_u32(header, ix3::kKeyLengthAt);
  uint32_t count = ix3::header_u32(header, ix3::kComponentCountAt);
  uint32_t enumerator = ix3::allows_duplicates(sort_field) ? ix3::kEnumeratorSize : 0;
  if (keylen > ix3::kMaxKeyLength || keylen < enumerator || count > ix3::kMaxComponents) {
    return XB_BAD_KEY_LENGTH;
  }
  const uint8_t *data = record + 1;  // after the delete mark
  uint32_t data_len = record_len == 0 ? 0 : record_len - 1;
  uint32_t room = keylen - enumerator, at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ix3::KeyComponent c = ix3::decode_component(ix3::component_at(header, i));
    bool integer = is_integer_code(code) && is_numeric_type(c.type);
    uint32_t bytes = integer ? (code <= 4 ? 2u : 4u) : c.length;
    if (bytes > room - at) return XB_BAD_KEY_LENGTH;
    if (integer) {
      if (c.offset >= data_len) return XB_BAD_KEY_LENGTH;
      if (int32_t rc = put_integer_component(header, code, data, data_len, c, key + at)) return rc;
    } else {
      if (static_cast<uint32_t>(c.offset) + c.length > data_len) return XB_BAD_KEY_LENGTH;
      copy_component(key + at, data + c.offset, c.length);
      if (c.type == ix3::kUpperCharType) upcase_text_fill(key + at, c.length);
    }
    at += bytes;
  }
  if (at != room) return XB_BAD_KEY_LENGTH;
  if (enumerator != 0) put_u16be(key + at, 0);
  uint8_t mark = static_cast<uint8_t>(sysvar_u32(XB_SV_RECORD_MARK));
  return mark != 0 && record[0] == mark ? XB_RECORD_MARKED : 0;
}

int32_t builtin_key_builder(int32_t handle, const void *record, void *key, int32_t *keylen,
                            int32_t *sortfield) {
  if (key == nullptr) return XB_NO_KEY_BUFFER;
  if (record == nullptr) return XB_NO_RECORD_BUFFER;
  IndexControlBlock *index = nullptr;
  if (int32_t rc = lookup_index(handle, &index)) return rc;
  if (index->data_handle == -1) return XB_NO_DATA_FILE;
  DataControlBlock *data = nullptr;
  if (int32_t rc = lookup_data(index->data_handle, &data)) return rc;
  int32_t rc = build_key_builtin(index, data_record_length(data),
                                 static_cast<const uint8_t *>(record), static_cast<uint8_t *>(key));
  if (rc != 0 && rc != XB_RECORD_MARKED) return rc;
  if (keylen != nullptr) {
    *keylen = static_cast<int32_t>(ix3::header_u32(index->header, ix3::kKeyLengthAt));
  }
  if (sortfield != nullptr) {
    *sortfield = static_cast<int32_t>(ix3::header_u32(index->header, ix3::kSortFieldAt));
  }
  return rc;
}

}  // namespace tavrin
