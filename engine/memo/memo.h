// Memo files (DBT): the memo file of a data file, kept in the memo state of its data control
// block. Create, attach, header write and reload, and close work on that state alone, so the
// data-file subsystem uses them without the memo operations. Each returns 0 or a result code.
#pragma once

#include <cstdint>

#include "tavrin.h"

namespace tavrin {

// Memo file name of a data file name: extension cut from the last four characters, then "."
// and the extension of system variable 39. 8535 when name has no NUL within 260 bytes.
int32_t memo_build_name(const char *data_name, char out[XB_MAX_PATH]);

// Creates the memo file for a data file name (8703, 8535, 80, file errors); not left open.
int32_t memo_create_for(const char *data_name);

// Opens the memo file named after block->file_name with block->open_mode and attaches it.
// On failure nothing stays attached.
int32_t memo_attach(DataControlBlock *block);

// Writes the 24-byte memo header and commits when the memo state says it changed.
int32_t memo_flush_header(DataControlBlock *block);

// Reads the 24-byte memo header again over the image (38 when short).
int32_t memo_reload_header(DataControlBlock *block);

// Writes the header if changed and closes the memo file; a failure leaves it attached.
int32_t memo_close(DataControlBlock *block);

}  // namespace tavrin
