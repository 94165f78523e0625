// Handlers not built yet: each refuses its call as an invalid function.
#include "api/handlers.h"

#include "tavrin.h"

namespace tavrin {

int32_t run_get_memo_size_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_get_memo_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_add_memo_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_update_memo_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_delete_memo_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_memo_file_xb(void *pack) { return run_invalid_function(pack); }

}  // namespace tavrin
