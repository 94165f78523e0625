// Handlers of the composite functions: pack fields to engine/composite and back.
#include "api/handlers.h"
#include "composite/composite.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "index/index.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

namespace {

// ---- Pack lists of INSERT_XB and UPDATE_XB ----

// Copies the packs of the list into the operation's form, the one past the list's end too
// (the operation refuses it when it gets there), runs it, and stores back the result codes it
// gave and, on success, the record numbers. The return value is the signed position of the
// failing pack, not a code: field 1 of that pack (or the first) holds the code.
int32_t run_pack_list(PackList<AccessPack> packs_in, int32_t (*op)(TransactionPack *, int)) {
  AccessPack *packs[XB_MAX_PACK_LIST + 1];
  TransactionPack list[XB_MAX_PACK_LIST + 1];
  int count = 0;
  visit_packs(packs_in.first, XB_MAX_PACK_LIST + 1, [&](AccessPack &p, int32_t) {
    packs[count] = &p;
    list[count++] = TransactionPack{p.handle, p.recno, p.record, p.key, 0, false};
    return 0;
  });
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
template <auto step>
int32_t run_key_and_record(AccessPack &p) {
  uint32_t recno = 0;
  bool key_found = false;
  int32_t rc = get_key_and_record<step>(p.handle, p.key, p.record, &recno, &key_found);
  if (key_found) p.recno = static_cast<int32_t>(recno);
  return finish(p, rc);
}

}  // namespace

int32_t run_get_first_xb(AccessPack &p) { return run_key_and_record<first_key_in>(p); }
int32_t run_get_equal_xb(AccessPack &p) { return run_key_and_record<equal_key_in>(p); }
int32_t run_get_next_xb(AccessPack &p) { return run_key_and_record<next_key_in>(p); }
int32_t run_get_prev_xb(AccessPack &p) { return run_key_and_record<prev_key_in>(p); }
int32_t run_get_last_xb(AccessPack &p) { return run_key_and_record<last_key_in>(p); }
int32_t run_insert_xb(PackList<AccessPack> list) { return run_pack_list(list, insert_pack_list); }
int32_t run_update_xb(PackList<AccessPack> list) { return run_pack_list(list, update_pack_list); }

// The pack list of REINDEX_XB: each pack's field 1 set to 0, then to the code of its index
// file's rebuild; the number of the failing pack is returned, 257 with XB_LIST_TOO_LONG in pack 257
// for a list longer than 256 (after packs 1 to 256 were rebuilt).
int32_t run_reindex_xb(PackList<AccessPack> list) {
  return walk_pack_list(list.first, [](AccessPack &p, int32_t number) {
    p.stat = 0;
    os_journal_mark(p.handle);
    int32_t rc = reindex_index(p.handle);
    if (rc == 0) return 0;
    p.stat = rc;
    return number;
  });
}

}  // namespace tavrin
