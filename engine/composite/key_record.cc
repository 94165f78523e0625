// Key-and-record access, functions 70 to 74: the key step of the matching key function on the
// index looked up once, then the read of the key's record from the data file the index is
// bound to. The key step's effects (position, current key, key buffer) stay when the record
// read fails.
#include <cassert>

#include "composite/composite.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "index/index.h"
#include "tavrin.h"

namespace tavrin {

template <auto step>
int32_t get_key_and_record(int32_t handle, void *key, void *record, uint32_t *recno,
                           bool *key_found) {
  assert(engine_mutex_held());
  *key_found = false;
  IndexControlBlock *index = nullptr;
  if (int32_t rc = resolve_key_call(handle, key, &index)) return rc;
  uint32_t found = 0;
  if (int32_t rc = step(index, handle, key, &found)) return rc;
  *recno = found;
  *key_found = true;
  // An index bound to no data file holds -1, which no open file has: XB_NOT_OPEN like a closed one.
  return get_record(index->data_handle, found, record);
}

template int32_t get_key_and_record<first_key_in>(int32_t, void *, void *, uint32_t *, bool *);
template int32_t get_key_and_record<equal_key_in>(int32_t, void *, void *, uint32_t *, bool *);
template int32_t get_key_and_record<next_key_in>(int32_t, void *, void *, uint32_t *, bool *);
template int32_t get_key_and_record<prev_key_in>(int32_t, void *, void *, uint32_t *, bool *);
template int32_t get_key_and_record<last_key_in>(int32_t, void *, void *, uint32_t *, bool *);

}  // namespace tavrin
