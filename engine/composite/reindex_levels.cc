// Phase 3 of REINDEX_XB: the levels above the leaves, built by promotion. Each node of a
// level gives up its last entry to the parent level, which is appended behind the level's
// last node, one parent node at a time; the level is read and written back in chunks of
// 16384 bytes. A key in an inner node is thus the highest key of the subtree to its left,
// and every key stands once in the tree. The single node of the top level is the root.
#include <cstring>

#include "composite/reindex_int.h"
#include "core/damage.h"
#include "core/engine_state.h"
#include "index/ix3_format.h"
#include "os/byte_order.h"
#include "os/os.h"

namespace tavrin {

namespace {

constexpr uint32_t kChunkBytes = 16384;

struct Levels {
  Rebuild &r;
  uint8_t *parent;        // the parent node being filled
  uint8_t *chunk;         // nodes of the current level read from the file
  uint32_t next_node;     // number the next parent node is written as
};

int32_t node_place(const Rebuild &r, uint32_t n, uint32_t *at) {
  uint64_t place = ix3::kHeaderSize + uint64_t{n - 1} * r.node_size;
  if (place > sysvar_u32(XB_SV_MAX_INDEX_SIZE) || place > 0xFFFFFFFFu) return XB_FILE_TOO_LARGE;
  *at = static_cast<uint32_t>(place);
  return 0;
}

int32_t read_chunk(Levels &l, uint32_t first, uint32_t count) {
  uint32_t at = 0;
  if (int32_t rc = node_place(l.r, first, &at)) return rc;
  return os_read_exact_at(l.r.handle, at, l.chunk, count * l.r.node_size);
}

// Writes the parent node and starts an empty one.
int32_t write_parent(Levels &l) {
  if (int32_t rc = write_index_nodes(l.r, l.next_node, l.parent, 1)) return rc;
  ++l.next_node;
  std::memset(l.parent, 0, l.r.node_size);
  return 0;
}

// Node c gives up its last entry to the parent: the link to its left is c, or c's own
// leftmost link when c is left empty.
int32_t promote_last_entry(Levels &l, uint8_t *node, uint32_t c) {
  Rebuild &r = l.r;
  uint32_t count = ix3::node_count(node);
  if (count == 0) return report_damage(XB_NULL_CHILD_READ);  // changed on disk under the rebuild
  uint8_t *last = ix3::entry_key(node, count - 1, r.k);
  if (ix3::node_count(l.parent) == r.fill) {
    if (int32_t rc = write_parent(l)) return rc;
  }
  uint32_t place = ix3::node_count(l.parent);
  ix3::set_link_before(l.parent, place, r.k, count == 1 ? ix3::link_before(node, 0, r.k) : c);
  std::memcpy(ix3::entry_key(l.parent, place, r.k), last, r.entry);
  l.parent[ix3::kNodeCountAt] = static_cast<uint8_t>(place + 1);
  node[ix3::kNodeCountAt] = static_cast<uint8_t>(count - 1);
  std::memset(last, 0, r.node_size - ix3::entry_offset(count - 1, r.k));
  return 0;
}

// One level, nodes first to last, under a parent level appended behind it.
int32_t build_parent_level(Levels &l, uint32_t first, uint32_t last) {
  Rebuild &r = l.r;
  const uint32_t per_chunk = kChunkBytes / r.node_size;
  std::memset(l.parent, 0, r.node_size);
  for (uint32_t start = first; start <= last; start += per_chunk) {
    uint32_t count = last - start + 1 < per_chunk ? last - start + 1 : per_chunk;
    if (int32_t rc = read_chunk(l, start, count)) return rc;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t c = start + i;
      uint64_t part = uint64_t{9} * c / r.estimated_leaves;
      set_rebuild_progress(r, 90 + static_cast<uint32_t>(part == 0 ? 1 : (part > 9 ? 9 : part)));
      if (int32_t rc = promote_last_entry(l, l.chunk + static_cast<size_t>(i) * r.node_size, c)) {
        return rc;
      }
    }
    if (int32_t rc = write_index_nodes(r, start, l.chunk, count)) return rc;
  }
  return write_parent(l);
}

}  // namespace

int32_t build_upper_levels(Rebuild &r) {
  set_rebuild_progress(r, 90);
  r.root = r.leaves;
  if (r.leaves <= 1) return 0;
  Levels l{r, r.area, r.area + r.node_size, r.leaves + 1};
  uint32_t first = 1, last = r.leaves;
  while (last > first) {
    if (int32_t rc = build_parent_level(l, first, last)) return rc;
    first = last + 1;
    last = l.next_node - 1;
  }
  r.root = last;
  return 0;
}

}  // namespace tavrin
