// The life of data and index files in the handle registry, shared by both folders: the file
// name a control block keeps and the last steps of a close with the code of a close that went
// only part of the way. (An open registers its block only once it is whole, so a failed open
// has nothing in the registry to undo.) Callers hold the engine mutex.
#pragma once

#include <cstdint>

namespace tavrin {

// Copies name into a control block's file-name field of XB_MAX_PATH bytes, cut to 259
// characters and NUL-terminated.
void set_block_file_name(char *field, const char *name);

// Closes the file of the block registered in slot and clears the slot's handle. The system's
// code when the close is refused: the file stays open and registered.
int32_t close_registered_file(int32_t handle, int slot);

// Releases the block of a file closed by close_registered_file and clears its slot (which
// keeps the block when the release fails). Returns 0, or XB_CLOSE_PARTIAL plus the bits noted
// by the close's earlier steps and XB_CLOSE_RELEASE_FAILED for this one.
int32_t release_closed_block(int slot, void *block, uint32_t noted);

}  // namespace tavrin
