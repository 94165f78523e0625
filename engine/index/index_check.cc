// The tree checker: walks an index file from its header through every node reachable from
// the root and along the free list, and reports the first fault it finds. It reads through
// buffers of its own, so the index's node buffer and position stay as they were; reindex,
// transactions and a check tool call it as well as the tests.
#include <cstdio>
#include <cstring>

#include "core/damage.h"
#include "core/engine_state.h"
#include "index/btree.h"
#include "index/index.h"
#include "index/ix3_format.h"
#include "index/keys.h"
#include "os/byte_order.h"
#include "os/os.h"

namespace tavrin {

namespace {

constexpr uint32_t kMaxLevels = ix3::kPathFrames + 1;

struct Checker {
  IndexControlBlock *block;
  int32_t handle;
  uint32_t node_size;
  uint32_t k;
  uint32_t max_keys;
  uint32_t nodes_in_file;   // node numbers 1 to this have a place in the file
  KeyComparer cmp;
  uint8_t *levels;          // one node image per level
  uint8_t *seen;            // one byte per node number: 1 on the tree, 2 free
  IndexCheckReport *report;
};

int32_t fault(Checker &c, uint32_t node, const char *what) {
  c.report->bad_node = node;
  std::snprintf(c.report->problem, sizeof c.report->problem, "%s", what);
  return report_damage(XB_NULL_CHILD_READ);
}

int32_t read_image(Checker &c, uint32_t n, uint8_t *into) {
  uint64_t at = ix3::kHeaderSize + static_cast<uint64_t>(n - 1) * c.node_size;
  return os_read_exact_at(c.handle, static_cast<uint32_t>(at), into, c.node_size);
}

// A node number that names a place in the file and has not been reached before.
int32_t claim(Checker &c, uint32_t n, uint8_t mark, const char *twice) {
  if (n == 0 || n > c.nodes_in_file) return fault(c, n, "node number outside the file");
  if (c.seen[n] != 0) return fault(c, n, twice);
  c.seen[n] = mark;
  return 0;
}

bool tail_is_zero(const uint8_t *node, uint32_t from, uint32_t size) {
  for (uint32_t i = from; i < size; ++i) {
    if (node[i] != 0) return false;
  }
  return true;
}

// Checks the subtree under node n at this level, all of whose keys must lie strictly between
// low and high (null: unbounded).
int32_t check_subtree(Checker &c, uint32_t n, uint32_t level, const uint8_t *low,
                      const uint8_t *high) {
  if (level >= kMaxLevels) return fault(c, n, "tree deeper than 16 levels");
  if (int32_t rc = claim(c, n, 1, "node reached twice")) return rc;
  uint8_t *node = c.levels + static_cast<size_t>(level) * c.node_size;
  if (int32_t rc = read_image(c, n, node)) return rc;
  if (level + 1 > c.report->depth) c.report->depth = level + 1;
  ++c.report->tree_nodes;
  uint32_t count = ix3::node_count(node);
  if (count == 0 || count > c.max_keys) return fault(c, n, "entry count outside 1 to the limit");
  if (!tail_is_zero(node, ix3::entry_offset(count, c.k), c.node_size)) {
    return fault(c, n, "bytes behind the last entry not zero");
  }
  const int32_t k = static_cast<int32_t>(c.k);
  const uint8_t *below = low;
  for (uint32_t i = 0; i <= count; ++i) {
    const uint8_t *key = i < count ? ix3::entry_key(node, i, c.k) : high;
    if (below != nullptr && key != nullptr && compare_keys(c.cmp, below, key, k) >= 0) {
      return fault(c, n, "keys out of order");
    }
    uint32_t child = ix3::link_before(node, i, c.k);
    if (child != 0) {
      if (int32_t rc = check_subtree(c, child, level + 1, below, key)) return rc;
    }
    if (i < count) ++c.report->keys;
    below = key;
  }
  return 0;
}

int32_t check_free_list(Checker &c) {
  uint8_t *node = c.levels;
  for (uint32_t n = ix3::header_u32(c.block->header, ix3::kFreeListAt); n != 0;) {
    if (int32_t rc = claim(c, n, 2, "free node on the tree or listed twice")) return rc;
    if (int32_t rc = read_image(c, n, node)) return rc;
    if (!tail_is_zero(node, ix3::kFreeLinkSize, c.node_size)) return fault(c, n, "free node not zeroed");
    ++c.report->free_nodes;
    n = get_u32le(node);
  }
  return 0;
}

int32_t check_header(Checker &c) {
  const uint8_t *h = c.block->header;
  if (!ix3::valid_node_size(c.node_size)) return fault(c, 0, "node size");
  if (c.k < 1 || c.k > ix3::kMaxKeyLength) return fault(c, 0, "key length");
  if (c.max_keys != ix3::keys_per_node(c.node_size, c.k)) return fault(c, 0, "keys per node");
  uint32_t next = ix3::header_u32(h, ix3::kNextNodeAt);
  if (next == 0 || next - 1 > c.nodes_in_file) return fault(c, 0, "next node number");
  c.nodes_in_file = next - 1;  // nodes beyond were never handed out
  return 0;
}

int32_t run_checks(Checker &c) {
  if (int32_t rc = check_header(c)) return rc;
  uint32_t root = ix3::header_u32(c.block->header, ix3::kRootAt);
  uint32_t count = ix3::header_u32(c.block->header, ix3::kKeyCountAt);
  if (root != 0) {
    if (int32_t rc = check_subtree(c, root, 0, nullptr, nullptr)) return rc;
  }
  if (c.report->keys != count) return fault(c, 0, "key count differs from the tree");
  return check_free_list(c);
}

}  // namespace

int32_t check_index_tree(IndexControlBlock *block, int32_t handle, IndexCheckReport *report) {
  *report = IndexCheckReport{};
  Checker c{};
  c.block = block;
  c.handle = handle;
  c.report = report;
  c.node_size = ix3::header_u32(block->header, ix3::kNodeSizeAt);
  c.k = ix3::header_u32(block->header, ix3::kKeyLengthAt);
  c.max_keys = ix3::header_u32(block->header, ix3::kKeysPerNodeAt);
  if (int32_t rc = key_comparer_for(block, handle, &c.cmp)) return rc;
  uint32_t size = 0;
  if (int32_t rc = os_file_size(handle, &size)) return rc;
  if (!ix3::valid_node_size(c.node_size)) return fault(c, 0, "node size");
  c.nodes_in_file = size < ix3::kHeaderSize ? 0 : (size - ix3::kHeaderSize) / c.node_size;
  void *levels = nullptr;
  if (int32_t rc = engine_alloc(static_cast<size_t>(kMaxLevels) * c.node_size, &levels)) {
    return rc;
  }
  void *seen = nullptr;
  if (int32_t rc = engine_alloc(static_cast<size_t>(c.nodes_in_file) + 1, &seen)) {
    engine_free(levels);
    return rc;
  }
  c.levels = static_cast<uint8_t *>(levels);
  c.seen = static_cast<uint8_t *>(seen);
  int32_t rc = run_checks(c);
  engine_free(seen);
  engine_free(levels);
  return rc;
}

int32_t check_index_file(int32_t handle, IndexCheckReport *report) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = lookup_index(handle, &block)) return rc;
  return check_index_tree(block, handle, report);
}

}  // namespace tavrin
