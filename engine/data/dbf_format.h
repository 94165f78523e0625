// DBF data-file layout: the offsets, sizes and fixed bytes of the header, the field
// descriptors and the records, as the engine writes and reads them. Integers are
// little-endian; read and write them with byte_order.h.
//
//   header (32 bytes, offset 0)            field descriptor (32 bytes each, from offset 32)
//   0  1  file id byte (0x88 bits: memo)   0  11 name, NUL-terminated, NUL-padded
//   1  3  date of last update (Y-1900,M,D) 11  1 type letter
//   4  4  record count                     12  4 caller bytes (Visual FoxPro: the place)
//   8  2  header length (32n + 33)         16  1 length (0: use bytes 18-19)
//   10 2  record length (1 + fields)       17  1 decimal count
//   12 20 reserved (14, 15 reported;       18  2 extended length
//         29 the language driver)          20 12 caller bytes
//   then 0x0D, the rest of the header length kept as it is (FoxPro writers leave 263 bytes
//   there), records (delete mark first), and 0x1A after the last record.
#pragma once

#include <cstdint>

namespace tavrin::dbf {

// Header.
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kFileIdOffset = 0;
constexpr uint32_t kYearOffset = 1;
constexpr uint32_t kMonthOffset = 2;
constexpr uint32_t kDayOffset = 3;
constexpr uint32_t kRecordCountOffset = 4;
constexpr uint32_t kHeaderLengthOffset = 8;
constexpr uint32_t kRecordLengthOffset = 10;
constexpr uint32_t kReservedOffset = 12;
constexpr uint32_t kReportedByte14 = 14;
constexpr uint32_t kReportedByte15 = 15;
// The language driver: which code page the text in the records is in (0: none recorded).
constexpr uint32_t kLanguageDriverOffset = 29;

// Field descriptors.
constexpr uint32_t kDescriptorSize = 32;
constexpr uint32_t kNameOffset = 0;
constexpr uint32_t kNameSize = 11;          // 10 characters and at least one NUL
constexpr uint32_t kNameCompared = 10;      // bytes compared by a field look-up
constexpr uint32_t kTypeOffset = 11;
constexpr uint32_t kCallerBytesOffset = 12;
constexpr uint32_t kLengthOffset = 16;
constexpr uint32_t kDecimalsOffset = 17;
constexpr uint32_t kExtendedLengthOffset = 18;

// Fixed bytes and limits.
constexpr uint8_t kTerminator = 0x0D;
constexpr uint8_t kEndOfFile = 0x1A;
constexpr uint8_t kActiveMark = 0x20;
constexpr uint8_t kDeletedMark = 0x2A;
constexpr uint8_t kMemoBits = 0x88;         // both set in the file id byte: a memo file exists
constexpr uint32_t kMinFields = 1;
constexpr uint32_t kMaxFields = 255;
constexpr uint32_t kMaxRecordLength = 65535;
// FoxPro writers reserve this many bytes behind the terminator, inside the header length.
constexpr uint32_t kFoxProBacklinkSize = 263;
// Visual FoxPro tables (ids 0x30 to 0x32) keep each field's place in the record in the
// descriptor's bytes 12 to 15, and always have the 263 bytes behind the terminator.
constexpr uint32_t kVisualFoxProPlaceOffset = 12;
constexpr bool is_visual_foxpro_id(uint8_t id) { return id >= 0x30 && id <= 0x32; }

// Header length of a file with n fields: header, descriptors and terminator.
constexpr uint32_t header_length_for(uint32_t field_count) {
  return kHeaderSize + kDescriptorSize * field_count + 1;
}

// Field count from a stored header length; 0 when the length is below 33.
constexpr uint32_t field_count_for(uint32_t header_length) {
  return header_length < kHeaderSize + 1 ? 0 : (header_length - kHeaderSize - 1) / kDescriptorSize;
}

// Field count of a header length that holds, behind the terminator, exactly the 263 bytes of
// a FoxPro writer; 0 when it does not have that shape.
constexpr uint32_t foxpro_field_count_for(uint32_t header_length) {
  if (header_length < header_length_for(kMinFields) + kFoxProBacklinkSize) return 0;
  uint32_t n = field_count_for(header_length - kFoxProBacklinkSize);
  return header_length_for(n) + kFoxProBacklinkSize == header_length ? n : 0;
}

}  // namespace tavrin::dbf
