// DBT memo file layout. Block n starts at byte n * block size; block 0 holds the header.
// All integers are 32-bit little-endian (byte_order.h).
//
// Header (first 24 bytes of block 0; the rest of block 0 is zero and never rewritten):
//   0   4  free chain head: first free run; the chain ends at the block past the used file
//   4   4  reserved (kept as read)          16  4  reserved (kept as read)
//   8   8  data file base name, NUL padded  20  4  block size in bytes, at least 24
// Memo run, first block:   0  4  marker FF FF 08 00    4  4  stored length = data length + 8
//   data from byte 8 on, through ceil(stored length / block size) blocks.
// Free run, first block:   0  4  next free run         4  4  run length in bytes (the length
//   last stored there); it offers ceil(run length / block size) blocks, at least one.
#pragma once

#include <cstdint>

namespace tavrin::dbt {

// Header offsets.
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kFreeHeadAt = 0;
constexpr uint32_t kReserved1At = 4;
constexpr uint32_t kNameAt = 8;
constexpr uint32_t kNameSize = 8;
constexpr uint32_t kReserved2At = 16;
constexpr uint32_t kBlockSizeAt = 20;

// Block header of a memo run and of a free run.
constexpr uint32_t kBlockHeaderSize = 8;
constexpr uint32_t kMarkerAt = 0;        // memo run: the marker
constexpr uint32_t kNextFreeAt = 0;      // free run: the next free run
constexpr uint32_t kLengthAt = 4;        // stored length, or run length of a free run
constexpr uint32_t kMemoMarker = 0x0008FFFF;

// Sizes.
constexpr uint32_t kMinBlockSize = 24;
constexpr uint32_t kFirstFreeBlock = 1;  // head of a new file
constexpr uint32_t kFillUnit = 512;      // zero fill ends at a multiple of this in the block
constexpr uint32_t kFirstChunk = 512;    // GET_MEMO_XB reads at most this much of a run first
constexpr uint32_t kCopyChunk = 2048;    // moving a memo copies through a buffer this large
constexpr uint32_t kMaxExtension = 3;    // characters of the memo extension

}  // namespace tavrin::dbt
