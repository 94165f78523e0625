// The checks of a data file (header, descriptors, records, memo references, the free chain of
// a DBT memo file) and of an index against its data file (key expression, keys against
// records). Problems are worded for a person and handed out one at a time; the checks read
// only.
#include <cassert>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "composite/check.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "index/index.h"
#include "memo/memo.h"
#include "os/os.h"

namespace tavrin {

namespace {

const char *plural(uint64_t n) { return n == 1 ? "" : "s"; }

// ---- The data file ---------------------------------------------------------------------------

struct DataCheck {
  int32_t handle;
  DataControlBlock *block;
  CheckedField fields[kMaxCheckedFields];
  uint32_t field_count;
  Problems *problems;
  MemoBlockMap *firsts;  // first blocks of the memos met, when a memo file is attached
  uint32_t memos;
  bool memo_unread;      // the file id names a memo layout the engine does not read
};

// The file's size against the header: the records, then the end-of-file byte 0x1A (which
// some writers leave out). More bytes mean records added without their header written.
bool check_data_size(DataCheck &c) {
  uint32_t header_len = data_header_length(c.block);
  uint32_t record_len = data_record_length(c.block);
  uint32_t count = data_record_count(c.block);
  uint64_t end = header_len + uint64_t{count} * record_len;
  uint32_t size = 0;
  int32_t size_rc = os_file_size(c.handle, &size);
  if (record_len == 0) {
    c.problems->add(0, "the header's record length is 0");
    return false;
  }
  if (size_rc != 0 || size < end) {
    uint64_t whole = size_rc != 0 || size <= header_len ? 0 : (size - header_len) / record_len;
    c.problems->add(0, "the header counts %u records, the file holds %llu", count,
                    static_cast<unsigned long long>(whole));
    return false;
  }
  if (size > end + 1) {
    c.problems->add(0, "%llu bytes after the last record and its end-of-file byte (records "
                    "added while the header was not written?)",
                    static_cast<unsigned long long>(size - end - 1));
  } else if (size == end + 1) {
    uint8_t last = 0;
    if (os_read_exact_at(c.handle, static_cast<uint32_t>(end), &last, 1) == 0 &&
        last != dbf::kEndOfFile) {
      c.problems->add(0, "the byte after the last record is 0x%02X, not 0x1A", last);
    }
  }
  return true;
}

// Every field's descriptor as the file holds it: the sizes against the record length, a name
// that ends with its NUL within its 11 bytes, and a type byte that is a printable character.
void check_fields(DataCheck &c) {
  uint32_t sum = 1;
  for (uint32_t i = 0; i < c.field_count; ++i) sum += c.fields[i].length;
  if (sum != data_record_length(c.block)) {
    c.problems->add(0, "the fields take %u bytes with the delete mark, the header's record "
                    "length is %u", sum, data_record_length(c.block));
  }
  uint32_t table = dbf::kDescriptorSize * c.field_count;
  CheckBuffer head;
  if (head.alloc(table) != 0 ||
      os_read_exact_at(c.handle, dbf::kHeaderSize, head.bytes, table) != 0) {
    return c.problems->add(0, "the field descriptors cannot be read");
  }
  for (uint32_t i = 0; i < c.field_count; ++i) {
    const uint8_t *d = head.bytes + dbf::kDescriptorSize * i;
    if (std::memchr(d, 0, dbf::kNameSize) == nullptr) {
      c.problems->add(0, "field %u (%s): the name fills all 11 bytes, without its closing NUL",
                      i + 1, c.fields[i].name);
    }
    uint8_t type = d[dbf::kTypeOffset];
    if (type <= ' ' || type >= 0x7F) {
      c.problems->add(0, "field %u (%s): type byte 0x%02X is no type", i + 1, c.fields[i].name,
                      type);
    }
  }
}

// A field's bytes as text, with the bytes that are not printable shown in hex; cut to fit.
void shown(const uint8_t *bytes, uint32_t length, char *out, size_t room) {
  size_t at = 0;
  for (uint32_t i = 0; i < length && at + 5 < room; ++i) {
    if (bytes[i] >= ' ' && bytes[i] < 0x7F && bytes[i] != '\\') {
      out[at++] = static_cast<char>(bytes[i]);
    } else {
      at += static_cast<size_t>(std::snprintf(out + at, room - at, "\\x%02X", bytes[i]));
    }
  }
  out[at] = '\0';
}

// One memo field of a record: blank, or the first block of a memo of at least one byte that
// no other record names.
void check_memo_field(DataCheck &c, const CheckedField &field, const uint8_t *record,
                      uint32_t recno) {
  const uint8_t *bytes = record + field.position;
  uint32_t block = 0;
  MemoRef ref = memo_field_reference(c.block->header[0], field, record, &block);
  if (ref == MemoRef::kNone) return;
  if (ref == MemoRef::kBad) {
    char text[300];
    shown(bytes, field.length, text, sizeof text);
    return c.problems->add(0, "record %u, %s: the memo field holds \"%s\", not a block number",
                           recno, field.name, text);
  }
  uint32_t len = 0;
  if (c.block->memo_handle == 0) {
    c.problems->add(0, "record %u, %s: memo %u, but the file has no memo file", recno,
                    field.name, block);
  } else if (int32_t rc = memo_get_size(c.block, block, &len)) {
    c.problems->add(rc, "record %u, %s: memo block %u", recno, field.name, block);
  } else if (len == 0) {
    c.problems->add(0, "record %u, %s: memo block %u holds a memo of length 0", recno,
                    field.name, block);
  } else if (c.firsts->bits != nullptr && !memo_block_mark(c.firsts, block)) {
    c.problems->add(0, "record %u, %s: memo block %u is also another record's", recno,
                    field.name, block);
  } else {
    ++c.memos;
  }
}

// Delete marks and memo references of every record.
void check_records(DataCheck &c) {
  CheckBuffer record;
  if (int32_t rc = record.alloc(data_record_length(c.block))) {
    return c.problems->add(rc, "the records cannot be read");
  }
  uint32_t count = data_record_count(c.block);
  for (uint32_t recno = 1; recno <= count; ++recno) {
    if (int32_t rc = read_record(c.handle, recno, record.bytes)) {
      c.problems->add(rc, "record %u cannot be read", recno);
      continue;
    }
    uint8_t mark = record.bytes[0];
    if (mark != dbf::kActiveMark && mark != dbf::kDeletedMark) {
      c.problems->add(0, "record %u: delete mark 0x%02X is neither ' ' nor '*'", recno, mark);
    }
    if (c.memo_unread) continue;  // said once for the file
    for (uint32_t i = 0; i < c.field_count; ++i) {
      if (is_memo_field(c.block->header[0], c.fields[i])) {
        check_memo_field(c, c.fields[i], record.bytes, recno);
      }
    }
  }
}

// ---- An index against its data file ---------------------------------------------------------

// The key expression stored as text, compiled again against the data file's fields with the
// installed parser, must give the key parts and the key length the index holds: the parts are
// what keys are built from, the text is what a rebuild compiles.
bool check_expression(IndexControlBlock *index, DataControlBlock *data, Problems *problems) {
  const uint8_t *header = index->header;
  char text[200];
  std::snprintf(text, sizeof text, "the key expression \"%.160s\"",
                reinterpret_cast<const char *>(header + ix3::kExpressionAt));
  XbKeyParser parser = reinterpret_cast<XbKeyParser>(sysvar(XB_SV_KEY_PARSER));
  if (parser == nullptr) {
    problems->add(XB_NO_KEY_PARSER, "%s not compiled", text);
    return false;
  }
  // The parser writes the parts into a copy of the header, never into the open index.
  IndexControlBlock *copy = nullptr;
  if (int32_t rc = engine_alloc_as(sizeof(IndexControlBlock), &copy)) {
    problems->add(rc, "%s not compiled", text);
    return false;
  }
  std::memcpy(copy->header, header, sizeof copy->header);
  std::memset(copy->header + ix3::kComponentCountAt, 0,
              ix3::kChangingHeaderBytes - ix3::kComponentCountAt);
  copy->data_handle = index->data_handle;
  int32_t length = 0;
  int32_t rc = parser(data, copy, &length);
  bool same = false;
  if (rc != 0) {
    problems->add(rc, "%s does not compile against the fields of %s", text, data->file_name);
  } else {
    uint32_t key_length = ix3::header_u32(header, ix3::kKeyLengthAt);
    bool duplicates = (ix3::header_u32(header, ix3::kSortFieldAt) & XB_SORT_DUPLICATES) != 0;
    uint32_t with_enumerator =
        static_cast<uint32_t>(length) + (duplicates ? XB_ENUMERATOR_SIZE : 0);
    same = with_enumerator == key_length &&
           std::memcmp(copy->header + ix3::kComponentCountAt, header + ix3::kComponentCountAt,
                       ix3::kChangingHeaderBytes - ix3::kComponentCountAt) == 0;
    if (!same) {
      problems->add(0, "%s compiled against %s gives other key parts than the index holds (%u "
                    "bytes for a key of %u)", text, data->file_name, with_enumerator, key_length);
    }
  }
  engine_free(copy);
  return same;
}

struct KeyCheck {
  int32_t handle;
  IndexControlBlock *index;
  int32_t data_handle;
  DataControlBlock *data;
  Problems *problems;
  uint32_t keys;
};

// Every key points at a record whose key it is, no record has two keys, and every live
// record has one. Keys are compared without their duplicate enumerator.
int32_t check_keys_against(KeyCheck &c) {
  uint32_t k = ix3::header_u32(c.index->header, ix3::kKeyLengthAt);
  bool duplicates = (ix3::header_u32(c.index->header, ix3::kSortFieldAt) & XB_SORT_DUPLICATES) != 0;
  uint32_t compared = duplicates && k > XB_ENUMERATOR_SIZE ? k - XB_ENUMERATOR_SIZE : k;
  uint32_t count = data_record_count(c.data);
  CheckBuffer seen, record;
  if (int32_t rc = seen.alloc(uint64_t{count} + 1, 1)) return rc;
  if (int32_t rc = record.alloc(data_record_length(c.data))) return rc;
  uint8_t key[XB_MAX_KEY_LENGTH], built[XB_MAX_KEY_LENGTH];
  uint32_t recno = 0;
  for (int32_t rc = first_key(c.handle, key, &recno); rc != XB_END_OF_INDEX;
       rc = next_key(c.handle, key, &recno)) {
    if (rc == XB_INDEX_EMPTY) break;
    if (rc != 0) {
      c.problems->add(rc, "the walk in key order stopped");
      return 0;
    }
    ++c.keys;
    if (recno == 0 || recno > count) {
      c.problems->add(0, "key of record %u: the data file has %u record%s", recno, count,
                      plural(count));
      continue;
    }
    if (seen.bytes[recno]++ != 0) {
      c.problems->add(0, "key of record %u: the record has more than one key", recno);
      seen.bytes[recno] = 1;
    }
    if (int32_t rrc = read_record(c.data_handle, recno, record.bytes)) {
      c.problems->add(rrc, "key of record %u: record not read", recno);
      continue;
    }
    if (int32_t brc = build_key(c.handle, record.bytes, built)) {
      c.problems->add(brc, "key of record %u: its key cannot be built", recno);
    } else if (std::memcmp(key, built, compared) != 0) {
      c.problems->add(0, "key of record %u: not the key the record has now", recno);
    }
  }
  for (uint32_t r = 1; r <= count; ++r) {
    if (seen.bytes[r] != 0) continue;
    if (read_record(c.data_handle, r, record.bytes) == 0 && record.bytes[0] == dbf::kDeletedMark) {
      continue;
    }
    c.problems->add(0, "record %u has no key in the index", r);
  }
  return 0;
}

}  // namespace

int32_t check_data_file(int32_t handle, Problems *problems, XbDataCheck *report) {
  assert(engine_mutex_held());
  *report = XbDataCheck{};
  DataCheck c{};
  c.handle = handle;
  c.problems = problems;
  if (int32_t rc = lookup_data(handle, &c.block)) return rc;
  if (int32_t rc = checked_fields(handle, c.fields, &c.field_count)) return rc;
  CheckMemoMap firsts;
  if (c.block->memo_handle != 0) {
    // Without a map (a block size below 24) every memo read fails and says so.
    memo_block_map_create(c.block, &firsts.map);
  }
  c.firsts = &firsts.map;
  c.memo_unread = memo_layout_for_id(c.block->header[0]) == MemoLayout::kUnknown;
  check_fields(c);
  bool sized = check_data_size(c);
  if (sized) check_records(c);
  if (c.memo_unread) problems->add(XB_MEMO_LAYOUT_UNKNOWN, "memo references not checked");
  // Only the DBT layout has a free chain; the others only append.
  if (c.block->memo_handle != 0 && memo_has_free_chain(c.block)) {
    memo_check_free_chain(c.block, firsts.map, problems);
  }
  report->problems = problems->count();
  report->records = data_record_count(c.block);
  report->memos = c.memos;
  report->records_checked = sized ? 1 : 0;
  return 0;
}

int32_t check_index_keys(int32_t handle, uint32_t flags, Problems *problems,
                         XbKeyCheck *report) {
  assert(engine_mutex_held());
  *report = XbKeyCheck{};
  KeyCheck c{};
  c.handle = handle;
  c.problems = problems;
  if (int32_t rc = lookup_index(handle, &c.index)) return rc;
  c.data_handle = c.index->data_handle;
  if (c.data_handle == XB_UNBOUND || c.data_handle == 0) return XB_NO_DATA_FILE;
  if (int32_t rc = lookup_data(c.data_handle, &c.data)) return rc;
  if (check_expression(c.index, c.data, problems)) {
    report->expression_sound = 1;
    if ((flags & XB_CHECK_EXPRESSION_ONLY) == 0) {
      if (int32_t rc = check_keys_against(c)) return rc;
    }
  }
  report->keys = c.keys;
  report->problems = problems->count();
  return 0;
}

}  // namespace tavrin
