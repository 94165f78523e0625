// Handlers of the dispatch table, one per engine function. A handler moves the pack's
// fields into an internal operation, stores the outputs when it returned 0, stores the code
// in field 1 otherwise, and returns it. Field 1 is already 0 when a handler runs.
#pragma once

#include <cstdint>

namespace tavrin {

using Handler = int32_t (*)(void *pack);

// Stores a nonzero code in the pack's result field and returns it.
template <typename Pack>
inline int32_t finish(Pack *pack, int32_t rc) {
  if (rc != 0) pack->stat = rc;
  return rc;
}

int32_t run_invalid_function(void *pack);

// handlers_system.cc
int32_t run_init_xb(void *pack);  // 1
int32_t run_exit_xb(void *pack);  // 2
int32_t run_memory_xb(void *pack);  // 4
int32_t run_backup_file_xb(void *pack);  // 6
int32_t run_stat_handle_xb(void *pack);  // 7
int32_t run_get_extended_error_xb(void *pack);  // 8
int32_t run_query_sysvars(void *pack);  // 10
int32_t run_set_sysvars(void *pack);  // 11
int32_t run_no_operation_xb(void *pack);  // 12

// handlers_data.cc
int32_t run_create_data_xb(void *pack);  // 20
int32_t run_open_data_xb(void *pack);  // 21
int32_t run_close_data_xb(void *pack);  // 22
int32_t run_stat_data_xb(void *pack);  // 23
int32_t run_read_data_header_xb(void *pack);  // 24
int32_t run_flush_data_xb(void *pack);  // 25
int32_t run_copy_data_header_xb(void *pack);  // 26
int32_t run_zap_data_xb(void *pack);  // 27
int32_t run_get_descriptor_xb(void *pack);  // 40
int32_t run_get_record_xb(void *pack);  // 41
int32_t run_add_record_xb(void *pack);  // 42
int32_t run_update_record_xb(void *pack);  // 43
int32_t run_delete_record_xb(void *pack);  // 44
int32_t run_undelete_record_xb(void *pack);  // 45
int32_t run_remove_last_record_xb(void *pack);  // 46
int32_t run_pack_records_xb(void *pack);  // 47

// handlers_memo.cc
int32_t run_get_memo_size_xb(void *pack);  // 50
int32_t run_get_memo_xb(void *pack);  // 51
int32_t run_add_memo_xb(void *pack);  // 52
int32_t run_update_memo_xb(void *pack);  // 53
int32_t run_delete_memo_xb(void *pack);  // 54
int32_t run_memo_file_xb(void *pack);  // 59

// handlers_index.cc
int32_t run_create_index_xb(void *pack);  // 30
int32_t run_open_index_xb(void *pack);  // 31
int32_t run_close_index_xb(void *pack);  // 32
int32_t run_stat_index_xb(void *pack);  // 33
int32_t run_read_index_header_xb(void *pack);  // 34
int32_t run_flush_index_xb(void *pack);  // 35
int32_t run_copy_index_header_xb(void *pack);  // 36
int32_t run_zap_index_xb(void *pack);  // 37
int32_t run_first_key_xb(void *pack);  // 60
int32_t run_equal_key_xb(void *pack);  // 61
int32_t run_next_key_xb(void *pack);  // 62
int32_t run_prev_key_xb(void *pack);  // 63
int32_t run_last_key_xb(void *pack);  // 64
int32_t run_store_key_xb(void *pack);  // 65
int32_t run_delete_key_xb(void *pack);  // 66
int32_t run_build_key_xb(void *pack);  // 67
int32_t run_current_key_xb(void *pack);  // 68
int32_t run_get_key_for_record_xb(void *pack);  // 69

// handlers_composite.cc
int32_t run_get_first_xb(void *pack);  // 70
int32_t run_get_equal_xb(void *pack);  // 71
int32_t run_get_next_xb(void *pack);  // 72
int32_t run_get_prev_xb(void *pack);  // 73
int32_t run_get_last_xb(void *pack);  // 74
int32_t run_insert_xb(void *pack);  // 75
int32_t run_update_xb(void *pack);  // 76
int32_t run_reindex_xb(void *pack);  // 77

// handlers_lock.cc
int32_t run_lock_xb(void *pack);  // 80
int32_t run_unlock_xb(void *pack);  // 81
int32_t run_lock_index_xb(void *pack);  // 82
int32_t run_unlock_index_xb(void *pack);  // 83
int32_t run_lock_data_xb(void *pack);  // 84
int32_t run_unlock_data_xb(void *pack);  // 85
int32_t run_check_remote_xb(void *pack);  // 86
int32_t run_relock_xb(void *pack);  // 87
int32_t run_relock_index_xb(void *pack);  // 88
int32_t run_relock_data_xb(void *pack);  // 89

// handlers_file.cc
int32_t run_delete_file_xb(void *pack);  // 90
int32_t run_rename_file_xb(void *pack);  // 91
int32_t run_create_file_xb(void *pack);  // 92
int32_t run_open_file_xb(void *pack);  // 93
int32_t run_seek_file_xb(void *pack);  // 94
int32_t run_read_file_xb(void *pack);  // 95
int32_t run_write_file_xb(void *pack);  // 96
int32_t run_close_file_xb(void *pack);  // 97
int32_t run_access_file_xb(void *pack);  // 98
int32_t run_expand_file_xb(void *pack);  // 99
int32_t run_make_dir_xb(void *pack);  // 100
int32_t run_commit_file_xb(void *pack);  // 101

}  // namespace tavrin
