// The built-in compare routine of sort codes 1 to 6, its highest possible keys, the choice of
// compare routine for an index, and the default collation table. Comparisons run on every
// step of the tree, so the byte scans look at eight bytes at a time.
#include <bit>
#include <cstring>

#include "core/engine_state.h"
#include "core/upcase.h"
#include "index/index.h"
#include "index/ix3_format.h"
#include "index/keys.h"
#include "os/byte_order.h"

namespace tavrin {

namespace {

constexpr int32_t kKeyArea = static_cast<int32_t>(ix3::kMaxKeyLength);

// Highest possible keys that do not depend on the index.
constexpr uint8_t kAllOnes[kKeyArea] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kHighestInt16[kKeyArea] = {0xFF, 0x7F, 0xFF, 0xFF};             // 32767
constexpr uint8_t kHighestInt32[kKeyArea] = {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF};  // 2^31 - 1

// The code-2 highest key, rebuilt on each request.
uint8_t g_highest_national[kKeyArea];

uint64_t load_u64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Index of the first byte in [from, n) where a and b differ, or n.
int32_t first_difference(const uint8_t *a, const uint8_t *b, int32_t from, int32_t n) {
  int32_t i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = load_u64(a + i) ^ load_u64(b + i);
    if (x != 0) {
      int bit = std::endian::native == std::endian::little ? std::countr_zero(x)
                                                           : std::countl_zero(x);
      return i + bit / 8;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return n;
}

intptr_t compare_bytes(const uint8_t *a, const uint8_t *b, int32_t n) {
  int32_t i = first_difference(a, b, 0, n);
  return i == n ? 0 : static_cast<intptr_t>(a[i]) - b[i];
}

// Equal bytes weigh the same, so only the bytes that differ need their weights looked up.
intptr_t compare_weights(const uint8_t *a, const uint8_t *b, int32_t n, const uint8_t *weight) {
  for (int32_t i = first_difference(a, b, 0, n); i < n; i = first_difference(a, b, i + 1, n)) {
    intptr_t d = static_cast<intptr_t>(weight[a[i]]) - weight[b[i]];
    if (d != 0) return d;
  }
  return 0;
}

intptr_t sign_of(int64_t d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

intptr_t compare_national(const uint8_t *header, const uint8_t *a, const uint8_t *b,
                          int32_t keylen, bool dups) {
  const uint8_t *weight = header + ix3::kCollationAt;
  if (!dups || keylen < 2) return compare_weights(a, b, keylen, weight);
  int32_t n = keylen - static_cast<int32_t>(ix3::kEnumeratorSize);
  if (intptr_t d = compare_weights(a, b, n, weight)) return d;
  return static_cast<intptr_t>(get_u16be(a + n)) - get_u16be(b + n);
}

// The value bytes of codes 3 to 6, and whether the value is signed.
int32_t integer_width(uint32_t code) { return code <= 4 ? 2 : 4; }

int64_t integer_value(const uint8_t *p, uint32_t code) {
  switch (code) {
    case 3: return static_cast<int16_t>(get_u16le(p));
    case 4: return get_u16le(p);
    case 5: return static_cast<int32_t>(get_u32le(p));
    default: return get_u32le(p);
  }
}

intptr_t compare_integers(uint32_t code, const uint8_t *a, const uint8_t *b, int32_t keylen,
                          bool dups) {
  int32_t width = integer_width(code);
  // A key shorter than its value (possible only in an index whose keys the caller builds)
  // is ordered by its bytes, never read past its end.
  if (keylen < width) return sign_of(compare_bytes(a, b, keylen));
  if (intptr_t d = sign_of(integer_value(a, code) - integer_value(b, code))) return d;
  if (!dups || keylen < width + static_cast<int32_t>(ix3::kEnumeratorSize)) return 0;
  return sign_of(static_cast<int64_t>(get_u16be(a + width)) - get_u16be(b + width));
}

const uint8_t *highest_national_key(const uint8_t *header, int32_t keylen, bool dups) {
  const uint8_t *weight = header + ix3::kCollationAt;
  if (weight[255] == 255) return kAllOnes;
  uint8_t top = 0;
  for (int c = 1; c < 256; ++c) {
    if (weight[c] >= weight[top]) top = static_cast<uint8_t>(c);
  }
  int32_t n = keylen < 0 ? 0 : (keylen > kKeyArea ? kKeyArea : keylen);
  int32_t chars = dups ? (n >= 2 ? n - 2 : 0) : n;
  std::memset(g_highest_national, top, static_cast<size_t>(chars));
  std::memset(g_highest_national + chars, 0xFF, static_cast<size_t>(kKeyArea - chars));
  return g_highest_national;
}

}  // namespace

const uint8_t *highest_builtin_key(const IndexControlBlock *block, int32_t keylen) {
  uint32_t sort_field = ix3::header_u32(block->header, ix3::kSortFieldAt);
  switch (ix3::sort_code(sort_field)) {
    case 2: return highest_national_key(block->header, keylen, ix3::allows_duplicates(sort_field));
    case 3: return kHighestInt16;
    case 5: return kHighestInt32;
    default: return kAllOnes;
  }
}

intptr_t compare_builtin(const IndexControlBlock *block, const void *key1, const void *key2,
                         int32_t keylen) {
  if (key1 == nullptr && key2 == nullptr) {
    return reinterpret_cast<intptr_t>(highest_builtin_key(block, keylen));
  }
  if (keylen <= 0) return 0;
  const uint8_t *a = static_cast<const uint8_t *>(key1);
  const uint8_t *b = static_cast<const uint8_t *>(key2);
  uint32_t sort_field = ix3::header_u32(block->header, ix3::kSortFieldAt);
  uint32_t code = ix3::sort_code(sort_field);
  bool dups = ix3::allows_duplicates(sort_field);
  if (code == 2) return compare_national(block->header, a, b, keylen, dups);
  if (code >= 3 && code <= 6) return compare_integers(code, a, b, keylen, dups);
  return compare_bytes(a, b, keylen);
}

// Installed for codes 1 to 6. A handle that names no open index leaves nothing to read the
// sort code from: its keys compare as bytes and its highest key is all ones.
intptr_t builtin_compare(const void *key1, const void *key2, int32_t keylen, int32_t handle) {
  IndexControlBlock *block = nullptr;
  if (lookup_index(handle, &block) == 0) return compare_builtin(block, key1, key2, keylen);
  if (key1 == nullptr && key2 == nullptr) return reinterpret_cast<intptr_t>(kAllOnes);
  return keylen <= 0 ? 0
                     : compare_bytes(static_cast<const uint8_t *>(key1),
                                     static_cast<const uint8_t *>(key2), keylen);
}

int32_t key_comparer_for(const IndexControlBlock *block, int32_t handle, KeyComparer *out) {
  uint32_t code = ix3::sort_code(ix3::header_u32(block->header, ix3::kSortFieldAt));
  XbCompareRoutine routine =
      code >= 1 && code <= 19 ? reinterpret_cast<XbCompareRoutine>(sysvar(code)) : nullptr;
  if (routine == nullptr) return XB_BAD_SORT_FUNCTION;
  *out = KeyComparer{routine, block, handle, routine == builtin_compare};
  return 0;
}

void build_default_collation(uint8_t *table) {
  std::memcpy(table, kUpcaseTable, ix3::kCollationSize);
  table[0] = 0;
}

}  // namespace tavrin
