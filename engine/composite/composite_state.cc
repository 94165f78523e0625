// The reindex work file of the multi-file functions, and its removal at shutdown.
#include "composite/composite.h"
#include "composite/composite_int.h"
#include "core/engine_state.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

namespace {

int32_t g_reindex_work_file = 0;

}  // namespace

int32_t reindex_work_file() { return g_reindex_work_file; }
void set_reindex_work_file(int32_t handle) { g_reindex_work_file = handle; }

// The work file's name is in the reindex work buffer, which core's release frees after this.
void release_composite_state() {
  if (g_reindex_work_file == 0) return;
  os_close(g_reindex_work_file);
  const char *name = static_cast<const char *>(work_buffer(WorkBuffer::kReindex));
  if (name != nullptr) os_delete(name);
  g_reindex_work_file = 0;
}

}  // namespace tavrin
