// The memo operations of functions 50 to 54 and 59 on the memo file attached to an open data
// file: size, read, add, update (in place, grown in the last block, moved, shortened), delete,
// and the memo-file steps run one at a time. Block access is memo_blocks.cc's.
#include <cstring>

#include "core/damage.h"
#include "memo/dbt_format.h"
#include "memo/memo_formats.h"
#include "memo/memo.h"
#include "memo/memo_int.h"
#include "os/byte_order.h"
#include "os/os.h"

namespace tavrin {

namespace {

void encode_memo_header(uint8_t out[dbt::kBlockHeaderSize], uint32_t stored_length) {
  put_u32le(out + dbt::kMarkerAt, dbt::kMemoMarker);
  put_u32le(out + dbt::kLengthAt, stored_length);
}

// The block header of the live memo at block, checked against the end of the file.
int32_t read_live_memo(MemoFile &f, uint32_t block, BlockHeader *out) {
  if (int32_t rc = read_memo_header(f, block, out)) return rc;
  return check_run_in_file(f, block, out->length);
}

int32_t write_stored_length(const MemoFile &f, uint32_t block, uint32_t stored_length) {
  uint32_t pos = 0;
  if (int32_t rc = run_position(f, block, dbt::kLengthAt, 4, &pos)) return rc;
  uint8_t bytes[4];
  put_u32le(bytes, stored_length);
  return os_write_all_at(f.handle, pos, bytes, sizeof bytes);
}

// Copies len data bytes of the memo at from to the run at to, a buffer at a time.
int32_t copy_memo_data(const MemoFile &f, uint32_t from, uint32_t to, uint32_t len) {
  uint8_t buf[dbt::kCopyChunk];
  for (uint32_t done = 0; done < len;) {
    uint32_t chunk = len - done < dbt::kCopyChunk ? len - done : dbt::kCopyChunk;
    uint32_t src = 0, dst = 0;
    if (int32_t rc = run_position(f, from, dbt::kBlockHeaderSize + done, chunk, &src)) return rc;
    if (int32_t rc = run_position(f, to, dbt::kBlockHeaderSize + done, chunk, &dst)) return rc;
    if (int32_t rc = os_read_exact_at(f.handle, src, buf, chunk)) return rc;
    if (int32_t rc = os_write_all_at(f.handle, dst, buf, chunk)) return rc;
    done += chunk;
  }
  return 0;
}

// Moves the memo at block (stored length stored) to a run that holds offset + count data
// bytes, writes the new bytes there and frees the old run. The new run is unlinked first and
// the old one freed last, so a failure between leaves a run that no memo number refers to.
int32_t move_memo(MemoFile &f, uint32_t block, uint32_t stored, uint32_t offset,
                  const void *data, uint32_t count, uint32_t *new_block) {
  uint64_t data_len = uint64_t{offset} + count;
  FreeRun run{};
  if (int32_t rc = find_free_run(f, data_len, &run)) return rc;
  if (run.at_end) forget_memo_end_of(f);
  if (int32_t rc = take_free_run(f, run)) return rc;
  uint8_t header[dbt::kBlockHeaderSize];
  encode_memo_header(header, static_cast<uint32_t>(data_len + dbt::kBlockHeaderSize));
  if (int32_t rc = write_run_bytes(f, run.block, 0, header, nullptr, 0, 0)) return rc;
  if (int32_t rc = copy_memo_data(f, block, run.block, stored - dbt::kBlockHeaderSize)) return rc;
  uint64_t end = data_len + dbt::kBlockHeaderSize;
  uint32_t fill = zero_fill_length(f.block_size, end);
  if (int32_t rc = write_run_bytes(f, run.block, dbt::kBlockHeaderSize + uint64_t{offset},
                                   nullptr, data, count, fill)) {
    return rc;
  }
  if (run.at_end) remember_memo_end(f, run.next_link);
  // Freed as DELETE_MEMO_XB frees a memo, which reads its block header first: the memo state
  // ends with the old memo's header as the last one read.
  remember_block_header(f.block, block, BlockHeader{dbt::kMemoMarker, stored});
  if (int32_t rc = release_run(f, block)) return rc;
  *new_block = run.block;
  return 0;
}

// Writes count bytes at offset: in place while the memo's run has room, else moved.
int32_t write_memo_bytes(MemoFile &f, uint32_t block, uint32_t offset, const void *data,
                         uint32_t count, uint32_t *new_block) {
  BlockHeader h{};
  if (int32_t rc = read_live_memo(f, block, &h)) return rc;
  uint64_t end = uint64_t{offset} + dbt::kBlockHeaderSize + count;
  uint64_t data_at = uint64_t{dbt::kBlockHeaderSize} + offset;
  *new_block = block;
  if (h.length >= end) return write_run_bytes(f, block, data_at, nullptr, data, count, 0);
  if (end <= run_blocks(f.block_size, h.length) * f.block_size) {
    uint32_t fill = zero_fill_length(f.block_size, end);
    if (int32_t rc = write_run_bytes(f, block, data_at, nullptr, data, count, fill)) return rc;
    return write_stored_length(f, block, static_cast<uint32_t>(end));
  }
  return move_memo(f, block, h.length, offset, data, count, new_block);
}

// Cuts the memo at block to len data bytes; its whole tail blocks become one free run. The
// new length goes out before the tail is freed: a failure between leaves the tail unused,
// never free while the memo still claims it.
int32_t shorten_memo(MemoFile &f, uint32_t block, uint32_t len) {
  BlockHeader h{};
  if (int32_t rc = read_live_memo(f, block, &h)) return rc;
  if (len >= h.length - dbt::kBlockHeaderSize) return XB_MEMO_NOT_SHORTER;
  uint64_t old_blocks = run_blocks(f.block_size, h.length);
  uint64_t new_blocks = run_blocks(f.block_size, uint64_t{len} + dbt::kBlockHeaderSize);
  if (int32_t rc = write_stored_length(f, block, len + dbt::kBlockHeaderSize)) return rc;
  if (old_blocks <= new_blocks) return 0;
  // The tail becomes a run of its own, (marker, tail bytes), that the release turns into a
  // link; both words go out in one write.
  uint32_t tail = block + static_cast<uint32_t>(new_blocks);
  BlockHeader tail_header{dbt::kMemoMarker,
                          static_cast<uint32_t>((old_blocks - new_blocks) * f.block_size)};
  uint8_t bytes[dbt::kBlockHeaderSize];
  encode_memo_header(bytes, tail_header.length);
  if (int32_t rc = write_run_bytes(f, tail, 0, bytes, nullptr, 0, 0)) return rc;
  remember_block_header(f.block, tail, tail_header);
  return release_run(f, tail);
}

}  // namespace

int32_t memo_get_size(DataControlBlock *file, uint32_t block, uint32_t *len) {
  MemoFile f{};
  if (int32_t rc = memo_open_for(file, &f)) return rc;
  if (block == 0) return XB_MEMO_BLOCK_ZERO;
  if (f.layout != MemoLayout::kDbt) return append_only_get_size(f, block, len);
  BlockHeader h{};
  if (int32_t rc = read_live_memo(f, block, &h)) return rc;
  *len = h.length - dbt::kBlockHeaderSize;
  return 0;
}

int32_t memo_get(DataControlBlock *file, uint32_t block, uint32_t offset, void *buffer, uint32_t count,
                 uint32_t *got) {
  MemoFile f{};
  if (int32_t rc = memo_open_for(file, &f)) return rc;
  if (block == 0) return XB_MEMO_BLOCK_ZERO;
  if (buffer == nullptr) return XB_NO_MEMO_DATA;
  if (f.layout != MemoLayout::kDbt) return append_only_get(f, block, offset, buffer, count, got);
  uint8_t first[dbt::kFirstChunk];
  uint32_t want = f.block_size < dbt::kFirstChunk ? f.block_size : dbt::kFirstChunk;
  uint32_t read = 0;
  if (int32_t rc = read_run_start(f, block, first, want, &read)) return rc;
  if (read < dbt::kBlockHeaderSize) return XB_SHORT_READ;
  BlockHeader h = decode_block_header(first);
  if (h.word0 != dbt::kMemoMarker || h.length < dbt::kBlockHeaderSize) return XB_NOT_MEMO_START;
  uint32_t data_len = h.length - dbt::kBlockHeaderSize;
  if (offset >= data_len) {
    *got = 0;
    return XB_MEMO_OFFSET_PAST_END;
  }
  uint32_t n = count < data_len - offset ? count : data_len - offset;
  if (uint64_t{offset} + n <= read - dbt::kBlockHeaderSize) {
    std::memcpy(buffer, first + dbt::kBlockHeaderSize + offset, n);
    *got = n;
    return 0;
  }
  // The file ended inside the first bytes read, or ends before the stored length says.
  if (read < want) return report_damage(XB_SHORT_READ);
  uint32_t pos = 0;
  if (int32_t rc = run_position(f, block, dbt::kBlockHeaderSize + uint64_t{offset}, n, &pos)) {
    return rc;
  }
  if (int32_t rc = os_read_exact_at(f.handle, pos, buffer, n)) return rc;
  *got = n;
  return 0;
}

int32_t memo_add(DataControlBlock *file, const void *data, uint32_t len, uint32_t *block) {
  MemoFile f{};
  if (int32_t rc = memo_open_for(file, &f)) return rc;
  if (len == 0) return XB_MEMO_LENGTH_ZERO;
  if (data == nullptr) return XB_NO_MEMO_DATA;
  if (f.layout != MemoLayout::kDbt) return append_only_add(f, data, len, block);
  FreeRun run{};
  if (int32_t rc = find_free_run(f, len, &run)) return rc;
  uint64_t stored = uint64_t{len} + dbt::kBlockHeaderSize;
  uint8_t header[dbt::kBlockHeaderSize];
  encode_memo_header(header, static_cast<uint32_t>(stored));
  uint32_t fill = zero_fill_length(f.block_size, stored);
  if (run.at_end) forget_memo_end_of(f);
  if (int32_t rc = take_free_run(f, run)) return rc;
  if (int32_t rc = write_run_bytes(f, run.block, 0, header, data, len, fill)) return rc;
  if (run.at_end) remember_memo_end(f, run.next_link);
  f.block->memo_state |= kMemoHeaderChanged;
  *block = run.block;
  return 0;
}

int32_t memo_update(DataControlBlock *file, uint32_t block, uint32_t offset, const void *data,
                    uint32_t count, uint32_t *new_block) {
  MemoFile f{};
  if (int32_t rc = memo_open_for(file, &f)) return rc;
  if (count == 0) return XB_MEMO_LENGTH_ZERO;
  if (block == 0) return XB_MEMO_BLOCK_ZERO;
  uint32_t result = block;
  if (f.layout != MemoLayout::kDbt) {
    int32_t rc = data != nullptr ? append_only_write(f, block, offset, data, count, &result)
                                 : append_only_shorten(f, block, count);
    if (rc == 0) *new_block = result;
    return rc;
  }
  int32_t rc = data != nullptr ? write_memo_bytes(f, block, offset, data, count, &result)
                               : shorten_memo(f, block, count);
  if (rc != 0) return rc;
  f.block->memo_state |= kMemoHeaderChanged;
  *new_block = result;
  return 0;
}

int32_t memo_shorten(DataControlBlock *file, uint32_t block, uint32_t len) {
  uint32_t unchanged = 0;
  return memo_update(file, block, 0, nullptr, len, &unchanged);
}

int32_t memo_delete(DataControlBlock *file, uint32_t block) {
  MemoFile f{};
  if (int32_t rc = memo_open_for(file, &f)) return rc;
  if (block == 0) return XB_MEMO_CHAIN_ZERO;
  if (f.layout != MemoLayout::kDbt) return append_only_delete(f, block);
  BlockHeader h{};
  if (int32_t rc = read_live_memo(f, block, &h)) return rc;
  return release_run(f, block);
}

int32_t memo_file_step(DataControlBlock *file, int32_t code) {
  DataControlBlock *block = file;
  MemoLayout layout = memo_layout_for_id(block->header[0]);
  if (layout == MemoLayout::kUnknown) return XB_MEMO_LAYOUT_UNKNOWN;
  if (code == 1) {
    MemoLayout made = layout == MemoLayout::kNone ? MemoLayout::kDbt : layout;
    if (int32_t rc = memo_create_for(block->file_name, made)) return rc;
    if (layout == MemoLayout::kNone) block->header[0] |= kMemoFileIdBits;
    memo_flag_in_header(block->header);
    return 0;
  }
  if (code == 2) return memo_attach(block);
  // Every other code needs the memo file before the code itself is looked at.
  if (block->memo_handle == 0) return XB_NO_MEMO_FILE;
  switch (code) {
    case 3:
      return memo_close(block);
    case 4:
      return memo_reload_header(block);
    case 5:
      return memo_flush_header(block);
    default:
      return XB_BAD_FUNCTION;
  }
}

}  // namespace tavrin
