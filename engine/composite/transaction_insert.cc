// INSERT_XB: records added or named and their keys stored over a list of packs, all or
// nothing. A failure undoes the packs done so far by inverse operations (their keys deleted,
// the appended records cut off with a header write); the tree undo log makes the failing key
// store itself leave its index as it was. The call memory lives on the stack for one call.
#include <cassert>
#include <cstring>

#include "composite/transaction_int.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "data/dbf_format.h"
#include "index/ix3_format.h"
#include "index/keys.h"
#include "os/byte_order.h"

namespace tavrin {

namespace {

constexpr uint32_t kHighestEnumerator = 0xFFFF;

// A data file this call appends to, with its record count before the call's first append and,
// when its header had no unwritten changes then, the date of last update it had.
struct AppendedFile {
  int32_t handle;
  uint32_t count_before;
  bool was_clean;
  bool read_only;  // opened without write access: an append cannot have written into it
  uint8_t date[3];
};

struct InsertCall {
  TransactionPack *packs;
  int count;
  CallUndoLog *undo;
  int completed = 0;                         // packs whose key is stored
  AppendedFile appended[XB_MAX_PACK_LIST];
  int appended_count = 0;
  int32_t last_data = 0;                     // data file of the last record added or named
  uint32_t last_recno = 0;
};

// Enters the data file before its first append, so that the roll-back also repairs the end
// of a file that an append broken off has written into.
void note_appending(InsertCall &c, const PackFiles &files) {
  for (int i = 0; i < c.appended_count; ++i) {
    if (c.appended[i].handle == files.data_handle) return;
  }
  AppendedFile &a = c.appended[c.appended_count++];
  a.handle = files.data_handle;
  a.count_before = data_record_count(files.data);
  a.was_clean = (files.data->state & XB_STATE_CHANGED) == 0;
  a.read_only = (files.data->open_mode & 3) == XB_OPEN_READ;
  std::memcpy(a.date, data_header(files.data) + dbf::kYearOffset, sizeof a.date);
}

// The record-number rule: the record the pack's key belongs to, in *recno.
int32_t take_record(InsertCall &c, TransactionPack &p, const PackFiles &files, uint32_t *recno) {
  if (p.recno == 0) {
    note_appending(c, files);
    if (int32_t rc = append_record(files.data_handle, files.data, p.record, recno)) return rc;
    p.recno = static_cast<int32_t>(*recno);
  } else if (p.recno == XB_SAME_RECORD) {
    if (c.last_data == 0 || c.last_data != files.data_handle) return XB_INSERT_OTHER_DATA_FILE;
    *recno = c.last_recno;
    p.recno = -static_cast<int32_t>(*recno);
  } else if (p.recno < 0) {
    *recno = static_cast<uint32_t>(-p.recno);
    if (*recno > data_record_count(files.data)) return XB_BAD_RECORD_NUMBER;
  } else {
    return XB_INSERT_POSITIVE_RECNO;
  }
  c.last_data = files.data_handle;
  c.last_recno = *recno;
  return 0;
}

// After the key in key was found present in an index with duplicates: stores it with the
// enumerator after the highest one present for its value.
int32_t store_next_duplicate(IndexControlBlock *index, int32_t handle, uint8_t *key,
                             uint32_t recno) {
  uint32_t k = index_key_length(index);
  if (k <= ix3::kEnumeratorSize) return XB_KEY_EXISTS;
  uint32_t value_len = k - ix3::kEnumeratorSize;
  uint8_t value[XB_MAX_KEY_LENGTH];
  std::memcpy(value, key, value_len);
  put_u16be(key + value_len, kHighestEnumerator);
  uint32_t found = 0;
  int32_t rc = equal_key_in(index, handle, key, &found);
  if (rc == 0) return XB_DUPLICATES_EXHAUSTED;
  if (rc != XB_KEY_NOT_FOUND) return rc;
  // The key before the place of the highest enumerator is the highest duplicate present.
  if (int32_t prev_rc = prev_key_in(index, handle, key, &found)) return prev_rc;
  // Equal under the index's sort function (national keys may differ in case), with the
  // enumerators made the same for the comparison.
  uint8_t probe[XB_MAX_KEY_LENGTH];
  std::memcpy(probe, value, value_len);
  std::memcpy(probe + value_len, key + value_len, ix3::kEnumeratorSize);
  KeyComparer comparer;
  if (int32_t cmp_rc = key_comparer_for(index, handle, &comparer)) return cmp_rc;
  if (compare_keys(comparer, key, probe, static_cast<int32_t>(k)) != 0) return XB_KEY_EXISTS;
  // The new key keeps its own value bytes, with the enumerator after the highest.
  put_u16be(probe + value_len, static_cast<uint16_t>(get_u16be(key + value_len) + 1));
  std::memcpy(key, probe, k);
  return store_key_in(index, handle, key, recno);
}

int32_t store_pack_key(InsertCall &c, TransactionPack &p, const PackFiles &files,
                       uint32_t recno) {
  if (int32_t rc = c.undo->reserve(index_node_size(files.index))) return rc;
  if (int32_t rc = build_pack_key(p.handle, p.record, p.key)) return rc;
  bool unchanged = index_unchanged(files.index);
  int32_t rc = store_key_in(files.index, p.handle, p.key, recno);
  if (rc == XB_KEY_EXISTS && index_has_duplicates(files.index)) {
    rc = store_next_duplicate(files.index, p.handle, static_cast<uint8_t *>(p.key), recno);
  }
  if (rc != 0) keep_unchanged_after_undo(files.index, unchanged, *c.undo);
  return rc;
}

// The steps of one pack; false with *f on a failure.
bool run_pack(InsertCall &c, int i, PackFailure *f) {
  TransactionPack &p = c.packs[i];
  set_pack_stat(p, 0);
  *f = PackFailure{i, PackSide::kIndex, 0};
  if (past_pack_list_end(c.completed + 1)) {
    f->code = XB_LIST_TOO_LONG;
    return false;
  }
  PackFiles files;
  if ((f->code = resolve_pack_files(p.handle, &files, &f->side))) return false;
  uint32_t recno = 0;
  f->side = PackSide::kData;
  if ((f->code = take_record(c, p, files, &recno))) return false;
  f->side = PackSide::kIndex;
  if ((f->code = store_pack_key(c, p, files, recno))) return false;
  ++c.completed;
  if (!write_through_headers()) return true;
  if ((f->code = flush_index_block(files.index, p.handle))) return false;
  f->side = PackSide::kData;
  f->code = flush_data_header(files.data_handle);
  return f->code == 0;
}

// Deletes the keys of the packs done; with XB_SV_WRITE_THROUGH their headers are written
// again. False when a step fails, or when the failing store could not be undone itself.
bool roll_back_keys(InsertCall &c) {
  if (c.undo->restore_code() != 0) return false;
  for (int i = 0; i < c.completed; ++i) {
    IndexControlBlock *index = nullptr;
    if (lookup_index(c.packs[i].handle, &index) != 0) return false;
    if (delete_key_in(index, c.packs[i].handle, c.packs[i].key) != 0) return false;
  }
  if (!write_through_headers()) return true;
  for (int i = 0; i < c.completed; ++i) {
    if (flush_index_header(c.packs[i].handle) != 0) return false;
  }
  return true;
}

// Cuts every data file appended to back to its former record count; a file whose header was
// clean before the call gets its former date back, so that it is as it was byte for byte.
bool roll_back_records(InsertCall &c) {
  for (int i = 0; i < c.appended_count; ++i) {
    const AppendedFile &a = c.appended[i];
    // Nothing to cut, and a header write would fail on the read-only handle.
    if (a.read_only) continue;
    if (cut_records(a.handle, a.count_before, a.was_clean ? a.date : nullptr) != 0) return false;
  }
  return true;
}

int32_t fail(InsertCall &c, const PackFailure &f) {
  set_pack_stat(c.packs[f.pack], f.code);
  if (!roll_back_keys(c)) {
    set_pack_stat(c.packs[0], XB_INSERT_KEY_ROLLBACK);
    return 1;
  }
  if (!roll_back_records(c)) {
    set_pack_stat(c.packs[0], XB_INSERT_DATA_ROLLBACK);
    return -1;
  }
  return failure_position(f);
}

}  // namespace

int32_t run_insert_steps(TransactionPack *packs, int count, CallUndoLog &undo) {
  if (sysvar(XB_SV_KEY_BUILDER) == 0) {
    set_pack_stat(packs[0], XB_NO_KEY_BUILDER);
    return 1;
  }
  InsertCall c;
  c.packs = packs;
  c.count = count;
  c.undo = &undo;
  for (int i = 0; i < count; ++i) {
    PackFailure f{};
    if (!run_pack(c, i, &f)) return fail(c, f);
  }
  return 0;
}

int32_t insert_pack_list(TransactionPack *packs, int count) {
  assert(engine_mutex_held());
  CallUndoLog undo;
  return run_insert_steps(packs, count, undo);
}

}  // namespace tavrin
