// Handlers not built yet: each refuses its call as an invalid function.
#include "api/handlers.h"

#include "tavrin.h"

namespace tavrin {

int32_t run_create_index_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_open_index_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_close_index_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_stat_index_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_read_index_header_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_flush_index_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_copy_index_header_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_zap_index_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_first_key_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_equal_key_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_next_key_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_prev_key_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_last_key_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_store_key_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_delete_key_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_build_key_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_current_key_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_get_key_for_record_xb(void *pack) { return run_invalid_function(pack); }

}  // namespace tavrin
