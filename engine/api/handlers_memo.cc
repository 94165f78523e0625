// Handlers of the memo functions 50 to 54 and 59: pack fields to the memo operations of
// engine/memo and their outputs back. Field 2 is the data file's handle throughout.
#include <cerrno>

#include "api/handlers.h"
#include "data/data.h"
#include "memo/memo.h"
#include "tavrin.h"

namespace tavrin {

namespace {

uint32_t u32(int32_t field) { return static_cast<uint32_t>(field); }

// Looks the data file up, then runs the memo operation on its control block.
template <typename Op, typename... Args>
int32_t memo_in(int32_t handle, Op op, Args... args) {
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  return op(block, args...);
}

// Counts and offsets are byte numbers of memo data. Taken as unsigned, a negative one would
// ask for the whole memo, so it is refused as the raw file functions refuse theirs: after
// the handle is looked up, before any byte moves.
template <typename Op, typename... Args>
int32_t memo_sized(int32_t handle, int32_t offset, int32_t count, Op op, Args... args) {
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  if (offset < 0 || count < 0) return EINVAL;
  return op(block, args...);
}

}  // namespace

int32_t run_get_memo_size_xb(MemoPack &p) {
  int32_t handle = p.handle;
  uint32_t block = u32(p.block);
  uint32_t len = 0;
  int32_t rc = memo_in(handle, memo_get_size, block, &len);
  if (rc == 0) p.count = static_cast<int32_t>(len);
  return finish(p, rc);
}

int32_t run_get_memo_xb(MemoPack &p) {
  int32_t handle = p.handle;
  void *buffer = p.data;
  uint32_t block = u32(p.block);
  uint32_t offset = u32(p.offset);
  uint32_t count = u32(p.count);
  uint32_t got = 0;
  int32_t rc = memo_sized(handle, p.offset, p.count, memo_get, block, offset, buffer, count,
                          &got);
  // A read at or past the end of the memo reports 0 bytes read with its code.
  if (rc == 0 || rc == XB_MEMO_OFFSET_PAST_END) p.count = static_cast<int32_t>(got);
  return finish(p, rc);
}

int32_t run_add_memo_xb(MemoPack &p) {
  int32_t handle = p.handle;
  const void *data = p.data;
  uint32_t count = u32(p.count);
  uint32_t block = 0;
  int32_t rc = memo_sized(handle, 0, p.count, memo_add, data, count, &block);
  if (rc == 0) p.block = static_cast<int32_t>(block);
  return finish(p, rc);
}

int32_t run_update_memo_xb(MemoPack &p) {
  int32_t handle = p.handle;
  const void *data = p.data;
  uint32_t block = u32(p.block);
  uint32_t offset = u32(p.offset);
  uint32_t count = u32(p.count);
  uint32_t new_block = 0;
  int32_t rc = memo_sized(handle, p.offset, p.count, memo_update, block, offset, data, count,
                          &new_block);
  if (rc == 0) p.block = static_cast<int32_t>(new_block);
  return finish(p, rc);
}

int32_t run_delete_memo_xb(MemoPack &p) {
  int32_t handle = p.handle;
  uint32_t block = u32(p.block);
  return finish(p, memo_in(handle, memo_delete, block));
}

int32_t run_memo_file_xb(MemoPack &p) {
  int32_t handle = p.handle;
  int32_t code = p.subfunction;
  return finish(p, memo_in(handle, memo_file_step, code));
}

}  // namespace tavrin
