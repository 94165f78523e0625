// Keys inside the index subsystem: comparing two keys of an open index through its sort
// function, with a direct path to the built-in routine so the tree does not look the handle
// up for every comparison, and the highest possible key of an index.
#pragma once

#include <cstdint>

#include "tavrin.h"

namespace tavrin {

// How the keys of one index compare, resolved once per operation.
struct KeyComparer {
  XbCompareRoutine routine;        // the routine of system variable n for sort code n
  const IndexControlBlock *block;  // for the built-in path
  int32_t handle;                  // the compare routine's fourth argument
  bool builtin;                    // routine is builtin_compare: call compare_builtin directly
};

// 8533 when the index's sort code is 0 or its compare routine is not installed.
int32_t key_comparer_for(const IndexControlBlock *block, int32_t handle, KeyComparer *out);

// The built-in comparison of two keys of this index (sort codes 1 to 6).
intptr_t compare_builtin(const IndexControlBlock *block, const void *key1, const void *key2,
                         int32_t keylen);

inline intptr_t compare_keys(const KeyComparer &c, const void *key1, const void *key2,
                             int32_t keylen) {
  return c.builtin ? compare_builtin(c.block, key1, key2, keylen)
                   : c.routine(key1, key2, keylen, c.handle);
}

// The highest possible key of the index, as its compare routine reports it with two null keys.
inline const uint8_t *highest_key(const KeyComparer &c, int32_t keylen) {
  return reinterpret_cast<const uint8_t *>(c.routine(nullptr, nullptr, keylen, c.handle));
}

}  // namespace tavrin
