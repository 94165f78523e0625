// IX3 index file layout. The file starts with a 1024-byte header; node n (from 1) lies at
// 1024 + (n - 1) * node size. All integers are little-endian (byte_order.h).
//
// Header:
//   0    4  signature "31qz"             24   4  key length k (enumerator included)
//   4    4  node size 512/1024/2048      28   4  keys per node (node size - 5) / (k + 8)
//   8    4  root node (0: no keys)       32   4  code page     36  4  country code
//   12   4  key count                    40   4  sort field: byte 40 code, bit 16 duplicates
//   16   4  first free node              44   4  component count (0 to 16)
//   20   4  next new node number         48  64  16 component descriptors
//   112 236 reserved (position while open, zero in the file)
//   348 160 key expression text          508  4  collation table length (256 or 0)
//   512 256 collation table              768 256 reserved
// Node: byte 0 entry count n; 1..4 link before entry 0; entry i at 5 + i * (k + 8): key (k),
// record number (4), link after (4); zero from 5 + n * (k + 8) to the end. A free node holds the
// next free node number in bytes 0..3 and zeros.
#pragma once

#include <cstdint>
#include <cstring>

#include "os/byte_order.h"

namespace tavrin::ix3 {

constexpr uint32_t kHeaderSize = 1024;
constexpr uint32_t kChangingHeaderBytes = 112;  // bytes 0..111 are rewritten on flush
constexpr uint8_t kSignature[4] = {'3', '1', 'q', 'z'};
constexpr uint8_t kOldSignature[4] = {'3', '0', 'q', 'z'};
constexpr uint8_t kOldFormatFirstByte = 20;  // a first byte of the earlier format too

// Header offsets.
constexpr uint32_t kSignatureAt = 0;
constexpr uint32_t kNodeSizeAt = 4;
constexpr uint32_t kRootAt = 8;
constexpr uint32_t kKeyCountAt = 12;
constexpr uint32_t kFreeListAt = 16;
constexpr uint32_t kNextNodeAt = 20;
constexpr uint32_t kKeyLengthAt = 24;
constexpr uint32_t kKeysPerNodeAt = 28;
constexpr uint32_t kCodePageAt = 32;
constexpr uint32_t kCountryAt = 36;
constexpr uint32_t kSortFieldAt = 40;
constexpr uint32_t kComponentCountAt = 44;
constexpr uint32_t kComponentsAt = 48;
constexpr uint32_t kMaxComponents = 16;
constexpr uint32_t kPositionAt = 112;           // in-memory position while open
constexpr uint32_t kExpressionAt = 348;
constexpr uint32_t kExpressionSize = 160;
constexpr uint32_t kCollationLengthAt = 508;
constexpr uint32_t kCollationAt = 512;
constexpr uint32_t kCollationSize = 256;

// Sort field.
constexpr uint32_t kSortCodeMask = 0xFF;
constexpr uint32_t kSortKeyLengthMask = 0xFF00;  // key length of an unbound index at creation
constexpr uint32_t kSortKeyLengthShift = 8;
constexpr uint32_t kDuplicatesBit = 1u << 16;
constexpr uint32_t kEnumeratorSize = 2;

// Node layout.
constexpr uint32_t kNodeCountAt = 0;
constexpr uint32_t kNodeFirstLinkAt = 1;
constexpr uint32_t kNodeEntriesAt = 5;
constexpr uint32_t kFreeLinkSize = 4;           // a free node: next free node number, zeros
constexpr uint32_t kMaxKeyLength = 64;

inline uint32_t keys_per_node(uint32_t node_size, uint32_t key_len) {
  return (node_size - kNodeEntriesAt) / (key_len + 8);
}
inline bool valid_node_size(uint32_t node_size) {
  return node_size == 512 || node_size == 1024 || node_size == 2048;
}

// Header fields of an in-memory header image.
inline uint32_t header_u32(const uint8_t *header, uint32_t at) { return get_u32le(header + at); }
inline void set_header_u32(uint8_t *header, uint32_t at, uint32_t v) { put_u32le(header + at, v); }

// Entries of a node image with key length k.
inline uint32_t entry_offset(uint32_t i, uint32_t k) { return kNodeEntriesAt + i * (k + 8); }
inline uint32_t node_count(const uint8_t *node) { return node[kNodeCountAt]; }
inline uint8_t *entry_key(uint8_t *node, uint32_t i, uint32_t k) {
  return node + entry_offset(i, k);
}
inline const uint8_t *entry_key(const uint8_t *node, uint32_t i, uint32_t k) {
  return node + entry_offset(i, k);
}
inline uint32_t entry_recno(const uint8_t *node, uint32_t i, uint32_t k) {
  return get_u32le(node + entry_offset(i, k) + k);
}
// Link before entry i (i may equal the count: the link after the last entry).
inline uint32_t link_before(const uint8_t *node, uint32_t i, uint32_t k) {
  return get_u32le(node + (i == 0 ? kNodeFirstLinkAt : entry_offset(i - 1, k) + k + 4));
}
inline void set_link_before(uint8_t *node, uint32_t i, uint32_t k, uint32_t link) {
  put_u32le(node + (i == 0 ? kNodeFirstLinkAt : entry_offset(i - 1, k) + k + 4), link);
}

// Copies a key of k bytes (at most 64) without a library call: the walk copies one per step.
// From 8 bytes on, in 8-byte moves, the last one ending at byte k (overlapping the one before
// it when k is no multiple of 8); the buffers are distinct.
inline void copy_key(uint8_t *dst, const uint8_t *src, uint32_t k) {
  if (k >= 8) {
    for (uint32_t i = 0; i + 8 < k; i += 8) std::memcpy(dst + i, src + i, 8);
    std::memcpy(dst + k - 8, src + k - 8, 8);
    return;
  }
  for (uint32_t i = 0; i < k; ++i) dst[i] = src[i];
}

// Key-component descriptor: bits 0-7 type (0xC3: upper-cased character), 8-15 length,
// 16-31 offset in the record counted after the delete mark.
constexpr uint8_t kUpperCharType = 0xC3;
struct KeyComponent {
  uint8_t type;
  uint8_t length;
  uint16_t offset;
};
inline KeyComponent decode_component(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint16_t>(v >> 16)};
}
inline uint32_t encode_component(const KeyComponent &c) {
  return c.type | (static_cast<uint32_t>(c.length) << 8) | (static_cast<uint32_t>(c.offset) << 16);
}
constexpr uint32_t kDescriptorSize = 4;
inline uint32_t component_at(const uint8_t *header, uint32_t i) {
  return get_u32le(header + kComponentsAt + i * kDescriptorSize);
}
inline void set_component_at(uint8_t *header, uint32_t i, uint32_t v) {
  put_u32le(header + kComponentsAt + i * kDescriptorSize, v);
}
// Integer keys (sort codes 3 to 6) have one component; descriptor 1 then holds, as a plain
// number, the field's length in characters for the numeric text conversion.
constexpr uint32_t kTextLengthDescriptor = 1;

// Position kept in the header image from offset 112 while the file is open (never written;
// host order): buffered node, current node, entry index, between flag, path depth in bytes,
// then 15 frames of (node, entry index, between flag).
constexpr uint32_t kPosBufferedAt = kPositionAt;
constexpr uint32_t kPosNodeAt = kPositionAt + 4;
constexpr uint32_t kPosIndexAt = kPositionAt + 8;
constexpr uint32_t kPosBetweenAt = kPositionAt + 12;
constexpr uint32_t kPosDepthAt = kPositionAt + 16;
constexpr uint32_t kPosPathAt = kPositionAt + 20;
constexpr uint32_t kPathFrames = 15;
constexpr uint32_t kFrameSize = 12;

// Node work area: one node plus one more entry of the longest key.
constexpr uint32_t kMaxNodeSize = 2048;
constexpr uint32_t kWorkAreaSize = kMaxNodeSize + kMaxKeyLength + 12;

// Sort field parts.
inline uint32_t sort_code(uint32_t sort_field) { return sort_field & kSortCodeMask; }
inline bool allows_duplicates(uint32_t sort_field) { return (sort_field & kDuplicatesBit) != 0; }

}  // namespace tavrin::ix3
