// Name upper-casing: field names, key expressions and upper-cased key parts are taken as
// console code-page (437) text and upper-cased the way the system code page (1252) does it,
// through one 256-byte table. The same table is the default collation of national-language
// indexes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin {

constexpr int32_t kConsoleCodePage = 437;

// byte -> upper-case byte; byte 0 maps to 0.
extern const uint8_t kUpcaseTable[256];

// Upper-cases the text in place up to its first NUL or n bytes; returns its length.
size_t upcase_text(uint8_t *text, size_t n);
// As upcase_text, then fills the rest of the n-byte field with NULs.
size_t upcase_text_fill(uint8_t *text, size_t n);

}  // namespace tavrin
