// The B-tree engine: node reads and writes through the one node buffer, node allocation from
// the free list, search, insert with splits at the median, delete through the successor with
// merges of a pair and its separator, and the next and previous steps from the kept position.
// Every changed node is written at once; the header fields change in the image only.
#include "index/btree.h"

#include <cassert>
#include <cstring>

#include "core/damage.h"
#include "core/engine_state.h"
#include "index/index.h"
#include "index/ix3_format.h"
#include "index/keys.h"
#include "os/byte_order.h"
#include "os/os.h"

namespace tavrin {

namespace {

// Counters of the control block; kStatOps counts searches from the root and steps.
enum Stat { kStatOps, kStatReads, kStatBufferedReads, kStatDeletes, kStatInserts, kStatSplits,
            kStatReleased };

// Everything one operation works with; the position is loaded at the start and stored back at
// the end, whatever the outcome.
struct Tree {
  IndexControlBlock *block;
  int32_t handle;
  uint32_t k;          // key length
  uint32_t max_keys;   // keys per node
  uint32_t node_size;
  KeyComparer cmp;
  TreePosition pos;
  TreeUndoLog *undo;   // null: the operation keeps no images

  uint8_t *node() { return node_buffer(block); }
  uint32_t header(uint32_t at) const { return ix3::header_u32(block->header, at); }
  void set_header(uint32_t at, uint32_t v) { ix3::set_header_u32(block->header, at, v); }
  uint32_t key_count() const { return header(ix3::kKeyCountAt); }
  uint32_t root() const { return header(ix3::kRootAt); }
};

void forget_buffer(Tree &t) { t.pos.buffered = 0; }

// The log attached for the transactions; null when none.
TreeUndoLog *g_undo = nullptr;

int32_t node_offset(const Tree &t, uint32_t n, uint32_t *offset) {
  uint64_t at = ix3::kHeaderSize + static_cast<uint64_t>(n - 1) * t.node_size;
  if (at > 0xFFFFFFFFu || at > sysvar_u32(XB_SV_MAX_INDEX_SIZE)) return XB_FILE_TOO_LARGE;
  *offset = static_cast<uint32_t>(at);
  return 0;
}

bool undo_has(const TreeUndoLog *log, uint32_t n) {
  for (uint32_t i = 0; i < log->count; ++i) {
    if (log->nodes[i] == n) return true;
  }
  return false;
}

// A node just read holds what its file place holds (the buffer is only changed right before
// the node is written): its image goes into the undo log's next free slot, so that a write of
// it that follows needs no read of its own.
void offer_before_image(Tree &t, uint32_t n) {
  TreeUndoLog *log = t.undo;
  if (n >= log->fresh_from || log->count == kTreeUndoNodes || undo_has(log, n)) return;
  std::memcpy(log->images + static_cast<size_t>(log->count) * log->node_size, t.node(),
              t.node_size);
  log->pending = n;
}

// Reads node n into the node buffer unless it is there already.
int32_t read_raw_node(Tree &t, uint32_t n) {
  ++t.block->stats[kStatReads];
  if (n != 0 && n == t.pos.buffered) {
    ++t.block->stats[kStatBufferedReads];
    if (t.undo != nullptr) offer_before_image(t, n);
    return 0;
  }
  forget_buffer(t);
  if (n == 0) return report_damage(XB_NULL_CHILD_READ);
  uint32_t offset = 0;
  if (int32_t rc = node_offset(t, n, &offset)) return rc;
  if (int32_t rc = os_read_exact_at(t.handle, offset, t.node(), t.node_size)) {
    os_refresh(t.handle);  // a short node may mean the file changed under a view
    return rc;
  }
  t.pos.buffered = n;
  if (t.undo != nullptr) offer_before_image(t, n);
  return 0;
}

// A node of the tree: its entry count must lie within 1 and the node limit, or the file is
// damaged and the walk would step past the node's end.
int32_t read_node(Tree &t, uint32_t n) {
  if (int32_t rc = read_raw_node(t, n)) return rc;
  uint32_t count = ix3::node_count(t.node());
  if (count == 0 || count > t.max_keys) {
    forget_buffer(t);
    return report_damage(XB_NULL_CHILD_READ);
  }
  return 0;
}

// Keeps the file image of node n (at offset) in the undo log before its first overwrite: the
// image offered when it was read, or read back from the file.
int32_t keep_before_image(Tree &t, uint32_t n, uint32_t offset) {
  TreeUndoLog *log = t.undo;
  if (n >= log->fresh_from || undo_has(log, n)) return 0;
  if (log->count == kTreeUndoNodes) return XB_TREE_TOO_DEEP;
  if (log->pending != n) {
    log->pending = 0;
    uint8_t *image = log->images + static_cast<size_t>(log->count) * log->node_size;
    if (int32_t rc = os_read_exact_at(t.handle, offset, image, t.node_size)) return rc;
  }
  log->pending = 0;
  log->nodes[log->count++] = n;
  return 0;
}

// Writes the node buffer as node n, zero behind its last entry (behind the successor link
// for a released node).
int32_t write_node(Tree &t, uint32_t n, bool released = false) {
  uint8_t *node = t.node();
  uint32_t used = released ? ix3::kFreeLinkSize : ix3::entry_offset(ix3::node_count(node), t.k);
  if (used < t.node_size) std::memset(node + used, 0, t.node_size - used);
  forget_buffer(t);
  if (n == 0) return report_damage(XB_NULL_NODE_WRITE);
  uint32_t offset = 0;
  if (int32_t rc = node_offset(t, n, &offset)) return rc;
  if (t.undo != nullptr) {
    if (int32_t rc = keep_before_image(t, n, offset)) return rc;
  }
  if (int32_t rc = os_write_all_at(t.handle, offset, node, t.node_size)) {
    os_refresh(t.handle);
    return rc;
  }
  t.pos.buffered = n;
  return 0;
}

// A node for new entries: the head of the free list, or the next node number. The node
// buffer is cleared and holds no file node afterwards.
int32_t allocate_node(Tree &t, uint32_t *out) {
  uint32_t head = t.header(ix3::kFreeListAt);
  if (head != 0) {
    if (int32_t rc = read_raw_node(t, head)) return rc;
    t.set_header(ix3::kFreeListAt, get_u32le(t.node()));
    *out = head;
  } else {
    uint32_t next = t.header(ix3::kNextNodeAt);
    t.set_header(ix3::kNextNodeAt, next + 1);
    *out = next;
  }
  std::memset(t.node(), 0, t.node_size);
  forget_buffer(t);
  return 0;
}

// Chains node n into the free list; the node buffer's contents are given up.
int32_t release_node(Tree &t, uint32_t n) {
  std::memset(t.node(), 0, t.node_size);
  put_u32le(t.node(), t.header(ix3::kFreeListAt));
  if (int32_t rc = write_node(t, n, true)) return rc;
  t.set_header(ix3::kFreeListAt, n);
  ++t.block->stats[kStatReleased];
  return 0;
}

int32_t push_frame(Tree &t, uint32_t node, int32_t index) {
  if (t.pos.depth >= ix3::kPathFrames) return XB_TREE_TOO_DEEP;
  t.pos.path[t.pos.depth++] = PathFrame{node, index, 0};
  return 0;
}

bool pop_frame(Tree &t, PathFrame *frame) {
  if (t.pos.depth == 0) return false;
  *frame = t.pos.path[--t.pos.depth];
  return true;
}

// Whether entry index i lies within the buffered node's entries or, for a place between
// entries (before entry i), at most at its count. Every position the tree sets is such a one.
[[maybe_unused]] bool fits_node(Tree &t, int64_t i, bool between) {
  uint32_t count = ix3::node_count(t.node());
  return i >= 0 && (between ? i <= count : i < count);
}

void set_position(Tree &t, uint32_t node, int32_t index, uint32_t between) {
  assert(node == 0 || (node == t.pos.buffered && fits_node(t, index, between != 0)));
  t.pos.node = node;
  t.pos.index = index;
  t.pos.between = between;
}

// Copies entry i of the buffered node into the current key and record number.
void copy_current(Tree &t, uint32_t i) {
  assert(fits_node(t, i, false));
  ix3::copy_key(t.block->current_key, ix3::entry_key(t.node(), i, t.k), t.k);
  t.block->current_recno = ix3::entry_recno(t.node(), i, t.k);
}

void clear_current(Tree &t) {
  std::memset(t.block->current_key, 0, sizeof t.block->current_key);
  t.block->current_recno = 0;
}

// Sets the position on entry i of the buffered node n.
void land_on(Tree &t, uint32_t n, uint32_t i) {
  set_position(t, n, static_cast<int32_t>(i), 0);
  copy_current(t, i);
}

void reset(Tree &t) {
  t.pos = TreePosition{};
  clear_current(t);
}

// Linear search of the buffered node: true with *index on the equal entry, false with *index
// on the first entry above key (or the count).
bool search_node(Tree &t, const uint8_t *key, uint32_t *index) {
  const uint8_t *node = t.node();
  uint32_t count = ix3::node_count(node);
  const int32_t k = static_cast<int32_t>(t.k);
  for (uint32_t i = 0; i < count; ++i) {
    intptr_t c = compare_keys(t.cmp, ix3::entry_key(node, i, t.k), key, k);
    if (c == 0) {
      *index = i;
      return true;
    }
    if (c > 0) {
      *index = i;
      return false;
    }
  }
  *index = count;
  return false;
}

// Search from the root. Found: the position is on the key, copied into the current key when
// copy is set. Not found: XB_KEY_NOT_FOUND with the position just before the place of the key.
int32_t search(Tree &t, const uint8_t *key, bool copy) {
  ++t.block->stats[kStatOps];
  if (t.key_count() == 0) {
    reset(t);
    return XB_INDEX_EMPTY;
  }
  t.pos.depth = 0;
  uint32_t n = t.root();
  for (;;) {
    if (int32_t rc = read_node(t, n)) return rc;
    uint32_t i = 0;
    if (search_node(t, key, &i)) {
      set_position(t, n, static_cast<int32_t>(i), 0);
      if (copy) copy_current(t, i);
      return 0;
    }
    uint32_t child = ix3::link_before(t.node(), i, t.k);
    if (child == 0) {
      set_position(t, n, static_cast<int32_t>(i), 1);
      return XB_KEY_NOT_FOUND;
    }
    if (int32_t rc = push_frame(t, n, static_cast<int32_t>(i))) return rc;
    n = child;
  }
}

// ---- Next and previous ---------------------------------------------------------------------

// From just before entry index of node n (in the node buffer): up the path until a node has
// an entry at the place reached; XB_END_OF_INDEX past the last entry of the root, left just after
// it.
int32_t resolve_upward(Tree &t, uint32_t n, uint32_t index) {
  for (;;) {
    if (index < ix3::node_count(t.node())) {
      land_on(t, n, index);
      return 0;
    }
    PathFrame frame;
    if (!pop_frame(t, &frame)) {
      set_position(t, n, static_cast<int32_t>(index), 1);
      return XB_END_OF_INDEX;
    }
    if (int32_t rc = read_node(t, frame.node)) return rc;
    n = frame.node;
    index = static_cast<uint32_t>(frame.index);
  }
}

// From just before entry index of node n: down the links before, then up the path until a
// node has an entry at the place reached.
int32_t descend_and_resolve(Tree &t, uint32_t n, uint32_t index) {
  for (;;) {
    uint32_t child = ix3::link_before(t.node(), index, t.k);
    if (child == 0) break;
    if (int32_t rc = push_frame(t, n, static_cast<int32_t>(index))) return rc;
    if (int32_t rc = read_node(t, child)) return rc;
    n = child;
    index = 0;
  }
  return resolve_upward(t, n, index);
}

int32_t step_next(Tree &t) {
  ++t.block->stats[kStatOps];
  if (t.key_count() == 0) {
    reset(t);
    return XB_INDEX_EMPTY;
  }
  if (t.pos.node == 0) {
    t.pos.depth = 0;
    if (int32_t rc = read_node(t, t.root())) return rc;
    return descend_and_resolve(t, t.root(), 0);
  }
  uint32_t n = t.pos.node;
  if (int32_t rc = read_node(t, n)) return rc;
  uint32_t count = ix3::node_count(t.node());
  uint32_t index = static_cast<uint32_t>(t.pos.index);
  // A position that does not fit its node (a damaged file) must not walk past its entries.
  if (index > count || (t.pos.between == 0 && index >= count)) {
    return report_damage(XB_NULL_CHILD_READ);
  }
  if (t.pos.between == 1) {
    // The subtree before the place is empty or already walked: resolve without descending.
    return resolve_upward(t, n, index);
  }
  return descend_and_resolve(t, n, index + 1);
}

int32_t step_previous(Tree &t) {
  ++t.block->stats[kStatOps];
  if (t.key_count() == 0) {
    reset(t);
    return XB_INDEX_EMPTY;
  }
  if (t.pos.node == 0) return XB_START_OF_INDEX;
  uint32_t n = t.pos.node;
  if (int32_t rc = read_node(t, n)) return rc;
  uint32_t i = static_cast<uint32_t>(t.pos.index);
  if (i > ix3::node_count(t.node())) return report_damage(XB_NULL_CHILD_READ);
  uint32_t child = ix3::link_before(t.node(), i, t.k);
  if (child != 0) {
    if (int32_t rc = push_frame(t, n, static_cast<int32_t>(i))) return rc;
    for (;;) {
      if (int32_t rc = read_node(t, child)) return rc;
      n = child;
      uint32_t count = ix3::node_count(t.node());
      child = ix3::link_before(t.node(), count, t.k);
      if (child == 0) {
        land_on(t, n, count - 1);
        return 0;
      }
      if (int32_t rc = push_frame(t, n, static_cast<int32_t>(count))) return rc;
    }
  }
  if (i >= 1) {
    land_on(t, n, i - 1);
    return 0;
  }
  PathFrame frame;
  while (pop_frame(t, &frame)) {
    if (frame.index < 1) continue;
    if (int32_t rc = read_node(t, frame.node)) return rc;
    land_on(t, frame.node, static_cast<uint32_t>(frame.index - 1));
    return 0;
  }
  set_position(t, 0, 0, 0);
  return XB_START_OF_INDEX;
}

// ---- Insert --------------------------------------------------------------------------------

struct Entry {
  uint32_t left;
  uint8_t key[ix3::kMaxKeyLength];
  uint32_t recno;
  uint32_t right;
};

// Inserts e at index i of the node image in work (count entries), moving the link before
// entry i and everything after it up by one entry.
void insert_entry(const Tree &t, uint8_t *work, uint32_t i, const Entry &e) {
  uint32_t count = ix3::node_count(work);
  assert(i <= count);
  uint32_t place = i == 0 ? ix3::kNodeFirstLinkAt : ix3::entry_offset(i, t.k) - 4;
  uint32_t end = ix3::entry_offset(count, t.k);
  uint32_t width = t.k + 8;
  std::memmove(work + place + width, work + place, end - place);
  put_u32le(work + place, e.left);
  std::memcpy(work + place + 4, e.key, t.k);
  put_u32le(work + place + 4 + t.k, e.recno);
  put_u32le(work + place + 8 + t.k, e.right);
  work[ix3::kNodeCountAt] = static_cast<uint8_t>(count + 1);
}

// Writes an overflowing node image as node n (entries 0 to h - 1) and a new node (entries
// h + 1 and up); the median becomes *up, to be inserted one level higher. The new node is
// allocated first: a free-list read that fails then leaves node n whole in the file.
int32_t split(Tree &t, uint8_t *work, uint32_t n, Entry *up) {
  uint32_t count = ix3::node_count(work);
  uint32_t h = count / 2;
  uint32_t width = t.k + 8;
  uint32_t fresh = 0;
  if (int32_t rc = allocate_node(t, &fresh)) return rc;
  up->left = n;
  up->right = fresh;
  std::memcpy(up->key, ix3::entry_key(work, h, t.k), t.k);
  up->recno = ix3::entry_recno(work, h, t.k);

  uint8_t *node = t.node();
  std::memcpy(node, work, ix3::entry_offset(h, t.k));
  node[ix3::kNodeCountAt] = static_cast<uint8_t>(h);
  if (int32_t rc = write_node(t, n)) return rc;

  std::memset(node, 0, t.node_size);
  // The link after the median and the entries above it.
  uint32_t from = ix3::entry_offset(h, t.k) + t.k + 4;
  std::memcpy(node + ix3::kNodeFirstLinkAt, work + from, 4 + (count - h - 1) * width);
  node[ix3::kNodeCountAt] = static_cast<uint8_t>(count - h - 1);
  if (int32_t rc = write_node(t, fresh)) return rc;
  ++t.block->stats[kStatSplits];
  return 0;
}

int32_t insert(Tree &t, const uint8_t *key, uint32_t recno) {
  uint8_t work[ix3::kWorkAreaSize];
  uint32_t n = 0;
  uint32_t i = 0;
  if (t.key_count() == 0) {
    if (int32_t rc = allocate_node(t, &n)) return rc;
    t.set_header(ix3::kRootAt, n);
    t.pos.depth = 0;
    std::memset(work, 0, t.node_size);
  } else {
    int32_t rc = search(t, key, false);
    if (rc == 0) return XB_KEY_EXISTS;
    if (rc != XB_KEY_NOT_FOUND) return rc;
    n = t.pos.node;
    i = static_cast<uint32_t>(t.pos.index);
    std::memcpy(work, t.node(), t.node_size);
  }
  Entry e{0, {}, recno, 0};
  std::memcpy(e.key, key, t.k);
  bool split_any = false;
  for (;;) {
    insert_entry(t, work, i, e);
    if (ix3::node_count(work) <= t.max_keys) {
      std::memcpy(t.node(), work, t.node_size);
      if (int32_t rc = write_node(t, n)) return rc;
      break;
    }
    split_any = true;
    if (int32_t rc = split(t, work, n, &e)) return rc;
    PathFrame frame;
    if (pop_frame(t, &frame)) {
      n = frame.node;
      i = static_cast<uint32_t>(frame.index);
      if (int32_t rc = read_node(t, n)) return rc;
      std::memcpy(work, t.node(), t.node_size);
    } else {
      if (int32_t rc = allocate_node(t, &n)) return rc;
      t.set_header(ix3::kRootAt, n);
      i = 0;
      std::memset(work, 0, t.node_size);
    }
  }
  t.set_header(ix3::kKeyCountAt, t.key_count() + 1);
  ++t.block->stats[kStatInserts];
  if (!split_any) {
    land_on(t, n, i);
    return 0;
  }
  return search(t, key, true);
}

// ---- Delete --------------------------------------------------------------------------------

// Removes entry i of the buffered node with its link after; keep becomes the link before.
void remove_entry(Tree &t, uint32_t i, uint32_t keep) {
  assert(fits_node(t, i, false));
  uint8_t *node = t.node();
  uint32_t count = ix3::node_count(node);
  ix3::set_link_before(node, i, t.k, keep);
  uint32_t at = ix3::entry_offset(i, t.k);
  uint32_t end = ix3::entry_offset(count, t.k);
  uint32_t width = t.k + 8;
  std::memmove(node + at, node + at + width, end - at - width);
  std::memset(node + end - width, 0, width);
  node[ix3::kNodeCountAt] = static_cast<uint8_t>(count - 1);
}

// Node n has emptied: it is released and its remaining link takes its place in the parent
// (or as the root).
int32_t replace_emptied(Tree &t, uint32_t n, uint32_t link, bool last_key) {
  if (int32_t rc = release_node(t, n)) return rc;
  PathFrame frame;
  if (last_key) {
    t.set_header(ix3::kRootAt, 0);
  } else if (!pop_frame(t, &frame)) {
    t.set_header(ix3::kRootAt, link);
  } else {
    if (int32_t rc = read_node(t, frame.node)) return rc;
    ix3::set_link_before(t.node(), static_cast<uint32_t>(frame.index), t.k, link);
    if (int32_t rc = write_node(t, frame.node)) return rc;
  }
  return 0;
}

// Count of node n, or 0 when n is 0.
int32_t count_of(Tree &t, uint32_t n, uint32_t *count) {
  *count = 0;
  if (n == 0) return 0;
  if (int32_t rc = read_node(t, n)) return rc;
  *count = ix3::node_count(t.node());
  return 0;
}

// Merges b into a with the separator s of parent p: a gets s and all of b's entries, b is
// released, then s leaves p.
int32_t merge_pair(Tree &t, uint32_t p, uint32_t s, uint32_t a, uint32_t b, bool *parent_done) {
  uint8_t work[ix3::kWorkAreaSize];
  uint8_t sep_key[ix3::kMaxKeyLength];
  if (int32_t rc = read_node(t, p)) return rc;
  std::memcpy(sep_key, ix3::entry_key(t.node(), s, t.k), t.k);
  uint32_t sep_recno = ix3::entry_recno(t.node(), s, t.k);
  if (int32_t rc = read_node(t, a)) return rc;
  std::memcpy(work, t.node(), t.node_size);
  uint32_t ca = ix3::node_count(work);
  if (int32_t rc = read_node(t, b)) return rc;
  uint32_t cb = ix3::node_count(t.node());
  uint32_t at = ix3::entry_offset(ca, t.k);
  std::memcpy(work + at, sep_key, t.k);
  put_u32le(work + at + t.k, sep_recno);
  std::memcpy(work + at + t.k + 4, t.node() + ix3::kNodeFirstLinkAt, 4 + cb * (t.k + 8));
  work[ix3::kNodeCountAt] = static_cast<uint8_t>(ca + 1 + cb);
  if (int32_t rc = release_node(t, b)) return rc;
  std::memcpy(t.node(), work, t.node_size);
  if (int32_t rc = write_node(t, a)) return rc;

  if (int32_t rc = read_node(t, p)) return rc;
  remove_entry(t, s, a);
  if (ix3::node_count(t.node()) == 0) {
    *parent_done = true;
    return replace_emptied(t, p, a, false);
  }
  *parent_done = false;
  return write_node(t, p);
}

// After a deletion left node n with c entries: merge it with a neighbour and the separator
// when the three fit one node, and go on upwards while the parent falls underfull.
int32_t handle_underflow(Tree &t, uint32_t n, uint32_t c) {
  for (;;) {
    if ((t.block->state & XB_STATE_NO_MERGE) || c >= t.max_keys / 2) return 0;
    PathFrame frame;
    if (!pop_frame(t, &frame)) return 0;
    uint32_t p = frame.node;
    uint32_t j = static_cast<uint32_t>(frame.index);
    if (int32_t rc = read_node(t, p)) return rc;
    uint32_t pc = ix3::node_count(t.node());
    uint32_t left = j >= 1 ? ix3::link_before(t.node(), j - 1, t.k) : 0;
    uint32_t right = j < pc ? ix3::link_before(t.node(), j + 1, t.k) : 0;
    uint32_t a = 0, b = 0, s = 0;
    uint32_t cl = 0, cr = 0;
    if (j >= 1) {
      if (int32_t rc = count_of(t, left, &cl)) return rc;
      if (left != 0 && cl + c + 1 <= t.max_keys) a = left, b = n, s = j - 1;
    }
    if (a == 0 && j < pc) {
      if (int32_t rc = count_of(t, right, &cr)) return rc;
      if (right != 0 && c + cr + 1 <= t.max_keys) a = n, b = right, s = j;
    }
    if (a == 0) return 0;
    bool parent_done = false;
    if (int32_t rc = merge_pair(t, p, s, a, b, &parent_done)) return rc;
    if (parent_done) return 0;
    n = p;
    c = ix3::node_count(t.node());
  }
}

int32_t remove_key(Tree &t, const uint8_t *key) {
  if (t.key_count() == 0) return XB_INDEX_EMPTY;
  bool found = false;
  if (t.pos.node != 0) {
    if (int32_t rc = read_node(t, t.pos.node)) return rc;
    uint32_t i = 0;
    if (search_node(t, key, &i)) {
      set_position(t, t.pos.node, static_cast<int32_t>(i), 0);
      found = true;
    }
  }
  if (!found) {
    if (int32_t rc = search(t, key, false)) return rc;
  }
  uint32_t n = t.pos.node;
  uint32_t i = static_cast<uint32_t>(t.pos.index);
  if (int32_t rc = read_node(t, n)) return rc;
  uint32_t left = ix3::link_before(t.node(), i, t.k);
  uint32_t right = ix3::link_before(t.node(), i + 1, t.k);
  if (left != 0 && right != 0) {
    // An inner entry: the successor takes its place and leaves its own node.
    if (int32_t rc = descend_and_resolve(t, n, i + 1)) return rc;
    uint8_t succ_key[ix3::kMaxKeyLength];
    std::memcpy(succ_key, ix3::entry_key(t.node(), t.pos.index, t.k), t.k);
    uint32_t succ_recno = ix3::entry_recno(t.node(), t.pos.index, t.k);
    uint32_t leaf = t.pos.node;
    uint32_t li = static_cast<uint32_t>(t.pos.index);
    if (int32_t rc = read_node(t, n)) return rc;
    std::memcpy(ix3::entry_key(t.node(), i, t.k), succ_key, t.k);
    put_u32le(ix3::entry_key(t.node(), i, t.k) + t.k, succ_recno);
    if (int32_t rc = write_node(t, n)) return rc;
    if (int32_t rc = read_node(t, leaf)) return rc;
    n = leaf;
    i = li;
    left = ix3::link_before(t.node(), i, t.k);
    right = ix3::link_before(t.node(), i + 1, t.k);
  }
  bool last_key = t.key_count() == 1;
  remove_entry(t, i, left != 0 ? left : right);
  uint32_t c = ix3::node_count(t.node());
  if (c == 0) {
    if (int32_t rc = replace_emptied(t, n, ix3::link_before(t.node(), 0, t.k), last_key)) {
      return rc;
    }
  } else {
    if (int32_t rc = write_node(t, n)) return rc;
    if (int32_t rc = handle_underflow(t, n, c)) return rc;
  }
  t.set_header(ix3::kKeyCountAt, t.key_count() - 1);
  ++t.block->stats[kStatDeletes];
  // The position goes where the key stood; the current key is the entry now at that place.
  int32_t rc = search(t, key, false);
  if (rc == XB_INDEX_EMPTY) return 0;
  if (rc != 0 && rc != XB_KEY_NOT_FOUND) return rc;
  uint32_t at = static_cast<uint32_t>(t.pos.index);
  if (at < ix3::node_count(t.node())) copy_current(t, at);
  else clear_current(t);
  return 0;
}

int32_t run(Tree &t, TreeOp op, const uint8_t *key, uint32_t recno) {
  if (op == kTreeReset) {
    reset(t);
    return 0;
  }
  if (op == kTreeInsert && recno == 0 && t.block->data_handle != -1) {
    return XB_BAD_RECORD_NUMBER;
  }
  // An empty index compares no keys: an insert takes its first key and a search or delete
  // answers XB_INDEX_EMPTY whether or not the sort code has a compare routine.
  bool compares = op == kTreeInsert || op == kTreeDelete || op == kTreeSearch;
  if (compares && t.key_count() != 0) {
    if (int32_t rc = key_comparer_for(t.block, t.handle, &t.cmp)) {
      forget_buffer(t);
      return rc;
    }
  }
  switch (op) {
    case kTreeInsert: return insert(t, key, recno);
    case kTreeDelete: return remove_key(t, key);
    case kTreeSearch: return search(t, key, true);
    case kTreeNext: return step_next(t);
    case kTreePrevious: return step_previous(t);
    default: return XB_BAD_FUNCTION;
  }
}

// Codes with which an operation ends on the position it stands for (or changes nothing);
// any other failure (node input/output, a damaged node, the depth limit) breaks a walk off
// with a path that may no longer lead to its node.
bool leaves_position(int32_t rc) {
  switch (rc) {
    case 0: case XB_KEY_NOT_FOUND: case XB_KEY_EXISTS: case XB_END_OF_INDEX:
    case XB_START_OF_INDEX: case XB_INDEX_EMPTY: case XB_BAD_SORT_FUNCTION:
    case XB_BAD_RECORD_NUMBER:
      return true;
    default:
      return false;
  }
}

// After a broken-off operation: a search or step changed no node, so the position it started
// from still holds and a retry goes on from there; an insert or delete may have changed nodes
// on the path, so the index is left without a position. The position of the operation's
// start is still in the header image; the buffered node is the one the buffer now holds.
void keep_a_sound_position(Tree &t, TreeOp op) {
  uint32_t buffered = t.pos.buffered;
  if (op == kTreeInsert || op == kTreeDelete) {
    t.pos = TreePosition{};
  } else {
    load_position(t.block, &t.pos);
  }
  t.pos.buffered = buffered;
}

// Takes the attached log for an insert or delete on t's index (the other operations write no
// node); none when no log is attached, an operation further out uses it, or its images are
// smaller than t's nodes.
void begin_undo(Tree &t, TreeOp op) {
  t.undo = nullptr;
  TreeUndoLog *log = g_undo;
  if (log == nullptr || log->busy || (op != kTreeInsert && op != kTreeDelete)) return;
  if (t.node_size > log->node_size) return;
  log->busy = true;
  log->count = 0;
  log->pending = 0;
  log->restore_rc = 0;
  log->fresh_from = t.header(ix3::kNextNodeAt);
  std::memcpy(log->header, t.block->header, sizeof log->header);
  t.undo = log;
}

// Whether the file place at offset holds image: a node whose write failed before any of its
// bytes reached the file needs no write-back. Uses the node buffer.
bool image_in_place(Tree &t, uint32_t offset, const uint8_t *image) {
  forget_buffer(t);
  if (os_read_exact_at(t.handle, offset, t.node(), t.node_size) != 0) return false;
  return std::memcmp(t.node(), image, t.node_size) == 0;
}

// After a failed operation: the kept images written back, newest first, and the header bytes
// put back; an image whose write-back fails counts as restored when its node still holds it
// (the failure lasts, but it kept the node from changing at all). When any node went back the
// node buffer and the position are forgotten.
void undo_operation(Tree &t) {
  TreeUndoLog *log = t.undo;
  for (uint32_t i = log->count; i-- > 0;) {
    const uint8_t *image = log->images + static_cast<size_t>(i) * log->node_size;
    uint32_t offset = 0;
    int32_t rc = node_offset(t, log->nodes[i], &offset);
    if (rc == 0) rc = os_write_all_at(t.handle, offset, image, t.node_size);
    if (rc != 0 && image_in_place(t, offset, image)) rc = 0;
    if (rc != 0 && log->restore_rc == 0) log->restore_rc = rc;
  }
  std::memcpy(t.block->header, log->header, sizeof log->header);
  if (log->count != 0) t.pos = TreePosition{};
}

void end_undo(Tree &t, int32_t rc) {
  if (t.undo == nullptr) return;
  if (rc != 0) undo_operation(t);
  t.undo->busy = false;
  t.undo = nullptr;
}

// The common step of a key walk: the position is on an entry of the leaf in the node buffer
// and the next entry lies in that leaf. Does what step_next does there (the same counters and
// checks, the same bytes in the header image) without loading and storing the whole position;
// false leaves everything untouched for the full step.
bool step_within_buffered_leaf(IndexControlBlock *block) {
  uint8_t *h = block->header;
  uint32_t buffered = 0, node = 0, between = 0, index = 0;
  std::memcpy(&buffered, h + ix3::kPosBufferedAt, 4);
  std::memcpy(&node, h + ix3::kPosNodeAt, 4);
  std::memcpy(&index, h + ix3::kPosIndexAt, 4);
  std::memcpy(&between, h + ix3::kPosBetweenAt, 4);
  if (node == 0 || node != buffered || buffered == 0xFFFFFFFFu || between != 0) return false;
  // A path length the full step would store back in another form goes that way.
  uint32_t depth_bytes = 0;
  std::memcpy(&depth_bytes, h + ix3::kPosDepthAt, 4);
  if (depth_bytes % ix3::kFrameSize != 0 || depth_bytes > ix3::kPathFrames * ix3::kFrameSize) {
    return false;
  }
  if (ix3::header_u32(h, ix3::kKeyCountAt) == 0) return false;
  const uint8_t *n = node_buffer(block);
  uint32_t count = ix3::node_count(n);
  if (count == 0 || count > ix3::header_u32(h, ix3::kKeysPerNodeAt)) return false;
  uint32_t next = index + 1;
  if (index >= count || next >= count) return false;
  uint32_t k = ix3::header_u32(h, ix3::kKeyLengthAt);
  if (ix3::link_before(n, next, k) != 0) return false;
  ++block->stats[kStatOps];
  ++block->stats[kStatReads];
  ++block->stats[kStatBufferedReads];
  std::memcpy(h + ix3::kPosIndexAt, &next, 4);
  ix3::copy_key(block->current_key, ix3::entry_key(n, next, k), k);
  block->current_recno = ix3::entry_recno(n, next, k);
  return true;
}

}  // namespace

TreeUndoLog *attach_tree_undo(TreeUndoLog *log) {
  TreeUndoLog *before = g_undo;
  g_undo = log;
  return before;
}

static_assert(sizeof(PathFrame) == ix3::kFrameSize);
static_assert(ix3::kPosPathAt + sizeof(TreePosition::path) <= ix3::kExpressionAt);

void load_position(const IndexControlBlock *block, TreePosition *out) {
  const uint8_t *h = block->header;
  TreePosition &pos = *out;
  std::memcpy(&pos.buffered, h + ix3::kPosBufferedAt, 4);
  std::memcpy(&pos.node, h + ix3::kPosNodeAt, 4);
  std::memcpy(&pos.index, h + ix3::kPosIndexAt, 4);
  std::memcpy(&pos.between, h + ix3::kPosBetweenAt, 4);
  uint32_t depth_bytes = 0;
  std::memcpy(&depth_bytes, h + ix3::kPosDepthAt, 4);
  pos.depth = depth_bytes / ix3::kFrameSize;
  if (pos.depth > ix3::kPathFrames) pos.depth = ix3::kPathFrames;
  // Frames beyond the depth have no meaning; only those in use are copied.
  for (uint32_t i = 0; i < pos.depth; ++i) {
    std::memcpy(&pos.path[i], h + ix3::kPosPathAt + i * ix3::kFrameSize, ix3::kFrameSize);
  }
  if (pos.buffered == 0xFFFFFFFFu) pos.buffered = 0;
}

void store_position(IndexControlBlock *block, const TreePosition &pos) {
  uint8_t *h = block->header;
  uint32_t depth_bytes = pos.depth * ix3::kFrameSize;
  std::memcpy(h + ix3::kPosBufferedAt, &pos.buffered, 4);
  std::memcpy(h + ix3::kPosNodeAt, &pos.node, 4);
  std::memcpy(h + ix3::kPosIndexAt, &pos.index, 4);
  std::memcpy(h + ix3::kPosBetweenAt, &pos.between, 4);
  std::memcpy(h + ix3::kPosDepthAt, &depth_bytes, 4);
  for (uint32_t i = 0; i < pos.depth; ++i) {
    std::memcpy(h + ix3::kPosPathAt + i * ix3::kFrameSize, &pos.path[i], ix3::kFrameSize);
  }
}

namespace {

// The whole operation; kept out of line so that a step within the buffered leaf pays none of
// its stack frame.
[[gnu::noinline]] int32_t run_operation(IndexControlBlock *block, int32_t handle, TreeOp op,
                                        const void *key, uint32_t recno) {
  Tree t;
  t.cmp = KeyComparer{};
  t.block = block;
  t.handle = handle;
  t.k = ix3::header_u32(block->header, ix3::kKeyLengthAt);
  t.max_keys = ix3::header_u32(block->header, ix3::kKeysPerNodeAt);
  t.node_size = ix3::header_u32(block->header, ix3::kNodeSizeAt);
  load_position(block, &t.pos);
  // The key is copied first: a caller may pass the current key, which the operation rewrites.
  uint8_t sought[ix3::kMaxKeyLength];
  if (key != nullptr && t.k <= ix3::kMaxKeyLength) std::memcpy(sought, key, t.k);
  begin_undo(t, op);
  int32_t rc = run(t, op, sought, recno);
  if (!leaves_position(rc)) keep_a_sound_position(t, op);
  end_undo(t, rc);
  store_position(block, t.pos);
  return rc;
}

}  // namespace

int32_t index_tree_op(IndexControlBlock *block, int32_t handle, TreeOp op, const void *key,
                      uint32_t recno) {
  assert(engine_mutex_held());
  if (op == kTreeNext && step_within_buffered_leaf(block)) return 0;
  return run_operation(block, handle, op, key, recno);
}

}  // namespace tavrin
