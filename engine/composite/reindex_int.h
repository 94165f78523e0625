// The rebuild of one index file by REINDEX_XB, shared by its phases: the sizes worked out in
// the preparation, the work buffer and work file, and what each phase hands to the next.
// reindex.cc prepares, builds the sorted runs and finishes; reindex_merge.cc merges the runs
// into leaves; reindex_levels.cc builds the upper levels. Everything runs under the engine
// mutex; fields that STAT_INDEX_XB copies change under the registry lock.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "index/keys.h"
#include "tavrin.h"

namespace tavrin {

struct Rebuild {
  IndexControlBlock *index;
  int32_t handle;                // of the index file
  int32_t data_handle;
  uint32_t record_count;
  uint32_t record_len;           // bytes, delete mark included
  uint32_t header_len;           // of the data file
  uint32_t k;                    // key length, enumerator included
  uint32_t entry;                // sort entry: key and 32-bit record number, k + 4 bytes
  uint32_t node_size;
  uint32_t fill;                 // F: entries a written node holds
  bool duplicates;
  KeyComparer cmp;
  bool compare_as_bytes;         // the built-in routine orders these keys byte by byte
  XbKeyBuilder builder;          // null: the built-in builder, called directly
  uint8_t highest[64];           // the highest possible key, k bytes

  uint8_t *area;                 // the work area: the work buffer after the file name
  uint32_t area_size;            // S
  uint32_t key_area;             // A
  uint32_t block_records;        // R
  uint32_t blocks_per_run;
  uint32_t run_size;             // RS entries in every run
  uint32_t runs;                 // runs written to the work file
  uint32_t keys_built;
  int32_t work_file;             // 0 once closed

  uint32_t leaves;               // nodes 1 to leaves after the merge
  uint32_t estimated_leaves;
  uint32_t root;
  bool nodes_written;            // the old tree is given up on disk: a failure leaves none
  bool header_written;           // the new tree's header reached the file
  bool found_duplicate;          // XB_KEY_EXISTS: the duplicate becomes the current key
  uint8_t duplicate_key[64];
  uint32_t duplicate_recno;
  uint8_t progress;
};

// Sets the progress value when it changes: one single-byte store, read by STAT_INDEX_XB.
void set_rebuild_progress(Rebuild &r, uint32_t percent);

// Negative, 0 or positive: n bytes of a against those of b, unsigned, eight at a time.
inline int compare_key_bytes(const uint8_t *a, const uint8_t *b, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Negative, 0 or positive: key a against key b through the index's compare routine. The sort
// and the merge compare millions of keys, so the built-in byte order is compared here without
// a call; every other order goes through its routine.
inline int compare_rebuild_keys(const Rebuild &r, const uint8_t *a, const uint8_t *b) {
  if (r.compare_as_bytes) return compare_key_bytes(a, b, r.k);
  intptr_t c = compare_keys(r.cmp, a, b, static_cast<int32_t>(r.k));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Before the first node is written over the old tree: the header on disk is made to describe
// an empty index, so that a rebuild broken off later never leaves a header naming nodes that
// no longer hold its tree. Header write and commit codes.
int32_t invalidate_old_tree(Rebuild &r);

// Writes count node images from nodes as nodes first, first + 1, ... of the index file.
// XB_FILE_TOO_LARGE when a node's place passes XB_SV_MAX_INDEX_SIZE; write codes.
int32_t write_index_nodes(Rebuild &r, uint32_t first, const uint8_t *nodes, uint32_t count);

// Phase 2: merges the runs of the work file into leaves written from node 1 on (r.leaves).
// XB_MERGE_BUFFER_SMALL work area too small for the merge, XB_KEY_EXISTS equal keys without
// duplicates (r.duplicate_* set), XB_DUPLICATES_EXHAUSTED more than 65,536 equal keys,
// XB_FILE_TOO_LARGE, XB_SHORT_READ, file codes.
int32_t merge_runs_into_leaves(Rebuild &r);

// Phase 3: builds the levels above the leaves by promotion and gives the root (r.root; 0 when
// there are no leaves). XB_FILE_TOO_LARGE, XB_SHORT_READ, XB_NULL_CHILD_READ for a node read back
// empty, file codes.
int32_t build_upper_levels(Rebuild &r);

}  // namespace tavrin
