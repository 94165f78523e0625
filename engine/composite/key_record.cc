// Key-and-record access, functions 70 to 74: the key step of the matching key function, then
// the read of the key's record from the data file the index is bound to. The key step's
// effects (position, current key, key buffer) stay when the record read fails.
#include <cassert>

#include "composite/composite.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "index/index.h"
#include "tavrin.h"

namespace tavrin {

namespace {

int32_t run_key_step(KeyStep step, int32_t handle, void *key, uint32_t *recno) {
  switch (step) {
    case KeyStep::kFirst: return first_key(handle, key, recno);
    case KeyStep::kEqual: return equal_key(handle, key, recno);
    case KeyStep::kNext: return next_key(handle, key, recno);
    case KeyStep::kPrev: return prev_key(handle, key, recno);
    case KeyStep::kLast: return last_key(handle, key, recno);
  }
  return XB_BAD_FUNCTION;
}

}  // namespace

int32_t get_key_and_record(KeyStep step, int32_t handle, void *key, void *record,
                           uint32_t *recno, bool *key_found) {
  assert(engine_mutex_held());
  *key_found = false;
  uint32_t found = 0;
  if (int32_t rc = run_key_step(step, handle, key, &found)) return rc;
  *recno = found;
  *key_found = true;
  IndexControlBlock *index = nullptr;
  if (int32_t rc = lookup_index(handle, &index)) return rc;
  // An index bound to no data file holds -1, which no open file has: 8306 like a closed one.
  return get_record(index->data_handle, found, record);
}

}  // namespace tavrin
