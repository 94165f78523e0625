// Shared by the sources of INSERT_XB and UPDATE_XB: which side of a pack failed, the files a
// pack names, the key facts of an index, and the tree undo log that makes every key store and
// delete of a call all-or-nothing by itself. Callers hold the engine mutex.
#pragma once

#include <cstdint>

#include "composite/composite.h"
#include "index/index.h"
#include "tavrin.h"

namespace tavrin {

// The data side of a pack: its data file, records and data header; the index side: its index
// file, keys and index header.
enum class PackSide { kData, kIndex };

// The failure that ends a call: pack (0-based), side and code.
struct PackFailure {
  int pack;
  PackSide side;
  int32_t code;
};

// A pack's result code, which the handler stores in its field 1.
inline void set_pack_stat(TransactionPack &pack, int32_t code) {
  pack.stat = code;
  pack.stat_set = true;
}

// The signed position a call returns for a failure.
inline int32_t failure_position(const PackFailure &f) {
  return f.side == PackSide::kData ? -(f.pack + 1) : f.pack + 1;
}

// The files of one pack: the index of its handle and the data file bound to it.
struct PackFiles {
  IndexControlBlock *index = nullptr;
  int32_t data_handle = 0;
  DataControlBlock *data = nullptr;
};

// Looks up the pack's index (index side: XB_NOT_OPEN, XB_WRONG_KIND) and then its bound data file
// (data side: XB_NOT_OPEN when the index has none or it is not open, XB_WRONG_KIND); *side names
// the side of a failure.
int32_t resolve_pack_files(int32_t index_handle, PackFiles *files, PackSide *side);

uint32_t index_key_length(const IndexControlBlock *index);
uint32_t index_node_size(const IndexControlBlock *index);
bool index_has_duplicates(const IndexControlBlock *index);

// XB_SV_WRITE_THROUGH: write headers right after each change.
bool write_through_headers();

// The key builder of XB_SV_KEY_BUILDER on the index of handle: 0 or its code, XB_RECORD_MARKED
// taken as success (the key is built).
int32_t build_pack_key(int32_t handle, const void *record, void *key);

// The tree undo log of one call: attached from construction to destruction (the log of a call
// further out, made from a caller's routine, is attached again afterwards), its images
// allocated when the call first needs room for nodes of a size.
class CallUndoLog {
 public:
  CallUndoLog();
  ~CallUndoLog();
  CallUndoLog(const CallUndoLog &) = delete;
  CallUndoLog &operator=(const CallUndoLog &) = delete;

  // Room for nodes of node_size bytes, before the call stores or deletes keys in an index of
  // that node size: 0 or the allocation's code (the log then keeps the room it had).
  int32_t reserve(uint32_t node_size);
  // The code with which the last failed tree operation could not be undone, or 0.
  int32_t restore_code() const { return log_.restore_rc; }

 private:
  TreeUndoLog log_{};
  TreeUndoLog *outer_ = nullptr;
};

// Whether the index has no unwritten change; and that mark given back after a key store or
// delete of the call that failed and was undone whole, when the index had it before: the
// index is as it was, and its header needs no write (which a file open only for reading
// would refuse on close).
bool index_unchanged(const IndexControlBlock *index);
void keep_unchanged_after_undo(IndexControlBlock *index, bool was_unchanged,
                               const CallUndoLog &undo);

// INSERT_XB's steps on packs[0 .. count) with the undo log of the running call (UPDATE_XB
// stores each new key through them).
int32_t run_insert_steps(TransactionPack *packs, int count, CallUndoLog &undo);

}  // namespace tavrin
