// Index files (IX3): the operations other subsystems and the handlers of functions 30 to 37
// and 60 to 69 call. Each returns 0 or a result code; outputs are written only on 0 unless
// stated. Every operation that takes a handle returns XB_NOT_OPEN when it is not open and
// XB_WRONG_KIND when it is a data file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/engine_state.h"
#include "index/btree.h"
#include "index/ix3_format.h"
#include "tavrin.h"

namespace tavrin {

// The index control block of an open index file: XB_NOT_OPEN when the handle is not open,
// XB_WRONG_KIND when it is a data file.
inline int32_t lookup_index(int32_t handle, IndexControlBlock **block) {
  int slot = 0;
  void *found = nullptr;
  if (int32_t rc = registry_lookup(handle, &slot, &found)) return rc;
  if (block_is_data(found)) return XB_WRONG_KIND;
  *block = static_cast<IndexControlBlock *>(found);
  return 0;
}

// The work of CLOSE_INDEX_XB: header written when changed, file closed, block released;
// 8193 to 8195 for a close that went only part of the way.
int32_t close_index(int32_t handle);

// The work of FLUSH_INDEX_XB: when the header-changed bit is set, header bytes 0 to 111
// written at offset 0, the file committed and the bit cleared; file-layer codes leave it set.
int32_t flush_index_header(int32_t handle);
int32_t flush_index_block(IndexControlBlock *block, int32_t handle);

// ---- Index files (30 to 37) ------------------------------------------------------------------

struct CreateIndexArgs {
  const char *name;
  const char *expression;
  int32_t data_handle;      // -1: bound to no data file
  uint32_t sort_field;      // code, key length in byte 1 when unbound, duplicates bit 16
  int32_t country_code;
  const void *collation;    // 256 bytes, or null for the default table
  uint32_t node_size;
};

// CREATE_INDEX_XB: a new file of the header and one zero node, not left open. XB_BAD_KEY_LENGTH key
// length 0 or above 64, XB_NOT_OPEN/XB_WRONG_KIND data handle, XB_BAD_SORT_FUNCTION sort code 7 to
// 9 or above 19, XB_BAD_NODE_SIZE node size, XB_NAME_TOO_LONG name of 260 characters or more,
// XB_EXPR_UNTERMINATED expression without NUL in 160 bytes, XB_NO_KEY_PARSER no parser, parser
// codes, XB_FILE_EXISTS the file exists, file-layer and allocation codes.
int32_t create_index(const CreateIndexArgs &args);

// OPEN_INDEX_XB: opens, reads and checks the header, registers the block; *handle on 0.
// XB_NOT_OPEN/XB_WRONG_KIND data handle, XB_NO_FREE_HANDLE registry full, open codes, XB_SHORT_READ
// short header, XB_OLD_INDEX_FORMAT earlier format, XB_NOT_INDEX_FILE not an index file or keys per
// node not matching the node and key sizes, XB_BAD_NODE_SIZE node size other than 512, 1024, 2048,
// XB_BAD_KEY_LENGTH key length outside 1 to 64. Nothing stays open on failure.
int32_t open_index(const char *name, uint32_t mode, int32_t data_handle, int32_t *handle);

// READ_INDEX_HEADER_XB: the 1024 header bytes read again (position and node buffer
// forgotten; current key kept). XB_HEADER_CHANGED with unwritten changes, XB_SHORT_READ, and the
// header checks of open_index (XB_BAD_NODE_SIZE also when the node size is not the one opened
// with); the image is unchanged on failure.
int32_t read_index_header(int32_t handle);
int32_t read_index_header_block(IndexControlBlock *block, int32_t handle);

// COPY_INDEX_HEADER_XB: create_index for name with the open index's settings.
int32_t copy_index_header(int32_t handle, const char *name);

// ZAP_INDEX_XB: empty tree, position reset, header written; on a write failure the root, key
// count, free list and next node number are put back and the write's code returned.
int32_t zap_index(int32_t handle);

// STAT_INDEX_XB, run without the mutex: values and addresses of the live block.
struct IndexStat {
  uint32_t kind;
  uint32_t state;
  uint32_t reserved;
  int32_t data_handle;
  uint32_t open_mode;
  const char *file_name;
  uint32_t signature;
  const char *key_expression;
  uint32_t key_count;
  uint32_t key_length;
  uint32_t current_recno;
  const uint8_t *current_key;
  IndexControlBlock *block;
  uint32_t code_page;
  uint32_t country_code;
  const uint8_t *collation;
  uint32_t node_size;
  uint32_t sort_field;
  uint32_t lock_count;
};
int32_t stat_index(int32_t handle, IndexStat *out);

// ---- The tree --------------------------------------------------------------------------------

// The tree entry on a block already looked up (codes in index/btree.h).
int32_t index_tree_op(IndexControlBlock *block, int32_t handle, TreeOp op, const void *key,
                      uint32_t recno);

// ---- Tree operations that undo themselves ---------------------------------------------------

// Room for the nodes one tree operation can overwrite: on a path of 16 levels every path node,
// one neighbour or one free-list node per level, and a new root's free-list node.
constexpr uint32_t kTreeUndoNodes = 34;

// While a log is attached, every insert and delete of the tree keeps the file image of each
// node it is about to overwrite for the first time (taken when the node was read, or read back
// before the write; nodes past the next node number it started with need none) and the header
// bytes it started from. One that
// fails writes those images back, newest first, and puts the header bytes back, so that it
// leaves the tree as it found it (without a position when nodes went back); restore_rc then
// holds 0, or the code of the first image that could not be written back and is not in its
// node's place either (the tree may be damaged). The log serves one operation at a time, on
// whichever index; an operation started from inside another (a caller's routine calling the engine)
// runs without it, and so does one on nodes larger than node_size. images holds kTreeUndoNodes
// nodes of node_size bytes. The transactions attach one for their calls.
struct TreeUndoLog {
  uint8_t *images;
  uint32_t node_size;                 // bytes per image slot
  uint32_t nodes[kTreeUndoNodes];     // node number of each image kept
  uint32_t count;                     // images kept by the running operation
  uint32_t pending;                   // node whose image the next free slot holds, or 0
  uint32_t fresh_from;                // next node number when the operation started
  uint8_t header[112];                // header bytes 0 to 111 when it started
  bool busy;                          // an operation is using the log
  int32_t restore_rc;
};
// Attaches log (null detaches) and gives the log attached before; the caller keeps a log alive
// while it is attached.
TreeUndoLog *attach_tree_undo(TreeUndoLog *log);

// What check_index_tree found.
struct IndexCheckReport {
  uint32_t keys;          // keys reached from the root
  uint32_t tree_nodes;    // nodes reached from the root
  uint32_t free_nodes;    // nodes on the free list
  uint32_t depth;         // levels of the tree
  uint32_t bad_node;      // the node where a fault was found, 0 for the header
  char problem[96];       // what was wrong, empty when sound
};

// Walks the whole file from the header and proves the tree sound: header figures valid, every
// node's count within 1 and the node limit, keys ascending within nodes and across subtrees
// (so every key once), bytes behind the entries zero, no node reached twice, the key count
// equal to the header's, and free nodes zero behind their link, off the tree and listed once.
// 0 when sound; XB_NULL_CHILD_READ with the report's problem when not; file-layer and allocation
// codes. Reads through its own buffers: the node buffer and the position are left alone.
int32_t check_index_tree(IndexControlBlock *block, int32_t handle, IndexCheckReport *report);
int32_t check_index_file(int32_t handle, IndexCheckReport *report);

// ---- Key access (60 to 69) -------------------------------------------------------------------
// Keys are key-length bytes; key buffers are at least that long. The common checks come
// first: XB_NO_KEY_BUFFER key buffer null, then XB_NOT_OPEN/XB_WRONG_KIND. Tree codes as
// index/btree.h.

// Besides: XB_INDEX_EMPTY from all four; XB_KEY_NOT_FOUND from equal_key, XB_END_OF_INDEX from
// next_key, XB_START_OF_INDEX from prev_key.
int32_t first_key(int32_t handle, void *key, uint32_t *recno);
int32_t equal_key(int32_t handle, const void *key, uint32_t *recno);
inline int32_t next_key(int32_t handle, void *key, uint32_t *recno);
int32_t prev_key(int32_t handle, void *key, uint32_t *recno);
// The greatest key: search for the compare routine's highest possible key, then previous.
// XB_BAD_SORT_FUNCTION sort code 0 or no routine, XB_LAST_KEY_OVERFLOW more than 512 keys at or
// above the highest key.
int32_t last_key(int32_t handle, void *key, uint32_t *recno);
// Both set the header-changed bit whatever the outcome. XB_KEY_EXISTS present, XB_BAD_RECORD_NUMBER
// record 0 in a bound index; XB_KEY_NOT_FOUND absent.
int32_t store_key(int32_t handle, const void *key, uint32_t recno);
int32_t delete_key(int32_t handle, const void *key);
// The key builder of XB_SV_KEY_BUILDER (XB_NO_KEY_BUILDER when 0; XB_NOT_OPEN handle 0): its code,
// XB_RECORD_MARKED with the key built.
int32_t build_key(int32_t handle, const void *record, void *key);
int32_t current_key(int32_t handle, void *key, uint32_t *recno);
// The stored key of record recno whose contents are record: built, searched, and in an index
// with duplicates walked along the equal keys. XB_NO_KEY_BUFFER, XB_NO_RECORD_BUFFER record null,
// XB_NO_KEY_BUILDER, XB_NO_DATA_FILE unbound, XB_KEY_NOT_FOUND not there, XB_END_OF_INDEX the walk
// reached the end. The key buffer holds the stored key on 0, the built key otherwise (after the
// build).
int32_t key_for_record(int32_t handle, const void *record, uint32_t recno, void *key);

// NEXT_KEYS_XB: as many steps of a walk as entries fit in buffer_len bytes, each entry the
// record number (int32_t, machine order) and the key, padded with zeros to entry_len (4 plus
// the key length rounded up to 4). from_first resets the position first. 0 with count below
// the room when the index ended first (the position then stands at the end as after 8503);
// 8311 buffer null, 8306/8308, 8510 not one entry fits (entry_len set), 8505, 8503 no key
// after the position, tree codes (count keeps the entries written before).
struct KeyBatch {
  void *buffer;
  uint32_t buffer_len;
  uint32_t count;      // out
  uint32_t entry_len;  // out, once the handle is resolved
};
int32_t next_keys(int32_t handle, bool from_first, KeyBatch *batch);

// Workers on a block already looked up, for key-and-record access and the transaction code:
// the key steps of the walk (the key copied out and its record number given) and the rest.
int32_t first_key_in(IndexControlBlock *block, int32_t handle, void *key, uint32_t *recno);
int32_t equal_key_in(IndexControlBlock *block, int32_t handle, const void *key,
                     uint32_t *recno);
inline int32_t next_key_in(IndexControlBlock *block, int32_t handle, void *key,
                           uint32_t *recno);
int32_t prev_key_in(IndexControlBlock *block, int32_t handle, void *key, uint32_t *recno);
int32_t last_key_in(IndexControlBlock *block, int32_t handle, void *key, uint32_t *recno);
int32_t store_key_in(IndexControlBlock *block, int32_t handle, const void *key,
                     uint32_t recno);
int32_t delete_key_in(IndexControlBlock *block, int32_t handle, const void *key);
int32_t key_for_record_in(IndexControlBlock *block, int32_t handle, const void *record,
                          uint32_t recno, void *key);

// The built-in routines that INIT_XB installs in system variables 1 to 6, 20 and 21.
intptr_t builtin_compare(const void *key1, const void *key2, int32_t keylen, int32_t handle);
int32_t builtin_key_builder(int32_t handle, const void *record, void *key, int32_t *keylen,
                            int32_t *sortfield);
int32_t builtin_key_parser(DataControlBlock *data, IndexControlBlock *index, int32_t *keylen);

// The common checks of the key functions: key buffer, then the handle.
inline int32_t resolve_key_call(int32_t handle, const void *key, IndexControlBlock **block) {
  if (key == nullptr) return XB_NO_KEY_BUFFER;
  return lookup_index(handle, block);
}

// Hands out the current key and its record number.
inline void give_current_key(const IndexControlBlock *block, void *key, uint32_t *recno) {
  ix3::copy_key(static_cast<uint8_t *>(key), block->current_key,
                ix3::header_u32(block->header, ix3::kKeyLengthAt));
  *recno = block->current_recno;
}

// A step of a key walk, inline in its caller: the tree operation and the copy of the key.
inline int32_t next_key_in(IndexControlBlock *block, int32_t handle, void *key,
                           uint32_t *recno) {
  if (int32_t rc = index_tree_op(block, handle, kTreeNext, nullptr, 0)) return rc;
  give_current_key(block, key, recno);
  return 0;
}

inline int32_t next_key(int32_t handle, void *key, uint32_t *recno) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = resolve_key_call(handle, key, &block)) return rc;
  return next_key_in(block, handle, key, recno);
}

}  // namespace tavrin
