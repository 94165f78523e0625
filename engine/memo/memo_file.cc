// The memo file of a data file: its name, its creation, and attaching, header write, header
// reload and closing on the memo state inside the data control block. These touch the memo
// header only; the memo data operations live in memo_ops.cc.
#include <cassert>
#include <cerrno>
#include <cstring>

#include "core/engine_state.h"
#include "memo/dbt_format.h"
#include "memo/memo_formats.h"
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

// The memo extension of a layout: "FPT", else XB_SV_MEMO_EXTENSION (up to three characters,
// first in the low byte).
size_t memo_extension(MemoLayout layout, char out[dbt::kMaxExtension]) {
  if (layout == MemoLayout::kFoxPro) {
    std::memcpy(out, "FPT", 3);
    return 3;
  }
  uint32_t packed = sysvar_u32(XB_SV_MEMO_EXTENSION);
  size_t n = 0;
  while (n < dbt::kMaxExtension) {
    char c = static_cast<char>(packed >> (8 * n));
    if (c == '\0') break;
    out[n++] = c;
  }
  return n;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

enum class LetterCase { kAsGiven, kLower, kUpper };

// The case of the letters of a data file's extension: one case alone, or neither.
LetterCase case_of(const char *text, size_t len) {
  bool lower = false, upper = false;
  for (size_t i = 0; i < len; ++i) {
    lower = lower || is_lower(text[i]);
    upper = upper || is_upper(text[i]);
  }
  if (lower && !upper) return LetterCase::kLower;
  if (upper && !lower) return LetterCase::kUpper;
  return LetterCase::kAsGiven;
}

void set_case(char *text, size_t len, LetterCase c) {
  for (size_t i = 0; i < len; ++i) {
    if (c == LetterCase::kLower) text[i] = to_lower(text[i]);
    if (c == LetterCase::kUpper) text[i] = to_upper(text[i]);
  }
}

// The extension of a built memo name in the other case: lower case unless it is that already.
void flip_extension_case(char *name) {
  char *dot = std::strrchr(name, '.');
  size_t len = std::strlen(dot + 1);
  bool all_lower = case_of(dot + 1, len) == LetterCase::kLower;
  set_case(dot + 1, len, all_lower ? LetterCase::kUpper : LetterCase::kLower);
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

// Whether a new memo file of the layout can be made with this block size: XB_MEMO_BLOCK_SMALL for
// one the layout cannot hold, XB_MEMO_LAYOUT_UNKNOWN for a layout without memo file.
int32_t check_new_file(MemoLayout layout, uint32_t block_size) {
  switch (layout) {
    case MemoLayout::kDbt:
      return block_size < dbt::kMinBlockSize ? XB_MEMO_BLOCK_SMALL : 0;
    case MemoLayout::kDbase3:
      return 0;
    case MemoLayout::kFoxPro:
      return block_size < dbt::kMinBlockSize || block_size > fpt::kMaxBlockSize
                 ? XB_MEMO_BLOCK_SMALL
                 : 0;
    default:
      return XB_MEMO_LAYOUT_UNKNOWN;
  }
}

// The first block of a new memo file (checked by check_new_file), header then zeros; gives
// how many of its bytes are written.
uint32_t build_new_file_block(uint8_t out[dbt::kFillUnit], const char *data_name,
                              MemoLayout layout, uint32_t block_size) {
  std::memset(out, 0, dbt::kFillUnit);
  if (layout == MemoLayout::kDbase3) {
    put_u32le(out + db3::kNextFreeAt, 1);
    put_base_name(out + db3::kNameAt, data_name);
    out[db3::kVersionAt] = db3::kVersion;
    put_u16le(out + db3::kBlockSizeAt, db3::kBlockSize);
    return db3::kBlockSize;
  }
  if (layout == MemoLayout::kFoxPro) {
    put_u32be(out + fpt::kNextFreeAt, (fpt::kFileHeaderSize + block_size - 1) / block_size);
    put_u16be(out + fpt::kBlockSizeAt, static_cast<uint16_t>(block_size));
    return fpt::kFileHeaderSize;
  }
  put_u32le(out + dbt::kFreeHeadAt, dbt::kFirstFreeBlock);
  put_base_name(out + dbt::kNameAt, data_name);
  put_u32le(out + dbt::kBlockSizeAt, block_size);
  return block_size < dbt::kFillUnit ? block_size : dbt::kFillUnit;
}

// Opens the first of the names memo_find_name tries that is there.
int32_t open_by_any_case(const char *data_name, MemoLayout layout, uint32_t mode,
                         int32_t *handle) {
  char name[XB_MAX_PATH];
  if (int32_t rc = memo_build_name(data_name, name, layout)) return rc;
  int32_t rc = os_open(name, mode, handle);
  if (rc != ENOENT) return rc;
  flip_extension_case(name);
  rc = os_open(name, mode, handle);
  if (rc != ENOENT) return rc;
  char found[XB_MAX_PATH];
  if (int32_t frc = os_find_ignoring_case(name, found, sizeof found)) return frc;
  return os_open(found, mode, handle);
}

// Opens the memo file of a data control block and reads its header into image.
int32_t open_memo_file(const DataControlBlock *block, int32_t *handle,
                       uint8_t image[dbt::kHeaderSize]) {
  int32_t opened = 0;
  if (int32_t rc = open_by_any_case(block->file_name, attached_layout(block),
                                    os_fold_open_mode(block->open_mode), &opened)) {
    return rc;
  }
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

MemoLayout memo_layout_for_id(uint8_t file_id) {
  if ((file_id & kMemoFileIdBits) == kMemoFileIdBits) return MemoLayout::kDbt;
  if (file_id == XB_FILE_ID_DBASE3_MEMO) return MemoLayout::kDbase3;
  if (file_id == XB_FILE_ID_FOXPRO_MEMO) return MemoLayout::kFoxPro;
  if (fpt::is_visual_foxpro_id(file_id)) return MemoLayout::kFoxPro;
  if (file_id & 0x80) return MemoLayout::kUnknown;
  return MemoLayout::kNone;
}

MemoLayout memo_layout_for_table(const uint8_t *header, bool has_memo_field) {
  MemoLayout layout = memo_layout_for_id(header[0]);
  if (!fpt::is_visual_foxpro_id(header[0])) return layout;
  bool flagged = (header[fpt::kTableFlagsAt] & fpt::kTableHasMemo) != 0;
  return flagged || has_memo_field ? layout : MemoLayout::kNone;
}

void memo_flag_in_header(uint8_t *header) {
  if (fpt::is_visual_foxpro_id(header[0])) header[fpt::kTableFlagsAt] |= fpt::kTableHasMemo;
}

int32_t memo_build_name(const char *data_name, char out[XB_MAX_PATH], MemoLayout layout) {
  const void *end = std::memchr(data_name, '\0', XB_MAX_PATH);
  if (end == nullptr) return XB_NAME_TOO_LONG;
  size_t len = static_cast<size_t>(static_cast<const char *>(end) - data_name);
  size_t stem = stem_length(data_name, len);
  char ext[dbt::kMaxExtension];
  size_t ext_len = memo_extension(layout, ext);
  if (stem < len) set_case(ext, ext_len, case_of(data_name + stem + 1, len - stem - 1));
  if (stem + 1 + ext_len + 1 > XB_MAX_PATH) return XB_NAME_TOO_LONG;
  std::memcpy(out, data_name, stem);
  out[stem] = '.';
  std::memcpy(out + stem + 1, ext, ext_len);
  out[stem + 1 + ext_len] = '\0';
  return 0;
}

int32_t memo_find_name(const char *data_name, MemoLayout layout, char out[XB_MAX_PATH]) {
  int32_t handle = 0;
  if (int32_t rc = memo_build_name(data_name, out, layout)) return rc;
  if (int32_t rc = os_open(out, 0, &handle); rc != ENOENT) {
    if (rc == 0) os_close(handle);
    return rc;
  }
  flip_extension_case(out);
  if (int32_t rc = os_open(out, 0, &handle); rc != ENOENT) {
    if (rc == 0) os_close(handle);
    return rc;
  }
  char found[XB_MAX_PATH];
  if (int32_t rc = os_find_ignoring_case(out, found, sizeof found)) return rc;
  std::memcpy(out, found, std::strlen(found) + 1);
  return 0;
}

int32_t memo_create_for(const char *data_name, MemoLayout layout) {
  uint32_t block_size = sysvar_u32(XB_SV_MEMO_BLOCK_SIZE);
  if (int32_t rc = check_new_file(layout, block_size)) return rc;
  char name[XB_MAX_PATH];
  if (int32_t rc = memo_build_name(data_name, name, layout)) return rc;
  uint8_t first[dbt::kFillUnit];
  uint32_t count = build_new_file_block(first, data_name, layout, block_size);
  // A memo file without its header would only block the next create: it is removed again.
  return os_write_new_file(name, first, count, true);
}

int32_t memo_attach(DataControlBlock *block) {
  assert(engine_mutex_held());
  if (attached_layout(block) == MemoLayout::kUnknown) return XB_MEMO_LAYOUT_UNKNOWN;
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
  switch (attached_layout(block)) {
    case MemoLayout::kDbase3:
      return block->memo_handle != 0 ? db3::kBlockSize : 0;
    case MemoLayout::kFoxPro:
      return get_u16be(block->memo_header + fpt::kBlockSizeAt);
    default:
      return get_u32le(block->memo_header + dbt::kBlockSizeAt);
  }
}

}  // namespace tavrin
