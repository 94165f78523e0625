// The memo file of a data file: its name, its creation, and attaching, header write, header
// reload and closing on the memo state inside the data control block. These touch the memo
// header only; the memo data operations live in memo_ops.cc.
#include <cassert>
#include <cerrno>
#include <cstring>

#include "core/engine_state.h"
#include "memo/dbt_format.h"
#include "memo/memo.h"
#include "memo/memo_int.h"
#include "os/byte_order.h"
#include "os/os.h"

namespace tavrin {

namespace {

// Index where the extension starts: a "." among the last four characters, the first
// character excluded, searched from the end; the whole length when there is none.
size_t stem_length(const char *name, size_t len) {
  size_t stop = len > 4 ? len - 4 : 1;
  for (size_t i = len; i > stop && i > 1; --i) {
    if (name[i - 1] == '.') return i - 1;
  }
  return len;
}

// The memo extension of system variable 39: up to three characters, first in the low byte.
size_t memo_extension(char out[dbt::kMaxExtension]) {
  uint32_t packed = sysvar_u32(XB_SV_MEMO_EXTENSION);
  size_t n = 0;
  while (n < dbt::kMaxExtension) {
    char c = static_cast<char>(packed >> (8 * n));
    if (c == '\0') break;
    out[n++] = c;
  }
  return n;
}

// The header field "name": the base name after the last '\' or '/', up to 8 characters,
// ending at the first '.'.
void put_base_name(uint8_t *field, const char *data_name) {
  const char *base = data_name;
  for (const char *p = data_name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  for (uint32_t i = 0; i < dbt::kNameSize && base[i] != '\0' && base[i] != '.'; ++i) {
    field[i] = static_cast<uint8_t>(base[i]);
  }
}

// The first block of a new memo file: header, then zeros, min(block size, 512) bytes.
uint32_t build_new_file_block(uint8_t out[dbt::kFillUnit], const char *data_name,
                              uint32_t block_size) {
  std::memset(out, 0, dbt::kFillUnit);
  put_u32le(out + dbt::kFreeHeadAt, dbt::kFirstFreeBlock);
  put_base_name(out + dbt::kNameAt, data_name);
  put_u32le(out + dbt::kBlockSizeAt, block_size);
  return block_size < dbt::kFillUnit ? block_size : dbt::kFillUnit;
}

// Opens the memo file of a data control block and reads its header into image.
int32_t open_memo_file(const DataControlBlock *block, int32_t *handle,
                       uint8_t image[dbt::kHeaderSize]) {
  char name[XB_MAX_PATH];
  if (int32_t rc = memo_build_name(block->file_name, name)) return rc;
  int32_t opened = 0;
  if (int32_t rc = os_open(name, os_fold_open_mode(block->open_mode), &opened)) return rc;
  // The number is free again only when the data file's own descriptor was closed behind the
  // engine's back: that file is gone, and the registry must not keep naming it by this number.
  int slot = 0;
  void *registered = nullptr;
  if (registry_lookup(opened, &slot, &registered) == 0 && registered == block) {
    os_close(opened);
    return EBADF;
  }
  registry_forget_descriptor(opened, block);
  if (int32_t rc = os_read_exact_at(opened, 0, image, dbt::kHeaderSize)) {
    os_close(opened);
    return rc;
  }
  *handle = opened;
  return 0;
}

}  // namespace

int32_t memo_build_name(const char *data_name, char out[XB_MAX_PATH]) {
  const void *end = std::memchr(data_name, '\0', XB_MAX_PATH);
  if (end == nullptr) return XB_NAME_TOO_LONG;
  size_t len = static_cast<size_t>(static_cast<const char *>(end) - data_name);
  size_t stem = stem_length(data_name, len);
  char ext[dbt::kMaxExtension];
  size_t ext_len = memo_extension(ext);
  if (stem + 1 + ext_len + 1 > XB_MAX_PATH) return XB_NAME_TOO_LONG;
  std::memcpy(out, data_name, stem);
  out[stem] = '.';
  std::memcpy(out + stem + 1, ext, ext_len);
  out[stem + 1 + ext_len] = '\0';
  return 0;
}

int32_t memo_create_for(const char *data_name) {
  uint32_t block_size = sysvar_u32(XB_SV_MEMO_BLOCK_SIZE);
  if (block_size < dbt::kMinBlockSize) return XB_MEMO_BLOCK_SMALL;
  char name[XB_MAX_PATH];
  if (int32_t rc = memo_build_name(data_name, name)) return rc;
  uint8_t first[dbt::kFillUnit];
  uint32_t count = build_new_file_block(first, data_name, block_size);
  // A memo file without its header would only block the next create: it is removed again.
  return os_write_new_file(name, first, count, true);
}

int32_t memo_attach(DataControlBlock *block) {
  assert(engine_mutex_held());
  if (int32_t rc = memo_flush_header(block)) return rc;
  int32_t handle = 0;
  uint8_t image[dbt::kHeaderSize];
  if (int32_t rc = open_memo_file(block, &handle, image)) return rc;
  if (block->memo_handle != 0) {
    // Attached again: the handle it replaces is closed, not left behind.
    if (int32_t rc = os_close(block->memo_handle)) {
      os_close(handle);
      return rc;
    }
  }
  forget_memo_end(block);
  std::memcpy(block->memo_header, image, dbt::kHeaderSize);
  block->memo_handle = handle;
  block->memo_state = 0;
  block->last_memo_block = 0;
  block->last_memo_header[0] = 0;
  block->last_memo_header[1] = 0;
  return 0;
}

int32_t memo_flush_header(DataControlBlock *block) {
  assert(engine_mutex_held());
  if (block->memo_handle == 0 || (block->memo_state & kMemoHeaderChanged) == 0) return 0;
  if (int32_t rc = os_write_all_at(block->memo_handle, 0, block->memo_header, dbt::kHeaderSize)) {
    return rc;
  }
  if (int32_t rc = os_commit(block->memo_handle)) return rc;
  block->memo_state &= ~kMemoHeaderChanged;
  return 0;
}

int32_t memo_reload_header(DataControlBlock *block) {
  if (block->memo_handle == 0) return 0;
  uint8_t image[dbt::kHeaderSize];
  forget_memo_end(block);
  os_refresh(block->memo_handle);
  if (int32_t rc = os_read_exact_at(block->memo_handle, 0, image, dbt::kHeaderSize)) return rc;
  std::memcpy(block->memo_header, image, dbt::kHeaderSize);
  return 0;
}

int32_t memo_reload_clean_header(DataControlBlock *block) {
  if (block->memo_state & kMemoHeaderChanged) return 0;
  return memo_reload_header(block);
}

int32_t memo_close(DataControlBlock *block) {
  assert(engine_mutex_held());
  if (block->memo_handle == 0) return 0;
  forget_memo_end(block);
  if (int32_t rc = memo_flush_header(block)) return rc;
  if (int32_t rc = os_close(block->memo_handle)) return rc;
  block->memo_handle = 0;
  block->memo_state = 0;
  return 0;
}

uint32_t memo_header_block_size(const DataControlBlock *block) {
  return get_u32le(block->memo_header + dbt::kBlockSizeAt);
}

}  // namespace tavrin
