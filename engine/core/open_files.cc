// Registry steps that the opens and closes of data and index files share.
#include "core/open_files.h"

#include <cstring>

#include "core/engine_state.h"
#include "os/os.h"

namespace tavrin {

void set_block_file_name(char *field, const char *name) {
  size_t len = strnlen(name, kMaxPath - 1);
  std::memcpy(field, name, len);
  field[len] = '\0';
}

int32_t close_registered_file(int32_t handle, int slot) {
  if (int32_t rc = os_close(handle)) return rc;
  registry_clear_handle(slot);
  return 0;
}

int32_t release_closed_block(int slot, void *block, uint32_t noted) {
  if (engine_free(block) == 0) registry_clear_block(slot);
  else noted |= XB_CLOSE_RELEASE_FAILED;
  return noted != 0 ? static_cast<int32_t>(XB_CLOSE_PARTIAL + noted) : 0;
}

}  // namespace tavrin
