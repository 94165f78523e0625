// Keys inside the index subsystem: the key expression (copy into a header, compilation into
// key components), building the key of a record, comparing two keys of an open index through
// its sort function (with a direct path to the built-in routine so the tree does not look the
// handle up for every comparison), the highest possible key and the default collation table.
// Everything here runs under the engine mutex; the code-2 highest-key area is engine-wide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrin.h"

namespace tavrin {

// ---- Key expression --------------------------------------------------------------------------

// Copies the caller's expression into the 160-byte expression field of an index header image:
// the text up to its NUL and never a byte past it, upper-cased, the rest of the field zero.
// XB_EXPR_UNTERMINATED when no NUL came within 160 bytes (the field is then left unchanged). A null
// text is taken as an empty one.
int32_t copy_key_expression(uint8_t *header, const char *text);

// The work of the built-in key-expression parser (builtin_key_parser): compiles the
// expression held in the index's header image against the fields of the data file, appending
// component descriptors after those already counted at header offset 44, and gives the summed
// component length (enumerator not included). Codes: XB_NO_DATA_FILE index bound to no data file
// (or no data block given), XB_EXPR_EMPTY empty expression, XB_EXPR_NAME_TOO_LONG name of 11 or
// more characters, XB_EXPR_BAD_NAME name that names nothing, empty name or a term starting with "+"
// or ")", XB_EXPR_TOO_MANY more than 16 components or distinct field names or a second component of
// an integer key, XB_EXPR_BAD_SUBSTR SUBSTR syntax or start or count below 1 or SUBSTR in an
// integer key, XB_EXPR_SUBSTR_RANGE SUBSTR past its field, XB_EXPR_UNCLOSED missing ")",
// XB_BAD_KEY_LENGTH plain field longer than 64. A failure leaves the components appended so far.
int32_t compile_key_expression(const DataControlBlock *data, IndexControlBlock *index,
                               int32_t *keylen);

// ---- Key building ----------------------------------------------------------------------------

// Numeric text to a 32-bit value: reads at most chars characters; skips leading blanks, takes
// one "+" or "-", then decimal digits up to the first other character. Modulo 2^32, negated
// after "-"; no digits give 0. *used (when not null) gets the characters read.
uint32_t numeric_text_value(const uint8_t *text, uint32_t chars, uint32_t *used = nullptr);

// The built-in key of one record (delete mark first, record_len bytes) into key (the header's
// key length): components in order, enumerator 0 when duplicates are allowed. Codes:
// XB_BAD_KEY_LENGTH when the compiled components do not fit the key length or reach past the record
// (a damaged header, or a data file bound that the key was not compiled for); XB_RECORD_MARKED when
// the key was built and the record's first byte equals the nonzero low byte of XB_SV_RECORD_MARK.
// The key buffer may be partly written on failure.
int32_t build_key_builtin(const IndexControlBlock *index, uint32_t record_len,
                          const uint8_t *record, uint8_t *key);

// ---- Comparing keys --------------------------------------------------------------------------

// How the keys of one index compare, resolved once per operation.
struct KeyComparer {
  XbCompareRoutine routine;        // the routine of system variable n for sort code n
  const IndexControlBlock *block;  // for the built-in path
  int32_t handle;                  // the compare routine's fourth argument
  bool builtin;                    // routine is builtin_compare: call compare_builtin directly
};

// XB_BAD_SORT_FUNCTION when the index's sort code is 0 or its compare routine is not installed.
int32_t key_comparer_for(const IndexControlBlock *block, int32_t handle, KeyComparer *out);

// The built-in comparison of two keys of this index over keylen bytes: code 1 bytes, code 2
// collation weights, codes 3 to 6 16- or 32-bit integers, then the enumerator when duplicates
// are allowed; other codes compare as code 1. Negative, 0 or positive (key1 against key2); with
// both keys null, the address of the highest possible key (highest_builtin_key).
intptr_t compare_builtin(const IndexControlBlock *block, const void *key1, const void *key2,
                         int32_t keylen);

// The highest possible key of the index under the built-in routine: for code 2 assembled in
// one engine-wide 64-byte area, valid until the next such call; a constant otherwise.
const uint8_t *highest_builtin_key(const IndexControlBlock *block, int32_t keylen);

inline intptr_t compare_keys(const KeyComparer &c, const void *key1, const void *key2,
                             int32_t keylen) {
  return c.builtin ? compare_builtin(c.block, key1, key2, keylen)
                   : c.routine(key1, key2, keylen, c.handle);
}

// The highest possible key of the index, as its compare routine reports it with two null keys.
inline const uint8_t *highest_key(const KeyComparer &c, int32_t keylen) {
  return c.builtin ? highest_builtin_key(c.block, keylen)
                   : reinterpret_cast<const uint8_t *>(c.routine(nullptr, nullptr, keylen,
                                                                 c.handle));
}

// ---- Collation -------------------------------------------------------------------------------

// The table the engine records for sort codes 2 and 10 to 19 when the creating call gives
// none: byte i weighs as the upper-case form of character i (byte 0 weighs 0), so keys order
// without regard to letter case.
void build_default_collation(uint8_t *table);

}  // namespace tavrin
