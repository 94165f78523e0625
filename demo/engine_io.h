// Thin wrappers over the engine calls every example makes (files by name and by handle,
// field tables, the walks over an index), plus the size of the buffers the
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

// The steps of the examples that keep one data file and one index on it, each printing its
// failure ("Failed data file create.  Err: %li\n" and the like) and returning the code. The
// data file gets file id 3; a handle is stored only when its open succeeded.
int32_t create_and_open_data(const char *name, int32_t field_count, uint8_t *fields,
                             int32_t *handle);
int32_t create_and_open_index(const char *name, const char *key_expression, int32_t data_handle,
                              int32_t sort_field, int32_t *handle);
// Closes what is open (index first; a handle of 0 is not open), printing a failed close. The
// result is that of the last close, or `failure` when none was made.
int32_t close_index_and_data(int32_t index, int32_t data, int32_t failure);

// How a walk over an index is announced, shown and ended: by key (FIRST_KEY_XB, NEXT_KEY_XB)
// or by key and record (GET_FIRST_XB, GET_NEXT_XB). The texts are printf formats.
struct IndexWalk {
  int32_t first;
  int32_t next;
  const char *heading;  // of the record count
  const char *row;      // with display on, after each key: the key, its record number and
                        // the record as text (a format may leave the record out)
  const char *failure;  // of the code that ended the walk before the end of the index
  const char *done;     // of the seconds and the number of keys
};
extern const IndexWalk kKeyWalk;
extern const IndexWalk kKeyAndRecordWalk;

// Walks the index of pack's field 2 from its first key to its end: the heading with count,
// then each key (shown when display is on), timed. The key buffer (kKeyBufferSize bytes) is
// zeroed first; a record buffer, when the pack has one, must hold the record length plus
// kTextGuard NUL bytes. Returns 0 when the walk reached the end of the index, else the
// failing code after its message.
int32_t walk_index(const IndexWalk &walk, AccessPack *pack, long count, bool display);

// The two walks that end the load and transaction examples: by key, then by key and record.
int32_t walk_keys_then_records(int32_t index, char *key, uint8_t *record, long count,
                               bool display);

}  // namespace demo
