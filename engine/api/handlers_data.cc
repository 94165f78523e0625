// Handlers of the data-file functions 20 to 27 and the record functions 40 to 47: each moves
// its pack's fields to one operation of engine/data and stores the outputs on success.
#include <cstring>

#include "api/handlers.h"
#include "data/data.h"
#include "tavrin.h"

namespace tavrin {

// The file_id field carries two values. The low byte is the file id, and byte 1 is the language
// driver when the upper half is exactly 1. So 0x00016503 gives id 0x03 and driver 0x65, while
// 0x00026503 gives id 0x03 and driver 0.
int32_t run_create_data_xb(CreateDataPack &p) {
  const char *name = p.name;
  uint32_t field_count = static_cast<uint32_t>(p.field_count);
  void *fields = p.fields;
  uint32_t id_field = static_cast<uint32_t>(p.file_id);
  uint8_t file_id = static_cast<uint8_t>(id_field);
  // The language driver counts only with bits 16 to 31 exactly 1 (XB_FILE_ID_CODE_PAGE);
  // a program that leaves other bits there gets byte 29 at 0 as before.
  uint8_t driver = (id_field >> 16) == 1 ? static_cast<uint8_t>(id_field >> 8) : 0;
  return finish(p, create_data(name, field_count, fields, file_id, driver));
}

// A nonzero code does not always mean that no file is open. With the two memo codes below, the
// caller gets both an error in field 1 and a live handle that still has to be closed. After other
// codes the handle field keeps what the caller put there.
int32_t run_open_data_xb(OpenDataPack &p) {
  const char *name = p.name;
  uint32_t mode = static_cast<uint32_t>(p.open_mode);
  int32_t handle = 0;
  int32_t rc = open_data(name, mode, &handle);
  // Without its memo file the data file is open all the same: its handle goes out too.
  if (rc == 0 || rc == XB_MEMO_NOT_OPENED || rc == XB_MEMO_LAYOUT_UNKNOWN) p.handle = handle;
  return finish(p, rc);
}

int32_t run_close_data_xb(HandlePack &p) {
  int32_t handle = p.handle;
  return finish(p, close_data(handle));
}

// The operation fills a local snapshot, and the pack is touched only once that succeeded, so a
// failed call changes nothing but field 1. Success returns a plain 0 because field 1 is already 0.
int32_t run_stat_data_xb(StatDataPack &p) {
  int32_t handle = p.handle;
  DataStat s{};
  if (int32_t rc = stat_data(handle, &s)) return finish(p, rc);
  p.kind = static_cast<int32_t>(s.kind);
  // Only bits 0 to 15 of the state word go out here. The index counterpart, run_stat_index_xb,
  // also passes the upper half out, as its progress field.
  p.state_low = static_cast<int32_t>(s.state & 0xFFFFu);
  p.tail_found = static_cast<int32_t>(s.tail_found);  // the state word's high half is 0
  p.language_driver = s.language_driver;
  p.field_count = static_cast<int32_t>(s.field_count);
  p.open_mode = static_cast<int32_t>(s.open_mode);
  p.file_name = s.file_name;
  p.file_id = s.file_id;
  p.update_date = static_cast<int32_t>(s.update_date);
  p.record_count = static_cast<int32_t>(s.record_count);
  p.record_length = static_cast<int32_t>(s.record_length);
  p.header_byte14 = s.header_byte14;
  p.header_byte15 = s.header_byte15;
  p.block = s.block;
  p.memo_handle = s.memo_handle;
  p.memo_block_size = static_cast<int32_t>(s.memo_block_size);
  p.memo_state = static_cast<int32_t>(s.memo_state);
  p.last_memo_block = static_cast<int32_t>(s.last_memo_block);
  p.last_memo_length = static_cast<int32_t>(s.last_memo_length);
  p.lock_count = static_cast<int32_t>(s.lock_count);
  return 0;
}

int32_t run_read_data_header_xb(HandlePack &p) {
  int32_t handle = p.handle;
  return finish(p, reload_data_header(handle));
}

// The commit point is marked before the header is flushed, and whether or not the flush then
// succeeds. The caller sees only the code of the flush.
int32_t run_flush_data_xb(HandlePack &p) {
  int32_t handle = p.handle;
  mark_commit_point(handle);
  return finish(p, flush_data_header(handle));
}

int32_t run_copy_data_header_xb(HandleNamePack &p) {
  int32_t handle = p.handle;
  const char *name = p.name;
  return finish(p, copy_data_header(handle, name));
}

// Marks a commit point first, in the same order as run_flush_data_xb.
int32_t run_zap_data_xb(HandlePack &p) {
  int32_t handle = p.handle;
  mark_commit_point(handle);
  return finish(p, zap_data(handle));
}

// The descriptor field is both input and output: it brings the wanted field name in and takes the
// found descriptor back. field_number works the same way, so both are read before anything is
// stored.
int32_t run_get_descriptor_xb(DescriptorPack &p) {
  int32_t handle = p.handle;
  uint32_t field_number = static_cast<uint32_t>(p.field_number);
  // All bytes of the field are copied and no terminator is added, so describe_field cannot count
  // on a zero byte after a name that fills the array.
  char name[sizeof p.descriptor];
  std::memcpy(name, p.descriptor, sizeof name);
  uint32_t number = 0;
  uint32_t position = 0;
  // Starts without a value and is copied to the pack only after a 0, so describe_field must fill
  // every byte of it whenever it succeeds. After a failure the caller's name is still in the pack
  // for another try.
  uint8_t descriptor[sizeof p.descriptor];
  int32_t rc = describe_field(handle, field_number, name, &number, &position, descriptor);
  if (rc != 0) return finish(p, rc);
  p.field_number = static_cast<int32_t>(number);
  p.position = static_cast<int32_t>(position);
  std::memcpy(p.descriptor, descriptor, sizeof descriptor);
  return 0;
}

int32_t run_get_record_xb(AccessPack &p) {
  int32_t handle = p.handle;
  // The cast keeps the bits: a record number of -1 reaches get_record as 4294967295, not as a
  // negative value. The update, delete and undelete handlers convert theirs the same way.
  uint32_t recno = static_cast<uint32_t>(p.recno);
  void *record = p.record;
  return finish(p, get_record(handle, recno, record));
}

int32_t run_get_records_xb(RecordsPack &p) {
  uint32_t copied = 0;
  int32_t rc = get_records(p.handle, static_cast<uint32_t>(p.first), p.count, p.buffer,
                           p.buffer_len, &copied);
  // Stored before the code is looked at, so a call that fails part way can still tell how many
  // records it copied. It is 0 when get_records set nothing.
  p.copied = static_cast<int32_t>(copied);
  return finish(p, rc);
}

// The new record's number comes back in recno, and whatever the caller had there is ignored as
// input. After a failure that old value stays.
int32_t run_add_record_xb(AccessPack &p) {
  int32_t handle = p.handle;
  const void *record = p.record;
  uint32_t recno = 0;
  if (int32_t rc = add_record(handle, record, &recno)) return finish(p, rc);
  p.recno = static_cast<int32_t>(recno);
  return 0;
}

int32_t run_update_record_xb(AccessPack &p) {
  int32_t handle = p.handle;
  uint32_t recno = static_cast<uint32_t>(p.recno);
  const void *record = p.record;
  return finish(p, write_record(handle, recno, record));
}

// Deleting and undeleting are one operation with opposite flags, so a change to mark_record
// affects both handlers.
int32_t run_delete_record_xb(AccessPack &p) {
  int32_t handle = p.handle;
  uint32_t recno = static_cast<uint32_t>(p.recno);
  return finish(p, mark_record(handle, recno, true));
}

int32_t run_undelete_record_xb(AccessPack &p) {
  int32_t handle = p.handle;
  uint32_t recno = static_cast<uint32_t>(p.recno);
  return finish(p, mark_record(handle, recno, false));
}

// Marks a commit point before the operation, as packing does. The handlers that add, update,
// delete or undelete a record do not mark one themselves.
int32_t run_remove_last_record_xb(AccessPack &p) {
  int32_t handle = p.handle;
  int32_t recno = p.recno;
  mark_commit_point(handle);
  return finish(p, remove_last_record(handle, recno));
}

int32_t run_pack_records_xb(AccessPack &p) {
  int32_t handle = p.handle;
  mark_commit_point(handle);
  return finish(p, pack_records(handle));
}

}  // namespace tavrin
