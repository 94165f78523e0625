// REINDEX_XB of one index file: the preparation (key expression compiled again, key length,
// node fill, routines, work file), phase 1 (keys built block by block from the data file,
// sorted in runs by a non-recursive quicksort and written to the work file), then the merge
// and upper levels of reindex_merge.cc and reindex_levels.cc, and the finish: header set,
// written and the file cut behind the root. Whatever the outcome, the work buffer is released,
// the work file closed and deleted and the progress value returned to 0. A failure before a
// node was written leaves the index as it was; a later one leaves it empty, or holding the
// new tree once its header reached the file.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "composite/composite.h"
#include "composite/composite_int.h"
#include "composite/reindex_int.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "index/index.h"
#include "index/ix3_format.h"
#include "index/keys.h"
#include "os/byte_order.h"
#include "os/os.h"

namespace tavrin {

namespace {

constexpr uint32_t kDefaultBufferSize = 147456;
constexpr uint32_t kMinBufferSize = 49152;
constexpr uint32_t kBufferGranule = 4096;
constexpr uint32_t kNameArea = 1024;          // the work file's name, before the work area
constexpr uint32_t kMaxRuns = 65536;
// The work file: read-write, sequential access, and shared rather than exclusive: an
// exclusive file would be served from a mapping of the whole file, which counts in the
// process's resident memory, while the rebuild keeps to its work buffer.
constexpr uint32_t kWorkOpenMode = 0x142;
constexpr uint32_t kComponentBytes = ix3::kChangingHeaderBytes - ix3::kComponentCountAt;
constexpr uint32_t kLockBits = XB_STATE_LOCKED | XB_STATE_SHARED;
constexpr uint32_t kProgressBits = 0xFFu << XB_STATE_PROGRESS_SHIFT;

uint32_t header_at(const IndexControlBlock *block, uint32_t at) {
  return ix3::header_u32(block->header, at);
}

}  // namespace

uint32_t reindex_work_buffer_size() {
  uint32_t size = sysvar_u32(XB_SV_REINDEX_BUFFER);
  if (size == 0) size = kDefaultBufferSize;
  if (size < kMinBufferSize) size = kMinBufferSize;
  return size - size % kBufferGranule;
}

namespace {

// Entries of a node written by the rebuild, from XB_SV_REINDEX_FILL.
uint32_t node_fill(uint32_t keys_per_node) {
  uint32_t percent = sysvar_u32(XB_SV_REINDEX_FILL);
  if (percent >= 100) return keys_per_node;
  return static_cast<uint32_t>(uint64_t{keys_per_node} * percent / 100);
}

// The work directory with its separator, in buf (kMaxPath bytes): XB_SV_WORK_DIR, else
// "TMP", else the current directory. XB_NAME_TOO_LONG when the directory, separator and the
// temporary name would not fit the longest path.
int32_t work_directory(char *buf) {
  const char *dir = reinterpret_cast<const char *>(sysvar(XB_SV_WORK_DIR));
  if (dir == nullptr) dir = std::getenv("TMP");
  if (dir == nullptr || dir[0] == '\0') dir = ".";
  size_t len = strnlen(dir, kMaxPath);
  bool separator = dir[len - 1] != '/';
  if (len + (separator ? 1 : 0) + kTempNameLength + 1 > static_cast<size_t>(kMaxPath)) {
    return XB_NAME_TOO_LONG;
  }
  std::memcpy(buf, dir, len);
  if (separator) buf[len++] = '/';
  buf[len] = '\0';
  return 0;
}

// ---- Preparation ---------------------------------------------------------------------------

// The compiled key parts replaced by the parser's, the key length (with the enumerator) and
// the keys per node stored, the fill worked out.
int32_t compile_key(Rebuild &r, DataControlBlock *data) {
  XbKeyParser parser = reinterpret_cast<XbKeyParser>(sysvar(XB_SV_KEY_PARSER));
  uint8_t *h = r.index->header;
  std::memset(h + ix3::kComponentCountAt, 0, kComponentBytes);
  if (parser == nullptr) return XB_NO_KEY_PARSER;
  int32_t len = 0;
  if (int32_t rc = parser(data, r.index, &len)) return rc;
  if (len <= 0) return XB_BAD_KEY_LENGTH;
  r.duplicates = ix3::allows_duplicates(header_at(r.index, ix3::kSortFieldAt));
  uint32_t k = static_cast<uint32_t>(len) + (r.duplicates ? ix3::kEnumeratorSize : 0);
  if (k > ix3::kMaxKeyLength) return XB_BAD_KEY_LENGTH;
  r.k = k;
  r.entry = k + 4;
  r.node_size = header_at(r.index, ix3::kNodeSizeAt);
  uint32_t per_node = ix3::keys_per_node(r.node_size, k);
  {
    RegistryLock hold;
    ix3::set_header_u32(h, ix3::kKeyLengthAt, k);
    ix3::set_header_u32(h, ix3::kKeysPerNodeAt, per_node);
  }
  r.fill = node_fill(per_node);
  return 0;
}

// The key builder, the compare routine and the highest possible key.
int32_t take_routines(Rebuild &r) {
  r.builder = reinterpret_cast<XbKeyBuilder>(sysvar(XB_SV_KEY_BUILDER));
  if (r.builder == nullptr) return XB_NO_KEY_BUILDER;
  if (r.builder == builtin_key_builder) r.builder = nullptr;
  if (int32_t rc = key_comparer_for(r.index, r.handle, &r.cmp)) return rc;
  uint32_t code = ix3::sort_code(header_at(r.index, ix3::kSortFieldAt));
  r.compare_as_bytes = r.cmp.builtin && code != 2 && (code < 3 || code > 6);
  const uint8_t *highest = highest_key(r.cmp, static_cast<int32_t>(r.k));
  if (highest != nullptr) std::memcpy(r.highest, highest, r.k);
  return 0;
}

// Block size, run size and the number of runs. XB_SORT_BUFFER_SMALL when the key area cannot
// take the keys of one block (a record longer than half of it included), XB_SORT_TOO_MANY_RUNS for
// 65,536 runs or more.
int32_t size_runs(Rebuild &r) {
  r.key_area = static_cast<uint32_t>(uint64_t{r.area_size} * 2 / 3) & ~255u;
  uint32_t block = r.key_area / 2 / r.record_len;
  if (block > r.record_count) block = r.record_count;
  if (block == 0) return XB_SORT_BUFFER_SMALL;
  uint32_t slots = r.key_area / r.entry - 1;
  if (slots > r.record_count) slots = r.record_count;
  r.block_records = block;
  r.blocks_per_run = slots / block;
  if (r.blocks_per_run == 0) return XB_SORT_BUFFER_SMALL;
  r.run_size = r.blocks_per_run * block;
  uint64_t runs = (uint64_t{r.record_count} + r.run_size - 1) / r.run_size;
  return runs >= kMaxRuns ? XB_SORT_TOO_MANY_RUNS : 0;
}

// ---- Phase 1: runs -------------------------------------------------------------------------

uint8_t *slot(Rebuild &r, uint32_t i) { return r.area + static_cast<size_t>(i) * r.entry; }

// Exchanges the n bytes at a and b, eight at a time: entries are short, and a swap per
// exchange of the sort is cheaper inline than three copies through a call.
inline void swap_bytes(uint8_t *a, uint8_t *b, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    std::memcpy(a + i, &y, 8);
    std::memcpy(b + i, &x, 8);
  }
  for (; i < n; ++i) {
    uint8_t x = a[i];
    a[i] = b[i];
    b[i] = x;
  }
}

void swap_entries(Rebuild &r, uint32_t a, uint32_t b) {
  swap_bytes(slot(r, a), slot(r, b), r.entry);
}

// The quicksort of entries 1 to n with slot 0 as the pivot's place, smaller part first so
// that the stack of saved parts stays within log2(n) frames. The scans are held inside the
// part and every part shrinks, so a compare routine that does not order consistently can
// leave the run unsorted but never runs past it or loops; a consistent one never meets
// those bounds.
void sort_run(Rebuild &r, uint32_t n) {
  struct Part { int64_t lo, hi; };
  Part stack[40];
  int depth = 0;
  int64_t lo = 1, hi = n;
  const uint8_t *pivot = slot(r, 0);
  auto at = [&r](int64_t i) { return slot(r, static_cast<uint32_t>(i)); };
  for (;;) {
    while (lo < hi) {
      std::memcpy(slot(r, 0), at((lo + hi) / 2), r.entry);
      int64_t i = lo, j = hi;
      while (i <= j) {
        while (i < hi && compare_rebuild_keys(r, at(i), pivot) < 0) ++i;
        while (j > lo && compare_rebuild_keys(r, at(j), pivot) > 0) --j;
        if (i <= j) {
          if (i != j) swap_entries(r, static_cast<uint32_t>(i), static_cast<uint32_t>(j));
          ++i;
          --j;
        }
      }
      if (j >= hi) j = hi - 1;
      if (i <= lo) i = lo + 1;
      if (j - lo < hi - i) {
        if (i < hi) stack[depth++] = Part{i, hi};
        hi = j;
      } else {
        if (lo < j) stack[depth++] = Part{lo, j};
        lo = i;
      }
    }
    if (depth == 0) return;
    --depth;
    lo = stack[depth].lo;
    hi = stack[depth].hi;
  }
}

// The key of one record into the entry at key, its record number behind it: 0, XB_RECORD_MARKED
// when the builder refuses the record (no key), or the builder's code.
int32_t build_entry(Rebuild &r, const uint8_t *record, uint32_t recno, uint8_t *key) {
  int32_t rc = 0;
  if (r.builder == nullptr) {
    rc = build_key_builtin(r.index, r.record_len, record, key);
  } else {
    int32_t keylen = 0, sortfield = 0;
    rc = r.builder(r.handle, record, key, &keylen, &sortfield);
  }
  if (rc == 0) put_u32le(key + r.k, recno);
  return rc;
}

// Sorts the n entries of a full run, fills it up with filler entries (the highest key,
// record number 0) and appends it to the work file with one write.
int32_t write_run(Rebuild &r, uint32_t n) {
  if (n > 1) sort_run(r, n);
  for (uint32_t i = n + 1; i <= r.run_size; ++i) {
    std::memcpy(slot(r, i), r.highest, r.k);
    put_u32le(slot(r, i) + r.k, 0);
  }
  uint64_t bytes = uint64_t{r.run_size} * r.entry;
  uint64_t at = uint64_t{r.runs} * bytes;
  if (at + bytes > sysvar_u32(XB_SV_MAX_DATA_SIZE)) return XB_FILE_TOO_LARGE;
  int32_t rc = os_write_all_at(r.work_file, static_cast<uint32_t>(at), slot(r, 1),
                               static_cast<uint32_t>(bytes));
  if (rc == 0) ++r.runs;
  return rc;
}

// Reads records first to first + count - 1 into the record area with one read.
int32_t read_block(Rebuild &r, uint32_t first, uint32_t count, uint8_t *into) {
  uint64_t at = r.header_len + uint64_t{first - 1} * r.record_len;
  if (at > sysvar_u32(XB_SV_MAX_DATA_SIZE)) return XB_FILE_TOO_LARGE;
  uint32_t want = count * r.record_len;
  uint32_t got = 0;
  if (int32_t rc = os_read_at(r.data_handle, static_cast<uint32_t>(at), into, want, &got)) {
    return rc;
  }
  return got == want ? 0 : XB_SHORT_READ;
}

// Phase 1: every record's key built into the key area, one run per blocks-per-run blocks.
int32_t build_runs(Rebuild &r) {
  uint8_t *records = r.area + r.key_area;
  uint32_t done = 0, blocks = 0, keys = 0;
  while (done < r.record_count) {
    uint32_t count = r.record_count - done < r.block_records ? r.record_count - done
                                                             : r.block_records;
    if (int32_t rc = read_block(r, done + 1, count, records)) return rc;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t *record = records + static_cast<size_t>(i) * r.record_len;
      int32_t rc = build_entry(r, record, done + i + 1, slot(r, keys + 1));
      if (rc == XB_RECORD_MARKED) continue;
      if (rc != 0) return rc;
      ++keys;
    }
    done += count;
    if (++blocks == r.blocks_per_run || done == r.record_count) {
      if (keys > 0) {
        if (int32_t rc = write_run(r, keys)) return rc;
      }
      r.keys_built += keys;
      keys = 0;
      blocks = 0;
    }
    if (done < r.record_count) {
      set_rebuild_progress(r, static_cast<uint32_t>(uint64_t{19} * done / r.record_count));
    }
  }
  return 0;
}

// ---- Work buffer and work file -------------------------------------------------------------

// The work file made in the work directory; its full name in name (kMaxPath bytes).
int32_t make_work_file(char *name) {
  if (int32_t rc = work_directory(name)) return rc;
  return os_create_temp(name);
}

// The work buffer, known to the engine state with the work file's name in its first 1024
// bytes; then the work file opened and known to the engine state too.
int32_t take_work_buffer(Rebuild &r, const char *name) {
  uint32_t size = reindex_work_buffer_size();
  uint8_t *buffer = nullptr;
  if (int32_t rc = engine_alloc_as(size, &buffer)) return rc;
  std::memcpy(buffer, name, strnlen(name, kMaxPath - 1));
  set_work_buffer(WorkBuffer::kReindex, buffer);
  r.area = buffer + kNameArea;
  r.area_size = size - kNameArea;
  return 0;
}

int32_t open_work_file(Rebuild &r, const char *name) {
  if (int32_t rc = os_open(name, kWorkOpenMode, &r.work_file)) return rc;
  set_reindex_work_file(r.work_file);
  return 0;
}

// The end of the merge, also when it or anything before it failed: the work file closed and
// deleted. *rc takes the first failure.
void remove_work_file(Rebuild &r, const char *name, int32_t *rc) {
  if (r.work_file != 0) {
    int32_t close_rc = os_close(r.work_file);
    if (*rc == 0) *rc = close_rc;
    r.work_file = 0;
    set_reindex_work_file(0);
  }
  int32_t delete_rc = os_delete(name);
  if (*rc == 0) *rc = delete_rc;
}

void release_work_buffer(Rebuild &r) {
  void *buffer = work_buffer(WorkBuffer::kReindex);
  set_work_buffer(WorkBuffer::kReindex, nullptr);
  engine_free(buffer);
  r.area = nullptr;
}

// ---- Finish --------------------------------------------------------------------------------

// The tree fields of the header image, with the position, node buffer and current key
// cleared as a reset does, and the header marked changed (lock bits and progress kept).
void set_tree(Rebuild &r, uint32_t root, uint32_t keys) {
  RegistryLock hold;
  uint8_t *h = r.index->header;
  ix3::set_header_u32(h, ix3::kRootAt, root);
  ix3::set_header_u32(h, ix3::kKeyCountAt, keys);
  ix3::set_header_u32(h, ix3::kFreeListAt, 0);
  ix3::set_header_u32(h, ix3::kNextNodeAt, root + 1);
  index_tree_op(r.index, r.handle, kTreeReset, nullptr, 0);
  uint32_t state = state_load(&r.index->state);
  state_store(&r.index->state, XB_STATE_CHANGED | (state & (kLockBits | kProgressBits)));
}

// The file cut behind the root, then the header written as FLUSH_INDEX_XB writes it (bytes 0
// to 111, committed). Once those bytes are written the new tree stands, whatever follows.
int32_t finish_tree(Rebuild &r, uint32_t root, uint32_t keys) {
  set_tree(r, root, keys);
  uint64_t end = ix3::kHeaderSize + uint64_t{root} * r.node_size;
  if (end > 0xFFFFFFFFu) return XB_FILE_TOO_LARGE;
  if (int32_t rc = os_set_size(r.handle, static_cast<uint32_t>(end))) return rc;
  if (int32_t rc = os_write_all_at(r.handle, 0, r.index->header, ix3::kChangingHeaderBytes)) {
    return rc;
  }
  r.header_written = true;
  if (int32_t rc = os_commit(r.handle)) return rc;
  state_clear(&r.index->state, XB_STATE_CHANGED);
  return 0;
}

// After a failure: the index as it was when its file was not touched yet (saved holds its
// header bytes 0 to 111), the new tree when its header reached the file (only the commit
// failed; the header stays marked changed), else empty. An XB_KEY_EXISTS makes the duplicate the
// current key.
void settle_failed(Rebuild &r, const uint8_t *saved) {
  if (r.header_written) {
    // The new tree is what the file's header names.
  } else if (r.nodes_written) {
    set_tree(r, 0, 0);
  } else {
    RegistryLock hold;
    std::memcpy(r.index->header, saved, ix3::kChangingHeaderBytes);
  }
  if (r.found_duplicate) {
    RegistryLock hold;
    ix3::copy_key(r.index->current_key, r.duplicate_key, r.k);
    r.index->current_recno = r.duplicate_recno;
  }
}

// Routines, work file, the three phases and the finish, for a data file with records.
int32_t rebuild_from_records(Rebuild &r) {
  if (r.record_len == 0) return XB_ZERO_LENGTH;
  if (r.fill < 2) return XB_SORT_BUFFER_SMALL;  // a node must keep one entry when it gives one up
  if (int32_t rc = take_routines(r)) return rc;
  char name[kMaxPath] = {};
  if (int32_t rc = make_work_file(name)) return rc;
  int32_t rc = take_work_buffer(r, name);
  if (rc == 0) rc = size_runs(r);
  if (rc == 0) rc = open_work_file(r, name);
  if (rc == 0) rc = build_runs(r);
  if (rc == 0) rc = merge_runs_into_leaves(r);
  remove_work_file(r, name, &rc);
  if (rc == 0) rc = build_upper_levels(r);
  if (rc == 0) rc = finish_tree(r, r.root, r.keys_built);
  release_work_buffer(r);
  return rc;
}

// Handles, key expression and key length, then the rebuild: 0 or the code, r.nodes_written
// telling whether the old tree was given up.
int32_t rebuild(Rebuild &r) {
  IndexControlBlock *index = nullptr;
  if (int32_t rc = lookup_index(r.handle, &index)) return rc;
  r.index = index;
  if (index->data_handle == -1) return XB_NO_DATA_FILE;
  set_rebuild_progress(r, 1);
  DataControlBlock *data = nullptr;
  if (int32_t rc = lookup_data(index->data_handle, &data)) return rc;
  r.data_handle = index->data_handle;
  if (int32_t rc = compile_key(r, data)) return rc;
  r.record_count = data_record_count(data);
  r.record_len = data_record_length(data);
  r.header_len = data_header_length(data);
  if (r.record_count > 0) return rebuild_from_records(r);
  // The cut drops the old nodes: the header on disk must not name them first.
  if (int32_t rc = invalidate_old_tree(r)) return rc;
  return finish_tree(r, 0, 0);
}

}  // namespace

void set_rebuild_progress(Rebuild &r, uint32_t percent) {
  if (percent == 0) percent = 1;
  if (percent > 99) percent = 99;
  if (percent == r.progress) return;
  r.progress = static_cast<uint8_t>(percent);
  state_store_bits16_23(&r.index->state, r.progress);
}

int32_t invalidate_old_tree(Rebuild &r) {
  if (r.nodes_written) return 0;
  uint8_t image[ix3::kChangingHeaderBytes];
  std::memcpy(image, r.index->header, sizeof image);
  ix3::set_header_u32(image, ix3::kRootAt, 0);
  ix3::set_header_u32(image, ix3::kKeyCountAt, 0);
  ix3::set_header_u32(image, ix3::kFreeListAt, 0);
  ix3::set_header_u32(image, ix3::kNextNodeAt, 1);
  if (int32_t rc = os_write_all_at(r.handle, 0, image, sizeof image)) return rc;
  r.nodes_written = true;  // from here the file no longer holds the old tree
  return os_commit(r.handle);
}

int32_t write_index_nodes(Rebuild &r, uint32_t first, const uint8_t *nodes, uint32_t count) {
  if (count == 0) return 0;
  if (int32_t rc = invalidate_old_tree(r)) return rc;
  uint64_t at = ix3::kHeaderSize + uint64_t{first - 1} * r.node_size;
  uint64_t last = at + uint64_t{count - 1} * r.node_size;
  if (last > sysvar_u32(XB_SV_MAX_INDEX_SIZE) || last > 0xFFFFFFFFu) return XB_FILE_TOO_LARGE;
  return os_write_all_at(r.handle, static_cast<uint32_t>(at), nodes, count * r.node_size);
}

int32_t reindex_index(int32_t handle) {
  assert(engine_mutex_held());
  Rebuild r{};
  r.handle = handle;
  uint8_t saved[ix3::kChangingHeaderBytes];
  IndexControlBlock *index = nullptr;
  if (lookup_index(handle, &index) == 0) std::memcpy(saved, index->header, sizeof saved);
  int32_t rc = rebuild(r);
  if (r.index == nullptr) return rc;
  if (rc != 0) settle_failed(r, saved);
  r.progress = 0;
  state_store_bits16_23(&r.index->state, 0);
  return rc;
}

}  // namespace tavrin
