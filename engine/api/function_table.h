// The one list of engine functions: a row per function number from 1 to 103, from which the
// dispatch table, the handlers' declarations, the serialization set and the started check of
// the entry are made.
//   X(number, name, pack, handler, serialized, before_init): a function of that number whose
//     handler takes its pack as that type (a reference), or a PackList of it for a function
//     over a list of packs;
//   NONE(number): a number without a function (refused with XB_BAD_FUNCTION).
// kSerialized functions run holding the engine mutex; kUnlocked ones only read state. Only
// kBeforeInit functions run before INIT_XB has started the engine. A new function is its
// number in include/tavrin.h, its row here and its handler: the table, the declarations and
// the call fuzzer follow from the row.
#pragma once

#include "core/pack_list.h"
#include "tavrin.h"

namespace tavrin {

// These flags become the last two fields of a row in kFunctionTable, and engine_call reads them to
// choose the path of a call. A true fifth argument makes it take the engine mutex first, count the
// call in t_call_depth, commit the marked journaled files when the outermost call ends, and then
// release. If the mutex cannot be had, the code goes to the pack's stat and the handler does not
// run. All four flags are plain bools, so a row with its last two arguments swapped still
// compiles: the static_asserts check only numbers and names.
inline constexpr bool kSerialized = true;
// engine_call hands such a row straight to run_handler, so the handler may run while another
// thread is inside a serialized one. This path also skips the commit of marked files, so a handler
// that marks files for the journal belongs under kSerialized. The mutex is still created on this
// path if need be, and a failure there refuses the call. NONE numbers use this value too, as they
// have no state to protect.
inline constexpr bool kUnlocked = false;
// Makes run_handler skip its engine_started() test. INIT_XB needs this, since otherwise the call
// that starts the engine would itself be refused. MEMORY_XB combines it with kUnlocked, so its
// handler can rely neither on a started engine nor on holding the mutex.
inline constexpr bool kBeforeInit = true;
// run_handler refuses such a row with XB_NOT_STARTED, in stat and as the result, until the engine
// is started. For a serialized row the test comes after the mutex is taken, so a call that waited
// while EXIT_XB ran is judged by the state it finds after the wait. NONE numbers carry this flag
// as well: number 3 gives XB_NOT_STARTED before INIT_XB and reaches the invalid-function handler
// only afterwards.
inline constexpr bool kAfterInit = false;

}  // namespace tavrin

// Rows carry no separators; the macros passed as X and NONE supply the comma or semicolon. The
// table puts an entry for 0 in front, so MEMORY_XB, fourth here, lands at index 4 and engine_call
// can index by number. A row 104 also needs kFunctionCount raised to 105. A new PackList row must
// join the list in commit_marked_files too, or a failed commit returns its code instead of 1. A
// pack type with a comma outside parentheses would split into two arguments, and a // comment
// between rows would swallow the rest through the backslashes.
#define TAVRIN_FUNCTION_ROWS(X, NONE) \
  X(  1, INIT_XB, InitPack, run_init_xb, kSerialized, kBeforeInit) \
  X(  2, EXIT_XB, XbPack, run_exit_xb, kSerialized, kAfterInit) \
  NONE(  3) \
  X(  4, MEMORY_XB, MemoryPack, run_memory_xb, kUnlocked, kBeforeInit) \
  NONE(  5) \
  X(  6, BACKUP_FILE_XB, HandleNamePack, run_backup_file_xb, kSerialized, kAfterInit) \
  X(  7, STAT_HANDLE_XB, HandlePack, run_stat_handle_xb, kUnlocked, kAfterInit) \
  X(  8, GET_EXTENDED_ERROR_XB, ExtendedErrorPack, run_get_extended_error_xb, kUnlocked, \
    kAfterInit) \
  NONE(  9) \
  X( 10, QUERY_SYSVARS, SysvarPack, run_query_sysvars, kUnlocked, kAfterInit) \
  X( 11, SET_SYSVARS, SysvarPack, run_set_sysvars, kSerialized, kAfterInit) \
  X( 12, NO_OPERATION_XB, XbPack, run_no_operation_xb, kSerialized, kAfterInit) \
  NONE( 13) \
  NONE( 14) \
  NONE( 15) \
  NONE( 16) \
  NONE( 17) \
  NONE( 18) \
  NONE( 19) \
  X( 20, CREATE_DATA_XB, CreateDataPack, run_create_data_xb, kSerialized, kAfterInit) \
  X( 21, OPEN_DATA_XB, OpenDataPack, run_open_data_xb, kSerialized, kAfterInit) \
  X( 22, CLOSE_DATA_XB, HandlePack, run_close_data_xb, kSerialized, kAfterInit) \
  X( 23, STAT_DATA_XB, StatDataPack, run_stat_data_xb, kUnlocked, kAfterInit) \
  X( 24, READ_DATA_HEADER_XB, HandlePack, run_read_data_header_xb, kSerialized, kAfterInit) \
  X( 25, FLUSH_DATA_XB, HandlePack, run_flush_data_xb, kSerialized, kAfterInit) \
  X( 26, COPY_DATA_HEADER_XB, HandleNamePack, run_copy_data_header_xb, kSerialized, kAfterInit) \
  X( 27, ZAP_DATA_XB, HandlePack, run_zap_data_xb, kSerialized, kAfterInit) \
  NONE( 28) \
  NONE( 29) \
  X( 30, CREATE_INDEX_XB, CreateIndexPack, run_create_index_xb, kSerialized, kAfterInit) \
  X( 31, OPEN_INDEX_XB, OpenIndexPack, run_open_index_xb, kSerialized, kAfterInit) \
  X( 32, CLOSE_INDEX_XB, HandlePack, run_close_index_xb, kSerialized, kAfterInit) \
  X( 33, STAT_INDEX_XB, StatIndexPack, run_stat_index_xb, kUnlocked, kAfterInit) \
  X( 34, READ_INDEX_HEADER_XB, HandlePack, run_read_index_header_xb, kSerialized, kAfterInit) \
  X( 35, FLUSH_INDEX_XB, HandlePack, run_flush_index_xb, kSerialized, kAfterInit) \
  X( 36, COPY_INDEX_HEADER_XB, HandleNamePack, run_copy_index_header_xb, kSerialized, kAfterInit) \
  X( 37, ZAP_INDEX_XB, HandlePack, run_zap_index_xb, kSerialized, kAfterInit) \
  NONE( 38) \
  NONE( 39) \
  X( 40, GET_DESCRIPTOR_XB, DescriptorPack, run_get_descriptor_xb, kSerialized, kAfterInit) \
  X( 41, GET_RECORD_XB, AccessPack, run_get_record_xb, kSerialized, kAfterInit) \
  X( 42, ADD_RECORD_XB, AccessPack, run_add_record_xb, kSerialized, kAfterInit) \
  X( 43, UPDATE_RECORD_XB, AccessPack, run_update_record_xb, kSerialized, kAfterInit) \
  X( 44, DELETE_RECORD_XB, AccessPack, run_delete_record_xb, kSerialized, kAfterInit) \
  X( 45, UNDELETE_RECORD_XB, AccessPack, run_undelete_record_xb, kSerialized, kAfterInit) \
  X( 46, REMOVE_LAST_RECORD_XB, AccessPack, run_remove_last_record_xb, kSerialized, kAfterInit) \
  X( 47, PACK_RECORDS_XB, AccessPack, run_pack_records_xb, kSerialized, kAfterInit) \
  NONE( 48) \
  NONE( 49) \
  X( 50, GET_MEMO_SIZE_XB, MemoPack, run_get_memo_size_xb, kSerialized, kAfterInit) \
  X( 51, GET_MEMO_XB, MemoPack, run_get_memo_xb, kSerialized, kAfterInit) \
  X( 52, ADD_MEMO_XB, MemoPack, run_add_memo_xb, kSerialized, kAfterInit) \
  X( 53, UPDATE_MEMO_XB, MemoPack, run_update_memo_xb, kSerialized, kAfterInit) \
  X( 54, DELETE_MEMO_XB, MemoPack, run_delete_memo_xb, kSerialized, kAfterInit) \
  NONE( 55) \
  NONE( 56) \
  NONE( 57) \
  NONE( 58) \
  X( 59, MEMO_FILE_XB, MemoPack, run_memo_file_xb, kSerialized, kAfterInit) \
  X( 60, FIRST_KEY_XB, AccessPack, run_first_key_xb, kSerialized, kAfterInit) \
  X( 61, EQUAL_KEY_XB, AccessPack, run_equal_key_xb, kSerialized, kAfterInit) \
  X( 62, NEXT_KEY_XB, AccessPack, run_next_key_xb, kSerialized, kAfterInit) \
  X( 63, PREV_KEY_XB, AccessPack, run_prev_key_xb, kSerialized, kAfterInit) \
  X( 64, LAST_KEY_XB, AccessPack, run_last_key_xb, kSerialized, kAfterInit) \
  X( 65, STORE_KEY_XB, AccessPack, run_store_key_xb, kSerialized, kAfterInit) \
  X( 66, DELETE_KEY_XB, AccessPack, run_delete_key_xb, kSerialized, kAfterInit) \
  X( 67, BUILD_KEY_XB, AccessPack, run_build_key_xb, kSerialized, kAfterInit) \
  X( 68, CURRENT_KEY_XB, AccessPack, run_current_key_xb, kSerialized, kAfterInit) \
  X( 69, GET_KEY_FOR_RECORD_XB, AccessPack, run_get_key_for_record_xb, kSerialized, kAfterInit) \
  X( 70, GET_FIRST_XB, AccessPack, run_get_first_xb, kSerialized, kAfterInit) \
  X( 71, GET_EQUAL_XB, AccessPack, run_get_equal_xb, kSerialized, kAfterInit) \
  X( 72, GET_NEXT_XB, AccessPack, run_get_next_xb, kSerialized, kAfterInit) \
  X( 73, GET_PREV_XB, AccessPack, run_get_prev_xb, kSerialized, kAfterInit) \
  X( 74, GET_LAST_XB, AccessPack, run_get_last_xb, kSerialized, kAfterInit) \
  X( 75, INSERT_XB, PackList<AccessPack>, run_insert_xb, kSerialized, kAfterInit) \
  X( 76, UPDATE_XB, PackList<AccessPack>, run_update_xb, kSerialized, kAfterInit) \
  X( 77, REINDEX_XB, PackList<AccessPack>, run_reindex_xb, kSerialized, kAfterInit) \
  NONE( 78) \
  NONE( 79) \
  X( 80, LOCK_XB, PackList<LockPack>, run_lock_xb, kSerialized, kAfterInit) \
  X( 81, UNLOCK_XB, PackList<LockPack>, run_unlock_xb, kSerialized, kAfterInit) \
  X( 82, LOCK_INDEX_XB, LockPack, run_lock_index_xb, kSerialized, kAfterInit) \
  X( 83, UNLOCK_INDEX_XB, LockPack, run_unlock_index_xb, kSerialized, kAfterInit) \
  X( 84, LOCK_DATA_XB, LockPack, run_lock_data_xb, kSerialized, kAfterInit) \
  X( 85, UNLOCK_DATA_XB, LockPack, run_unlock_data_xb, kSerialized, kAfterInit) \
  X( 86, CHECK_REMOTE_XB, RemotePack, run_check_remote_xb, kUnlocked, kAfterInit) \
  X( 87, RELOCK_XB, PackList<LockPack>, run_relock_xb, kSerialized, kAfterInit) \
  X( 88, RELOCK_INDEX_XB, LockPack, run_relock_index_xb, kSerialized, kAfterInit) \
  X( 89, RELOCK_DATA_XB, LockPack, run_relock_data_xb, kSerialized, kAfterInit) \
  X( 90, DELETE_FILE_XB, FilePack, run_delete_file_xb, kSerialized, kAfterInit) \
  X( 91, RENAME_FILE_XB, FilePack, run_rename_file_xb, kSerialized, kAfterInit) \
  X( 92, CREATE_FILE_XB, FilePack, run_create_file_xb, kSerialized, kAfterInit) \
  X( 93, OPEN_FILE_XB, FilePack, run_open_file_xb, kSerialized, kAfterInit) \
  X( 94, SEEK_FILE_XB, FilePack, run_seek_file_xb, kSerialized, kAfterInit) \
  X( 95, READ_FILE_XB, FilePack, run_read_file_xb, kSerialized, kAfterInit) \
  X( 96, WRITE_FILE_XB, FilePack, run_write_file_xb, kSerialized, kAfterInit) \
  X( 97, CLOSE_FILE_XB, FilePack, run_close_file_xb, kSerialized, kAfterInit) \
  X( 98, ACCESS_FILE_XB, FilePack, run_access_file_xb, kSerialized, kAfterInit) \
  X( 99, EXPAND_FILE_XB, FilePack, run_expand_file_xb, kSerialized, kAfterInit) \
  X(100, MAKE_DIR_XB, FilePack, run_make_dir_xb, kSerialized, kAfterInit) \
  X(101, COMMIT_FILE_XB, FilePack, run_commit_file_xb, kSerialized, kAfterInit) \
  X(102, NEXT_KEYS_XB, KeysPack, run_next_keys_xb, kSerialized, kAfterInit) \
  X(103, GET_RECORDS_XB, RecordsPack, run_get_records_xb, kSerialized, kAfterInit)
