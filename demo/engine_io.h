// Thin wrappers over the engine calls every example makes (files by name and by handle,
// field tables, the key walks of the load examples), plus the size of the buffers the
// examples print as text. Each wrapper fills one pack, calls engine_call and returns its code.
#pragma once

#include <cstdint>

#include "tavrin.h"

namespace demo {

// Key buffers hold the longest key (64 bytes) and a few NUL bytes behind it, so a key
// printed with "%s" always ends inside the buffer.
constexpr int kKeyBufferSize = 68;

// Record and memo buffers get this many NUL bytes behind their contents for the same reason.
constexpr int kTextGuard = 1;

// Open mode of every file the demo opens: read and write, others may read and write.
constexpr int32_t kOpenMode = 66;
constexpr int32_t kNodeSize = 512;
// Index flag: duplicate keys allowed (bit 16 of the sort field).
constexpr int32_t kDuplicatesFlag = 0x10000;

// One field of a field table: name, type letter, length, decimals.
struct FieldSpec {
  const char *name;
  char type;
  uint8_t length;
  uint8_t decimals;
};

// Writes count 32-byte descriptors into table (count * 32 bytes, zeroed first).
void fill_field_table(uint8_t *table, const FieldSpec *fields, int count);

int32_t delete_file(const char *name);
int32_t create_data(const char *name, int32_t field_count, uint8_t *fields, int32_t file_id);
int32_t open_data(const char *name, int32_t *handle);
int32_t close_data(int32_t handle);
int32_t create_index(const char *name, const char *key_expression, int32_t data_handle,
                     int32_t sort_field);
int32_t open_index(const char *name, int32_t data_handle, int32_t *handle);
int32_t close_index(int32_t handle);
// SET_SYSVARS; *old receives the value it replaced when not null.
int32_t set_sysvar(int32_t item, intptr_t value, intptr_t *old);

// The pack a pack-list result names: |result| counted from 1 along a list of `packs`. A
// result beyond the list is a code the entry point refused the whole call with, which it
// left in the first pack: 1 then.
int list_position(int32_t result, int packs);

// Copies text into a field of len bytes: at most len characters, the rest NUL bytes.
void put_text(uint8_t *field, const char *text, int len);

// The two walks that end the load examples: keys only (FIRST_KEY_XB, NEXT_KEY_XB), then keys
// and records (GET_FIRST_XB, GET_NEXT_XB), each announced with the record count, timed and,
// with display on, each key (and record) shown. They return 0 when the walk reached the end
// of the index, else the failing code after its message. The pack's field 2 names the index;
// record must hold the record length plus kTextGuard NUL bytes.
int32_t walk_keys(AccessPack *pack, char *key, long count, bool display);
int32_t walk_keys_and_records(AccessPack *pack, char *key, uint8_t *record, long count,
                              bool display);

}  // namespace demo
