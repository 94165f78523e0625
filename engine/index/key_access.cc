// Key access, functions 60 to 69: walking an index in key order, finding, storing and
// deleting keys, building a key from a record, the current key, and the stored key of one
// record. Each resolves the handle once and runs one or a few tree operations; the next step
// of a walk is inline in index.h.
#include <cstring>

#include "core/engine_state.h"
#include "index/btree.h"
#include "index/index.h"
#include "index/ix3_format.h"
#include "index/keys.h"

namespace tavrin {

namespace {

// LAST_KEY_XB steps over at most this many keys equal to the highest possible key.
constexpr int kLastKeySteps = 512;

uint32_t key_length(const IndexControlBlock *block) {
  return ix3::header_u32(block->header, ix3::kKeyLengthAt);
}

// Read from the system variable on each call, so a builder replaced at run time serves the next
// key. The result may be null, which both callers test before calling it.
XbKeyBuilder installed_key_builder() {
  return reinterpret_cast<XbKeyBuilder>(sysvar(XB_SV_KEY_BUILDER));
}

// From the position on a key equal to the highest possible one: next until the end, then
// back one.
int32_t last_past_highest(IndexControlBlock *block, int32_t handle) {
  // Keys are not compared here: the loop counts on nothing sorting above the highest key. With 511
  // more keys the 512th step meets the end; with 512 more the loop runs out and the call fails.
  for (int step = 0; step < kLastKeySteps; ++step) {
    int32_t rc = index_tree_op(block, handle, kTreeNext, nullptr, 0);
    if (rc == XB_END_OF_INDEX) return index_tree_op(block, handle, kTreePrevious, nullptr, 0);
    if (rc != 0) return rc;
  }
  return XB_LAST_KEY_OVERFLOW;
}

// Walks the keys after the position whose bytes before the enumerator equal built's, to the
// one of record recno.
int32_t walk_duplicates(IndexControlBlock *block, int32_t handle, const uint8_t *built,
                        uint32_t recno) {
  // Needs a key length of at least 2, or the unsigned subtraction wraps. For a 12-byte key the
  // first 10 bytes are compared.
  uint32_t prefix = key_length(block) - ix3::kEnumeratorSize;
  for (;;) {
    // A failing step goes back as it is, XB_END_OF_INDEX included; XB_KEY_NOT_FOUND means that the
    // run of equal keys ended at a different key.
    if (int32_t rc = index_tree_op(block, handle, kTreeNext, nullptr, 0)) return rc;
    if (std::memcmp(block->current_key, built, prefix) != 0) return XB_KEY_NOT_FOUND;
    if (block->current_recno == recno) return 0;
  }
}

// One entry of NEXT_KEYS_XB: record number, key, zeros to the entry's end.
void put_key_entry(const IndexControlBlock *block, uint32_t keylen, uint32_t entry_len,
                   uint8_t *out) {
  // Copied bytewise, so the caller's buffer needs no alignment. A 10-byte key in a 16-byte entry
  // gives 4 bytes of record number, 10 of key and 2 zeros.
  int32_t recno = static_cast<int32_t>(block->current_recno);
  std::memcpy(out, &recno, sizeof recno);
  std::memcpy(out + sizeof recno, block->current_key, keylen);
  std::memset(out + sizeof recno + keylen, 0, entry_len - sizeof recno - keylen);
}

}  // namespace

// Fills the buffer by stepping the shared position, so the next call goes on after the last key
// delivered. batch->count must come in as 0: the loop counts up from it, while writing starts at
// the beginning of the buffer. After an error midway, count still tells how many entries were
// written.
int32_t next_keys(int32_t handle, bool from_first, KeyBatch *batch) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = resolve_key_call(handle, batch->buffer, &block)) return rc;
  const uint32_t keylen = key_length(block);
  // The key is rounded up to a multiple of 4: length 10 gives 4 + 12 = 16, and a 100-byte buffer
  // then has room for 6 entries.
  batch->entry_len = 4 + ((keylen + 3) & ~3u);
  const uint32_t room = batch->buffer_len / batch->entry_len;
  if (room == 0) return XB_KEYS_BUFFER_SMALL;
  // Comes after the room check, so a buffer too small for one entry leaves the position where it
  // was.
  if (from_first) index_tree_op(block, handle, kTreeReset, nullptr, 0);
  uint8_t *out = static_cast<uint8_t *>(batch->buffer);
  int32_t rc = 0;
  while (batch->count < room) {
    rc = index_tree_op(block, handle, kTreeNext, nullptr, 0);
    if (rc != 0) break;
    put_key_entry(block, keylen, batch->entry_len, out);
    out += batch->entry_len;
    ++batch->count;
  }
  // The end reached after some keys is what the next call reports.
  if (rc == XB_END_OF_INDEX && batch->count != 0) return 0;
  return rc;
}

int32_t first_key(int32_t handle, void *key, uint32_t *recno) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = resolve_key_call(handle, key, &block)) return rc;
  return first_key_in(block, handle, key, recno);
}

// The reset puts the position before the first key, so the ordinary next step lands on it. If that
// step fails, key and recno are left unwritten.
int32_t first_key_in(IndexControlBlock *block, int32_t handle, void *key, uint32_t *recno) {
  index_tree_op(block, handle, kTreeReset, nullptr, 0);
  if (int32_t rc = index_tree_op(block, handle, kTreeNext, nullptr, 0)) return rc;
  give_current_key(block, key, recno);
  return 0;
}

int32_t prev_key(int32_t handle, void *key, uint32_t *recno) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = resolve_key_call(handle, key, &block)) return rc;
  return prev_key_in(block, handle, key, recno);
}

int32_t prev_key_in(IndexControlBlock *block, int32_t handle, void *key, uint32_t *recno) {
  if (int32_t rc = index_tree_op(block, handle, kTreePrevious, nullptr, 0)) return rc;
  give_current_key(block, key, recno);
  return 0;
}

int32_t equal_key(int32_t handle, const void *key, uint32_t *recno) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = resolve_key_call(handle, key, &block)) return rc;
  return equal_key_in(block, handle, key, recno);
}

// The record number is taken from the position the search leaves on the hit, so a following next
// or previous step continues from there. On failure *recno is unchanged.
int32_t equal_key_in(IndexControlBlock *block, int32_t handle, const void *key,
                     uint32_t *recno) {
  if (int32_t rc = index_tree_op(block, handle, kTreeSearch, key, 0)) return rc;
  *recno = block->current_recno;
  return 0;
}

int32_t last_key(int32_t handle, void *key, uint32_t *recno) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = resolve_key_call(handle, key, &block)) return rc;
  return last_key_in(block, handle, key, recno);
}

// Finds the end by searching for the highest key the index's comparer can have, rather than by a
// tree operation of its own.
int32_t last_key_in(IndexControlBlock *block, int32_t handle, void *key, uint32_t *recno) {
  KeyComparer cmp{};
  if (int32_t rc = key_comparer_for(block, handle, &cmp)) return rc;
  const int32_t k = static_cast<int32_t>(key_length(block));
  // Copied: the routine's area may be shared and rewritten by the next such call.
  uint8_t highest[ix3::kMaxKeyLength] = {};
  const uint8_t *from = highest_key(cmp, k);
  if (from != nullptr) std::memcpy(highest, from, k);
  int32_t rc = index_tree_op(block, handle, kTreeSearch, highest, 0);
  // A miss leaves the position behind the last key, so one step back lands on it. A hit may be the
  // first of several equal keys, so the rest must be stepped over.
  if (rc == XB_KEY_NOT_FOUND) rc = index_tree_op(block, handle, kTreePrevious, nullptr, 0);
  else if (rc == 0) rc = last_past_highest(block, handle);
  if (rc != 0) return rc;
  give_current_key(block, key, recno);
  return 0;
}

int32_t store_key(int32_t handle, const void *key, uint32_t recno) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = resolve_key_call(handle, key, &block)) return rc;
  return store_key_in(block, handle, key, recno);
}

int32_t store_key_in(IndexControlBlock *block, int32_t handle, const void *key,
                     uint32_t recno) {
  // Marked before the tree is touched, so the block counts as changed even when the insert fails
  // partway.
  state_set(&block->state, XB_STATE_CHANGED);
  return index_tree_op(block, handle, kTreeInsert, key, recno);
}

int32_t delete_key(int32_t handle, const void *key) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = resolve_key_call(handle, key, &block)) return rc;
  return delete_key_in(block, handle, key);
}

// Deletes by key alone: the 0 stands where an insert passes its record number. The changed mark is
// set first, as in store_key_in.
int32_t delete_key_in(IndexControlBlock *block, int32_t handle, const void *key) {
  state_set(&block->state, XB_STATE_CHANGED);
  return index_tree_op(block, handle, kTreeDelete, key, 0);
}

// The handle is only tested for 0 here; resolving it is left to the builder, which receives it
// unchanged. The builder's code is returned as it is, so XB_RECORD_MARKED can come back with a key
// already built. Key length and sort field are discarded.
int32_t build_key(int32_t handle, const void *record, void *key) {
  XbKeyBuilder builder = installed_key_builder();
  if (builder == nullptr) return XB_NO_KEY_BUILDER;
  if (handle == 0) return XB_NOT_OPEN;
  int32_t keylen = 0;
  int32_t sortfield = 0;
  return builder(handle, record, key, &keylen, &sortfield);
}

int32_t current_key(int32_t handle, void *key, uint32_t *recno) {
  IndexControlBlock *block = nullptr;
  if (int32_t rc = resolve_key_call(handle, key, &block)) return rc;
  // No tree operation runs, so the position does not move.
  give_current_key(block, key, recno);
  return 0;
}

int32_t key_for_record(int32_t handle, const void *record, uint32_t recno, void *key) {
  if (key == nullptr) return XB_NO_KEY_BUFFER;
  if (record == nullptr) return XB_NO_RECORD_BUFFER;
  IndexControlBlock *block = nullptr;
  if (int32_t rc = lookup_index(handle, &block)) return rc;
  return key_for_record_in(block, handle, record, recno, key);
}

// The key buffer serves twice: it first takes the key built from the record, which is the search
// argument and the pattern for the walk, and only on success is it overwritten with the stored
// key. After a failed search or walk it still holds the built key.
int32_t key_for_record_in(IndexControlBlock *block, int32_t handle, const void *record,
                          uint32_t recno, void *key) {
  if (key == nullptr) return XB_NO_KEY_BUFFER;
  if (record == nullptr) return XB_NO_RECORD_BUFFER;
  XbKeyBuilder builder = installed_key_builder();
  if (builder == nullptr) return XB_NO_KEY_BUILDER;
  if (block->data_handle == -1) return XB_NO_DATA_FILE;
  int32_t keylen = 0;
  int32_t sortfield = 0;
  int32_t rc = builder(handle, record, key, &keylen, &sortfield);
  // A marked record still has its key built, so the search goes on for it.
  if (rc != 0 && rc != XB_RECORD_MARKED) return rc;
  rc = index_tree_op(block, handle, kTreeSearch, key, 0);
  // A hit on another record's key is not the answer yet: in an index with duplicates the wanted
  // one may follow it.
  if (rc == 0 && block->current_recno == recno) {
    give_current_key(block, key, &recno);
    return 0;
  }
  if (rc != 0 && rc != XB_KEY_NOT_FOUND) return rc;
  uint32_t k = key_length(block);
  // Without duplicates no second equal key can exist, so walking is pointless. The length test
  // also keeps walk_duplicates from comparing an empty prefix, which would match every key.
  if (!ix3::allows_duplicates(ix3::header_u32(block->header, ix3::kSortFieldAt)) ||
      k <= ix3::kEnumeratorSize) {
    return XB_KEY_NOT_FOUND;
  }
  // The built-in builder ends the key with enumerator 0, so a key stored with enumerator 3 is
  // missed by the search but lies ahead of the position, within the run the walk covers.
  if (int32_t walk_rc = walk_duplicates(block, handle, static_cast<const uint8_t *>(key), recno)) {
    return walk_rc;
  }
  give_current_key(block, key, &recno);
  return 0;
}

}  // namespace tavrin
