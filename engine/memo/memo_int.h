// Private to the memo folder: the memo state bits and the open-mode folding that the memo
// file shares with its data file's open.
#pragma once

#include <cstdint>

namespace tavrin {

constexpr uint32_t kMemoHeaderChanged = 1;  // memo state word bit 0
constexpr uint8_t kMemoFileIdBits = 0x88;   // file id byte bits of a data file with a memo file

// The open mode as the operating system gets it: bits 16 to 31 shifted down by 8 join the
// mode, then only the bits of 0x77F7 remain.
uint32_t fold_open_mode(uint32_t mode);

}  // namespace tavrin
