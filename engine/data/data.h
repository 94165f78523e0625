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

}  // namespace tavrin
