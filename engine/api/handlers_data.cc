// Handlers not built yet: each refuses its call as an invalid function.
#include "api/handlers.h"

#include "tavrin.h"

namespace tavrin {

int32_t run_create_data_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_open_data_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_close_data_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_stat_data_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_read_data_header_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_flush_data_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_copy_data_header_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_zap_data_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_get_descriptor_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_get_record_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_add_record_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_update_record_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_delete_record_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_undelete_record_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_remove_last_record_xb(void *pack) { return run_invalid_function(pack); }
int32_t run_pack_records_xb(void *pack) { return run_invalid_function(pack); }

}  // namespace tavrin
