// The dispatch table: 102 handlers by function number; numbers without a function hold
// the invalid-function handler.
#include "api/dispatch.h"

#include "api/handlers.h"

namespace tavrin {

const Handler kDispatchTable[kFunctionCount] = {
    run_invalid_function,  // 0
    run_init_xb,  // 1
    run_exit_xb,  // 2
    run_invalid_function,  // 3
    run_memory_xb,  // 4
    run_invalid_function,  // 5
    run_backup_file_xb,  // 6
    run_stat_handle_xb,  // 7
    run_get_extended_error_xb,  // 8
    run_invalid_function,  // 9
    run_query_sysvars,  // 10
    run_set_sysvars,  // 11
    run_no_operation_xb,  // 12
    run_invalid_function,  // 13
    run_invalid_function,  // 14
    run_invalid_function,  // 15
    run_invalid_function,  // 16
    run_invalid_function,  // 17
    run_invalid_function,  // 18
    run_invalid_function,  // 19
    run_create_data_xb,  // 20
    run_open_data_xb,  // 21
    run_close_data_xb,  // 22
    run_stat_data_xb,  // 23
    run_read_data_header_xb,  // 24
    run_flush_data_xb,  // 25
    run_copy_data_header_xb,  // 26
    run_zap_data_xb,  // 27
    run_invalid_function,  // 28
    run_invalid_function,  // 29
    run_create_index_xb,  // 30
    run_open_index_xb,  // 31
    run_close_index_xb,  // 32
    run_stat_index_xb,  // 33
    run_read_index_header_xb,  // 34
    run_flush_index_xb,  // 35
    run_copy_index_header_xb,  // 36
    run_zap_index_xb,  // 37
    run_invalid_function,  // 38
    run_invalid_function,  // 39
    run_get_descriptor_xb,  // 40
    run_get_record_xb,  // 41
    run_add_record_xb,  // 42
    run_update_record_xb,  // 43
    run_delete_record_xb,  // 44
    run_undelete_record_xb,  // 45
    run_remove_last_record_xb,  // 46
    run_pack_records_xb,  // 47
    run_invalid_function,  // 48
    run_invalid_function,  // 49
    run_get_memo_size_xb,  // 50
    run_get_memo_xb,  // 51
    run_add_memo_xb,  // 52
    run_update_memo_xb,  // 53
    run_delete_memo_xb,  // 54
    run_invalid_function,  // 55
    run_invalid_function,  // 56
    run_invalid_function,  // 57
    run_invalid_function,  // 58
    run_memo_file_xb,  // 59
    run_first_key_xb,  // 60
    run_equal_key_xb,  // 61
    run_next_key_xb,  // 62
    run_prev_key_xb,  // 63
    run_last_key_xb,  // 64
    run_store_key_xb,  // 65
    run_delete_key_xb,  // 66
    run_build_key_xb,  // 67
    run_current_key_xb,  // 68
    run_get_key_for_record_xb,  // 69
    run_get_first_xb,  // 70
    run_get_equal_xb,  // 71
    run_get_next_xb,  // 72
    run_get_prev_xb,  // 73
    run_get_last_xb,  // 74
    run_insert_xb,  // 75
    run_update_xb,  // 76
    run_reindex_xb,  // 77
    run_invalid_function,  // 78
    run_invalid_function,  // 79
    run_lock_xb,  // 80
    run_unlock_xb,  // 81
    run_lock_index_xb,  // 82
    run_unlock_index_xb,  // 83
    run_lock_data_xb,  // 84
    run_unlock_data_xb,  // 85
    run_check_remote_xb,  // 86
    run_relock_xb,  // 87
    run_relock_index_xb,  // 88
    run_relock_data_xb,  // 89
    run_delete_file_xb,  // 90
    run_rename_file_xb,  // 91
    run_create_file_xb,  // 92
    run_open_file_xb,  // 93
    run_seek_file_xb,  // 94
    run_read_file_xb,  // 95
    run_write_file_xb,  // 96
    run_close_file_xb,  // 97
    run_access_file_xb,  // 98
    run_expand_file_xb,  // 99
    run_make_dir_xb,  // 100
    run_commit_file_xb,  // 101
};

}  // namespace tavrin
