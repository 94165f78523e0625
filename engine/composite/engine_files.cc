// Operations over every open file of either kind: the backup copy of BACKUP_FILE_XB and the
// closing of all files at shutdown. Each picks the data or index operation by the block's kind.
#include "composite/composite.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "index/index.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

namespace {

constexpr uint32_t kBackupBufferSize = 8192;
constexpr uint32_t kBackupOpenMode = 274;  // 0x112: read-write, exclusive, sequential

// Writes pending header changes of a file before it is copied.
int32_t flush_before_backup(int32_t handle, void *block) {
  uint32_t state = static_cast<uint32_t *>(block)[1];
  if ((state & XB_STATE_CHANGED) == 0) return 0;
  if (state & XB_STATE_SHARED) return XB_BACKUP_SHARED_DIRTY;
  return block_is_data(block) ? flush_data_header(handle) : flush_index_header(handle);
}

}  // namespace

int32_t backup_file(int32_t handle, const char *name) {
  int slot = 0;
  void *block = nullptr;
  if (int32_t rc = registry_lookup(handle, &slot, &block)) return rc;
  if (int32_t rc = flush_before_backup(handle, block)) return rc;
  uint8_t *buffer = nullptr;
  if (int32_t rc = engine_alloc_as(kBackupBufferSize, &buffer)) return rc;
  int32_t copy = 0;
  int32_t rc = os_create_new(name);
  if (rc == 0) rc = os_open(name, kBackupOpenMode, &copy);
  if (rc == 0) rc = os_copy_file(handle, copy, buffer, kBackupBufferSize);
  engine_free(buffer);
  if (copy != 0) {
    int32_t close_rc = os_close(copy);
    if (rc == 0) rc = close_rc;
  }
  return rc;
}

void close_all_files() {
  for (int slot = kRegistrySlots - 1; slot >= 0; --slot) {
    int32_t handle = registry_handle_at(slot);
    void *block = registry_block_at(slot);
    if (handle == 0 || block == nullptr) continue;
    if (block_is_data(block)) close_data(handle);
    else close_index(handle);
    if (registry_handle_at(slot) == handle && registry_block_at(slot) == block) {
      registry_set(slot, 0, nullptr);  // out of the registry before it is freed
      engine_free(block);
    }
  }
}

}  // namespace tavrin
