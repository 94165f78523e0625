// Data files (DBF): the operations other subsystems call. Each returns 0 or a result code.
#pragma once

#include <cstdint>

#include "tavrin.h"

namespace tavrin {

// The data control block of an open data file: 8306 when the handle is not open, 8308 when it
// is an index file.
int32_t lookup_data(int32_t handle, DataControlBlock **block);

// The work of CLOSE_DATA_XB: header written when changed, file and memo file closed, block
// released; 8193 to 8199 for a close that went only part of the way.
int32_t close_data(int32_t handle);

// The work of FLUSH_DATA_XB and READ_DATA_HEADER_XB.
int32_t flush_data_header(int32_t handle);
int32_t reload_data_header(int32_t handle);

// Record operations (recno from 1). read_record is GET_RECORD_XB's work, write_record
// UPDATE_RECORD_XB's; append_record appends to a block already looked up (ADD_RECORD_XB's work
// without the look-up) and gives the new record number.
int32_t read_record(int32_t handle, uint32_t recno, void *buffer);
int32_t write_record(int32_t handle, uint32_t recno, const void *buffer);
int32_t append_record(int32_t handle, DataControlBlock *block, const void *buffer,
                      uint32_t *recno);

// A field by its 10-byte name (compared exactly): 0-based index, type, length, decimals and
// position counted from the first byte after the delete mark; 8604 when not found.
struct FieldInfo {
  uint32_t index;
  uint8_t type;
  uint32_t length;
  uint8_t decimals;
  uint32_t position;
};
int32_t find_field(const DataControlBlock *block, const char *name, FieldInfo *out);

// Header image accessors of an open data file.
uint8_t *data_header(DataControlBlock *block);
const uint8_t *data_header(const DataControlBlock *block);
uint32_t data_record_count(const DataControlBlock *block);
uint32_t data_record_length(const DataControlBlock *block);
uint32_t data_header_length(const DataControlBlock *block);

}  // namespace tavrin
