// Composite operations: work over data and index files together. The operations over every
// open file of either kind (the backup copy, closing all files at shutdown), the state of the
// multi-file functions that EXIT_XB must be able to release, key-and-record access, the
// all-or-nothing INSERT_XB and UPDATE_XB over pack lists, and the rebuild of an index file
// from its data file. Each returns 0 or a result code; callers hold the engine mutex.
#pragma once

#include <cstdint>

#include "core/pack_list.h"

namespace tavrin {

// ---- Open files of either kind -------------------------------------------------------------

// BACKUP_FILE_XB: writes the file's pending header changes (XB_BACKUP_SHARED_DIRTY while it is
// locked shared with changes), then copies the whole file to a new file of that name. XB_NOT_OPEN
// when the handle is not open, XB_FILE_EXISTS when the name exists, allocation and file errors; the
// copy made so far stays.
int32_t backup_file(int32_t handle, const char *name);

// Closes every registered file from the highest slot down, each with the close of its kind.
// A file whose close was refused is dropped from the registry all the same, its block freed,
// so that shutting down never leaks engine memory.
void close_all_files();

// ---- Atomic multi-file insert and update ---------------------------------------------------

// One access pack of an INSERT_XB or UPDATE_XB list, as the handler copies it in and out.
struct TransactionPack {
  int32_t handle;       // index file; its bound data file is the pack's data file
  int32_t recno;        // INSERT_XB: the record-number rule in, the record used out;
                        // UPDATE_XB: the record to rewrite, 0 to leave the pack out
  const void *record;   // the record's (new) contents, record length bytes
  void *key;            // key buffer, the index's key length (64 bytes suffice): the key
                        // stored (INSERT_XB), the new key built (UPDATE_XB)
  int32_t stat;         // result code of the pack, when stat_set
  bool stat_set;        // the call gave this pack a result code (field 1)
};

// The lists hold at most XB_MAX_PACK_LIST packs (core/pack_list.h). Both operations are given
// one pack more when the list goes on, and fail at it with XB_LIST_TOO_LONG when they reach it:
// INSERT_XB after the packs before it were done (and rolls them back), UPDATE_XB in its check pass.

// INSERT_XB over packs[0 .. count), count at most XB_MAX_PACK_LIST + 1: for each pack the record
// added (recno 0), named (-n, n at most the record count, else XB_BAD_RECORD_NUMBER) or taken from
// the pack before (XB_SAME_RECORD, XB_INSERT_OTHER_DATA_FILE without one of the same data file;
// positive: XB_INSERT_POSITIVE_RECNO), its key built and stored, a duplicate taking the enumerator
// after the highest present (XB_DUPLICATES_EXHAUSTED when 65535 is taken), headers written after
// each pack when XB_SV_WRITE_THROUGH is set. Returns 0, or the failing pack's 1-based position,
// negative for its data side, after undoing every pack: keys deleted, appended records cut off with
// a header write. A roll-back that fails returns +1 (XB_INSERT_KEY_ROLLBACK, keys) or -1
// (XB_INSERT_DATA_ROLLBACK, records) with the code in the first pack. XB_NO_KEY_BUILDER in the
// first pack and 1 when no key builder is installed. Every pack reached gets a result code.
int32_t insert_pack_list(TransactionPack *packs, int count);

// UPDATE_XB over packs[0 .. count): checks every pack first (index +n, bound data file -n,
// a negative record number -n with XB_BAD_RECORD_NUMBER; XB_UPDATE_NO_RECORD on the last pack when
// none names a record), saves each named record once, then for each pack whose record changes
// rewrites its key when the key changes (the stored key deleted without merging nodes, the new one
// stored as INSERT_XB stores it) and finally rewrites the records. Returns 0, or the failing pack's
// position (+n index side, -n data side) after rewriting the saved records, deleting the new keys
// and storing the old keys again; a roll-back that fails returns -1 (XB_UPDATE_RECORD_ROLLBACK
// records) or +1 (XB_UPDATE_NEW_KEY_ROLLBACK new keys, XB_UPDATE_OLD_KEY_ROLLBACK old keys) with
// the code in the first pack. XB_NO_KEY_BUILDER in the first pack and 1 without a key builder. Only
// the failing pack (or the first) gets a result code.
int32_t update_pack_list(TransactionPack *packs, int count);

// ---- Key-and-record access (70 to 74) -------------------------------------------------------

// GET_FIRST_XB to GET_LAST_XB: the checks of the key functions (XB_NO_KEY_BUFFER, XB_NOT_OPEN,
// XB_WRONG_KIND), step on the index so looked up, one of first_key_in, equal_key_in, next_key_in,
// prev_key_in and last_key_in of index/index.h (XB_KEY_NOT_FOUND, XB_END_OF_INDEX,
// XB_START_OF_INDEX, XB_INDEX_EMPTY, XB_LAST_KEY_OVERFLOW, XB_BAD_SORT_FUNCTION, tree codes), then
// GET_RECORD_XB's read of the key's record from the bound data file into record
// (XB_NO_RECORD_BUFFER record null, XB_NOT_OPEN no data file bound or it is closed,
// XB_BAD_RECORD_NUMBER, XB_ZERO_LENGTH, XB_FILE_TOO_LARGE, XB_SHORT_READ). *key_found tells whether
// the key step succeeded: then *recno holds the key's record number and the key buffer the key,
// also when the read failed. Made for those five steps only.
template <auto step>
int32_t get_key_and_record(int32_t handle, void *key, void *record, uint32_t *recno,
                           bool *key_found);

// ---- Reindex (77) -----------------------------------------------------------------------------

// REINDEX_XB of one index file: the stored key expression compiled again against the bound
// data file, one key built per record (a record the key builder refuses with XB_RECORD_MARKED gets
// none), the keys sorted in runs through a work file in the directory of XB_SV_WORK_DIR, "TMP" or
// the current one, merged into leaves filled to XB_SV_REINDEX_FILL, the levels above built by
// promotion, the header written and the file cut behind the root. Equal keys get duplicate
// enumerators 0, 1, 2 in merge order. The progress value (bits 16 to 23 of the state word) runs
// from 1 to 99 meanwhile and is 0 afterwards; no work file and no work buffer outlive the call.
// Codes: XB_NOT_OPEN/XB_WRONG_KIND index or data handle, XB_NO_DATA_FILE no data file bound,
// XB_NO_KEY_PARSER no parser, the parser's codes, XB_BAD_KEY_LENGTH key length 0 or above 64,
// XB_ZERO_LENGTH record length 0, XB_SORT_BUFFER_SMALL a fill below 2 entries a node, a record
// longer than half the key area or a key area that cannot take one block's keys, XB_NO_KEY_BUILDER
// no key builder, XB_BAD_SORT_FUNCTION no compare routine, XB_NAME_TOO_LONG a work directory too
// long for the work file's name, XB_SORT_TOO_MANY_RUNS 65,536 runs or more, XB_MERGE_BUFFER_SMALL a
// merge layout without room for an entry per run, XB_KEY_EXISTS equal keys without duplicates (the
// second is then the current key), XB_DUPLICATES_EXHAUSTED more than 65,536 equal keys, the key
// builder's codes, XB_FILE_TOO_LARGE, XB_SHORT_READ, file and allocation codes. A failure before a
// node was written leaves the index as it was; a later one leaves it empty (root 0, no keys), on
// disk and in memory.
int32_t reindex_index(int32_t handle);

// ---- State released at shutdown ------------------------------------------------------------

// Closes and deletes a reindex work file left by a call that was cut short. Runs before core's
// release_work_buffers, which frees the reindex work buffer that holds the file's name.
void release_composite_state();

}  // namespace tavrin
