// Data files (DBF): the operations other subsystems and the handlers of functions 20 to 27
// and 40 to 47 call. Each returns 0 or a result code; outputs are written only on 0 unless
// stated. Callers hold the engine mutex, except for stat_data. Every operation that takes a
// handle returns XB_NOT_OPEN when it is not open and XB_WRONG_KIND when it is an index file.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "core/damage.h"
#include "core/engine_state.h"
#include "data/dbf_format.h"
#include "os/byte_order.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

// ---- Data files ----------------------------------------------------------------------------

// The data control block of an open data file: XB_NOT_OPEN when the handle is not open,
// XB_WRONG_KIND when it is an index file.
inline int32_t lookup_data(int32_t handle, DataControlBlock **block) {
  int slot = 0;
  void *found = nullptr;
  if (int32_t rc = registry_lookup(handle, &slot, &found)) return rc;
  if (!block_is_data(found)) return XB_WRONG_KIND;
  *block = static_cast<DataControlBlock *>(found);
  return 0;
}

// CREATE_DATA_XB: builds the header from field_count 32-byte descriptors (names normalised in
// the caller's list in place) and writes a file without records; creates the memo file when
// the header names a memo layout (memo_layout_for_table). XB_BAD_FIELD_COUNT count 0 or above 255,
// XB_FIELD_NAME_TOO_LONG a name without NUL, XB_RECORD_TOO_LONG record length above 65,535, EFAULT
// a null field list, XB_MEMO_LAYOUT_UNKNOWN an id of a memo layout the engine does not write
// (nothing created); XB_FILE_EXISTS the name exists; file errors; memo errors after the data file
// exists (it stays on disk). The file is not left open. language_driver goes to header byte 29 (0:
// no code page recorded).
int32_t create_data(const char *name, uint32_t field_count, void *fields, uint8_t file_id,
                    uint8_t language_driver = 0);

// OPEN_DATA_XB: opens, reads the header image, normalises the names in memory (only clears
// after the first NUL with XB_KEEP_NAMES), attaches the memo file and gives the handle.
// The fields are the descriptors before the terminator 0x0D, which stands where the header
// length ends the descriptors or, in a FoxPro header, 263 bytes before the header's end; the
// bytes behind it stay in the image as read. XB_NO_FREE_HANDLE, the open's code, XB_SHORT_READ
// shorter than the header, XB_BAD_FIELD_COUNT a header length below 33, a field count of 0 or above
// 255, or no terminator in either place, XB_RECORD_TOO_LONG field lengths running past the record
// length, allocation errors: nothing stays open. XB_MEMO_NOT_OPENED: open without its memo file,
// *handle written all the same; XB_MEMO_LAYOUT_UNKNOWN likewise when the id names a memo layout the
// engine does not read.
int32_t open_data(const char *name, uint32_t mode, int32_t *handle);

// CLOSE_DATA_XB, also used by EXIT_XB: a changed header flushed as flush_data_header does
// (memo header included), file and memo file closed, block released. The operating system's
// code when the close is refused (the file stays open and registered); 8193 to 8199 for a
// close that went only part of the way (bit 1 the header flush, 2 the release, 4 the memo
// close failed); the file is closed then.
int32_t close_data(int32_t handle);

// FLUSH_DATA_XB, also used by BACKUP_FILE_XB, locks and transactions: when changed, the
// 32 header bytes with today's date, 0x1A after the last record, the file cut behind it and
// committed; then the memo header when changed. XB_ZERO_LENGTH record or header length 0,
// XB_FILE_TOO_LARGE an end of file past 32 bits, file errors; the changed bits stay set on failure.
int32_t flush_data_header(int32_t handle);
// A commit point of the file (a data file with its memo file, or an index file): with the
// journal on, it commits when the call ends (os_journal_mark).
void mark_commit_point(int32_t handle);

// READ_DATA_HEADER_XB: reads the 32 header bytes over the image, then the memo header
// unless the memo header image has unwritten changes (it is kept then).
// XB_HEADER_CHANGED while the header has unwritten changes, XB_SHORT_READ; XB_BAD_FIELD_COUNT or
// XB_RECORD_TOO_LONG when the header read now gives another header or record length than the file
// was opened with (the image is left as it was).
int32_t reload_data_header(int32_t handle);

// COPY_DATA_HEADER_XB: a new empty file with the source's id byte, language driver,
// descriptors and the bytes behind its terminator (the same header length), and an empty
// memo file with the memo bits. The source's names pass normalisation again. Codes as
// create_data.
int32_t copy_data_header(int32_t handle, const char *name);

// ZAP_DATA_XB: record count 0 and flushed; when the header write fails the old count is put
// back (the changed bit stays set) and its code returned; a failing memo-header write after
// it returns its code with the count at 0.
int32_t zap_data(int32_t handle);

// What a data file's length says about its records: its size, the whole records behind the
// header, the bytes of a partial record after them, and whether the end-of-file byte 0x1A
// stands right behind the last whole record (it is then not counted as a partial record).
// With read_end_byte the one byte after the whole records, when exactly one follows them, is
// read to tell (a byte that cannot be read counts as no end-of-file byte); without it, that
// byte is taken for the end-of-file byte unread. XB_ZERO_LENGTH for a record or header length
// of 0; size errors.
struct DataTail {
  uint32_t size;
  uint32_t whole_records;
  uint32_t torn_bytes;
  bool end_byte;
};
int32_t measure_data_tail(int32_t handle, const DataControlBlock *block, bool read_end_byte,
                          DataTail *out);

// What OPEN_DATA_XB found behind the header's record count: XB_TAIL_* bits and the number of
// whole records past it (STAT_DATA_XB field 5); 0 for a file whose length matched its header.
uint32_t data_tail_found(const DataControlBlock *block);

// STAT_DATA_XB, run without the mutex: a copy of the block's values.
struct DataStat {
  uint32_t kind;
  uint32_t state;
  uint32_t field_count;
  uint32_t open_mode;
  const char *file_name;        // held in the block until the file is closed
  uint8_t file_id;
  uint32_t update_date;         // year * 65536 + month * 256 + day, four-digit year
  uint32_t record_count;
  uint32_t record_length;
  uint8_t header_byte14;
  uint8_t header_byte15;
  uint8_t language_driver;      // header byte 29
  DataControlBlock *block;
  int32_t memo_handle;
  uint32_t memo_block_size;
  uint32_t memo_state;
  uint32_t last_memo_block;
  uint32_t last_memo_length;    // second word of the last memo block header
  uint32_t lock_count;
  uint32_t tail_found;          // data_tail_found
};
int32_t stat_data(int32_t handle, DataStat *out);

// ---- Fields --------------------------------------------------------------------------------

// A field by its 10-byte name (compared exactly): 0-based index, type, length, decimals and
// position counted from the first byte after the delete mark; XB_FIELD_NOT_FOUND when not found.
struct FieldInfo {
  uint32_t index;
  uint8_t type;
  uint32_t length;
  uint8_t decimals;
  uint32_t position;
};
int32_t find_field(const DataControlBlock *block, const char *name, FieldInfo *out);

// GET_DESCRIPTOR_XB: field_number 1-based, or 0 to search for the 10-byte name. Gives the
// number, the position in a record buffer (delete mark at 0, first field at 1) and the
// 32-byte in-memory descriptor. XB_FIELD_NOT_FOUND name not found, XB_BAD_FIELD_COUNT number above
// the field count.
int32_t describe_field(int32_t handle, uint32_t field_number, const char *name,
                       uint32_t *number_out, uint32_t *position_out, uint8_t descriptor_out[32]);

// Header image accessors of an open data file. The image runs past the declared array:
// it is addressed from the block's base.
inline uint8_t *data_header(DataControlBlock *block) {
  return reinterpret_cast<uint8_t *>(block) + offsetof(DataControlBlock, header);
}
inline const uint8_t *data_header(const DataControlBlock *block) {
  return reinterpret_cast<const uint8_t *>(block) + offsetof(DataControlBlock, header);
}
inline uint32_t data_record_count(const DataControlBlock *block) {
  return get_u32le(data_header(block) + dbf::kRecordCountOffset);
}
inline uint32_t data_record_length(const DataControlBlock *block) {
  return get_u16le(data_header(block) + dbf::kRecordLengthOffset);
}
inline uint32_t data_header_length(const DataControlBlock *block) {
  return get_u16le(data_header(block) + dbf::kHeaderLengthOffset);
}

// ---- Records -------------------------------------------------------------------------------
// Record numbers from 1. Records move by one positional read or write each; none of these
// reads the header from disk, except remove_last_record.

// The block and the file offset of record recno: XB_BAD_RECORD_NUMBER recno 0 or above the count,
// XB_ZERO_LENGTH record length 0, XB_FILE_TOO_LARGE offset past XB_SV_MAX_DATA_SIZE or 32 bits.
int32_t seek_record(int32_t handle, uint32_t recno, DataControlBlock **block, uint32_t *offset);

// GET_RECORD_XB's work: record-length bytes into buffer. seek_record's codes, XB_SHORT_READ.
int32_t read_record(int32_t handle, uint32_t recno, void *buffer);
// GET_RECORD_XB: XB_NO_RECORD_BUFFER for a null buffer, before the handle is looked at; then
// read_record.
int32_t get_record(int32_t handle, uint32_t recno, void *buffer);
// GET_RECORDS_XB: records first, first + 1, ... into buffer by one read, as many as count asks,
// the file's count holds and buffer_len bytes take; *copied the records written.
// XB_NO_RECORD_BUFFER (before the handle is looked at), lookup_data's codes, EINVAL a negative
// count or buffer_len, seek_record's codes for first and for the last record read,
// XB_RECORDS_BUFFER_SMALL buffer_len below one record, read errors; XB_SHORT_READ when the file
// ends first, *copied then the whole records before its end.
int32_t get_records(int32_t handle, uint32_t first, int32_t count, void *buffer,
                    int32_t buffer_len, uint32_t *copied);
// UPDATE_RECORD_XB's work: the record rewritten; the header is not marked changed.
// XB_NO_RECORD_BUFFER for a null buffer, before the handle is looked at (a file served by a view
// would copy from it).
int32_t write_record(int32_t handle, uint32_t recno, const void *buffer);
// ADD_RECORD_XB's work without the look-up: the record written after the last, the count
// raised and the header marked changed; gives the new record number. XB_ZERO_LENGTH,
// XB_FILE_TOO_LARGE (the start past XB_SV_MAX_DATA_SIZE, or the end of the file past 32 bits),
// write errors (the count is then unchanged), XB_NO_RECORD_BUFFER a null buffer (nothing written).
// Inline, below, as add_record.
inline int32_t append_record(int32_t handle, DataControlBlock *block, const void *buffer,
                             uint32_t *recno);
// Drops the records after the first count (count at most the record count), as a roll-back of
// appends: the count set back and the header written as flush_data_header does, which puts
// 0x1A after the last record kept and cuts the file there; the date of last update written is
// the 3 bytes of date (year - 1900, month, day), or today when date is null. XB_BAD_RECORD_NUMBER
// when count is above the record count; flush codes, with the count lowered and the header still
// changed.
int32_t cut_records(int32_t handle, uint32_t count, const uint8_t *date);
// ADD_RECORD_XB: XB_NO_RECORD_BUFFER for a null buffer, before the handle is looked at; look-up,
// then append_record.
inline int32_t add_record(int32_t handle, const void *buffer, uint32_t *recno);
// DELETE_RECORD_XB and UNDELETE_RECORD_XB: one byte, 0x2A or 0x20, at the record's start.
int32_t mark_record(int32_t handle, uint32_t recno, bool deleted);
// REMOVE_LAST_RECORD_XB: header reloaded (XB_HEADER_CHANGED when changed), recno must be the count
// (XB_BAD_RECORD_NUMBER otherwise, also for recno <= 0), then count - 1 and flushed.
int32_t remove_last_record(int32_t handle, int32_t recno);
// PACK_RECORDS_XB: one pass in chunks drops every record marked 0x2A, then count and
// header flushed. XB_BAD_RECORD_NUMBER no records, XB_PACK_BUFFER_SMALL a buffer smaller than one
// record, XB_FILE_TOO_LARGE, XB_SHORT_READ, file errors; when the pass fails the count in memory is
// unchanged.
int32_t pack_records(int32_t handle);

// ---- The add path, inline ---------------------------------------------------------------------
// An add is one positional write that grows the file; inline in the handler, it runs one call
// less deep when that write's system call returns.

// Offset of record recno (1-based): XB_FILE_TOO_LARGE when it passes XB_SV_MAX_DATA_SIZE or 32
// bits.
inline int32_t record_offset(const DataControlBlock *block, uint32_t recno, uint32_t *offset) {
  uint64_t pos = data_header_length(block) +
                 static_cast<uint64_t>(recno - 1) * data_record_length(block);
  if (pos > sysvar_u32(XB_SV_MAX_DATA_SIZE) || pos > 0xFFFFFFFFu) return XB_FILE_TOO_LARGE;
  *offset = static_cast<uint32_t>(pos);
  return 0;
}

inline void set_data_record_count(DataControlBlock *block, uint32_t count) {
  put_u32le(data_header(block) + dbf::kRecordCountOffset, count);
}

// Whether an end-of-file byte at offset end leaves the file size within 32 bits, so that the
// header write can put it there.
inline bool end_byte_fits(uint64_t end) { return end < 0xFFFFFFFFu; }

inline int32_t append_record(int32_t handle, DataControlBlock *block, const void *buffer,
                             uint32_t *recno) {
  assert(engine_mutex_held());
  if (buffer == nullptr) return XB_NO_RECORD_BUFFER;
  uint32_t record_len = data_record_length(block);
  if (record_len == 0) return report_damage(XB_ZERO_LENGTH);
  uint32_t count = data_record_count(block);
  uint32_t offset = 0;
  if (count == 0xFFFFFFFFu) return XB_FILE_TOO_LARGE;
  if (int32_t rc = record_offset(block, count + 1, &offset)) return rc;
  // A record the header write could not put the end-of-file byte behind is never added.
  if (!end_byte_fits(uint64_t{offset} + record_len)) return XB_FILE_TOO_LARGE;
  if (int32_t rc = os_write_all_at(handle, offset, buffer, record_len)) return rc;
  state_set(&block->state, XB_STATE_CHANGED);
  set_data_record_count(block, count + 1);
  *recno = count + 1;
  return 0;
}

inline int32_t add_record(int32_t handle, const void *buffer, uint32_t *recno) {
  if (buffer == nullptr) return XB_NO_RECORD_BUFFER;
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  return append_record(handle, block, buffer, recno);
}

}  // namespace tavrin
