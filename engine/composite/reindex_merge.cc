// Phase 2 of REINDEX_XB: the sorted runs of the work file merged into leaves. The work area
// holds a run table (position in the run's buffer, entries taken), the previous key, a node
// area for leaves written several at a time, and one buffer per run refilled from the work
// file. The next entry is the lowest current entry of the runs still taking part, the lower
// run winning between equal keys; a tournament tree over the runs finds it in log2(runs)
// comparisons, the same entry a scan of every run would choose. Equal keys get duplicate
// enumerators in merge order, or end the merge with XB_KEY_EXISTS in an index without them.
#include <cstring>
#include <utility>

#include "composite/composite_int.h"
#include "composite/reindex_int.h"
#include "core/engine_state.h"
#include "index/ix3_format.h"
#include "os/byte_order.h"
#include "os/os.h"

namespace tavrin {

namespace {

constexpr uint32_t kRunTableEntry = 8;
constexpr uint32_t kKeySlots = 256;          // the previous key and the highest key, 128 each
constexpr uint32_t kMaxEnumerator = 0xFFFF;

bool g_merge_by_scan = false;

struct RunState {
  uint32_t position;   // current entry's index in the run's buffer
  uint32_t taken;      // entries taken from the run so far
};

struct Merge {
  Rebuild &r;
  RunState *table;
  uint8_t *previous;
  uint8_t *nodes;          // node area: leaves being filled
  uint32_t node_count;     // N, less the room of the tournament tree
  uint16_t *winners;       // tournament tree: winners[p] for p from 1 to runs - 1
  uint8_t *buffers;
  uint32_t per_buffer;     // KPB entries
  uint32_t current_node;   // index in the node area of the leaf being filled
  uint32_t first_in_area;  // node number of the node area's first node
  uint32_t duplicates;     // counter of the group of equal keys
  bool have_previous;
};

uint8_t *current_entry(Merge &m, uint32_t run) {
  return m.buffers + (static_cast<size_t>(run) * m.per_buffer + m.table[run].position) *
                         m.r.entry;
}

// The run's current entry, or null when the run no longer takes part.
const uint8_t *competing_entry(Merge &m, uint32_t run) {
  if (m.table[run].taken >= m.r.run_size) return nullptr;
  const uint8_t *entry = current_entry(m, run);
  return get_u32le(entry + m.r.k) != 0 ? entry : nullptr;
}

bool takes_part(Merge &m, uint32_t run) { return competing_entry(m, run) != nullptr; }

// The run whose entry goes first: the lower key, the lower run between equal keys; a run no
// longer taking part loses. Each run's entry is found once (a match is the merge's inner step).
uint32_t better_run(Merge &m, uint32_t a, uint32_t b) {
  if (a > b) std::swap(a, b);
  const uint8_t *eb = competing_entry(m, b);
  if (eb == nullptr) return a;
  const uint8_t *ea = competing_entry(m, a);
  if (ea == nullptr) return b;
  return compare_rebuild_keys(m.r, eb, ea) < 0 ? b : a;
}

uint32_t tree_child(const Merge &m, uint32_t c) {
  return c >= m.r.runs ? c - m.r.runs : m.winners[c];
}

void play_match(Merge &m, uint32_t p) {
  m.winners[p] = static_cast<uint16_t>(
      better_run(m, tree_child(m, 2 * p), tree_child(m, 2 * p + 1)));
}

void build_tournament(Merge &m) {
  for (uint32_t p = m.r.runs - 1; p >= 1; --p) play_match(m, p);
}

// After run's entry changed: the matches on its way to the top played again.
void replay_from(Merge &m, uint32_t run) {
  for (uint32_t p = (run + m.r.runs) / 2; p >= 1; p /= 2) play_match(m, p);
}

// The run to take from next, or false when no run takes part.
bool next_run(Merge &m, uint32_t *run) {
  uint32_t best = 0;
  if (g_merge_by_scan) {
    for (uint32_t i = 1; i < m.r.runs; ++i) best = better_run(m, best, i);
  } else if (m.r.runs > 1) {
    best = m.winners[1];
  }
  *run = best;
  return takes_part(m, best);
}

// Reads the run's next entries (at most KPB) into its buffer from the work file.
int32_t fill_buffer(Merge &m, uint32_t run) {
  Rebuild &r = m.r;
  uint32_t taken = m.table[run].taken;
  uint32_t count = r.run_size - taken < m.per_buffer ? r.run_size - taken : m.per_buffer;
  uint64_t at = (uint64_t{run} * r.run_size + taken) * r.entry;
  if (at > sysvar_u32(XB_SV_MAX_DATA_SIZE)) return XB_FILE_TOO_LARGE;
  uint8_t *into = m.buffers + static_cast<size_t>(run) * m.per_buffer * r.entry;
  uint32_t want = count * r.entry;
  uint32_t got = 0;
  if (int32_t rc = os_read_at(r.work_file, static_cast<uint32_t>(at), into, want, &got)) {
    return rc;
  }
  m.table[run].position = 0;
  return got == want ? 0 : XB_SHORT_READ;
}

// The work area laid out for the runs written. XB_MERGE_BUFFER_SMALL when there is no room for one
// entry per run buffer (or for one node).
int32_t lay_out(Merge &m) {
  Rebuild &r = m.r;
  uint64_t fixed = uint64_t{kRunTableEntry} * r.runs + kKeySlots;
  if (fixed >= r.area_size) return XB_MERGE_BUFFER_SMALL;
  uint32_t room = r.area_size - static_cast<uint32_t>(fixed);
  uint32_t nodes = static_cast<uint32_t>(uint64_t{room} * 2 / 3) / r.node_size;
  uint32_t rest = (room - nodes * r.node_size) & ~255u;
  uint32_t per_buffer = rest / r.runs / r.entry;
  if (per_buffer > r.run_size) per_buffer = r.run_size;
  // The tournament tree takes its 2 bytes a run from the end of the node area.
  uint32_t tree_nodes = (2 * r.runs + r.node_size - 1) / r.node_size;
  if (per_buffer == 0 || nodes <= tree_nodes) return XB_MERGE_BUFFER_SMALL;
  m.table = reinterpret_cast<RunState *>(r.area);
  m.previous = r.area + kRunTableEntry * r.runs;
  m.nodes = m.previous + kKeySlots;
  m.node_count = nodes - tree_nodes;
  m.winners = reinterpret_cast<uint16_t *>(m.nodes + static_cast<size_t>(m.node_count) *
                                                         r.node_size);
  m.buffers = m.nodes + static_cast<size_t>(nodes) * r.node_size;
  m.per_buffer = per_buffer;
  std::memset(r.area, 0, static_cast<size_t>(m.buffers - r.area));
  std::memcpy(m.previous + kKeySlots / 2, r.highest, r.k);
  return 0;
}

uint8_t *leaf(Merge &m) {
  return m.nodes + static_cast<size_t>(m.current_node) * m.r.node_size;
}

// Writes the first count nodes of the node area and starts it again, zeroed.
int32_t write_node_area(Merge &m, uint32_t count) {
  if (int32_t rc = write_index_nodes(m.r, m.first_in_area, m.nodes, count)) return rc;
  m.first_in_area += count;
  m.current_node = 0;
  std::memset(m.nodes, 0, static_cast<size_t>(count) * m.r.node_size);
  return 0;
}

// The entry of a run appended to the current leaf with its enumerator; a full
// leaf is finished, a full node area written.
int32_t append_entry(Merge &m, const uint8_t *entry) {
  Rebuild &r = m.r;
  uint8_t *node = leaf(m);
  uint32_t count = ix3::node_count(node);
  uint8_t *to = ix3::entry_key(node, count, r.k);
  std::memcpy(to, entry, r.entry);
  if (m.have_previous && compare_rebuild_keys(r, entry, m.previous) == 0) {
    if (!r.duplicates) {
      r.found_duplicate = true;
      ix3::copy_key(r.duplicate_key, entry, r.k);
      r.duplicate_recno = get_u32le(entry + r.k);
      return XB_KEY_EXISTS;
    }
    if (++m.duplicates > kMaxEnumerator) return XB_DUPLICATES_EXHAUSTED;
    put_u16be(to + r.k - ix3::kEnumeratorSize, static_cast<uint16_t>(m.duplicates));
  } else {
    m.duplicates = 0;
  }
  ix3::copy_key(m.previous, entry, r.k);
  m.have_previous = true;
  node[ix3::kNodeCountAt] = static_cast<uint8_t>(++count);
  if (count < r.fill) return 0;
  ++r.leaves;
  if (++m.current_node < m.node_count) return 0;
  return write_node_area(m, m.node_count);
}

// The run moves on by one entry, its buffer refilled when used up.
int32_t advance(Merge &m, uint32_t run) {
  RunState &s = m.table[run];
  ++s.taken;
  if (++s.position < m.per_buffer || s.taken >= m.r.run_size) return 0;
  return fill_buffer(m, run);
}

int32_t merge(Merge &m) {
  Rebuild &r = m.r;
  for (uint32_t run = 0; run < r.runs; ++run) {
    if (int32_t rc = fill_buffer(m, run)) return rc;
  }
  if (!g_merge_by_scan && r.runs > 1) build_tournament(m);
  uint32_t run = 0;
  while (next_run(m, &run)) {
    if (int32_t rc = append_entry(m, current_entry(m, run))) return rc;
    if (int32_t rc = advance(m, run)) return rc;
    if (!g_merge_by_scan) replay_from(m, run);
    uint64_t part = uint64_t{69} * r.leaves / r.estimated_leaves;
    set_rebuild_progress(r, 20 + static_cast<uint32_t>(part == 0 ? 1 : (part > 69 ? 69 : part)));
  }
  // The last leaf, and the nodes of the area that hold data.
  uint32_t used = m.current_node;
  if (ix3::node_count(leaf(m)) > 0) {
    ++r.leaves;
    ++used;
  }
  return write_node_area(m, used);
}

}  // namespace

void set_reindex_merge_by_scan(bool scan) { g_merge_by_scan = scan; }
bool reindex_merge_by_scan() { return g_merge_by_scan; }

int32_t merge_runs_into_leaves(Rebuild &r) {
  set_rebuild_progress(r, 20);
  r.estimated_leaves = r.keys_built / r.fill;
  if (r.estimated_leaves == 0) r.estimated_leaves = 1;
  if (r.runs == 0) return 0;  // every record refused by the key builder: no keys
  Merge m{r, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 1, 0, false};
  if (int32_t rc = lay_out(m)) return rc;
  return merge(m);
}

}  // namespace tavrin
