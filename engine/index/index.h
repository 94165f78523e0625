// Index files (IX3): the operations other subsystems call. Each returns 0 or a result code.
#pragma once

#include <cstdint>

#include "tavrin.h"

namespace tavrin {

// The index control block of an open index file: 8306 when the handle is not open, 8308 when
// it is a data file.
int32_t lookup_index(int32_t handle, IndexControlBlock **block);

// The work of CLOSE_INDEX_XB: header written when changed, file closed, block released;
// 8193 to 8195 for a close that went only part of the way.
int32_t close_index(int32_t handle);

// The work of FLUSH_INDEX_XB.
int32_t flush_index_header(int32_t handle);

// The built-in routines that INIT_XB installs in system variables 1 to 6, 20 and 21.
intptr_t builtin_compare(const void *key1, const void *key2, int32_t keylen, int32_t handle);
int32_t builtin_key_builder(int32_t handle, const void *record, void *key, int32_t *keylen,
                            int32_t *sortfield);
int32_t builtin_key_parser(DataControlBlock *data, IndexControlBlock *index, int32_t *keylen);

}  // namespace tavrin
