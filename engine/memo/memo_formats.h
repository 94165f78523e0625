// The two memo layouts beside the engine's own DBT layout (dbt_format.h) that other programs
// write. In both, memos are only ever appended: a block is never used twice, so a memo that
// grows past its blocks moves to the end of the file and a deleted memo is only forgotten.
//
// dBASE III memo file (data file id 0x83, extension DBT): blocks of 512 bytes, block 0 the
// header; integers little-endian.
//   header  0  4  next free block (where the next memo is appended)
//           8  8  data file base name, NUL padded (written, never read)
//          16  1  version 0x03            20  2  block size 512 (written, never read)
//   memo    the data from the first byte of its block on, ended by 0x1A 0x1A; no block
//           header. A memo without its end mark ends at the end of the file.
//
// FoxPro memo file (data file ids 0xF5 and 0x30 to 0x32, extension FPT): integers big-endian.
//   header  0  4  next free block         6  2  block size in bytes; 512 bytes in all
//   memo    0  4  type (0 picture, 1 text, 2 object)   4  4  data length   8  the data
#pragma once

#include <cstdint>

namespace tavrin {

namespace db3 {
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kNextFreeAt = 0;
constexpr uint32_t kNameAt = 8;
constexpr uint32_t kVersionAt = 16;
constexpr uint8_t kVersion = 0x03;
constexpr uint32_t kBlockSizeAt = 20;
constexpr uint8_t kEndMark = 0x1A;  // twice after the data
constexpr uint32_t kEndMarkSize = 2;
}  // namespace db3

namespace fpt {
constexpr uint32_t kFileHeaderSize = 512;
constexpr uint32_t kNextFreeAt = 0;
constexpr uint32_t kBlockSizeAt = 6;  // 16 bits
constexpr uint32_t kMaxBlockSize = 0xFFFF;
constexpr uint32_t kBlockHeaderSize = 8;
constexpr uint32_t kTypeAt = 0;
constexpr uint32_t kLengthAt = 4;
constexpr uint32_t kTypeText = 1;
constexpr uint32_t kLastType = 2;  // types above this start no memo
// Data files of ids 0x30 to 0x32 say in their header byte 28 that they have a memo file.
constexpr uint32_t kTableFlagsAt = 28;
constexpr uint8_t kTableHasMemo = 0x02;
constexpr uint8_t kFirstVisualId = 0x30, kLastVisualId = 0x32;
inline bool is_visual_foxpro_id(uint8_t id) { return id >= kFirstVisualId && id <= kLastVisualId; }
}  // namespace fpt

}  // namespace tavrin
