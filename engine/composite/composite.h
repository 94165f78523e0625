// Composite operations: work over data and index files together. Today: the operations over
// every open file of either kind (the backup copy, closing all files at shutdown) and the
// state of the multi-file functions that EXIT_XB must be able to release. Key-and-record
// access, INSERT_XB, UPDATE_XB and REINDEX_XB are not built yet and refuse their calls.
// Each returns 0 or a result code; callers hold the engine mutex.
#pragma once

#include <cstdint>

namespace tavrin {

// ---- Open files of either kind -------------------------------------------------------------

// BACKUP_FILE_XB: writes the file's pending header changes (8311 while it is locked shared
// with changes), then copies the whole file to a new file of that name. 8306 when the handle
// is not open, 80 when the name exists, allocation and file errors; the copy made so far stays.
int32_t backup_file(int32_t handle, const char *name);

// Closes every registered file from the highest slot down, each with the close of its kind.
// A file whose close was refused is dropped from the registry all the same, its block freed,
// so that shutting down never leaks engine memory.
void close_all_files();

// ---- Functions not built yet ---------------------------------------------------------------

// The code every function of this subsystem that is not built yet answers with (8300).
int32_t composite_not_built();

// ---- State released at shutdown ------------------------------------------------------------

// Closes and deletes a reindex work file left by a call that was cut short, and frees the
// update and reindex work buffers still held.
void release_composite_state();

}  // namespace tavrin
