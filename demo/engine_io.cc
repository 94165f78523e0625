#include "engine_io.h"

#include <cstdio>
#include <cstring>

#include "console.h"

namespace demo {

void fill_field_table(uint8_t *table, const FieldSpec *fields, int count) {
  std::memset(table, 0, static_cast<size_t>(count) * 32);
  for (int i = 0; i < count; ++i) {
    uint8_t *d = table + i * 32;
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
  if (rc == 0 && old != nullptr) *old = p.value;
  return rc;
}

int list_position(int32_t result, int packs) {
  long at = result < 0 ? -static_cast<long>(result) : static_cast<long>(result);
  return at >= 1 && at <= packs ? static_cast<int>(at) : 1;
}

void put_text(uint8_t *field, const char *text, int len) {
  std::strncpy(reinterpret_cast<char *>(field), text, static_cast<size_t>(len));
}

int32_t walk_keys(AccessPack *pack, char *key, long count, bool display) {
  std::memset(key, 0, kKeyBufferSize);
  pack->key = key;
  std::printf(" Accessing %ld keys...     ", count);
  if (display) std::printf("\n");
  unsigned long start = now_seconds();
  long keys = 0;
  pack->func = FIRST_KEY_XB;
  int32_t rc = engine_call(pack);
  while (rc == 0) {
    ++keys;
    if (display) std::printf("%s  %9.9lu\r", key, static_cast<unsigned long>(pack->recno));
    pack->func = NEXT_KEY_XB;
    rc = engine_call(pack);
  }
  if (display) std::printf("\n...");
  if (rc != XB_END_OF_INDEX) {
    std::printf("Failed KEY access.  Err: %li\n", static_cast<long>(rc));
    return rc;
  }
  std::printf("took %lu secs. for %ld keys\n", now_seconds() - start, keys);
  return 0;
}

int32_t walk_keys_and_records(AccessPack *pack, char *key, uint8_t *record, long count,
                              bool display) {
  std::memset(key, 0, kKeyBufferSize);
  pack->key = key;
  pack->record = record;
  std::printf(" Accessing %ld keys+recs...", count);
  if (display) std::printf("\n");
  unsigned long start = now_seconds();
  long keys = 0;
  pack->func = GET_FIRST_XB;
  int32_t rc = engine_call(pack);
  while (rc == 0) {
    ++keys;
    if (display) {
      std::printf("%s  %9.9lu   %s\r", key, static_cast<unsigned long>(pack->recno),
                  reinterpret_cast<const char *>(record));
    }
    pack->func = GET_NEXT_XB;
    rc = engine_call(pack);
  }
  if (display) std::printf("\n...");
  if (rc != XB_END_OF_INDEX) {
    std::printf("Failed GET access.  Err: %li\n", static_cast<long>(rc));
    return rc;
  }
  std::printf("took %lu secs. for %ld keys & records\n", now_seconds() - start, keys);
  return 0;
}

}  // namespace demo
