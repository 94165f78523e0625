// Handlers of the index-file functions 30 to 37, the key functions 60 to 69 and the walk of
// many keys (102): each moves
// its pack's fields into one index operation and stores the outputs when it succeeded.
#include "api/handlers.h"
#include "index/index.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

namespace {

// A key function that gives a key and a record number.
template <int32_t (*op)(int32_t, void *, uint32_t *)>
int32_t run_key_out(AccessPack &p) {
  // The key is written straight into the caller's buffer, but the record number waits in a local
  // until the code is known. After a failure recno still holds the caller's value, while the key
  // buffer holds whatever the operation left in it.
  uint32_t recno = 0;
  int32_t rc = op(p.handle, p.key, &recno);
  if (rc == 0) p.recno = static_cast<int32_t>(recno);
  return finish(p, rc);
}

}  // namespace

// Creating gives back only a code, no handle: the caller has to open the new file with
// run_open_index_xb to work with it. The argument struct starts zeroed, so a member added to it
// later is 0 until it is set here.
int32_t run_create_index_xb(CreateIndexPack &p) {
  CreateIndexArgs a{};
  a.name = p.name;
  a.expression = p.key_expression;
  a.data_handle = p.data_handle;
  a.sort_field = static_cast<uint32_t>(p.sort_field);
  a.country_code = p.country_code;
  a.collation = p.collation;
  a.node_size = static_cast<uint32_t>(p.node_size);
  return finish(p, create_index(a));
}

int32_t run_open_index_xb(OpenIndexPack &p) {
  int32_t handle = 0;
  int32_t rc = open_index(p.name, static_cast<uint32_t>(p.open_mode), p.data_handle, &handle);
  // Unlike run_open_data_xb, no nonzero code comes with a usable handle here.
  if (rc == 0) p.handle = handle;
  return finish(p, rc);
}

int32_t run_close_index_xb(HandlePack &p) {
  return finish(p, close_index(p.handle));
}

int32_t run_stat_index_xb(StatIndexPack &p) {
  IndexStat s{};
  int32_t rc = stat_index(p.handle, &s);
  if (rc != 0) return finish(p, rc);
  p.kind = static_cast<int32_t>(s.kind);
  // The state word holds two 16-bit values, split over two fields. A state of 0x00320003 gives
  // state_low 3 and progress 50.
  p.state_low = static_cast<int32_t>(s.state & 0xFFFF);
  p.progress = static_cast<int32_t>(s.state >> 16);
  p.header_found = static_cast<int32_t>(s.reserved);
  p.data_handle = s.data_handle;
  p.open_mode = static_cast<int32_t>(s.open_mode);
  p.file_name = s.file_name;
  p.signature = static_cast<int32_t>(s.signature);
  p.key_expression = s.key_expression;
  p.key_count = static_cast<int32_t>(s.key_count);
  p.key_length = static_cast<int32_t>(s.key_length);
  p.current_recno = static_cast<int32_t>(s.current_recno);
  p.current_key = s.current_key;
  p.block = s.block;
  p.code_page = static_cast<int32_t>(s.code_page);
  p.country_code = static_cast<int32_t>(s.country_code);
  p.collation = s.collation;
  p.node_size = static_cast<int32_t>(s.node_size);
  p.sort_field = static_cast<int32_t>(s.sort_field);
  p.lock_count = static_cast<int32_t>(s.lock_count);
  return finish(p, rc);
}

int32_t run_read_index_header_xb(HandlePack &p) {
  return finish(p, read_index_header(p.handle));
}

// The journal mark is set before the header is written, and it does not depend on the outcome of
// the flush. Index handlers call os_journal_mark directly where the data handlers go through
// mark_commit_point.
int32_t run_flush_index_xb(HandlePack &p) {
  os_journal_mark(p.handle);
  return finish(p, flush_index_header(p.handle));
}

int32_t run_copy_index_header_xb(HandleNamePack &p) {
  return finish(p, copy_index_header(p.handle, p.name));
}

int32_t run_zap_index_xb(HandlePack &p) {
  os_journal_mark(p.handle);
  return finish(p, zap_index(p.handle));
}

// These five differ only in the operation, which is bound at compile time as a template argument.
// It must therefore have exactly the signature run_key_out names.
int32_t run_first_key_xb(AccessPack &p) { return run_key_out<first_key>(p); }
int32_t run_next_key_xb(AccessPack &p) { return run_key_out<next_key>(p); }
int32_t run_prev_key_xb(AccessPack &p) { return run_key_out<prev_key>(p); }
int32_t run_last_key_xb(AccessPack &p) { return run_key_out<last_key>(p); }
int32_t run_current_key_xb(AccessPack &p) { return run_key_out<current_key>(p); }

int32_t run_next_keys_xb(KeysPack &p) {
  // A negative buffer length becomes 0. A bare cast would turn -5 into 4294967291 and let the walk
  // write far past the caller's buffer.
  KeyBatch batch{p.buffer, p.buffer_len > 0 ? static_cast<uint32_t>(p.buffer_len) : 0u, 0, 0};
  int32_t rc = next_keys(p.handle, p.from_first != 0, &batch);
  // The test is on entry_len and not on rc, so the count of keys already delivered also goes out
  // with a nonzero code. With an unresolved handle both fields keep the caller's values.
  if (batch.entry_len != 0) {  // the handle was resolved
    p.entry_len = static_cast<int32_t>(batch.entry_len);
    p.count = static_cast<int32_t>(batch.count);
  }
  return finish(p, rc);
}

// Here the key is what the caller looks for, and only the record number is an output.
int32_t run_equal_key_xb(AccessPack &p) {
  uint32_t recno = 0;
  int32_t rc = equal_key(p.handle, p.key, &recno);
  if (rc == 0) p.recno = static_cast<int32_t>(recno);
  return finish(p, rc);
}

int32_t run_store_key_xb(AccessPack &p) {
  return finish(p, store_key(p.handle, p.key, static_cast<uint32_t>(p.recno)));
}

// The entry is chosen by the key alone: a record number in the pack is not passed on and has no
// effect.
int32_t run_delete_key_xb(AccessPack &p) {
  return finish(p, delete_key(p.handle, p.key));
}

// Here record is the input and key the output buffer, which must have room for a whole key of this
// index.
int32_t run_build_key_xb(AccessPack &p) {
  return finish(p, build_key(p.handle, p.record, p.key));
}

// Differs from run_build_key_xb in that the record number goes in as well. It is input only, so
// recno is never changed.
int32_t run_get_key_for_record_xb(AccessPack &p) {
  return finish(p, key_for_record(p.handle, p.record, static_cast<uint32_t>(p.recno), p.key));
}

}  // namespace tavrin
