// Locking: whole-file locks on data and index files, record-range locks and relocks, singly
// and over pack lists, and the remote-storage query. The lock functions are not built yet and
// refuse their calls; CHECK_REMOTE_XB is the file layer's two queries.
#pragma once

#include <cstdint>

namespace tavrin {

// The code every lock function that is not built yet answers with (8300).
int32_t lock_not_built();

// CHECK_REMOTE_XB: with a handle, whether its file lies on remote storage; with handle 0,
// whether drive does (0 the current directory; 15 for any other drive). *remote is 1 or 0.
int32_t check_remote(int32_t handle, int32_t drive, int32_t *remote);

}  // namespace tavrin
