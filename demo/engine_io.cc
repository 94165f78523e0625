/*
 * Turns each engine operation into a filled pack, one engine_call and a returned code, where 0
 * means success. On top of these single calls stand the steps that create, open and close a data
 * file with its index, which print their own failures. The index walks drive one pack through a
 * first call and repeated next calls, taking function codes and texts from an IndexWalk. Handles
 * flow from the open wrappers into the later calls and must stay open while those use them.
 */
#include "engine_io.h"

#include <cstdio>
#include <cstring>

#include "console.h"

namespace demo {

void fill_field_table(uint8_t *table, const FieldSpec *fields, int count) {
  std::memset(table, 0, static_cast<size_t>(count) * 32);
  for (int i = 0; i < count; ++i) {
    uint8_t *d = table + i * 32;
    // At most 10 characters are copied, so byte 10 keeps its zero and ends the name just before
    // the type letter at byte 11.
    std::strncpy(reinterpret_cast<char *>(d), fields[i].name, 10);
    d[11] = static_cast<uint8_t>(fields[i].type);
    d[16] = fields[i].length;
    d[17] = fields[i].decimals;
  }
}

int32_t delete_file(const char *name) {
  FilePack p{};
  p.func = DELETE_FILE_XB;
  p.name = name;
  return engine_call(&p);
}

int32_t create_data(const char *name, int32_t field_count, uint8_t *fields, int32_t file_id) {
  CreateDataPack p{CREATE_DATA_XB, 0, name, field_count, fields, file_id};
  return engine_call(&p);
}

int32_t open_data(const char *name, int32_t *handle) {
  OpenDataPack p{OPEN_DATA_XB, 0, 0, name, kOpenMode};
  int32_t rc = engine_call(&p);
  if (rc == 0) *handle = p.handle;
  return rc;
}

int32_t close_data(int32_t handle) {
  HandlePack p{CLOSE_DATA_XB, 0, handle, 0};
  return engine_call(&p);
}

int32_t create_index(const char *name, const char *key_expression, int32_t data_handle,
                     int32_t sort_field) {
  CreateIndexPack p{CREATE_INDEX_XB, 0, name, key_expression, data_handle, sort_field, 0, 0,
                    nullptr, kNodeSize};
  return engine_call(&p);
}

int32_t open_index(const char *name, int32_t data_handle, int32_t *handle) {
  OpenIndexPack p{OPEN_INDEX_XB, 0, 0, name, kOpenMode, data_handle};
  int32_t rc = engine_call(&p);
  if (rc == 0) *handle = p.handle;
  return rc;
}

int32_t close_index(int32_t handle) {
  HandlePack p{CLOSE_INDEX_XB, 0, handle, 0};
  return engine_call(&p);
}

int32_t set_sysvar(int32_t item, intptr_t value, intptr_t *old) {
  SysvarPack p{SET_SYSVARS, 0, item, value};
  int32_t rc = engine_call(&p);
  // The call hands the former value back in the same field that carried the new one, so it is read
  // only after success.
  if (rc == 0 && old != nullptr) *old = p.value;
  return rc;
}

int list_position(int32_t result, int packs) {
  // With two packs, -2 gives position 2, while 8501 lies beyond the list and gives 1.
  long at = result < 0 ? -static_cast<long>(result) : static_cast<long>(result);
  return at >= 1 && at <= packs ? static_cast<int>(at) : 1;
}

void put_text(uint8_t *field, const char *text, int len) {
  // strncpy adds no NUL when the text fills the field: nine digits in a 9-byte field end right
  // where the next field begins.
  std::strncpy(reinterpret_cast<char *>(field), text, static_cast<size_t>(len));
}

int32_t create_and_open_data(const char *name, int32_t field_count, uint8_t *fields,
                             int32_t *handle) {
  if (int32_t rc = create_data(name, field_count, fields, 3)) {
    std::printf("Failed data file create.  Err: %li\n", static_cast<long>(rc));
    return rc;
  }
  if (int32_t rc = open_data(name, handle)) {
    std::printf("Failed data file open.  Err: %li\n", static_cast<long>(rc));
    return rc;
  }
  return 0;
}

int32_t create_and_open_index(const char *name, const char *key_expression, int32_t data_handle,
                              int32_t sort_field, int32_t *handle) {
  if (int32_t rc = create_index(name, key_expression, data_handle, sort_field)) {
    std::printf("Failed index file create.  Err: %li\n", static_cast<long>(rc));
    return rc;
  }
  if (int32_t rc = open_index(name, data_handle, handle)) {
    std::printf("Failed index file open.  Err: %li\n", static_cast<long>(rc));
    return rc;
  }
  return 0;
}

int32_t close_index_and_data(int32_t index, int32_t data, int32_t failure) {
  int32_t result = failure;
  if (index != 0) {
    // The index goes first because it was opened against the data handle.
    result = close_index(index);
    if (result != 0) std::printf("Failed index file close.  Err: %li\n", static_cast<long>(result));
  }
  if (data != 0) {
    result = close_data(data);
    if (result != 0) std::printf("Failed data file close.  Err: %li\n", static_cast<long>(result));
  }
  return result;
}

// This row format has no place for the record text that walk_index passes as a third argument;
// printf ignores surplus arguments. The closing \r makes each row overwrite the one before.
const IndexWalk kKeyWalk = {FIRST_KEY_XB,
                            NEXT_KEY_XB,
                            " Accessing %ld keys...     ",
                            "%s  %9.9lu\r",
                            "Failed KEY access.  Err: %li\n",
                            "took %lu secs. for %ld keys\n"};
const IndexWalk kKeyAndRecordWalk = {GET_FIRST_XB,
                                     GET_NEXT_XB,
                                     " Accessing %ld keys+recs...",
                                     "%s  %9.9lu   %s\r",
                                     "Failed GET access.  Err: %li\n",
                                     "took %lu secs. for %ld keys & records\n"};

int32_t walk_index(const IndexWalk &walk, AccessPack *pack, long count, bool display) {
  // Clears what an earlier walk left, so a shorter key is not followed by old characters when
  // printed.
  std::memset(pack->key, 0, kKeyBufferSize);
  const char *key = static_cast<const char *>(pack->key);
  const char *record = pack->record != nullptr ? static_cast<const char *>(pack->record) : "";
  std::printf(walk.heading, count);
  if (display) std::printf("\n");
  unsigned long start = now_seconds();
  long keys = 0;
  // The same pack serves the whole walk; only its function changes here, from the first call to
  // the next ones.
  pack->func = walk.first;
  int32_t rc = engine_call(pack);
  while (rc == 0) {
    ++keys;
    if (display) {
      std::printf(walk.row, key, static_cast<unsigned long>(pack->recno), record);
    }
    pack->func = walk.next;
    rc = engine_call(pack);
  }
  if (display) std::printf("\n...");
  // Reaching the end of the index is the normal way out. If the very first call reports it, the
  // walk succeeds with 0 keys.
  if (rc != XB_END_OF_INDEX) {
    std::printf(walk.failure, static_cast<long>(rc));
    return rc;
  }
  // Prints the keys actually met, whereas count was only announced in the heading.
  std::printf(walk.done, now_seconds() - start, keys);
  return 0;
}

int32_t walk_keys_then_records(int32_t index, char *key, uint8_t *record, long count,
                               bool display) {
  // The record pointer is null for the walk by key, and walk_index then prints an empty text in
  // its place. It is set before the second walk, which is skipped if the first fails.
  AccessPack pack{FIRST_KEY_XB, 0, index, 0, nullptr, key, nullptr};
  if (int32_t rc = walk_index(kKeyWalk, &pack, count, display)) return rc;
  pack.record = record;
  return walk_index(kKeyAndRecordWalk, &pack, count, display);
}

}  // namespace demo
