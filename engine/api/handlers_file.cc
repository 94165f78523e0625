// Raw file functions 90 to 101: the file layer offered to callers on any file by its
// operating-system handle, outside the handle registry. Descriptors of open engine files are
// refused (XB_WRONG_KIND): they belong to their control blocks.
#include <cerrno>
#include <cstdint>

#include "api/handlers.h"
#include "core/engine_state.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

namespace {

// A byte count from a pack: negative counts do not fit the layer's unsigned counts.
bool count_fits(int32_t count) { return count >= 0; }

// The descriptors of open data, memo and index files are the engine's: a raw close, write,
// cut or even a seek on one would change a file behind its control block.
bool engine_file(int32_t handle) { return registry_owns_descriptor(handle); }

}  // namespace

int32_t run_delete_file_xb(FilePack &p) {
  return finish(p, os_delete(p.name));
}

int32_t run_rename_file_xb(FilePack &p) {
  return finish(p, os_rename(p.name, p.new_name));
}

int32_t run_create_file_xb(FilePack &p) {
  return finish(p, os_create_new(p.name));
}

int32_t run_open_file_xb(FilePack &p) {
  int32_t handle = 0;
  // Raw files are never journaled: they have no commit points.
  uint32_t mode = static_cast<uint32_t>(p.open_mode) & ~kOpenJournal;
  if (int32_t rc = os_open(p.name, mode, &handle)) return finish(p, rc);
  // A fresh descriptor: whatever the registry still held under its number is stale.
  registry_forget_descriptor(handle, nullptr);
  p.handle = handle;
  return 0;
}

int32_t run_seek_file_xb(FilePack &p) {
  if (engine_file(p.handle)) return finish(p, XB_WRONG_KIND);
  uint32_t pos = 0;
  if (int32_t rc = os_seek(p.handle, p.offset, p.method, &pos)) return finish(p, rc);
  p.offset = static_cast<int32_t>(pos);
  return 0;
}

int32_t run_read_file_xb(FilePack &p) {
  if (engine_file(p.handle)) return finish(p, XB_WRONG_KIND);
  if (!count_fits(p.count)) return finish(p, EINVAL);
  uint32_t got = 0;
  if (int32_t rc = os_read(p.handle, p.buffer, static_cast<uint32_t>(p.count), &got)) {
    return finish(p, rc);
  }
  p.count = static_cast<int32_t>(got);
  return 0;
}

int32_t run_write_file_xb(FilePack &p) {
  if (engine_file(p.handle)) return finish(p, XB_WRONG_KIND);
  if (!count_fits(p.count)) return finish(p, EINVAL);
  uint32_t put = 0;
  if (int32_t rc = os_write(p.handle, p.buffer, static_cast<uint32_t>(p.count), &put)) {
    return finish(p, rc);
  }
  p.count = static_cast<int32_t>(put);
  return 0;
}

int32_t run_close_file_xb(FilePack &p) {
  if (engine_file(p.handle)) return finish(p, XB_WRONG_KIND);
  return finish(p, os_close(p.handle));
}

int32_t run_access_file_xb(FilePack &p) {
  int32_t handle = 0;
  if (int32_t rc = os_open(p.name, static_cast<uint32_t>(p.open_mode), &handle)) {
    return finish(p, rc);
  }
  return finish(p, os_close(handle));
}

int32_t run_expand_file_xb(FilePack &p) {
  if (engine_file(p.handle)) return finish(p, XB_WRONG_KIND);
  if (!count_fits(p.count)) return finish(p, EINVAL);
  uint32_t pos = 0;
  if (int32_t rc = os_expand_file(p.handle, static_cast<uint32_t>(p.count), &pos)) {
    return finish(p, rc);
  }
  p.offset = static_cast<int32_t>(pos);
  return 0;
}

int32_t run_make_dir_xb(FilePack &p) {
  return finish(p, os_make_dir(static_cast<const char *>(p.buffer)));
}

int32_t run_commit_file_xb(FilePack &p) {
  if (engine_file(p.handle)) return finish(p, XB_WRONG_KIND);
  return finish(p, os_commit(p.handle));
}

}  // namespace tavrin
