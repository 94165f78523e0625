// The state of the multi-file functions that EXIT_XB must be able to release when a call was
// cut short: the reindex work file. Their work buffers are held in core's work-buffer slots.
#pragma once

#include <cstdint>

namespace tavrin {

// Handle of the reindex work file (0 when none); its name is in the first 1024 bytes of the
// reindex work buffer.
int32_t reindex_work_file();
void set_reindex_work_file(int32_t handle);

}  // namespace tavrin

namespace tavrin {

// The merge of REINDEX_XB picks the next entry through a tournament tree over the runs. With
// this set, it scans every run for each entry instead, as a plain reference that tests
// compare the files against byte for byte.
void set_reindex_merge_by_scan(bool scan);
bool reindex_merge_by_scan();

}  // namespace tavrin

namespace tavrin {

// The size of REINDEX_XB's work buffer for the setting of XB_SV_REINDEX_BUFFER: 0 gives
// 147456; a smaller value is raised to 49152; then cut down to a multiple of 4096.
uint32_t reindex_work_buffer_size();

}  // namespace tavrin
