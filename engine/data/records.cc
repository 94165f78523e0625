// Record operations: reading, appending, rewriting and marking records by number, removing
// the last record, and packing out deleted records in one pass of large chunks. Record counts
// and lengths come from the header image; each record moves by one positional read or write.
#include <cassert>
#include <cerrno>
#include <cstring>

#include "core/damage.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "data/data_int.h"
#include "os/os.h"

namespace tavrin {

namespace {

constexpr uint32_t kDefaultPackBuffer = 131072;

// Records per pack chunk: XB_SV_PACK_BUFFER or the whole file up to 128 KB, divided by
// the record length; XB_PACK_BUFFER_SMALL when not one record fits.
int32_t pack_chunk_records(uint32_t count, uint32_t record_len, uint32_t *per_chunk) {
  uint64_t buffer = sysvar_u32(XB_SV_PACK_BUFFER);
  if (buffer == 0) {
    buffer = static_cast<uint64_t>(count) * record_len;
    if (buffer > kDefaultPackBuffer) buffer = kDefaultPackBuffer;
  }
  uint64_t n = buffer / record_len;
  if (n == 0) return XB_PACK_BUFFER_SMALL;
  *per_chunk = n > count ? count : static_cast<uint32_t>(n);
  return 0;
}

// Drops the records marked deleted from n records in buf, moving each run of kept records
// down in one copy; gives the number kept.
uint32_t compact_chunk(uint8_t *buf, uint32_t n, uint32_t record_len) {
  uint32_t kept = 0;
  uint32_t i = 0;
  while (i < n) {
    while (i < n && buf[static_cast<size_t>(i) * record_len] == dbf::kDeletedMark) ++i;
    uint32_t run_start = i;
    while (i < n && buf[static_cast<size_t>(i) * record_len] != dbf::kDeletedMark) ++i;
    uint32_t run = i - run_start;
    if (run != 0 && run_start != kept) {
      std::memmove(buf + static_cast<size_t>(kept) * record_len,
                   buf + static_cast<size_t>(run_start) * record_len,
                   static_cast<size_t>(run) * record_len);
    }
    kept += run;
  }
  return kept;
}

// The pass of PACK_RECORDS_XB through the records from first_offset, with buf holding
// per_chunk records; gives the number of records kept and the end of the kept records.
int32_t pack_pass(int32_t handle, const DataControlBlock *block, uint32_t first_offset,
                  uint8_t *buf, uint32_t per_chunk, uint32_t *kept_out, uint32_t *end_out) {
  uint32_t record_len = data_record_length(block);
  uint32_t remaining = data_record_count(block);
  uint32_t read_pos = first_offset;
  uint32_t write_pos = first_offset;
  uint32_t kept = 0;
  while (remaining > 0) {
    uint32_t n = remaining < per_chunk ? remaining : per_chunk;
    uint32_t bytes = n * record_len;
    if (int32_t rc = os_read_exact_at(handle, read_pos, buf, bytes)) return rc;
    read_pos += bytes;
    remaining -= n;
    uint32_t kept_here = compact_chunk(buf, n, record_len);
    if (kept_here == 0) continue;
    uint32_t kept_bytes = kept_here * record_len;
    if (int32_t rc = os_write_all_at(handle, write_pos, buf, kept_bytes)) return rc;
    write_pos += kept_bytes;
    kept += kept_here;
  }
  *kept_out = kept;
  *end_out = write_pos;
  return 0;
}

}  // namespace

int32_t seek_record(int32_t handle, uint32_t recno, DataControlBlock **block_out,
                    uint32_t *offset) {
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  if (recno == 0 || recno > data_record_count(block)) return XB_BAD_RECORD_NUMBER;
  if (data_record_length(block) == 0) return report_damage(XB_ZERO_LENGTH);
  if (int32_t rc = record_offset(block, recno, offset)) return rc;
  *block_out = block;
  return 0;
}

int32_t read_record(int32_t handle, uint32_t recno, void *buffer) {
  DataControlBlock *block = nullptr;
  uint32_t offset = 0;
  if (int32_t rc = seek_record(handle, recno, &block, &offset)) return rc;
  return os_read_exact_at(handle, offset, buffer, data_record_length(block));
}

int32_t get_record(int32_t handle, uint32_t recno, void *buffer) {
  if (buffer == nullptr) return XB_NO_RECORD_BUFFER;
  return read_record(handle, recno, buffer);
}

int32_t get_records(int32_t handle, uint32_t first, int32_t count, void *buffer,
                    int32_t buffer_len, uint32_t *copied) {
  *copied = 0;
  if (buffer == nullptr) return XB_NO_RECORD_BUFFER;
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  if (count < 0 || buffer_len < 0) return EINVAL;
  uint32_t offset = 0;
  if (int32_t rc = seek_record(handle, first, &block, &offset)) return rc;
  const uint32_t record_len = data_record_length(block);
  const uint32_t fit = static_cast<uint32_t>(buffer_len) / record_len;
  if (fit == 0) return XB_RECORDS_BUFFER_SMALL;
  const uint32_t left = data_record_count(block) - first + 1;  // first is within the count
  uint32_t n = static_cast<uint32_t>(count);
  if (n > left) n = left;
  if (n > fit) n = fit;
  if (n == 0) return 0;
  // The last record must lie within the file's limit as GET_RECORD_XB of it would check.
  uint32_t last_offset = 0;
  if (int32_t rc = seek_record(handle, first + n - 1, &block, &last_offset)) return rc;
  if (static_cast<uint64_t>(last_offset) + record_len > 0xFFFFFFFFu) return XB_FILE_TOO_LARGE;
  const uint32_t bytes = n * record_len;  // at most buffer_len
  uint32_t got = 0;
  if (int32_t rc = os_read_at(handle, offset, buffer, bytes, &got)) return rc;
  *copied = got / record_len;
  return got < bytes ? XB_SHORT_READ : 0;
}

int32_t write_record(int32_t handle, uint32_t recno, const void *buffer) {
  if (buffer == nullptr) return XB_NO_RECORD_BUFFER;
  DataControlBlock *block = nullptr;
  uint32_t offset = 0;
  if (int32_t rc = seek_record(handle, recno, &block, &offset)) return rc;
  return os_write_all_at(handle, offset, buffer, data_record_length(block));
}

int32_t mark_record(int32_t handle, uint32_t recno, bool deleted) {
  DataControlBlock *block = nullptr;
  uint32_t offset = 0;
  if (int32_t rc = seek_record(handle, recno, &block, &offset)) return rc;
  const uint8_t mark = deleted ? dbf::kDeletedMark : dbf::kActiveMark;
  return os_write_all_at(handle, offset, &mark, 1);
}

int32_t remove_last_record(int32_t handle, int32_t recno) {
  if (recno <= 0) return XB_BAD_RECORD_NUMBER;
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  if (int32_t rc = reload_data_header(handle)) return rc;
  uint32_t count = data_record_count(block);
  if (static_cast<uint32_t>(recno) != count) return XB_BAD_RECORD_NUMBER;
  set_data_record_count(block, count - 1);
  state_set(&block->state, XB_STATE_CHANGED);
  return flush_data_header(handle);
}

int32_t pack_records(int32_t handle) {
  assert(engine_mutex_held());
  DataControlBlock *block = nullptr;
  uint32_t first_offset = 0;
  if (int32_t rc = seek_record(handle, 1, &block, &first_offset)) return rc;
  uint32_t count = data_record_count(block);
  uint32_t record_len = data_record_length(block);
  // Every record read must start within the file's limit, the last one too.
  uint32_t last_offset = 0;
  if (int32_t rc = record_offset(block, count, &last_offset)) return rc;
  if (static_cast<uint64_t>(last_offset) + record_len > 0xFFFFFFFFu) return XB_FILE_TOO_LARGE;
  uint32_t per_chunk = 0;
  if (int32_t rc = pack_chunk_records(count, record_len, &per_chunk)) return rc;
  uint8_t *buf = nullptr;
  if (int32_t rc = engine_alloc_as(static_cast<size_t>(per_chunk) * record_len, &buf)) {
    return rc;
  }
  set_work_buffer(WorkBuffer::kPack, buf);
  uint32_t kept = 0;
  uint32_t end = 0;
  int32_t rc = pack_pass(handle, block, first_offset, buf, per_chunk, &kept, &end);
  if (rc == 0) rc = os_set_size(handle, end);
  if (rc == 0) {
    set_data_record_count(block, kept);
    state_set(&block->state, XB_STATE_CHANGED);
    rc = flush_data_header(handle);
  }
  set_work_buffer(WorkBuffer::kPack, nullptr);
  engine_free(buf);
  return rc;
}

int32_t describe_field(int32_t handle, uint32_t field_number, const char *name,
                       uint32_t *number_out, uint32_t *position_out,
                       uint8_t descriptor_out[32]) {
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  if (field_number == 0) {
    FieldInfo info{};
    if (int32_t rc = find_field(block, name, &info)) return rc;
    field_number = info.index + 1;
  }
  if (field_number > block->field_count) return XB_BAD_FIELD_COUNT;
  const uint8_t *header = data_header(block);
  uint32_t position = 1;
  for (uint32_t i = 0; i + 1 < field_number; ++i) {
    position += descriptor_field_length(descriptor_at(header, i));
  }
  std::memcpy(descriptor_out, descriptor_at(header, field_number - 1), dbf::kDescriptorSize);
  *number_out = field_number;
  *position_out = position;
  return 0;
}

}  // namespace tavrin
