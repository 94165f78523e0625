// Data-file management: creating a file from a field list, opening it into a data control
// block, the header-write policy (flush, reload, zap), copying the layout to a new file,
// closing, and the values STAT_DATA_XB reports. The memo file follows its data file through
// the operations of memo.h.
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/damage.h"
#include "core/engine_state.h"
#include "core/open_files.h"
#include "core/upcase.h"
#include "data/data.h"
#include "data/data_int.h"
#include "memo/memo.h"
#include "os/os.h"
#include "os/os_date.h"

namespace tavrin {

namespace {

size_t block_size_for(uint32_t image_len) {
  return offsetof(DataControlBlock, header) + image_len;
}

// The block of an open file holds one word behind its header image: what the open found
// behind the header's record count (data_tail_found). It is written before the block is
// registered and never after, so STAT_DATA_XB reads it without the mutex.
size_t tail_word_offset(uint32_t header_len) {
  size_t end = block_size_for(header_len);
  return (end + alignof(uint32_t) - 1) & ~(alignof(uint32_t) - 1);
}
size_t open_block_size(uint32_t header_len) {
  return tail_word_offset(header_len) + sizeof(uint32_t);
}
void set_tail_found(DataControlBlock *block, uint32_t found) {
  uint8_t *word = reinterpret_cast<uint8_t *>(block) + tail_word_offset(data_header_length(block));
  std::memcpy(word, &found, sizeof found);
}

uint32_t tail_word_of(const DataControlBlock *block) {
  uint32_t found = 0;
  const uint8_t *word =
      reinterpret_cast<const uint8_t *>(block) + tail_word_offset(data_header_length(block));
  std::memcpy(&found, word, sizeof found);
  return found;
}

// What the open of a handle of this process that writes the same file found, or 0 when the
// writer is another process's.
uint32_t tail_found_by_writer_here(int32_t handle) {
  for (int slot = 0; slot < kRegistrySlots; ++slot) {
    int32_t other = registry_handle_at(slot);
    void *found = registry_block_at(slot);
    if (other == 0 || other == handle || found == nullptr || !block_is_data(found)) continue;
    const auto *writer = static_cast<const DataControlBlock *>(found);
    if ((writer->open_mode & 3) != 0 && os_same_file(handle, other)) return tail_word_of(writer);
  }
  return 0;
}

// The file's length against the header's record count: whole records past the count (a writer
// died before it wrote its header), a partial record at the end (one died inside a record
// write), fewer records than counted (the file was cut before its header was written). While
// another open of this engine has the file open for writing, it may be appending records whose
// count it has not written yet: then a handle of this process says what its own open found, and
// one of another process nothing. Nothing is told when the length cannot be learnt. Reads
// nothing of the file's bytes.
uint32_t tail_found_at_open(int32_t handle, const DataControlBlock *block) {
  if (data_record_length(block) == 0) return 0;  // the record operations refuse such a file
  DataTail t{};
  if (measure_data_tail(handle, block, false, &t) != 0) return 0;
  uint32_t count = data_record_count(block);
  uint32_t found = 0;
  if (t.whole_records > count) {
    constexpr uint32_t kMostTold = XB_TAIL_RECORDS_MASK;
    uint32_t past = t.whole_records - count;
    found |= past < kMostTold ? past : kMostTold;
  }
  if (t.whole_records < count) found |= XB_TAIL_SHORT;
  if (t.torn_bytes != 0) found |= XB_TAIL_TORN;
  bool other_writer = false;
  if (found != 0 && os_other_writer_open(handle, &other_writer) == 0 && other_writer) {
    return tail_found_by_writer_here(handle);
  }
  return found;
}

bool is_lower_ascii(uint8_t c) { return c >= 'a' && c <= 'z'; }

// Upper-cases a name and pads it with NULs; XB_FIELD_NAME_TOO_LONG when its 11 bytes hold no NUL.
int32_t normalise_name(uint8_t *name) {
  size_t len = upcase_text_fill(name, dbf::kNameSize);
  return len < dbf::kNameSize ? 0 : XB_FIELD_NAME_TOO_LONG;
}

// Keep-names open: the stored case stays, only the bytes after the first NUL are cleared.
void clear_after_name(uint8_t *name) {
  size_t len = strnlen(reinterpret_cast<const char *>(name), dbf::kNameSize);
  if (len < dbf::kNameSize) std::memset(name + len, 0, dbf::kNameSize - len);
}

// What a new header holds beyond its id byte and descriptors: the language driver (byte
// 29, 0 for none) and the bytes kept behind the terminator, inside the header length (none
// for a file made from a field list; a copy keeps its source's).
struct HeaderExtras {
  uint8_t language_driver = 0;
  const uint8_t *after_terminator = nullptr;
  uint32_t after_length = 0;
  bool fill_places = false;  // a new Visual FoxPro table: each field's place in bytes 12-15
};

// Fills the image of a new file: header, descriptors from the caller's list (names
// normalised there first), terminator, the bytes kept behind it and the end-of-file byte.
// XB_FIELD_NAME_TOO_LONG, XB_RECORD_TOO_LONG.
int32_t build_header_image(uint8_t *image, uint8_t file_id, uint32_t field_count,
                           uint8_t *fields, const HeaderExtras &extras) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < field_count; ++i) {
    uint8_t *src = fields + dbf::kDescriptorSize * i;
    if (int32_t rc = normalise_name(src + dbf::kNameOffset)) return rc;
    uint8_t *dst = descriptor_at(image, i);
    std::memcpy(dst, src, dbf::kDescriptorSize);
    if (is_lower_ascii(dst[dbf::kTypeOffset])) dst[dbf::kTypeOffset] -= 'a' - 'A';
    // Visual FoxPro readers find a field by its place; bytes a caller set are kept.
    uint8_t *place = dst + dbf::kVisualFoxProPlaceOffset;
    if (extras.fill_places && get_u32le(place) == 0) put_u32le(place, sum + 1);
    sum += descriptor_field_length(dst);
  }
  uint32_t terminator_end = dbf::header_length_for(field_count);
  uint32_t header_len = terminator_end + extras.after_length;
  image[terminator_end - 1] = dbf::kTerminator;
  if (extras.after_length != 0) {
    std::memcpy(image + terminator_end, extras.after_terminator, extras.after_length);
  }
  image[header_len] = dbf::kEndOfFile;
  uint32_t record_len = sum + 1;
  if (record_len > dbf::kMaxRecordLength) return XB_RECORD_TOO_LONG;
  image[dbf::kFileIdOffset] = file_id;
  image[dbf::kLanguageDriverOffset] = extras.language_driver;
  put_u16le(image + dbf::kHeaderLengthOffset, static_cast<uint16_t>(header_len));
  put_u16le(image + dbf::kRecordLengthOffset, static_cast<uint16_t>(record_len));
  return 0;
}

// The work of CREATE_DATA_XB and COPY_DATA_HEADER_XB, with the image held as the create
// work buffer while it runs.
int32_t build_data_file(uint8_t file_id, uint32_t field_count, uint8_t *fields,
                        const char *name, const HeaderExtras &extras) {
  if (field_count < dbf::kMinFields || field_count > dbf::kMaxFields) {
    return XB_BAD_FIELD_COUNT;
  }
  if (fields == nullptr) return EFAULT;
  uint32_t header_len = dbf::header_length_for(field_count) + extras.after_length;
  if (header_len > 0xFFFFu) return XB_BAD_FIELD_COUNT;
  DataControlBlock *temp = nullptr;
  if (int32_t rc = engine_alloc_as(block_size_for(header_len + 1), &temp)) return rc;
  set_work_buffer(WorkBuffer::kCreate, temp);
  uint8_t *image = data_header(temp);
  int32_t rc = build_header_image(image, file_id, field_count, fields, extras);
  MemoLayout layout = table_memo_layout(image, field_count);
  if (rc == 0 && layout == MemoLayout::kUnknown) rc = XB_MEMO_LAYOUT_UNKNOWN;
  if (layout != MemoLayout::kNone) memo_flag_in_header(image);
  if (rc == 0) rc = os_write_new_file(name, image, header_len + 1);
  if (rc == 0 && layout != MemoLayout::kNone) rc = memo_create_for(name, layout);
  set_work_buffer(WorkBuffer::kCreate, nullptr);
  engine_free(temp);
  return rc;
}

uint32_t field_length_sum(const DataControlBlock *block) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < block->field_count; ++i) {
    sum += descriptor_field_length(descriptor_at(data_header(block), i));
  }
  return sum;
}

// The fields must lie inside the record, or a key built from a record buffer would read
// past it. A record length of 0 is refused by the record operations themselves.
int32_t check_fields_fit(const DataControlBlock *block) {
  uint32_t record_len = data_record_length(block);
  if (record_len != 0 && field_length_sum(block) + 1 > record_len) {
    return report_damage(XB_RECORD_TOO_LONG);
  }
  return 0;
}

void normalise_names_in_memory(DataControlBlock *block, bool keep_names) {
  for (uint32_t i = 0; i < block->field_count; ++i) {
    uint8_t *name = descriptor_at(data_header(block), i) + dbf::kNameOffset;
    if (keep_names) clear_after_name(name);
    else upcase_text_fill(name, dbf::kNameSize);
  }
}

// The field counts a stored header length leaves room for: the descriptors filling it (up
// to 31 bytes may pad it behind the terminator), and the fewer ones of a FoxPro header with
// its 263 bytes behind the terminator; 0 for a count the length does not give or above 255.
// XB_BAD_FIELD_COUNT when it gives neither.
struct FieldCounts {
  uint32_t filling;
  uint32_t foxpro;
};
int32_t field_counts_of(const uint8_t *header, FieldCounts *counts) {
  uint32_t header_len = get_u16le(header + dbf::kHeaderLengthOffset);
  auto valid = [](uint32_t n) { return n >= dbf::kMinFields && n <= dbf::kMaxFields ? n : 0; };
  counts->filling = valid(dbf::field_count_for(header_len));
  counts->foxpro = valid(dbf::foxpro_field_count_for(header_len));
  if (counts->filling == 0 && counts->foxpro == 0) return report_damage(XB_BAD_FIELD_COUNT);
  return 0;
}

// The fields are the descriptors before the terminator 0x0D: 263 bytes before the header's
// end where a FoxPro writer put its area there (that area is no descriptors), else directly
// behind the last descriptor the header length has room for. A header without it is no data
// file's (a text file has 255 fields by its header length as often as not): XB_BAD_FIELD_COUNT.
int32_t count_fields(const uint8_t *image, const FieldCounts &counts, uint32_t *count) {
  for (uint32_t n : {counts.foxpro, counts.filling}) {
    if (n != 0 && image[dbf::header_length_for(n) - 1] == dbf::kTerminator) {
      *count = n;
      return 0;
    }
  }
  return XB_BAD_FIELD_COUNT;
}

// Steps of OPEN_DATA_XB after the file is open: header read, block allocated, names
// normalised; the block is not registered yet. On failure the caller closes the file; the
// block is released here.
int32_t load_data_block(int32_t handle, const char *name, uint32_t mode,
                        DataControlBlock **out) {
  uint8_t head[dbf::kHeaderSize];
  if (int32_t rc = os_read_exact_at(handle, 0, head, sizeof head)) return rc;
  FieldCounts counts{};
  if (int32_t rc = field_counts_of(head, &counts)) return rc;
  uint32_t header_len = get_u16le(head + dbf::kHeaderLengthOffset);
  DataControlBlock *block = nullptr;
  if (int32_t rc = engine_alloc_as(open_block_size(header_len), &block)) return rc;
  set_block_file_name(block->file_name, name);
  block->kind = XB_KIND_DATA;
  block->open_mode = mode & ~static_cast<uint32_t>(XB_KEEP_NAMES);
  int32_t rc = os_read_exact_at(handle, 0, data_header(block), header_len);
  if (rc == 0) rc = count_fields(data_header(block), counts, &block->field_count);
  if (rc == 0) rc = check_fields_fit(block);
  if (rc != 0) {
    engine_free(block);
    return rc;
  }
  normalise_names_in_memory(block, (mode & XB_KEEP_NAMES) != 0);
  set_tail_found(block, tail_found_at_open(handle, block));
  *out = block;
  return 0;
}

void put_today(uint8_t *header) {
  OsDate today = os_local_date();
  header[dbf::kYearOffset] = static_cast<uint8_t>(today.years_since_1900);
  header[dbf::kMonthOffset] = static_cast<uint8_t>(today.month);
  header[dbf::kDayOffset] = static_cast<uint8_t>(today.day);
}

// Header write of a changed block: 32 header bytes with the date given (today when null),
// 0x1A after the last record, the file cut behind it, committed.
int32_t write_changed_header(int32_t handle, DataControlBlock *block,
                             const uint8_t *date = nullptr) {
  uint8_t *header = data_header(block);
  uint32_t header_len = data_header_length(block);
  uint32_t record_len = data_record_length(block);
  if (header_len == 0 || record_len == 0) return report_damage(XB_ZERO_LENGTH);
  // A damaged count must not wrap the end-of-file position and cut the file short.
  uint64_t end = header_len + static_cast<uint64_t>(data_record_count(block)) * record_len;
  if (!end_byte_fits(end)) return report_damage(XB_FILE_TOO_LARGE);
  if (date == nullptr) put_today(header);
  else std::memcpy(header + dbf::kYearOffset, date, 3);
  if (int32_t rc = os_write_all_at(handle, 0, header, dbf::kHeaderSize)) return rc;
  const uint8_t eof = dbf::kEndOfFile;
  uint32_t end32 = static_cast<uint32_t>(end);
  if (int32_t rc = os_write_all_at(handle, end32, &eof, 1)) return rc;
  if (int32_t rc = os_set_size(handle, end32 + 1)) return rc;
  if (int32_t rc = os_commit(handle)) return rc;
  state_clear(&block->state, XB_STATE_CHANGED);
  return 0;
}

int32_t flush_block(int32_t handle, DataControlBlock *block, const uint8_t *date = nullptr) {
  if (block->state & XB_STATE_CHANGED) {
    if (int32_t rc = write_changed_header(handle, block, date)) return rc;
  }
  if (block->memo_handle != 0) return memo_flush_header(block);
  return 0;
}

uint32_t four_digit_year(uint8_t stored) { return stored + (stored >= 70 ? 1900u : 2000u); }

// The memo file is closed; when its close failed and left it attached, its handle is
// closed all the same so that nothing stays open behind a released block.
int32_t close_memo_of(DataControlBlock *block) {
  int32_t rc = memo_close(block);
  if (rc != 0 && block->memo_handle != 0) {
    os_close(block->memo_handle);
    block->memo_handle = 0;
  }
  return rc;
}

// The registry's view of a data block's memo file: its descriptor, closed when the data file's
// own number was lost (the block goes, the memo file with it, unwritten), or only forgotten
// when the memo file's number was lost and now names another file.
int32_t memo_descriptor_of(const void *block) {
  return static_cast<const DataControlBlock *>(block)->memo_handle;
}
void drop_memo_descriptor(void *block, bool close) {
  DataControlBlock *data = static_cast<DataControlBlock *>(block);
  if (close) {
    os_close(data->memo_handle);
    return;
  }
  data->memo_handle = 0;
  data->memo_state = 0;
}
constexpr BlockOps kDataBlockOps = {memo_descriptor_of, drop_memo_descriptor};

}  // namespace

int32_t create_data(const char *name, uint32_t field_count, void *fields, uint8_t file_id,
                    uint8_t language_driver) {
  HeaderExtras extras;
  extras.language_driver = language_driver;
  static const uint8_t kNoBacklink[dbf::kFoxProBacklinkSize] = {};
  if (dbf::is_visual_foxpro_id(file_id)) {
    extras.after_terminator = kNoBacklink;  // no database container
    extras.after_length = dbf::kFoxProBacklinkSize;
    extras.fill_places = true;
  }
  return build_data_file(file_id, field_count, static_cast<uint8_t *>(fields), name, extras);
}

int32_t open_data(const char *name, uint32_t mode, int32_t *handle_out) {
  assert(engine_mutex_held());
  int slot = 0;
  if (int32_t rc = registry_find_free(&slot)) return rc;
  int32_t handle = 0;
  if (int32_t rc = os_open(name, os_fold_open_mode(mode), &handle)) return rc;
  DataControlBlock *block = nullptr;
  if (int32_t rc = load_data_block(handle, name, mode, &block)) {
    os_close(handle);
    return rc;
  }
  *handle_out = handle;
  int32_t rc = 0;
  MemoLayout layout = table_memo_layout(data_header(block), block->field_count);
  if (layout == MemoLayout::kUnknown) rc = XB_MEMO_LAYOUT_UNKNOWN;
  else if (layout != MemoLayout::kNone && memo_attach(block) != 0) rc = XB_MEMO_NOT_OPENED;
  // Entered only when whole: STAT_* may read it at once.
  registry_set(slot, handle, block, &kDataBlockOps);
  return rc;
}

int32_t close_data(int32_t handle) {
  assert(engine_mutex_held());
  int slot = 0;
  void *found = nullptr;
  if (int32_t rc = registry_lookup(handle, &slot, &found)) return rc;
  if (!block_is_data(found)) return XB_WRONG_KIND;
  DataControlBlock *block = static_cast<DataControlBlock *>(found);
  uint32_t noted = 0;
  // A changed header is flushed as FLUSH_DATA_XB does it, the memo header included; the memo
  // close below writes that one again if it is still changed.
  if ((block->state & XB_STATE_CHANGED) && flush_block(handle, block) != 0) {
    noted |= XB_CLOSE_FLUSH_FAILED;
  }
  if (int32_t rc = close_registered_file(handle, slot)) return rc;
  if (block->memo_handle != 0 && close_memo_of(block) != 0) noted |= XB_CLOSE_MEMO_FAILED;
  return release_closed_block(slot, block, noted);
}

int32_t flush_data_header(int32_t handle) {
  assert(engine_mutex_held());
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  return flush_block(handle, block);
}

void mark_commit_point(int32_t handle) {
  os_journal_mark(handle);
  int slot = 0;
  void *found = nullptr;
  if (registry_lookup(handle, &slot, &found) != 0) return;
  if (!block_is_data(found)) {  // an index: its bound data file commits with it
    int32_t data = static_cast<IndexControlBlock *>(found)->data_handle;
    if (data > 0 && registry_lookup(data, &slot, &found) == 0 && block_is_data(found)) {
      os_journal_mark(data);
    } else {
      return;
    }
  }
  int32_t memo = static_cast<DataControlBlock *>(found)->memo_handle;
  if (memo != 0) os_journal_mark(memo);
}

int32_t cut_records(int32_t handle, uint32_t count, const uint8_t *date) {
  assert(engine_mutex_held());
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  if (count > data_record_count(block)) return XB_BAD_RECORD_NUMBER;
  set_data_record_count(block, count);
  state_set(&block->state, XB_STATE_CHANGED);
  return flush_block(handle, block, date);
}

int32_t reload_data_header(int32_t handle) {
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  if (block->state & XB_STATE_CHANGED) return XB_HEADER_CHANGED;
  uint8_t head[dbf::kHeaderSize];
  os_refresh(handle);  // others may have changed the file since it was last read
  if (int32_t rc = os_read_exact_at(handle, 0, head, sizeof head)) return rc;
  // The descriptors are not read again, so the layout they describe must not have changed.
  uint8_t *header = data_header(block);
  if (get_u16le(head + dbf::kHeaderLengthOffset) != data_header_length(block)) {
    return report_damage(XB_BAD_FIELD_COUNT);
  }
  if (get_u16le(head + dbf::kRecordLengthOffset) != data_record_length(block)) {
    return report_damage(XB_RECORD_TOO_LONG);
  }
  std::memcpy(header, head, sizeof head);
  if (block->memo_handle != 0) return memo_reload_clean_header(block);
  return 0;
}

int32_t copy_data_header(int32_t handle, const char *name) {
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  // The copy keeps the language driver and whatever the header holds behind the terminator;
  // the other reserved bytes start at 0 as in any new file.
  uint8_t *header = data_header(block);
  uint32_t terminator_end = dbf::header_length_for(block->field_count);
  HeaderExtras extras;
  extras.language_driver = header[dbf::kLanguageDriverOffset];
  extras.after_terminator = header + terminator_end;
  extras.after_length = data_header_length(block) - terminator_end;
  return build_data_file(header[dbf::kFileIdOffset], block->field_count,
                         descriptor_at(header, 0), name, extras);
}

int32_t zap_data(int32_t handle) {
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  uint32_t old_count = data_record_count(block);
  state_set(&block->state, XB_STATE_CHANGED);
  set_data_record_count(block, 0);
  // The old count comes back only while the file still holds the records: once the header
  // is written and the file cut, a failing memo-header write must not bring them back.
  if (int32_t rc = write_changed_header(handle, block)) {
    set_data_record_count(block, old_count);
    return rc;
  }
  if (block->memo_handle != 0) return memo_flush_header(block);
  return 0;
}

int32_t measure_data_tail(int32_t handle, const DataControlBlock *block, bool read_end_byte,
                          DataTail *out) {
  uint32_t header_len = data_header_length(block);
  uint32_t record_len = data_record_length(block);
  if (record_len == 0 || header_len == 0) return report_damage(XB_ZERO_LENGTH);
  DataTail t{};
  if (int32_t rc = os_file_size(handle, &t.size)) return rc;
  uint32_t body = t.size > header_len ? t.size - header_len : 0;
  t.whole_records = body / record_len;
  uint32_t rest = body % record_len;
  if (rest == 1 && read_end_byte) {
    uint8_t last = 0;
    uint32_t at = header_len + t.whole_records * record_len;  // below the size: no wrap
    t.end_byte = os_read_exact_at(handle, at, &last, 1) == 0 && last == dbf::kEndOfFile;
  } else {
    t.end_byte = rest == 1;
  }
  t.torn_bytes = t.end_byte ? 0 : rest;
  *out = t;
  return 0;
}

uint32_t data_tail_found(const DataControlBlock *block) { return tail_word_of(block); }

int32_t stat_data(int32_t handle, DataStat *out) {
  RegistryLock hold;  // the block stays whole and registered while it is copied
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  const uint8_t *header = data_header(block);
  out->kind = block->kind;
  out->state = state_load(&block->state);
  out->field_count = block->field_count;
  out->open_mode = block->open_mode;
  out->file_name = block->file_name;
  out->file_id = header[dbf::kFileIdOffset];
  out->update_date = four_digit_year(header[dbf::kYearOffset]) * 65536u +
                     header[dbf::kMonthOffset] * 256u + header[dbf::kDayOffset];
  out->record_count = data_record_count(block);
  out->record_length = data_record_length(block);
  out->header_byte14 = header[dbf::kReportedByte14];
  out->header_byte15 = header[dbf::kReportedByte15];
  out->language_driver = header[dbf::kLanguageDriverOffset];
  out->block = block;
  out->memo_handle = block->memo_handle;
  out->memo_block_size = memo_header_block_size(block);
  out->memo_state = block->memo_state;
  out->last_memo_block = block->last_memo_block;
  out->last_memo_length = block->last_memo_header[1];
  out->lock_count = block->lock_count;
  out->tail_found = data_tail_found(block);
  return 0;
}

}  // namespace tavrin
