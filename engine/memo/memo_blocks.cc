// Block access of an attached memo file: positions checked against 32 bits, block headers
// read and remembered in the memo state, runs written with their zero fill, and the free
// chain walked first-fit with a bound so that a damaged chain cannot hold the engine.
#include <cstring>

#include "core/damage.h"
#include "memo/dbt_format.h"
#include "memo/memo_int.h"
#include "os/byte_order.h"
#include "os/os.h"

namespace tavrin {

namespace {

// Chain walks longer than this look up the file size once: a sound chain visits each block
// with a header inside the file at most once, so more steps than blocks mean a loop.
constexpr uint32_t kStepsBeforeBound = 64;

uint32_t image_free_head(const DataControlBlock *block) {
  return get_u32le(block->memo_header + dbt::kFreeHeadAt);
}

void set_image_free_head(DataControlBlock *block, uint32_t head) {
  put_u32le(block->memo_header + dbt::kFreeHeadAt, head);
  block->memo_state |= kMemoHeaderChanged;
}

// Steps after which the walk of the chain must have ended.
int32_t chain_step_bound(const MemoFile &f, uint64_t *bound) {
  uint32_t size = 0;
  if (int32_t rc = os_file_size(f.handle, &size)) return rc;
  *bound = size / f.block_size + 2;
  return 0;
}

// The end block known for each memo file open without sharing for writes, in a small table
// indexed by handle; a slot shared by two handles only costs the probe read.
struct KnownEnd {
  const DataControlBlock *block;
  int32_t handle;
  uint32_t end_block;  // 0: nothing known
};
constexpr uint32_t kKnownEndSlots = 64;
KnownEnd g_known_ends[kKnownEndSlots];

KnownEnd &known_end_slot(int32_t handle) {
  return g_known_ends[static_cast<uint32_t>(handle) % kKnownEndSlots];
}

// Sharing bits 4 to 6 of the folded open mode: 1 denies others reading and writing, 2 writing.
bool denies_other_writers(const DataControlBlock *block) {
  uint32_t sharing = (os_fold_open_mode(block->open_mode) >> 4) & 7;
  return sharing == 1 || sharing == 2;
}

// True when block lies at or past the end of the file as this handle made it.
bool known_past_end(const MemoFile &f, uint32_t block) {
  const KnownEnd &k = known_end_slot(f.handle);
  return k.end_block != 0 && k.block == f.block && k.handle == f.handle &&
         block >= k.end_block && f.block_size >= dbt::kMinBlockSize;
}

// The run for a memo appended at block: as many blocks as its stored length needs.
int32_t append_run(const MemoFile &f, uint32_t block, uint32_t previous, uint64_t stored,
                   FreeRun *out) {
  uint32_t pos = 0;
  if (int32_t rc = run_position(f, block, 0, stored, &pos)) return rc;
  uint64_t next = block + run_blocks(f.block_size, stored);
  if (next >= kMemoPositionLimit) return XB_FILE_TOO_LARGE;
  *out = FreeRun{block, previous, static_cast<uint32_t>(next), true};
  return 0;
}

}  // namespace

void remember_memo_end(const MemoFile &f, uint32_t end_block) {
  if (!denies_other_writers(f.block)) return;
  known_end_slot(f.handle) = KnownEnd{f.block, f.handle, end_block};
}

void forget_memo_end_of(const MemoFile &f) {
  KnownEnd &k = known_end_slot(f.handle);
  if (k.block == f.block) k = KnownEnd{};
}

void forget_memo_end(const DataControlBlock *block) {
  for (KnownEnd &k : g_known_ends) {
    if (k.block == block) k = KnownEnd{};
  }
}

BlockHeader decode_block_header(const uint8_t *bytes) {
  return BlockHeader{get_u32le(bytes + dbt::kMarkerAt), get_u32le(bytes + dbt::kLengthAt)};
}

void remember_block_header(DataControlBlock *block, uint32_t number, const BlockHeader &h) {
  block->last_memo_block = number;
  block->last_memo_header[0] = h.word0;
  block->last_memo_header[1] = h.length;
}

int32_t read_run_start(MemoFile &f, uint32_t block, uint8_t *buf, uint32_t want,
                       uint32_t *got) {
  if (block == 0) return XB_MEMO_CHAIN_ZERO;
  // Every operation reads a block header before it computes with the block size, so the
  // size is checked here, after the checks of the caller's arguments.
  if (f.block_size < dbt::kMinBlockSize) return report_damage(XB_MEMO_BLOCK_SMALL);
  uint32_t pos = 0;
  if (int32_t rc = run_position(f, block, 0, dbt::kBlockHeaderSize, &pos)) return rc;
  uint64_t room = kMemoPositionLimit - pos;
  if (want > room) want = static_cast<uint32_t>(room);
  if (int32_t rc = os_read_at(f.handle, pos, buf, want, got)) return rc;
  if (*got >= dbt::kBlockHeaderSize) {
    remember_block_header(f.block, block, decode_block_header(buf));
  }
  return 0;
}

int32_t read_memo_header(MemoFile &f, uint32_t block, BlockHeader *out) {
  uint8_t bytes[dbt::kBlockHeaderSize];
  uint32_t got = 0;
  if (int32_t rc = read_run_start(f, block, bytes, sizeof bytes, &got)) return rc;
  if (got < sizeof bytes) return XB_SHORT_READ;
  BlockHeader h = decode_block_header(bytes);
  if (h.word0 != dbt::kMemoMarker || h.length < dbt::kBlockHeaderSize) return XB_NOT_MEMO_START;
  *out = h;
  return 0;
}

int32_t check_run_in_file(const MemoFile &f, uint32_t block, uint32_t stored_length) {
  uint32_t size = 0;
  if (int32_t rc = os_file_size(f.handle, &size)) return rc;
  uint64_t end = uint64_t{block} * f.block_size + stored_length;
  return end > size ? report_damage(XB_SHORT_READ) : 0;
}

int32_t write_run_bytes(const MemoFile &f, uint32_t block, uint64_t offset_in_run,
                        const uint8_t *header, const void *data, uint32_t len, uint32_t fill) {
  static const uint8_t kZeros[dbt::kFillUnit] = {};
  uint32_t head_len = header != nullptr ? dbt::kBlockHeaderSize : 0;
  uint64_t total = uint64_t{head_len} + len + fill;
  uint32_t pos = 0;
  if (int32_t rc = run_position(f, block, offset_in_run, total, &pos)) return rc;
  if (total <= dbt::kCopyChunk) {
    uint8_t buf[dbt::kCopyChunk];
    if (head_len != 0) std::memcpy(buf, header, head_len);
    if (len != 0) std::memcpy(buf + head_len, data, len);
    std::memset(buf + head_len + len, 0, fill);
    return os_write_all_at(f.handle, pos, buf, static_cast<uint32_t>(total));
  }
  if (head_len != 0) {
    if (int32_t rc = os_write_all_at(f.handle, pos, header, head_len)) return rc;
  }
  if (len != 0) {
    if (int32_t rc = os_write_all_at(f.handle, pos + head_len, data, len)) return rc;
  }
  if (fill == 0) return 0;
  return os_write_all_at(f.handle, pos + head_len + len, kZeros, fill);
}

int32_t find_free_run(MemoFile &f, uint64_t data_len, FreeRun *out) {
  uint64_t stored = data_len + dbt::kBlockHeaderSize;
  uint32_t previous = 0;
  uint32_t current = image_free_head(f.block);
  uint64_t bound = UINT64_MAX;
  for (uint64_t steps = 1;; ++steps) {
    if (steps > kStepsBeforeBound && bound == UINT64_MAX) {
      if (int32_t rc = chain_step_bound(f, &bound)) return rc;
    }
    if (steps > bound) return report_damage(XB_MEMO_CHAIN_IN_USE);  // the chain loops
    if (current == 0) return report_damage(XB_MEMO_CHAIN_ZERO);
    // Past the end this handle made, a read would find no block header.
    if (known_past_end(f, current)) return append_run(f, current, previous, stored, out);
    uint8_t bytes[dbt::kBlockHeaderSize];
    uint32_t got = 0;
    if (int32_t rc = read_run_start(f, current, bytes, sizeof bytes, &got)) return rc;
    if (got < sizeof bytes) return append_run(f, current, previous, stored, out);
    BlockHeader h = decode_block_header(bytes);
    if (h.word0 == dbt::kMemoMarker) return report_damage(XB_MEMO_CHAIN_IN_USE);
    if (h.word0 == 0) return report_damage(XB_MEMO_CHAIN_ZERO);
    uint64_t capacity = run_blocks(f.block_size, h.length) * f.block_size;
    if (capacity - dbt::kBlockHeaderSize >= data_len) {
      *out = FreeRun{current, previous, h.word0, false};
      return 0;
    }
    previous = current;
    current = h.word0;
  }
}

int32_t take_free_run(MemoFile &f, const FreeRun &run) {
  uint32_t pos = 0;
  if (int32_t rc = run_position(f, run.previous, dbt::kNextFreeAt, 4, &pos)) return rc;
  uint8_t link[4];
  put_u32le(link, run.next_link);
  if (int32_t rc = os_write_all_at(f.handle, pos, link, sizeof link)) return rc;
  if (run.previous == 0) set_image_free_head(f.block, run.next_link);
  return 0;
}

int32_t release_run(MemoFile &f, uint32_t block) {
  uint32_t pos = 0;
  if (int32_t rc = run_position(f, block, dbt::kNextFreeAt, 4, &pos)) return rc;
  uint8_t link[4];
  put_u32le(link, image_free_head(f.block));
  if (int32_t rc = os_write_all_at(f.handle, pos, link, sizeof link)) return rc;
  set_image_free_head(f.block, block);
  return 0;
}

}  // namespace tavrin
