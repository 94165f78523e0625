// The free chain of a memo file checked and rebuilt, for the check and recovery of damaged
// files: the walk reads one link at a time, so a large memo file is never held in memory.
#include <cassert>
#include <cstring>

#include "core/engine_state.h"
#include "core/damage.h"
#include "core/problems.h"
#include "memo/memo.h"
#include "memo/memo_formats.h"
#include "memo/memo_int.h"
#include "os/os.h"

namespace tavrin {

namespace {

// Blocks the file spans: the last may be partial.
uint32_t blocks_in(uint32_t size, uint32_t block_size) {
  // Rounds up in 64 bits, so a size near 4 GiB cannot wrap in the addition. With blocks of 512, a
  // size of 1025 gives (1025 + 511) / 512 = 3. The block size must not be 0, which callers ensure
  // by checking it against kMinBlockSize first.
  return static_cast<uint32_t>((uint64_t{size} + block_size - 1) / block_size);
}

int32_t alloc_map(uint32_t blocks, MemoBlockMap *map) {
  *map = MemoBlockMap{nullptr, 0};
  // One bit per block. The extra byte covers the remainder of the division and keeps the request
  // above zero for a file of no blocks.
  if (int32_t rc = engine_alloc_as(blocks / 8 + 1, &map->bits)) return rc;
  map->blocks = blocks;
  return 0;
}

// The path of the memo file, for messages: the one found on disk, as the open found it.
const char *memo_path_of(const DataControlBlock *file, char out[XB_MAX_PATH]) {
  // A failed memo_find_name can leave the name in its flipped case in out, so the name is built
  // afresh. If even that fails, the data file's own name serves the message.
  MemoLayout layout = attached_layout(file);
  if (memo_find_name(file->file_name, layout, out) == 0) return out;
  if (memo_build_name(file->file_name, out, layout) != 0) return file->file_name;
  return out;
}

// Bytes a memo's run holds beside its data: the DBT and FoxPro block header, or the end mark
// of a dBASE III memo.
uint32_t run_overhead(MemoLayout layout) {
  if (layout == MemoLayout::kDbase3) return db3::kEndMarkSize;
  if (layout == MemoLayout::kFoxPro) return fpt::kBlockHeaderSize;
  return dbt::kBlockHeaderSize;
}

// State of one walk down the chain. The caller owns both maps: firsts is only read, while seen is
// filled by run and must be released afterwards.
struct ChainWalk {
  int32_t handle;
  uint32_t size;
  uint32_t block_size;
  const MemoBlockMap &firsts;
  MemoBlockMap seen;
  Problems *problems;
  void run(uint32_t head);
};

void ChainWalk::run(uint32_t head) {
  // A sound chain ends with a link equal to end_block, the place where find_free_run appends, so
  // reaching it stops the loop without a problem.
  uint64_t end_block = blocks_in(size, block_size);
  uint64_t b = head;
  while (b < end_block) {
    if (b == 0) return problems->add(0, "memo free chain holds a link of 0");
    uint32_t n = static_cast<uint32_t>(b);
    // Marking fails for a block already marked. This is what ends a looping chain: no block is
    // passed twice, so the walk takes at most end_block steps.
    if (!memo_block_mark(&seen, n)) {
      return problems->add(0, "memo free chain at block %u: comes back to a block met before", n);
    }
    uint8_t link[4];
    // The last block may be too short to hold a link. With size 1026 and blocks of 512, block 2
    // starts at 1024 and its link would end at 1028, so the walk stops there and reports nothing.
    if (b * block_size + sizeof link > size) break;
    if (os_read_exact_at(handle, static_cast<uint32_t>(b * block_size), link, sizeof link) != 0) {
      break;
    }
    uint32_t next = get_u32le(link);
    if (next == dbt::kMemoMarker) {
      return problems->add(0, "memo free chain at block %u: leads into a memo in use", n);
    }
    // Catches a block that a record points at although its first word is not the memo marker.
    if (memo_block_marked(firsts, n)) {
      return problems->add(0, "memo free chain at block %u: the block is a record's memo", n);
    }
    b = next;
  }
  // In a file of 3 blocks a last link of 3 is accepted and a link of 5 is reported.
  if (b > end_block) {
    problems->add(0, "memo free chain ends at block %llu, past the file's end at block %llu",
                  static_cast<unsigned long long>(b), static_cast<unsigned long long>(end_block));
  }
}

// The 8-byte header of a free run of blocks blocks at block, linking next.
int32_t write_free_run(const MemoFile &f, uint32_t block, uint32_t blocks, uint32_t next) {
  uint8_t header[dbt::kBlockHeaderSize];
  put_u32le(header + dbt::kNextFreeAt, next);
  // The length counts the whole run, header included, and is capped at what 32 bits hold. Three
  // blocks of 512 store 1536, from which find_free_run offers 1528 bytes for data.
  put_u32le(header + dbt::kLengthAt, static_cast<uint32_t>(
                                          uint64_t{blocks} * f.block_size > 0xFFFFFFFFu
                                              ? 0xFFFFFFFFu
                                              : uint64_t{blocks} * f.block_size));
  uint32_t pos = 0;
  if (int32_t rc = run_position(f, block, 0, sizeof header, &pos)) return rc;
  return os_write_all_at(f.handle, pos, header, sizeof header);
}

}  // namespace

// On success the caller owns the map and must pass it to memo_block_map_release. On failure the
// map is left empty unless the allocation itself changed it.
int32_t memo_block_map_create(DataControlBlock *block, MemoBlockMap *map) {
  *map = MemoBlockMap{nullptr, 0};
  MemoFile f{};
  if (int32_t rc = memo_open_for(block, &f)) return rc;
  if (f.block_size < dbt::kMinBlockSize) return report_damage(XB_MEMO_BLOCK_SMALL);
  uint32_t size = 0;
  if (int32_t rc = os_file_size(f.handle, &size)) return rc;
  return alloc_map(blocks_in(size, f.block_size), map);
}

void memo_block_map_release(MemoBlockMap *map) {
  // The map is emptied after the free, so a second release does nothing.
  if (map->bits != nullptr) engine_free(map->bits);
  *map = MemoBlockMap{nullptr, 0};
}

bool memo_has_free_chain(const DataControlBlock *file) {
  return attached_layout(file) == MemoLayout::kDbt;
}

int32_t memo_run_span(DataControlBlock *file, uint32_t block, uint32_t *blocks) {
  uint32_t len = 0;
  if (int32_t rc = memo_get_size(file, block, &len)) return rc;
  uint32_t block_size = memo_header_block_size(file);
  // The overhead is added before rounding: a DBT memo of 510 bytes with its 8-byte header needs
  // 518, thus two blocks of 512.
  uint64_t run = uint64_t{len} + run_overhead(attached_layout(file));
  *blocks = static_cast<uint32_t>(run_blocks(block_size, run));
  return 0;
}

void memo_check_free_chain(DataControlBlock *file, const MemoBlockMap &firsts,
                           Problems *problems) {
  assert(engine_mutex_held());
  // The append-only layouts keep only a next free block: no chain to walk.
  if (!memo_has_free_chain(file)) return;
  char path[XB_MAX_PATH];
  uint8_t head[dbt::kHeaderSize];
  uint32_t size = 0;
  if (file->memo_handle == 0 || os_file_size(file->memo_handle, &size) != 0 ||
      size < dbt::kHeaderSize ||
      os_read_exact_at(file->memo_handle, 0, head, sizeof head) != 0) {
    return problems->add(0, "memo file %s is shorter than its header", memo_path_of(file, path));
  }
  // Block size and chain head come from the file, not from the copy in the data control block, so
  // a head not yet flushed is not seen here.
  uint32_t block_size = get_u32le(head + dbt::kBlockSizeAt);
  if (block_size < dbt::kMinBlockSize) {
    return problems->add(0, "memo block size %u is below 24", block_size);
  }
  ChainWalk walk{file->memo_handle, size, block_size, firsts, MemoBlockMap{nullptr, 0}, problems};
  if (int32_t rc = alloc_map(blocks_in(size, block_size), &walk.seen)) {
    return problems->add(rc, "memo free chain not walked");
  }
  walk.run(get_u32le(head + dbt::kFreeHeadAt));
  memo_block_map_release(&walk.seen);
}

// Turns each stretch of unmarked blocks into one free run. The map must mark every block of each
// memo, not just the first, because an unmarked block gets a free header written over it. With 8
// blocks and 1, 2 and 5 used, run 6-7 is written linking 8, then run 3-4 linking 6, and the head
// becomes 3: two runs, four blocks.
int32_t memo_rebuild_free_chain(DataControlBlock *file, const MemoBlockMap &used,
                                MemoChainRebuild *out) {
  assert(engine_mutex_held());
  *out = MemoChainRebuild{false, 0, 0};
  // The append-only layouts never reuse a block: there is no chain to write into them.
  if (!memo_has_free_chain(file)) return 0;
  out->has_chain = true;
  MemoFile f{};
  if (int32_t rc = memo_open_for(file, &f)) return rc;
  if (f.block_size < dbt::kMinBlockSize) return report_damage(XB_MEMO_BLOCK_SMALL);
  uint32_t size = 0;
  if (int32_t rc = os_file_size(f.handle, &size)) return rc;
  uint32_t end_block = blocks_in(size, f.block_size);
  // Runs are written from the last back, so each knows the run after it.
  uint32_t next = end_block;
  uint32_t b = end_block;
  // b is one past the block being tested, so stopping at 1 keeps block 0, the file header, out of
  // the chain.
  while (b > 1) {
    if (memo_block_marked(used, b - 1)) {
      --b;
      continue;
    }
    uint32_t run_end = b;
    while (b > 1 && !memo_block_marked(used, b - 1)) --b;
    if (int32_t rc = write_free_run(f, b, run_end - b, next)) return rc;
    next = b;
    ++out->runs;
    out->blocks += run_end - b;
  }
  forget_memo_end(file);
  // The remembered block header may describe a block that now starts a free run, so it is dropped.
  file->last_memo_block = 0;
  // The head changes only after all runs are written. With no free block it is end_block, and the
  // next memo is appended.
  put_u32le(file->memo_header + dbt::kFreeHeadAt, next);
  // Without this bit memo_flush_header would return without writing the new head.
  file->memo_state |= kMemoHeaderChanged;
  if (int32_t rc = memo_flush_header(file)) return rc;
  return os_commit(f.handle);
}

namespace {

bool has_fpt_extension(const char *name) {
  const char *dot = std::strrchr(name, '.');
  // The length includes the dot, so exactly three characters must follow it.
  if (dot == nullptr || std::strlen(dot) != 4) return false;
  const char want[] = ".FPT";
  for (int i = 1; i < 4; ++i) {
    char c = dot[i] >= 'a' && dot[i] <= 'z' ? static_cast<char>(dot[i] - 'a' + 'A') : dot[i];
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

// The name decides first, and the header is not consulted for FoxPro. A 0 where a DBT file keeps
// its block size cannot be a usable DBT header, so it counts as dBASE III.
MemoLayout memo_layout_of_file(const char *name, const uint8_t *head) {
  if (has_fpt_extension(name)) return MemoLayout::kFoxPro;
  if (head[db3::kVersionAt] == db3::kVersion || get_u32le(head + dbt::kBlockSizeAt) == 0) {
    return MemoLayout::kDbase3;
  }
  return MemoLayout::kDbt;
}

int32_t memo_file_info(const char *name, MemoFileHeader *out) {
  int32_t handle = 0;
  if (int32_t rc = os_open(name, XB_OPEN_READ | XB_SHARE_READ_WRITE, &handle)) return rc;
  uint8_t head[dbt::kHeaderSize];
  uint32_t size = 0;
  int32_t rc = os_file_size(handle, &size);
  if (rc == 0) rc = os_read_exact_at(handle, 0, head, sizeof head);
  // Closed before rc is examined, so a failed read does not leave the handle open; out is then
  // untouched.
  os_close(handle);
  if (rc != 0) return rc;
  *out = MemoFileHeader{};
  out->size = size;
  out->layout = memo_layout_of_file(name, head);
  switch (out->layout) {
    case MemoLayout::kDbase3:
      out->block_size = db3::kBlockSize;
      out->next_free = get_u32le(head + db3::kNextFreeAt);
      break;
    case MemoLayout::kFoxPro:
      // FoxPro stores these numbers high byte first, unlike the other two layouts.
      out->block_size = get_u16be(head + fpt::kBlockSizeAt);
      out->next_free = get_u32be(head + fpt::kNextFreeAt);
      break;
    default:
      out->block_size = get_u32le(head + dbt::kBlockSizeAt);
      // A DBT file has a free chain head in place of a next free block, so next_free keeps its
      // cleared value.
      out->free_head = get_u32le(head + dbt::kFreeHeadAt);
      break;
  }
  return 0;
}

}  // namespace tavrin
