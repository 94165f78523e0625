// The work buffers and work file of the multi-file functions, and their release at shutdown.
#include "composite/composite.h"
#include "composite/composite_int.h"
#include "core/engine_state.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

namespace {

void *g_buffers[static_cast<int>(CompositeBuffer::kCount)] = {};
int32_t g_reindex_work_file = 0;

void remove_reindex_work_file() {
  if (g_reindex_work_file == 0) return;
  os_close(g_reindex_work_file);
  const char *name = static_cast<const char *>(composite_buffer(CompositeBuffer::kReindex));
  if (name != nullptr) os_delete(name);
  g_reindex_work_file = 0;
}

}  // namespace

void *composite_buffer(CompositeBuffer which) { return g_buffers[static_cast<int>(which)]; }

void set_composite_buffer(CompositeBuffer which, void *block) {
  g_buffers[static_cast<int>(which)] = block;
}

int32_t reindex_work_file() { return g_reindex_work_file; }
void set_reindex_work_file(int32_t handle) { g_reindex_work_file = handle; }

void release_composite_state() {
  remove_reindex_work_file();
  for (void *&buffer : g_buffers) {
    engine_free(buffer);
    buffer = nullptr;
  }
}

}  // namespace tavrin
