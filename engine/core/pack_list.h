// Lists of packs linked through their next field (access packs of INSERT_XB, UPDATE_XB and
// REINDEX_XB, lock packs of LOCK_XB, UNLOCK_XB and RELOCK_XB): at most XB_MAX_PACK_LIST packs
// in one call. The pack after the last one allowed, number 257, is refused with XB_LIST_TOO_LONG
// and its number is the list's result.
#pragma once

#include <cstdint>

#include "tavrin.h"

namespace tavrin {

// A list handed to a handler: its first pack, the others reached through their next field.
template <typename Pack>
struct PackList {
  Pack *first;
};

// Whether the pack of this number (from 1) lies past the end a list may reach.
constexpr bool past_pack_list_end(int32_t number) { return number > XB_MAX_PACK_LIST; }

// Calls visit(pack, number) for the packs numbered 1 to last, in order, while it returns 0,
// and returns the first value that is not 0, or 0. Packs after number last are not reached.
template <typename Pack, typename Visit>
int32_t visit_packs(Pack *first, int32_t last, Visit &&visit) {
  int32_t number = 1;
  for (Pack *p = first; p != nullptr && number <= last; p = p->next, ++number) {
    if (int32_t result = visit(*p, number)) return result;
  }
  return 0;
}

// The walk of a list: visit(pack, number) for each pack while it returns 0, its first value
// that is not 0 being the list's result. A pack past the end gets XB_LIST_TOO_LONG before it is
// visited, and its number, 257, is the result; the packs after it are not touched.
template <typename Pack, typename Visit>
int32_t walk_pack_list(Pack *first, Visit &&visit) {
  return visit_packs(first, XB_MAX_PACK_LIST + 1, [&visit](Pack &p, int32_t number) -> int32_t {
    if (!past_pack_list_end(number)) return visit(p, number);
    p.stat = XB_LIST_TOO_LONG;
    return number;
  });
}

}  // namespace tavrin
