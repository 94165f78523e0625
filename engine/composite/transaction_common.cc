// Helpers of INSERT_XB and UPDATE_XB: the files of a pack, key facts of an index, the key
// builder, and the tree undo log of one call.
#include "composite/transaction_int.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "index/ix3_format.h"

namespace tavrin {

// *side is set ahead of each lookup, so an early return already names the side that failed.
int32_t resolve_pack_files(int32_t index_handle, PackFiles *files, PackSide *side) {
  *side = PackSide::kIndex;
  if (int32_t rc = lookup_index(index_handle, &files->index)) return rc;
  *side = PackSide::kData;
  files->data_handle = files->index->data_handle;
  if (files->data_handle == -1) return XB_NOT_OPEN;
  return lookup_data(files->data_handle, &files->data);
}

uint32_t index_key_length(const IndexControlBlock *index) {
  return ix3::header_u32(index->header, ix3::kKeyLengthAt);
}

uint32_t index_node_size(const IndexControlBlock *index) {
  return ix3::header_u32(index->header, ix3::kNodeSizeAt);
}

bool index_has_duplicates(const IndexControlBlock *index) {
  return ix3::allows_duplicates(ix3::header_u32(index->header, ix3::kSortFieldAt));
}

bool write_through_headers() { return sysvar_u32(XB_SV_WRITE_THROUGH) != 0; }

// The key length and sort field the builder reports are dropped; callers here take the length from
// the index header.
int32_t build_pack_key(int32_t handle, const void *record, void *key) {
  auto builder = reinterpret_cast<XbKeyBuilder>(sysvar(XB_SV_KEY_BUILDER));
  if (builder == nullptr) return XB_NO_KEY_BUILDER;
  int32_t keylen = 0;
  int32_t sortfield = 0;
  int32_t rc = builder(handle, record, key, &keylen, &sortfield);
  return rc == XB_RECORD_MARKED ? 0 : rc;
}

bool index_unchanged(const IndexControlBlock *index) {
  return (state_load(&index->state) & XB_STATE_CHANGED) == 0;
}

void keep_unchanged_after_undo(IndexControlBlock *index, bool was_unchanged,
                               const CallUndoLog &undo) {
  // Both conditions matter: earlier unwritten changes must stay marked, and so must a tree that
  // could not be restored.
  if (was_unchanged && undo.restore_code() == 0) state_clear(&index->state, XB_STATE_CHANGED);
}

// Attaching returns the log attached before, so nested calls must end in reverse order.
CallUndoLog::CallUndoLog() { outer_ = attach_tree_undo(&log_); }

// The outer log is attached again before the images are freed, so the attached log never points to
// freed memory.
CallUndoLog::~CallUndoLog() {
  attach_tree_undo(outer_);
  engine_free(log_.images);
}

// Room only grows: after 4096, a request for 1024 returns at once. Old images are not copied, so
// reserve belongs between tree operations, not inside one.
int32_t CallUndoLog::reserve(uint32_t node_size) {
  if (node_size <= log_.node_size) return 0;
  uint8_t *images = nullptr;
  if (int32_t rc = engine_alloc_as(static_cast<size_t>(kTreeUndoNodes) * node_size, &images)) {
    return rc;
  }
  // Freed only once the new allocation has succeeded, so images and node_size keep matching after
  // a failure.
  engine_free(log_.images);
  log_.images = images;
  log_.node_size = node_size;
  return 0;
}

}  // namespace tavrin
