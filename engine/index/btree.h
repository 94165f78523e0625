// The B-tree of an open index file: the one internal entry with its six operations, the
// position it keeps in the header image, and node access through the control block's one
// node buffer. No tree operation allocates; the node work area and the path live on the stack
// and in the control block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrin.h"

namespace tavrin {

enum TreeOp : int {
  kTreeReset = 0,     // forget the position, the current key and the node buffer
  kTreeInsert = 1,    // key with record number
  kTreeDelete = 2,    // key
  kTreeSearch = 3,    // key
  kTreeNext = 4,
  kTreePrevious = 5,
};

// One frame of the position path: the walk went down through the link before entry index.
struct PathFrame {
  uint32_t node;
  int32_t index;
  uint32_t between;
};

// The position of an index, as kept in header bytes 112 and up while the file is open.
struct TreePosition {
  uint32_t buffered;   // node number in the node buffer; 0 or all ones: none
  uint32_t node;       // current node; 0: no position
  int32_t index;       // current entry index
  uint32_t between;    // 1: just before the entry of index (which may equal the count)
  uint32_t depth;      // path frames in use (stored as bytes, 12 per frame)
  PathFrame path[15];
};

// The position held in the control block's header image, and back.
void load_position(const IndexControlBlock *block, TreePosition *out);
void store_position(IndexControlBlock *block, const TreePosition &pos);

// The node buffer of a block, node size bytes from offsetof(IndexControlBlock, node).
inline uint8_t *node_buffer(IndexControlBlock *block) {
  return reinterpret_cast<uint8_t *>(block) + offsetof(IndexControlBlock, node);
}
inline size_t index_block_size(uint32_t node_size) {
  return offsetof(IndexControlBlock, node) + node_size;
}

// The tree entry is index_tree_op (index/index.h). key is the key-length key for insert,
// delete and search; recno the record number of insert. Codes: XB_KEY_NOT_FOUND not found (search,
// delete), XB_KEY_EXISTS present (insert), XB_END_OF_INDEX no next key, XB_START_OF_INDEX no
// previous key or no position, XB_INDEX_EMPTY no keys, XB_TREE_TOO_DEEP path deeper than 15 frames,
// XB_NULL_CHILD_READ node 0 read or a node whose entry count is 0 or above the node limit
// (damaged), XB_NULL_NODE_WRITE node 0 written, XB_BAD_SORT_FUNCTION no compare routine,
// XB_BAD_RECORD_NUMBER record number 0 in a bound index, XB_FILE_TOO_LARGE node position past
// XB_SV_MAX_INDEX_SIZE, XB_SHORT_READ for a short node read, file-layer codes. Successful search,
// insert, next and previous copy their entry into the current key and record number; delete sets
// them from the entry now at the deleted key's place, or zeros. After any other failure
// (input/output, XB_TREE_TOO_DEEP, XB_NULL_CHILD_READ, XB_NULL_NODE_WRITE, XB_FILE_TOO_LARGE,
// XB_SHORT_READ) a search, next or previous keeps the position it started from, and an insert or
// delete leaves the index without a position; the current key and record number stay unchanged.

}  // namespace tavrin
