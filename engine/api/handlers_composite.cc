// Handlers of the composite functions: pack fields to engine/composite and back.
#include "api/handlers.h"
#include "composite/composite.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

namespace {

// ---- Pack lists of INSERT_XB and UPDATE_XB ----

// Copies up to 257 packs of the list into the operation's form, runs it, and stores back the
// result codes it gave and, on success, the record numbers. The return value is the signed
// position of the failing pack, not a code: field 1 of that pack (or the first) holds the code.
int32_t run_pack_list(void *pack, int32_t (*op)(TransactionPack *, int)) {
  AccessPack *packs[kPackListMax + 1];
  TransactionPack list[kPackListMax + 1];
  int count = 0;
  for (AccessPack *p = static_cast<AccessPack *>(pack); p != nullptr && count <= kPackListMax;
       p = p->next) {
    packs[count] = p;
    list[count++] = TransactionPack{p->handle, p->recno, p->record, p->key, 0, false};
  }
  int32_t result = op(list, count);
  if (sysvar_u32(XB_SV_WRITE_THROUGH) != 0) {
    for (int i = 0; i < count; ++i) mark_commit_point(list[i].handle);
  }
  for (int i = 0; i < count; ++i) {
    if (list[i].stat_set) packs[i]->stat = list[i].stat;
    if (result == 0) packs[i]->recno = list[i].recno;
  }
  return result;
}

// ---- Key-and-record access ----------------------------------------------------------------

// Field 3 takes the key's record number once the key step succeeded, also when the record
// read after it failed.
template <KeyStep step>
int32_t run_key_and_record(void *pack) {
  AccessPack *p = static_cast<AccessPack *>(pack);
  uint32_t recno = 0;
  bool key_found = false;
  int32_t rc = get_key_and_record(step, p->handle, p->key, p->record, &recno, &key_found);
  if (key_found) p->recno = static_cast<int32_t>(recno);
  return finish(p, rc);
}

}  // namespace

int32_t run_get_first_xb(void *pack) { return run_key_and_record<KeyStep::kFirst>(pack); }
int32_t run_get_equal_xb(void *pack) { return run_key_and_record<KeyStep::kEqual>(pack); }
int32_t run_get_next_xb(void *pack) { return run_key_and_record<KeyStep::kNext>(pack); }
int32_t run_get_prev_xb(void *pack) { return run_key_and_record<KeyStep::kPrev>(pack); }
int32_t run_get_last_xb(void *pack) { return run_key_and_record<KeyStep::kLast>(pack); }
int32_t run_insert_xb(void *pack) { return run_pack_list(pack, insert_pack_list); }
int32_t run_update_xb(void *pack) { return run_pack_list(pack, update_pack_list); }

// The pack list of REINDEX_XB: each pack's field 1 set to 0, then to the code of its index
// file's rebuild; the number of the failing pack is returned, 257 with 8309 in pack 257 for a
// list longer than 256.
int32_t run_reindex_xb(void *pack) {
  AccessPack *p = static_cast<AccessPack *>(pack);
  for (int32_t number = 1; p != nullptr; ++number, p = p->next) {
    if (number > kPackListMax) {
      p->stat = XB_LIST_TOO_LONG;
      return number;
    }
    p->stat = 0;
    os_journal_mark(p->handle);
    if (int32_t rc = reindex_index(p->handle)) {
      p->stat = rc;
      return number;
    }
  }
  return 0;
}

}  // namespace tavrin
