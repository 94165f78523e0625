// UPDATE_XB: records rewritten and their changed keys moved over a list of packs, all or
// nothing. A check pass that changes nothing, the records saved once each, a key pass (the
// stored key deleted without merging nodes, the new key stored by INSERT_XB's steps), then
// a write pass; a failure rewrites the saved records, deletes the new keys and stores the old
// ones again. The saved records and the key and write logs sit in one work buffer, known to
// the engine state while the call runs.
#include <cassert>
#include <cstring>

#include "composite/composite_int.h"
#include "composite/transaction_int.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "index/ix3_format.h"

namespace tavrin {

namespace {

// A record named by the packs, read once into the saved-records area.
struct SavedRecord {
  int32_t data_handle;
  uint32_t recno;
  uint32_t offset;    // of its copy in the saved-records area
  int pack;           // the first pack that named it
};

// Work buffer entries; each pack adds at most one to each log.
struct OldKeyEntry {      // a key the call deleted
  int32_t handle;
  uint32_t recno;
  uint8_t key[XB_MAX_KEY_LENGTH];
};
struct NewKeyEntry {      // a key the call stored
  int32_t handle;
  uint8_t key[XB_MAX_KEY_LENGTH];
};
struct WriteEntry {       // a record to rewrite
  int32_t data_handle;
  uint32_t recno;
  const void *contents;
  int pack;
};

// Which key roll-back a failed tree operation that could not undo itself breaks.
enum class BrokenKeys { kNone, kNew, kOld };

// How far writing the saved records back got: all of them; all but the one whose rewrite
// broke off, which the key roll-back still goes on past; or stopped at a completed rewrite.
enum class RecordsBack { kAll, kAllButBrokenOff, kStopped };

struct UpdateCall {
  TransactionPack *packs;
  int count;
  CallUndoLog undo;
  PackFiles files[XB_MAX_PACK_LIST];
  SavedRecord saved[XB_MAX_PACK_LIST];
  int saved_count = 0;
  uint32_t saved_bytes = 0;
  uint32_t largest_record = 0;
  uint32_t largest_node = 0;
  uint8_t *work = nullptr;
  uint8_t *scratch = nullptr;       // a record read back in the roll-back
  OldKeyEntry *old_keys = nullptr;
  int old_count = 0;
  NewKeyEntry *new_keys = nullptr;
  int new_count = 0;
  WriteEntry *writes = nullptr;
  int write_count = 0;
  int rewritten = 0;                // write-log entries the write pass has reached
  bool broken_off = false;          // the write of the last of them failed
  BrokenKeys broken = BrokenKeys::kNone;

  ~UpdateCall() {
    if (work == nullptr) return;
    set_work_buffer(WorkBuffer::kUpdate, nullptr);
    engine_free(work);
  }
};

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The table entry of a (data file, record number) pair, or -1.
int find_saved(const UpdateCall &c, int32_t data_handle, uint32_t recno) {
  for (int i = 0; i < c.saved_count; ++i) {
    if (c.saved[i].data_handle == data_handle && c.saved[i].recno == recno) return i;
  }
  return -1;
}

const uint8_t *saved_copy(const UpdateCall &c, int32_t data_handle, uint32_t recno) {
  int i = find_saved(c, data_handle, recno);
  return i < 0 ? nullptr : c.work + c.saved[i].offset;
}

void note_record(UpdateCall &c, int pack, const PackFiles &files, uint32_t recno) {
  if (find_saved(c, files.data_handle, recno) >= 0) return;
  c.saved[c.saved_count++] = SavedRecord{files.data_handle, recno, c.saved_bytes, pack};
  uint32_t length = data_record_length(files.data);
  c.saved_bytes += static_cast<uint32_t>(round_up(length, 4));
  if (length > c.largest_record) c.largest_record = length;
}

// The check pass, before anything changes, so that a bad pack fails the call untouched: every
// pack's files and record checked. False with *f on a failure.
bool check_packs(UpdateCall &c, PackFailure *f) {
  for (int i = 0; i < c.count; ++i) {
    TransactionPack &p = c.packs[i];
    *f = PackFailure{i, PackSide::kIndex, 0};
    if (past_pack_list_end(i + 1)) {
      f->code = XB_LIST_TOO_LONG;
      return false;
    }
    if ((f->code = resolve_pack_files(p.handle, &c.files[i], &f->side))) return false;
    uint32_t node_size = index_node_size(c.files[i].index);
    if (node_size > c.largest_node) c.largest_node = node_size;
    if (p.recno == 0) continue;
    f->side = PackSide::kData;
    // What a negative number would mean here is not settled: it is refused.
    if (p.recno < 0) f->code = XB_BAD_RECORD_NUMBER;
    else if (p.record == nullptr) f->code = XB_NO_RECORD_BUFFER;
    if (f->code != 0) return false;
    note_record(c, i, c.files[i], static_cast<uint32_t>(p.recno));
  }
  if (c.saved_count != 0) return true;
  *f = PackFailure{c.count - 1, PackSide::kData, XB_UPDATE_NO_RECORD};
  return false;
}

// The work buffer, its address held in the engine state so that EXIT_XB can free it if the call
// is cut short, and the undo log's room, taken before the first change so that a roll-back
// needs no memory.
// Behind the logs, room for one record, so that the roll-back needs no memory of its own.
int32_t allocate_work(UpdateCall &c) {
  size_t n = static_cast<size_t>(c.count);
  size_t old_at = c.saved_bytes;
  size_t new_at = old_at + n * sizeof(OldKeyEntry);
  size_t writes_at = round_up(new_at + n * sizeof(NewKeyEntry), alignof(WriteEntry));
  size_t scratch_at = writes_at + n * sizeof(WriteEntry);
  size_t size = scratch_at + c.largest_record;
  if (int32_t rc = engine_alloc_as(size, &c.work)) return rc;
  set_work_buffer(WorkBuffer::kUpdate, c.work);
  c.old_keys = reinterpret_cast<OldKeyEntry *>(c.work + old_at);
  c.new_keys = reinterpret_cast<NewKeyEntry *>(c.work + new_at);
  c.writes = reinterpret_cast<WriteEntry *>(c.work + writes_at);
  c.scratch = c.work + scratch_at;
  return c.undo.reserve(c.largest_node);
}

// The save pass: each named record read into its saved copy, from which a roll-back rewrites it.
bool save_records(UpdateCall &c, PackFailure *f) {
  for (int i = 0; i < c.saved_count; ++i) {
    const SavedRecord &r = c.saved[i];
    if (int32_t rc = read_record(r.data_handle, r.recno, c.work + r.offset)) {
      *f = PackFailure{r.pack, PackSide::kData, rc};
      return false;
    }
  }
  return true;
}

// The stored key of the pack's record found from its saved copy and deleted, merging no
// nodes; logged for the roll-back.
int32_t delete_old_key(UpdateCall &c, const TransactionPack &p, IndexControlBlock *index,
                       const uint8_t *saved) {
  OldKeyEntry &e = c.old_keys[c.old_count];
  uint32_t recno = static_cast<uint32_t>(p.recno);
  if (int32_t rc = key_for_record_in(index, p.handle, saved, recno, e.key)) return rc;
  uint32_t no_merge = state_load(&index->state) & XB_STATE_NO_MERGE;
  bool unchanged = index_unchanged(index);
  state_set(&index->state, XB_STATE_NO_MERGE);
  int32_t rc = delete_key_in(index, p.handle, e.key);
  state_replace(&index->state, XB_STATE_NO_MERGE, no_merge);
  if (rc != 0) {
    keep_unchanged_after_undo(index, unchanged, c.undo);
    if (c.undo.restore_code() != 0) c.broken = BrokenKeys::kOld;
    return rc;
  }
  e.handle = p.handle;
  e.recno = recno;
  ++c.old_count;
  return 0;
}

// The new key stored as INSERT_XB stores it, through a list of one pack of the call's own;
// logged for the roll-back.
int32_t store_new_key(UpdateCall &c, int i) {
  TransactionPack &p = c.packs[i];
  TransactionPack one{p.handle, -p.recno, p.record, p.key, 0, false};
  if (run_insert_steps(&one, 1, c.undo) != 0) {
    if (one.stat == XB_INSERT_KEY_ROLLBACK) c.broken = BrokenKeys::kNew;
    return one.stat;
  }
  NewKeyEntry &e = c.new_keys[c.new_count++];
  e.handle = p.handle;
  std::memcpy(e.key, p.key, index_key_length(c.files[i].index));
  return 0;
}

// The key pass for one pack: its key moved when the change reaches it, its record logged for the
// write pass.
int32_t move_pack_key(UpdateCall &c, int i) {
  TransactionPack &p = c.packs[i];
  const PackFiles &files = c.files[i];
  if (p.recno == 0) return 0;
  const uint8_t *saved = saved_copy(c, files.data_handle, static_cast<uint32_t>(p.recno));
  if (saved == nullptr) return XB_UPDATE_NOT_READ;
  if (std::memcmp(p.record, saved, data_record_length(files.data)) == 0) return 0;
  uint8_t old_key[XB_MAX_KEY_LENGTH];
  if (int32_t rc = build_pack_key(p.handle, p.record, p.key)) return rc;
  if (int32_t rc = build_pack_key(p.handle, saved, old_key)) return rc;
  uint32_t k = index_key_length(files.index);
  uint32_t value_len = k;
  if (index_has_duplicates(files.index)) {
    value_len = k > ix3::kEnumeratorSize ? k - ix3::kEnumeratorSize : 0;
  }
  if (std::memcmp(p.key, old_key, value_len) != 0) {
    if (int32_t rc = delete_old_key(c, p, files.index, saved)) return rc;
    if (int32_t rc = store_new_key(c, i)) return rc;
  }
  c.writes[c.write_count++] =
      WriteEntry{files.data_handle, static_cast<uint32_t>(p.recno), p.record, i};
  return 0;
}

bool move_keys(UpdateCall &c, PackFailure *f) {
  for (int i = 0; i < c.count; ++i) {
    *f = PackFailure{i, PackSide::kIndex, move_pack_key(c, i)};
    if (f->code == 0 && write_through_headers()) {
      f->code = flush_index_block(c.files[i].index, c.packs[i].handle);
    }
    if (f->code != 0) return false;
  }
  return true;
}

// The write pass: the records rewritten in log order, last, so that a failure before it has
// only keys to undo.
bool write_records(UpdateCall &c, PackFailure *f) {
  for (int k = 0; k < c.write_count; ++k) {
    const WriteEntry &w = c.writes[k];
    c.rewritten = k + 1;  // a write broken off is rewritten from its saved copy too
    *f = PackFailure{w.pack, PackSide::kData, write_record(w.data_handle, w.recno, w.contents)};
    c.broken_off = f->code != 0;
    if (f->code == 0 && write_through_headers()) f->code = flush_data_header(w.data_handle);
    if (f->code != 0) return false;
  }
  return true;
}

// Whether the record holds its saved copy: after a write that failed before any byte of it
// reached the file, it still does.
bool record_holds(UpdateCall &c, const WriteEntry &w, const uint8_t *saved) {
  DataControlBlock *data = nullptr;
  if (lookup_data(w.data_handle, &data) != 0) return false;
  if (read_record(w.data_handle, w.recno, c.scratch) != 0) return false;
  return std::memcmp(c.scratch, saved, data_record_length(data)) == 0;
}

// The saved copies written over the records the write pass reached, in order. A write-back
// that fails is harmless when the record holds its saved copy anyway. One that leaves the
// record whose own write broke off unrestored does not stop the key roll-back: the other
// records and the keys still go back (that record was neither written nor restored whole).
RecordsBack restore_records(UpdateCall &c) {
  for (int k = 0; k < c.rewritten; ++k) {
    const WriteEntry &w = c.writes[k];
    const uint8_t *saved = saved_copy(c, w.data_handle, w.recno);
    if (write_record(w.data_handle, w.recno, saved) == 0 || record_holds(c, w, saved)) continue;
    if (k + 1 < c.rewritten || !c.broken_off) return RecordsBack::kStopped;
    return RecordsBack::kAllButBrokenOff;
  }
  return RecordsBack::kAll;
}

bool delete_new_keys(UpdateCall &c) {
  if (c.broken == BrokenKeys::kNew) return false;
  for (int i = 0; i < c.new_count; ++i) {
    if (delete_key(c.new_keys[i].handle, c.new_keys[i].key) != 0) return false;
  }
  return true;
}

// The deleted keys stored again with their enumerators; with XB_SV_WRITE_THROUGH the headers
// of the indexes whose keys moved are written again.
bool store_old_keys(UpdateCall &c) {
  if (c.broken != BrokenKeys::kNone) return false;
  for (int i = 0; i < c.old_count; ++i) {
    const OldKeyEntry &e = c.old_keys[i];
    if (store_key(e.handle, e.key, e.recno) != 0) return false;
  }
  if (!write_through_headers()) return true;
  for (int i = 0; i < c.old_count; ++i) {
    if (flush_index_header(c.old_keys[i].handle) != 0) return false;
  }
  return true;
}

int32_t fail(UpdateCall &c, const PackFailure &f) {
  RecordsBack records = restore_records(c);
  if (records == RecordsBack::kStopped) {
    set_pack_stat(c.packs[0], XB_UPDATE_RECORD_ROLLBACK);
    return -1;
  }
  if (!delete_new_keys(c)) {
    set_pack_stat(c.packs[0], XB_UPDATE_NEW_KEY_ROLLBACK);
    return 1;
  }
  if (!store_old_keys(c)) {
    set_pack_stat(c.packs[0], XB_UPDATE_OLD_KEY_ROLLBACK);
    return 1;
  }
  if (records == RecordsBack::kAllButBrokenOff) {
    set_pack_stat(c.packs[0], XB_UPDATE_RECORD_ROLLBACK);
    return -1;
  }
  set_pack_stat(c.packs[f.pack], f.code);
  return failure_position(f);
}

}  // namespace

int32_t update_pack_list(TransactionPack *packs, int count) {
  assert(engine_mutex_held());
  if (sysvar(XB_SV_KEY_BUILDER) == 0) {
    set_pack_stat(packs[0], XB_NO_KEY_BUILDER);
    return 1;
  }
  UpdateCall c;
  c.packs = packs;
  c.count = count;
  PackFailure f{};
  if (!check_packs(c, &f)) return fail(c, f);
  if (int32_t rc = allocate_work(c)) return fail(c, PackFailure{0, PackSide::kData, rc});
  if (!save_records(c, &f) || !move_keys(c, &f) || !write_records(c, &f)) return fail(c, f);
  return 0;
}

}  // namespace tavrin
