// Stand-ins for key building and comparison until they are built: byte order only.
#include <cstring>

#include "index/index.h"
#include "index/ix3_format.h"
#include "index/keys.h"
#include "api/engine_state.h"

namespace tavrin {

namespace {
// Every index shares this array and callers get its address, so a write through that pointer would
// change the highest key for all of them.
uint8_t g_highest[64] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
intptr_t byte_compare(const void *key1, const void *key2, int32_t keylen) {
  // Two null keys ask for the highest key, so the result is then an address, not an ordering;
  // testing first keeps the loop from dereferencing null.
  if (key1 == nullptr && key2 == nullptr) return reinterpret_cast<intptr_t>(g_highest);
  const uint8_t *a = static_cast<const uint8_t *>(key1), *b = static_cast<const uint8_t *>(key2);
  for (int32_t i = 0; i < keylen; ++i) {
    // Unsigned bytes widen before subtracting, so 0x80 against 0x7F gives 1 and 0x02 against 0x05
    // gives -3.
    if (a[i] != b[i]) return static_cast<intptr_t>(a[i]) - b[i];
  }
  return 0;
}
}  // namespace

intptr_t builtin_compare(const void *key1, const void *key2, int32_t keylen, int32_t) {
  return byte_compare(key1, key2, keylen);
}
// Refuses at once, leaving the caller's outputs untouched.
int32_t builtin_key_builder(int32_t, const void *, void *, int32_t *, int32_t *) {
  return XB_BAD_FUNCTION;
}
int32_t builtin_key_parser(DataControlBlock *, IndexControlBlock *, int32_t *) {
  return XB_BAD_FUNCTION;
}

// Must order keys exactly as builtin_compare does, because compare_keys calls this instead when
// the comparer is marked builtin.
intptr_t compare_builtin(const IndexControlBlock *, const void *key1, const void *key2,
                         int32_t keylen) {
  return byte_compare(key1, key2, keylen);
}

int32_t key_comparer_for(const IndexControlBlock *block, int32_t handle, KeyComparer *out) {
  uint32_t code = ix3::header_u32(block->header, ix3::kSortFieldAt) & ix3::kSortCodeMask;
  // The sort code doubles as the system variable number, so the range check precedes the lookup.
  XbCompareRoutine routine =
      code >= 1 && code <= 19 ? reinterpret_cast<XbCompareRoutine>(sysvar(code)) : nullptr;
  if (routine == nullptr) return XB_BAD_SORT_FUNCTION;
  *out = KeyComparer{routine, block, handle, routine == builtin_compare};
  return 0;
}

}  // namespace tavrin
