// Index files as files: creating a new IX3 file from a key expression, opening it with the
// header checked before any buffer is sized from it, closing with the partial-close codes,
// header reload and flush (112 bytes at offset 0), copying the settings into a new file,
// emptying, the registry look-up and the statistics snapshot.
#include <cassert>
#include <cerrno>
#include <cstring>

#include "core/damage.h"
#include "core/engine_state.h"
#include "core/open_files.h"
#include "core/upcase.h"
#include "data/data.h"
#include "index/btree.h"
#include "index/index.h"
#include "index/ix3_format.h"
#include "index/keys.h"
#include "os/byte_order.h"
#include "os/os.h"

namespace tavrin {

namespace {

constexpr uint32_t kSignatureBytesRead = 24;

bool has_collation(uint32_t code) { return code == 2 || (code >= 10 && code <= 19); }
bool sort_code_accepted(uint32_t code) { return code <= 6 || (code >= 10 && code <= 19); }

uint32_t header_at(const IndexControlBlock *block, uint32_t at) {
  return ix3::header_u32(block->header, at);
}

int32_t check_signature(const uint8_t *head) {
  if (head[0] == ix3::kOldFormatFirstByte || std::memcmp(head, ix3::kOldSignature, 4) == 0) {
    return XB_OLD_INDEX_FORMAT;
  }
  if (std::memcmp(head, ix3::kSignature, 4) != 0) return XB_NOT_INDEX_FILE;
  return 0;
}

// The figures that size buffers and bound every walk: a damaged header must not reach them.
int32_t check_sizes(const uint8_t *header) {
  uint32_t node_size = ix3::header_u32(header, ix3::kNodeSizeAt);
  if (!ix3::valid_node_size(node_size)) return report_damage(XB_BAD_NODE_SIZE);
  uint32_t k = ix3::header_u32(header, ix3::kKeyLengthAt);
  if (k < 1 || k > ix3::kMaxKeyLength) return report_damage(XB_BAD_KEY_LENGTH);
  if (ix3::header_u32(header, ix3::kKeysPerNodeAt) != ix3::keys_per_node(node_size, k)) {
    return report_damage(XB_NOT_INDEX_FILE);
  }
  return 0;
}

// Reads the 1024 header bytes over the image after checking them.
int32_t load_header(IndexControlBlock *block, int32_t handle, uint32_t node_size) {
  uint8_t fresh[ix3::kHeaderSize];
  os_refresh(handle);  // others may have changed the file since it was last read
  if (int32_t rc = os_read_exact_at(handle, 0, fresh, ix3::kHeaderSize)) return rc;
  if (int32_t rc = check_signature(fresh)) return rc;
  if (int32_t rc = check_sizes(fresh)) return rc;
  if (ix3::header_u32(fresh, ix3::kNodeSizeAt) != node_size) {
    return report_damage(XB_BAD_NODE_SIZE);
  }
  // The position lives in the reserved bytes: a file that does not hold them zero must not
  // hand the tree a path into nodes it never walked.
  std::memset(fresh + ix3::kPositionAt, 0, ix3::kExpressionAt - ix3::kPositionAt);
  std::memcpy(block->header, fresh, ix3::kHeaderSize);
  return 0;
}

// The arguments of a create, all checked before the file exists so that a refused create
// leaves nothing behind: the key length an unbound index takes, the data block a bound one
// compiles against, and the sort code and node size.
int32_t check_create_args(const CreateIndexArgs &a, DataControlBlock **data) {
  *data = nullptr;
  if (a.data_handle == -1) {
    if ((a.sort_field & ix3::kSortKeyLengthMask) == 0) return XB_BAD_KEY_LENGTH;
  } else if (int32_t rc = lookup_data(a.data_handle, data)) {
    return rc;
  }
  if (!sort_code_accepted(ix3::sort_code(a.sort_field))) return XB_BAD_SORT_FUNCTION;
  if (!ix3::valid_node_size(a.node_size)) return XB_BAD_NODE_SIZE;
  return 0;
}

void record_collation(IndexControlBlock *block, const CreateIndexArgs &a) {
  uint8_t *h = block->header;
  if (a.collation != nullptr) std::memcpy(h + ix3::kCollationAt, a.collation, ix3::kCollationSize);
  else build_default_collation(h + ix3::kCollationAt);
  ix3::set_header_u32(h, ix3::kCollationLengthAt, ix3::kCollationSize);
  ix3::set_header_u32(h, ix3::kCodePageAt, kConsoleCodePage);
  ix3::set_header_u32(h, ix3::kCountryAt, a.country_code == -1 ? 0 : a.country_code);
}

int32_t compute_key_length(IndexControlBlock *block, DataControlBlock *data,
                           const CreateIndexArgs &a, uint32_t *k) {
  if (data == nullptr) {
    *k = (a.sort_field & ix3::kSortKeyLengthMask) >> ix3::kSortKeyLengthShift;
  } else {
    auto parser = reinterpret_cast<XbKeyParser>(sysvar(XB_SV_KEY_PARSER));
    if (parser == nullptr) return XB_NO_KEY_PARSER;
    int32_t len = 0;
    if (int32_t rc = parser(data, block, &len)) return rc;
    if (len <= 0) return XB_BAD_KEY_LENGTH;
    *k = static_cast<uint32_t>(len) + (ix3::allows_duplicates(a.sort_field) ? 2 : 0);
  }
  return *k > ix3::kMaxKeyLength ? XB_BAD_KEY_LENGTH : 0;
}

// Fills the header image of a temporary block from the create arguments.
int32_t assemble_header(IndexControlBlock *block, DataControlBlock *data,
                        const CreateIndexArgs &a) {
  uint8_t *h = block->header;
  if (int32_t rc = copy_key_expression(h, a.expression)) return rc;
  if (has_collation(ix3::sort_code(a.sort_field))) record_collation(block, a);
  ix3::set_header_u32(h, ix3::kSortFieldAt, a.sort_field & ~ix3::kSortKeyLengthMask);
  uint32_t k = 0;
  if (int32_t rc = compute_key_length(block, data, a, &k)) return rc;
  std::memcpy(h + ix3::kSignatureAt, ix3::kSignature, 4);
  ix3::set_header_u32(h, ix3::kNodeSizeAt, a.node_size);
  ix3::set_header_u32(h, ix3::kKeyLengthAt, k);
  ix3::set_header_u32(h, ix3::kKeysPerNodeAt, ix3::keys_per_node(a.node_size, k));
  ix3::set_header_u32(h, ix3::kNextNodeAt, 1);
  return 0;
}

int32_t write_header(IndexControlBlock *block, int32_t handle) {
  if (int32_t rc = os_write_all_at(handle, 0, block->header, ix3::kChangingHeaderBytes)) {
    return rc;
  }
  if (int32_t rc = os_commit(handle)) return rc;
  state_clear(&block->state, XB_STATE_CHANGED);
  return 0;
}

// What the open of a handle of this process that writes the same index found, or 0 when the
// writer is another process's.
uint32_t header_found_by_writer_here(int32_t handle) {
  for (int slot = 0; slot < kRegistrySlots; ++slot) {
    int32_t other = registry_handle_at(slot);
    void *found = registry_block_at(slot);
    if (other == 0 || other == handle || found == nullptr || block_is_data(found)) continue;
    const auto *writer = static_cast<const IndexControlBlock *>(found);
    if ((writer->open_mode & 3) != 0 && os_same_file(handle, other)) return writer->reserved;
  }
  return 0;
}

// What the header's tree fields say against the file's length (XB_INDEX_* of STAT_INDEX_XB):
// node numbers the file holds no place for, or a root or free-list head that the next node
// number was never past. Only the header and the length are looked at. While another open of
// this engine has the file open for writing (it may be growing the tree), a handle of this
// process says what its own open found, and one of another process nothing. Nothing is told
// when the length cannot be learnt.
uint32_t header_found_at_open(const IndexControlBlock *block, int32_t handle) {
  uint32_t size = 0;
  if (os_file_size(handle, &size) != 0) return 0;
  uint32_t node_size = header_at(block, ix3::kNodeSizeAt);
  uint32_t in_file = size < ix3::kHeaderSize ? 0 : (size - ix3::kHeaderSize) / node_size;
  uint32_t next = header_at(block, ix3::kNextNodeAt);
  uint32_t root = header_at(block, ix3::kRootAt);
  uint32_t free_head = header_at(block, ix3::kFreeListAt);
  uint32_t found = 0;
  if ((next != 0 && next - 1 > in_file) || root > in_file || free_head > in_file) {
    found |= XB_INDEX_PAST_END;
  }
  if (next == 0 || (root != 0 && root >= next) || (free_head != 0 && free_head >= next)) {
    found |= XB_INDEX_FIELDS_CLASH;
  }
  bool other_writer = false;
  if (found != 0 && os_other_writer_open(handle, &other_writer) == 0 && other_writer) {
    return header_found_by_writer_here(handle);
  }
  return found;
}

// The header checks and the block of an open, on a file already open; the block is entered
// only when whole, so nothing is left registered on failure.
int32_t load_index_block(int32_t handle, int slot, const char *name, uint32_t mode,
                         int32_t data_handle) {
  uint8_t head[kSignatureBytesRead];
  if (int32_t rc = os_read_exact_at(handle, 0, head, sizeof head)) return rc;
  if (int32_t rc = check_signature(head)) return rc;
  uint32_t node_size = get_u32le(head + ix3::kNodeSizeAt);
  if (!ix3::valid_node_size(node_size)) return report_damage(XB_BAD_NODE_SIZE);
  IndexControlBlock *block = nullptr;
  if (int32_t rc = engine_alloc_as(index_block_size(node_size), &block)) return rc;
  set_block_file_name(block->file_name, name);
  block->data_handle = data_handle;
  block->open_mode = mode;
  if (int32_t rc = load_header(block, handle, node_size)) {
    engine_free(block);
    return rc;
  }
  block->reserved = header_found_at_open(block, handle);
  registry_set(slot, handle, block);  // entered only when whole: STAT_* may read it at once
  return 0;
}

}  // namespace

int32_t create_index(const CreateIndexArgs &a) {
  DataControlBlock *data = nullptr;
  if (int32_t rc = check_create_args(a, &data)) return rc;
  IndexControlBlock *block = nullptr;
  if (int32_t rc = engine_alloc_as(index_block_size(a.node_size), &block)) return rc;
  int32_t rc = 0;
  if (a.name == nullptr) rc = EFAULT;  // as the file layer answers a null name
  else if (strnlen(a.name, kMaxPath) >= static_cast<size_t>(kMaxPath)) rc = XB_NAME_TOO_LONG;
  // The parser gets the block as an opened index would look: its data file and its name.
  if (rc == 0) {
    block->data_handle = a.data_handle;
    set_block_file_name(block->file_name, a.name);
    rc = assemble_header(block, data, a);
  }
  // The header and one zero node in one write: the header image and node buffer lie together.
  if (rc == 0) rc = os_write_new_file(a.name, block->header, ix3::kHeaderSize + a.node_size);
  engine_free(block);
  return rc;
}

int32_t open_index(const char *name, uint32_t mode, int32_t data_handle, int32_t *handle_out) {
  assert(engine_mutex_held());
  if (data_handle != -1) {
    DataControlBlock *data = nullptr;
    if (int32_t rc = lookup_data(data_handle, &data)) return rc;
  }
  int slot = 0;
  if (int32_t rc = registry_find_free(&slot)) return rc;
  int32_t handle = 0;
  if (int32_t rc = os_open(name, os_fold_open_mode(mode), &handle)) return rc;
  if (int32_t rc = load_index_block(handle, slot, name, mode, data_handle)) {
    os_close(handle);
    return rc;
  }
  *handle_out = handle;
  return 0;
}

int32_t close_index(int32_t handle) {
  assert(engine_mutex_held());
  int slot = 0;
  void *found = nullptr;
  if (int32_t rc = registry_lookup(handle, &slot, &found)) return rc;
  if (block_is_data(found)) return XB_WRONG_KIND;
  auto *block = static_cast<IndexControlBlock *>(found);
  uint32_t partial = 0;
  if (flush_index_block(block, handle) != 0) partial |= XB_CLOSE_FLUSH_FAILED;
  if (int32_t rc = close_registered_file(handle, slot)) return rc;
  return release_closed_block(slot, block, partial);
}

int32_t flush_index_block(IndexControlBlock *block, int32_t handle) {
  assert(engine_mutex_held());
  if ((state_load(&block->state) & XB_STATE_CHANGED) == 0) return 0;
  return write_header(block, handle);
}

int32_t flush_index_header(int32_t handle) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = lookup_index(handle, &block)) return rc;
  return flush_index_block(block, handle);
}

int32_t read_index_header_block(IndexControlBlock *block, int32_t handle) {
  if (block->state & XB_STATE_CHANGED) return XB_HEADER_CHANGED;
  return load_header(block, handle, header_at(block, ix3::kNodeSizeAt));
}

int32_t read_index_header(int32_t handle) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = lookup_index(handle, &block)) return rc;
  return read_index_header_block(block, handle);
}

int32_t copy_index_header(int32_t handle, const char *name) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = lookup_index(handle, &block)) return rc;
  uint32_t sort_field = header_at(block, ix3::kSortFieldAt);
  if (block->data_handle == -1) {
    sort_field = (sort_field & ~ix3::kSortKeyLengthMask) |
                 (header_at(block, ix3::kKeyLengthAt) << ix3::kSortKeyLengthShift);
  }
  // The stored text is NUL-terminated within its field unless the file is damaged, which the
  // expression copy then refuses with XB_EXPR_UNTERMINATED.
  CreateIndexArgs a{};
  a.name = name;
  a.expression = reinterpret_cast<const char *>(block->header + ix3::kExpressionAt);
  a.data_handle = block->data_handle;
  a.sort_field = sort_field;
  a.country_code = static_cast<int32_t>(header_at(block, ix3::kCountryAt));
  a.collation = header_at(block, ix3::kCollationLengthAt) == ix3::kCollationSize
                    ? block->header + ix3::kCollationAt
                    : nullptr;
  a.node_size = header_at(block, ix3::kNodeSizeAt);
  return create_index(a);
}

int32_t zap_index(int32_t handle) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = lookup_index(handle, &block)) return rc;
  state_set(&block->state, XB_STATE_CHANGED);
  constexpr uint32_t kFields[4] = {ix3::kRootAt, ix3::kKeyCountAt, ix3::kFreeListAt,
                                   ix3::kNextNodeAt};
  uint32_t old[4];
  for (int i = 0; i < 4; ++i) old[i] = header_at(block, kFields[i]);
  for (int i = 0; i < 4; ++i) ix3::set_header_u32(block->header, kFields[i], i == 3 ? 1 : 0);
  index_tree_op(block, handle, kTreeReset, nullptr, 0);
  int32_t rc = write_header(block, handle);
  if (rc != 0) {
    for (int i = 0; i < 4; ++i) ix3::set_header_u32(block->header, kFields[i], old[i]);
  }
  return rc;
}

namespace {

// The memory that the file layer's views map, for callers to read in the block; a relaxed
// store, as STAT_INDEX_XB runs beside the engine's serialized work.
void report_view_bytes(IndexControlBlock *block) {
  uint64_t bytes = os_view_bytes();
  uint32_t word = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(bytes);
  __atomic_store_n(&block->view_bytes, word, __ATOMIC_RELAXED);
}

}  // namespace

int32_t stat_index(int32_t handle, IndexStat *out) {
  RegistryLock hold;  // the block stays whole and registered while it is copied
  IndexControlBlock *block = nullptr;
  if (int32_t rc = lookup_index(handle, &block)) return rc;
  const uint8_t *h = block->header;
  IndexStat s{};
  s.kind = block->kind;
  s.state = state_load(&block->state);
  s.reserved = block->reserved;
  s.data_handle = block->data_handle;
  s.open_mode = block->open_mode;
  s.file_name = block->file_name;
  s.signature = get_u32le(h + ix3::kSignatureAt);
  s.key_expression = reinterpret_cast<const char *>(h + ix3::kExpressionAt);
  s.key_count = ix3::header_u32(h, ix3::kKeyCountAt);
  s.key_length = ix3::header_u32(h, ix3::kKeyLengthAt);
  s.current_recno = block->current_recno;
  s.current_key = block->current_key;
  s.block = block;
  s.code_page = ix3::header_u32(h, ix3::kCodePageAt);
  s.country_code = ix3::header_u32(h, ix3::kCountryAt);
  s.collation = h + ix3::kCollationAt;
  s.node_size = ix3::header_u32(h, ix3::kNodeSizeAt);
  s.sort_field = ix3::header_u32(h, ix3::kSortFieldAt);
  s.lock_count = block->lock_count;
  report_view_bytes(block);
  *out = s;
  return 0;
}

}  // namespace tavrin
