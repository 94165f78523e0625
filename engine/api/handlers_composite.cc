// Handlers of the composite functions: pack fields to engine/composite. Key-and-record access,
// INSERT_XB, UPDATE_XB and REINDEX_XB are not built yet and refuse their calls with 8300.
#include "api/handlers.h"
#include "composite/composite.h"
#include "tavrin.h"

namespace tavrin {

namespace {

int32_t refuse(void *pack) { return finish(static_cast<XbPack *>(pack), composite_not_built()); }

}  // namespace

int32_t run_get_first_xb(void *pack) { return refuse(pack); }
int32_t run_get_equal_xb(void *pack) { return refuse(pack); }
int32_t run_get_next_xb(void *pack) { return refuse(pack); }
int32_t run_get_prev_xb(void *pack) { return refuse(pack); }
int32_t run_get_last_xb(void *pack) { return refuse(pack); }
int32_t run_insert_xb(void *pack) { return refuse(pack); }
int32_t run_update_xb(void *pack) { return refuse(pack); }
int32_t run_reindex_xb(void *pack) { return refuse(pack); }

}  // namespace tavrin
