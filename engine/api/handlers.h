// Handlers of the dispatch table, one per engine function. A handler moves the pack's
// fields into an internal operation, stores the outputs when it returned 0, stores the code
// in field 1 otherwise, and returns it. Field 1 is already 0 when a handler runs.
#pragma once

#include <cstdint>

#include "api/function_table.h"

namespace tavrin {

// What the entry calls for a function number: its row's typed handler behind the untyped pack.
using Handler = int32_t (*)(void *pack);

// How a handler takes the pack of its row: a single pack by reference, a list by its first pack.
template <typename Pack>
struct PackArg {
  using type = Pack &;
  static Pack &from(void *pack) { return *static_cast<Pack *>(pack); }
};
template <typename Pack>
struct PackArg<PackList<Pack>> {
  using type = PackList<Pack>;
  static PackList<Pack> from(void *pack) { return PackList<Pack>{static_cast<Pack *>(pack)}; }
};

// Stores a nonzero code in the pack's result field and returns it.
template <typename Pack>
inline int32_t finish(Pack &pack, int32_t rc) {
  if (rc != 0) pack.stat = rc;
  return rc;
}

int32_t run_invalid_function(XbPack &pack);

// One handler per row of the function list, defined in the handlers_*.cc file of its group.
#define TAVRIN_DECLARE_HANDLER(n, name, Pack, handler, serialized, before_init) \
  int32_t handler(PackArg<Pack>::type pack);
#define TAVRIN_NO_HANDLER(n)
TAVRIN_FUNCTION_ROWS(TAVRIN_DECLARE_HANDLER, TAVRIN_NO_HANDLER)
#undef TAVRIN_DECLARE_HANDLER
#undef TAVRIN_NO_HANDLER

}  // namespace tavrin
