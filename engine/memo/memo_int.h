// Private to the memo folder: the memo state bits and the block access under the memo
// operations: block positions, block headers, zero fill and the free chain.
#pragma once

#include <cstdint>

#include "memo/dbt_format.h"
#include "memo/memo.h"
#include "os/byte_order.h"
#include "tavrin.h"

namespace tavrin {

constexpr uint32_t kMemoHeaderChanged = 1;  // memo state word bit 0
constexpr uint8_t kMemoFileIdBits = 0x88;   // file id byte bits of a data file with a memo file


}  // namespace tavrin

// ---- Block access (memo_blocks.cc) ---------------------------------------------------------

namespace tavrin {

// An attached memo file as the block operations see it.
struct MemoFile {
  DataControlBlock *block;  // the data control block holding the memo state
  int32_t handle;           // memo file descriptor
  uint32_t block_size;      // from the header image; checked by read_run_start
  MemoLayout layout;        // kDbt, kDbase3 or kFoxPro
};

// The layout an attached memo file is worked on in: an id without memo layout has the
// engine's own (MEMO_FILE_XB attaches one to any data file).
inline MemoLayout attached_layout(const DataControlBlock *block) {
  MemoLayout layout = memo_layout_for_id(block->header[0]);
  return layout == MemoLayout::kNone ? MemoLayout::kDbt : layout;
}

// The attached memo file of a data file: XB_NO_MEMO_FILE (none attached), XB_MEMO_LAYOUT_UNKNOWN
// (none, as its layout is unknown). The block size is not checked yet: the caller's arguments are
// checked first, then every block access.
inline int32_t memo_open_for(DataControlBlock *block, MemoFile *out) {
  MemoLayout layout = attached_layout(block);
  if (layout == MemoLayout::kUnknown) return XB_MEMO_LAYOUT_UNKNOWN;
  if (block->memo_handle == 0) return XB_NO_MEMO_FILE;
  *out = MemoFile{block, block->memo_handle, memo_header_block_size(block), layout};
  return 0;
}

// x divided by, and x modulo, a block size: the usual sizes are powers of two, which take a
// shift and a mask instead of a division (callers have checked the size; 0 divides as before).
inline bool is_power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }
inline uint64_t div_by_block(uint64_t x, uint32_t block_size) {
  if (is_power_of_two(block_size)) return x >> __builtin_ctz(block_size);
  return x / block_size;
}
inline uint64_t mod_by_block(uint64_t x, uint32_t block_size) {
  if (is_power_of_two(block_size)) return x & (block_size - 1);
  return x % block_size;
}

// Blocks a run of length bytes spans (at least one).
inline uint64_t run_blocks(uint32_t block_size, uint64_t length) {
  if (length == 0) return 1;
  return div_by_block(length + block_size - 1, block_size);
}

constexpr uint64_t kMemoPositionLimit = uint64_t{1} << 32;  // no byte at or past this

// Byte position of offset_in_run in the run starting at block, for an access of len bytes:
// XB_FILE_TOO_LARGE when any byte of it would lie past 32 bits.
inline int32_t run_position(const MemoFile &f, uint32_t block, uint64_t offset_in_run,
                            uint64_t len, uint32_t *pos) {
  uint64_t start = uint64_t{block} * f.block_size + offset_in_run;
  if (start + len > kMemoPositionLimit || start >= kMemoPositionLimit) return XB_FILE_TOO_LARGE;
  *pos = static_cast<uint32_t>(start);
  return 0;
}

// Zero bytes that follow data ending end_in_run bytes after the start of its run: up to the
// nearer of the next multiple of 512 within the last block and the end of that block.
inline uint32_t zero_fill_length(uint32_t block_size, uint64_t end_in_run) {
  uint64_t r = mod_by_block(end_in_run, block_size);
  if (r % dbt::kFillUnit == 0) return 0;
  uint64_t next_unit = (r / dbt::kFillUnit + 1) * dbt::kFillUnit;
  uint64_t limit = next_unit < block_size ? next_unit : block_size;
  return static_cast<uint32_t>(limit - r);
}

struct BlockHeader {
  uint32_t word0;   // memo marker, or next free run
  uint32_t length;  // stored length, or run length
};

// Reads up to want bytes from the start of the run at block into buf; *got says how many.
// When 8 or more came back the block and its header are remembered in the memo state.
// XB_MEMO_CHAIN_ZERO block 0, XB_MEMO_BLOCK_SMALL a header block size below 24, XB_FILE_TOO_LARGE.
int32_t read_run_start(MemoFile &f, uint32_t block, uint8_t *buf, uint32_t want,
                       uint32_t *got);
BlockHeader decode_block_header(const uint8_t *bytes);

// The block header of a live memo: XB_SHORT_READ when short, XB_NOT_MEMO_START when it is no memo
// start (no marker, or a stored length below 8).
int32_t read_memo_header(MemoFile &f, uint32_t block, BlockHeader *out);

// XB_SHORT_READ when the memo at block with this stored length runs past the end of the file.
int32_t check_run_in_file(const MemoFile &f, uint32_t block, uint32_t stored_length);

// Writes an optional 8-byte block header, len data bytes and fill zero bytes from
// offset_in_run of the run at block; one write when they fit the copy buffer.
int32_t write_run_bytes(const MemoFile &f, uint32_t block, uint64_t offset_in_run,
                        const uint8_t *header, const void *data, uint32_t len, uint32_t fill);

// The run a memo of data_len bytes gets: the first free run that holds it whole, or the
// block past the end of the file. previous is the run whose link changes (0: the head);
// next_link is the link it gets. XB_MEMO_CHAIN_IN_USE (the chain leads into a memo or loops),
// XB_MEMO_CHAIN_ZERO (a 0 link), XB_FILE_TOO_LARGE.
struct FreeRun {
  uint32_t block;
  uint32_t previous;
  uint32_t next_link;
  bool at_end;  // the run is appended past the end of the file
};
int32_t find_free_run(MemoFile &f, uint64_t data_len, FreeRun *out);

// The end of the file as this handle made it. When a memo file is open without sharing for
// writes, no other writer may grow it, so after this handle appended a run its file ends
// before the block that follows that run, and the free chain's walk treats that block as the
// end without reading there. Only the one block past the last complete append is known; it
// is forgotten before every append (a failed one may have grown the file) and whenever the
// header image is read from the file or the memo file is attached or closed.
void remember_memo_end(const MemoFile &f, uint32_t end_block);
// forget_memo_end clears every entry of the block; forget_memo_end_of only the attached file's.
void forget_memo_end(const DataControlBlock *block);
void forget_memo_end_of(const MemoFile &f);

// Unlinks a taken run: 4 bytes at previous * block size (the head on disk for 0), then the
// head of the image too when previous is 0. Callers unlink a run before they write into it:
// a failure after the unlink leaves a run that no memo refers to, while a memo written into
// a run still linked would leave the chain leading into a memo.
int32_t take_free_run(MemoFile &f, const FreeRun &run);

// Makes the run at block the head of the free chain: the old head over its first word, the
// image's head set to it and marked changed.
int32_t release_run(MemoFile &f, uint32_t block);

void remember_block_header(DataControlBlock *block, uint32_t number, const BlockHeader &h);

}  // namespace tavrin

// ---- The dBASE III and FoxPro layouts (memo_append_only.cc) --------------------------------
// The memo operations of memo.h on a memo file of those layouts, after the checks of their
// arguments that every layout shares (block 0, length 0, data null).

namespace tavrin {

int32_t append_only_get_size(MemoFile &f, uint32_t block, uint32_t *len);
int32_t append_only_get(MemoFile &f, uint32_t block, uint32_t offset, void *buffer,
                        uint32_t count, uint32_t *got);
int32_t append_only_add(MemoFile &f, const void *data, uint32_t len, uint32_t *block);
int32_t append_only_write(MemoFile &f, uint32_t block, uint32_t offset, const void *data,
                          uint32_t count, uint32_t *new_block);
int32_t append_only_shorten(MemoFile &f, uint32_t block, uint32_t len);
int32_t append_only_delete(MemoFile &f, uint32_t block);

}  // namespace tavrin
