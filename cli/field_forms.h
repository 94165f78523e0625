// How the tool reads a field's bytes: as text, as one of the binary types of Visual FoxPro
// tables (file id 0x30 to 0x32: I integer, Y currency, T date and time, B double, and memo
// references held as 4-byte numbers), or as a memo reference written in digits.
#pragma once

#include <cstdint>
#include <string>

#include "tool.h"

namespace cli {

enum class FieldForm {
  kText,
  kInteger,      // I: 32-bit signed, little-endian
  kCurrency,     // Y: 64-bit signed count of ten-thousandths
  kDateTime,     // T: Julian day number and milliseconds since midnight, 32 bits each
  kDouble,       // B: IEEE double
  kTextMemo,     // M in digits (the engine's own tables, dBASE and FoxPro 2 writers)
  kBinaryMemo,   // M, G, P as a 4-byte block number
};

FieldForm form_of(uint8_t file_id, const Field &f);
// "integer, binary" and the like; null for text and memo references in digits.
const char *form_name(FieldForm form);
// The value of a binary field as text ("" for a blank date and time); false when the
// field's length is not its type's.
bool binary_value_text(FieldForm form, const uint8_t *bytes, uint32_t length, std::string *out);
// The bytes of a binary field for a value written as binary_value_text writes it (integer;
// currency with up to 4 decimals; date and time "YYYY-MM-DD HH:MM:SS" or a date alone;
// double). Blanks give the field's empty value, all zeros. False with *why when the text is
// no such value or the field's length is not its type's; out is written only on success.
bool binary_value_bytes(FieldForm form, const std::string &text, uint32_t length, uint8_t *out,
                        std::string *why);
// v little-endian into p[0..3], as the binary fields and memo references keep it.
void put_u32le(uint8_t *p, uint32_t v);
// The block a memo field refers to, 0 for none; false when the field holds no block number.
bool memo_reference(FieldForm form, const uint8_t *bytes, uint32_t length, uint32_t *block);

}  // namespace cli
