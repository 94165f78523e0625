// Handlers not built yet: each refuses its call as an invalid function.
#include "api/handlers.h"

#include "tavrin.h"

namespace tavrin {

int32_t run_get_first_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_get_equal_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_get_next_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_get_prev_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_get_last_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_insert_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_update_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_reindex_xb(void *pack) { return run_invalid_function(pack); }

}  // namespace tavrin
