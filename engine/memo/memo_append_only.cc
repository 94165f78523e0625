// The memo operations on the dBASE III and FoxPro layouts (memo_formats.h). Neither has a free
// chain: memos are appended at the next free block and never written over one another. Every
// length and end found in the file is checked against the file's size before it is used, and
// every scan is bounded by it, so a damaged file gives a result code, never an access out of
// place or a loop without end.
#include <cstring>

#include "core/damage.h"
#include "memo/dbt_format.h"
#include "memo/memo_formats.h"
#include "memo/memo_int.h"
#include "os/byte_order.h"
#include "os/os.h"

namespace tavrin {

namespace {

constexpr uint32_t kChunk = dbt::kCopyChunk;
constexpr int kNoByte = -1;

bool is_db3(const MemoFile &f) { return f.layout == MemoLayout::kDbase3; }

// Bytes of a memo's run beside its data: the block header of a FoxPro memo, the end mark of
// a dBASE III one.
uint32_t overhead(const MemoFile &f) {
  return is_db3(f) ? db3::kEndMarkSize : fpt::kBlockHeaderSize;
}

// Where the data starts in a memo's run.
uint32_t data_in_run(const MemoFile &f) { return is_db3(f) ? 0 : fpt::kBlockHeaderSize; }

// A memo found in the file: its length and type.
struct MemoSpan {
  uint32_t length;  // data bytes
  uint32_t type;    // FoxPro memo type; 1 (text) for dBASE III
};

int32_t check_block_size(const MemoFile &f) {
  if (f.block_size < dbt::kMinBlockSize) return report_damage(XB_MEMO_BLOCK_SMALL);
  return 0;
}

// Bytes before the end mark from pos on, or up to the end of the file when it has none.
int32_t scan_to_end_mark(const MemoFile &f, uint32_t pos, uint32_t size, uint32_t *length) {
  uint8_t buf[kChunk];
  bool after_mark_byte = false;
  for (uint32_t at = pos; at < size;) {
    uint32_t want = size - at < kChunk ? size - at : kChunk;
    if (int32_t rc = os_read_exact_at(f.handle, at, buf, want)) return rc;
    for (uint32_t i = 0; i < want; ++i) {
      bool mark = buf[i] == db3::kEndMark;
      if (mark && after_mark_byte) {
        *length = at + i - 1 - pos;
        return 0;
      }
      after_mark_byte = mark;
    }
    at += want;
  }
  *length = size - pos;
  return 0;
}

// The memo at block: XB_SHORT_READ when the block lies past the end of the file or a FoxPro memo's
// length runs past it, XB_NOT_MEMO_START for a block inside a FoxPro header or of an unknown type.
int32_t locate_memo(MemoFile &f, uint32_t block, MemoSpan *out) {
  if (int32_t rc = check_block_size(f)) return rc;
  uint32_t size = 0;
  if (int32_t rc = os_file_size(f.handle, &size)) return rc;
  uint64_t start = uint64_t{block} * f.block_size;
  // A FoxPro file's header takes 512 bytes whatever its block size.
  if (!is_db3(f) && start < fpt::kFileHeaderSize) return XB_NOT_MEMO_START;
  if (start + data_in_run(f) > size || start >= size) return XB_SHORT_READ;
  uint32_t at = static_cast<uint32_t>(start);
  MemoSpan span{0, fpt::kTypeText};
  if (is_db3(f)) {
    if (int32_t rc = scan_to_end_mark(f, at, size, &span.length)) return rc;
  } else {
    uint8_t head[fpt::kBlockHeaderSize];
    if (int32_t rc = os_read_exact_at(f.handle, at, head, sizeof head)) return rc;
    span.type = get_u32be(head + fpt::kTypeAt);
    span.length = get_u32be(head + fpt::kLengthAt);
    if (span.type > fpt::kLastType) return XB_NOT_MEMO_START;
    if (span.length > size - at - fpt::kBlockHeaderSize) return report_damage(XB_SHORT_READ);
  }
  remember_block_header(f.block, block,
                        BlockHeader{span.type, span.length + dbt::kBlockHeaderSize});
  *out = span;
  return 0;
}

// Position of offset bytes into the data of the memo at block, for an access of len bytes
// (XB_FILE_TOO_LARGE past 32 bits).
int32_t data_position(const MemoFile &f, uint32_t block, uint64_t offset, uint64_t len,
                      uint32_t *pos) {
  return run_position(f, block, data_in_run(f) + offset, len, pos);
}

int32_t read_byte(const MemoFile &f, uint32_t block, uint32_t offset, int *out) {
  uint32_t pos = 0;
  if (int32_t rc = data_position(f, block, offset, 1, &pos)) return rc;
  uint8_t b = 0;
  if (int32_t rc = os_read_exact_at(f.handle, pos, &b, 1)) return rc;
  *out = b;
  return 0;
}

// Whether data would cut a dBASE III memo short: it holds the end mark, or makes one with
// the byte before it or after it (kNoByte: none; the memo ends after data then).
bool breaks_end_mark(const uint8_t *data, uint32_t len, int before, int after) {
  const int mark = db3::kEndMark;
  if (before == mark && data[0] == mark) return true;
  if (data[len - 1] == mark && (after == mark || after == kNoByte)) return true;
  for (uint32_t i = 1; i < len; ++i) {
    if (data[i] == mark && data[i - 1] == mark) return true;
  }
  return false;
}

// The block a new memo goes to: the next free block of the header image, but never one
// inside the header or the used file, so that a damaged header cannot lead a write over a memo.
int32_t append_block(const MemoFile &f, uint32_t *block) {
  uint32_t size = 0;
  if (int32_t rc = os_file_size(f.handle, &size)) return rc;
  const uint8_t *head = f.block->memo_header;
  uint64_t next = is_db3(f) ? get_u32le(head + db3::kNextFreeAt)
                            : get_u32be(head + fpt::kNextFreeAt);
  uint64_t header_blocks = is_db3(f) ? 1 : run_blocks(f.block_size, fpt::kFileHeaderSize);
  uint64_t end_block = size == 0 ? 0 : run_blocks(f.block_size, size);
  uint64_t b = next > end_block ? next : end_block;
  if (b < header_blocks) b = header_blocks;
  *block = static_cast<uint32_t>(b);  // each of the three fits 32 bits
  return 0;
}

// The next free block, on disk at once and in the header image.
int32_t set_next_free(MemoFile &f, uint64_t next) {
  if (next >= kMemoPositionLimit) return XB_FILE_TOO_LARGE;
  uint8_t bytes[4];
  if (is_db3(f)) put_u32le(bytes, static_cast<uint32_t>(next));
  else put_u32be(bytes, static_cast<uint32_t>(next));
  if (int32_t rc = os_write_all_at(f.handle, 0, bytes, sizeof bytes)) return rc;
  std::memcpy(f.block->memo_header, bytes, sizeof bytes);
  return 0;
}

// Writes len data bytes at offset into the data of the memo at block, with what a memo ends
// with when they end it: a dBASE III end mark after them (with_end).
int32_t write_data(const MemoFile &f, uint32_t block, uint64_t offset, const uint8_t *data,
                   uint32_t len, bool with_end) {
  uint32_t tail = with_end ? db3::kEndMarkSize : 0;
  uint32_t pos = 0;
  if (int32_t rc = data_position(f, block, offset, uint64_t{len} + tail, &pos)) return rc;
  if (uint64_t{len} + tail <= kChunk) {
    uint8_t buf[kChunk];
    std::memcpy(buf, data, len);
    std::memset(buf + len, db3::kEndMark, tail);
    return os_write_all_at(f.handle, pos, buf, len + tail);
  }
  if (int32_t rc = os_write_all_at(f.handle, pos, data, len)) return rc;
  if (tail == 0) return 0;
  const uint8_t mark[db3::kEndMarkSize] = {db3::kEndMark, db3::kEndMark};
  return os_write_all_at(f.handle, pos + len, mark, tail);
}

// The FoxPro block header of the memo at block.
int32_t write_fpt_header(const MemoFile &f, uint32_t block, uint32_t type, uint32_t length) {
  uint8_t head[fpt::kBlockHeaderSize];
  put_u32be(head + fpt::kTypeAt, type);
  put_u32be(head + fpt::kLengthAt, length);
  uint32_t pos = 0;
  if (int32_t rc = run_position(f, block, 0, sizeof head, &pos)) return rc;
  return os_write_all_at(f.handle, pos, head, sizeof head);
}

// The bytes between a memo's old end and the offset of a write past it: spaces in a dBASE
// III memo, which is text, zeros in a FoxPro one.
int32_t fill_gap(const MemoFile &f, uint32_t block, uint32_t from, uint32_t to) {
  uint8_t buf[dbt::kFillUnit];
  std::memset(buf, is_db3(f) ? ' ' : 0, sizeof buf);
  for (uint32_t at = from; at < to;) {
    uint32_t n = to - at < sizeof buf ? to - at : static_cast<uint32_t>(sizeof buf);
    if (int32_t rc = write_data(f, block, at, buf, n, false)) return rc;
    at += n;
  }
  return 0;
}

// Copies the len data bytes of the memo at from into the memo at to, a buffer at a time.
int32_t copy_data(const MemoFile &f, uint32_t from, uint32_t to, uint32_t len) {
  uint8_t buf[kChunk];
  for (uint32_t done = 0; done < len;) {
    uint32_t n = len - done < kChunk ? len - done : kChunk;
    uint32_t src = 0;
    if (int32_t rc = data_position(f, from, done, n, &src)) return rc;
    if (int32_t rc = os_read_exact_at(f.handle, src, buf, n)) return rc;
    if (int32_t rc = write_data(f, to, done, buf, n, false)) return rc;
    done += n;
  }
  return 0;
}

// The bytes before and after a write of count bytes at offset into a dBASE III memo of span.
int32_t neighbours(const MemoFile &f, uint32_t block, const MemoSpan &span, uint32_t offset,
                   uint64_t end, int *before, int *after) {
  *before = kNoByte;
  *after = kNoByte;
  if (offset > span.length) *before = ' ';
  else if (offset > 0) {
    if (int32_t rc = read_byte(f, block, offset - 1, before)) return rc;
  }
  if (end < span.length) return read_byte(f, block, static_cast<uint32_t>(end), after);
  return 0;
}

// The write of count bytes at offset where the memo's blocks hold the result.
int32_t write_in_place(const MemoFile &f, uint32_t block, const MemoSpan &span,
                       uint32_t offset, const uint8_t *data, uint32_t count) {
  uint64_t end = uint64_t{offset} + count;
  if (offset > span.length) {
    if (int32_t rc = fill_gap(f, block, span.length, offset)) return rc;
  }
  if (int32_t rc = write_data(f, block, offset, data, count, is_db3(f) && end >= span.length)) {
    return rc;
  }
  if (is_db3(f) || end <= span.length) return 0;
  return write_fpt_header(f, block, span.type, static_cast<uint32_t>(end));
}

// The write of count bytes at offset that outgrows the memo's blocks: the memo is copied to
// the end of the file with them, and its old blocks stay unused. The next free block moves
// last: a failure before leaves bytes at the end of the file that no memo number names.
int32_t move_to_end(MemoFile &f, uint32_t block, const MemoSpan &span, uint32_t offset,
                    const uint8_t *data, uint32_t count, uint32_t *new_block) {
  uint64_t end = uint64_t{offset} + count;
  uint32_t to = 0;
  if (int32_t rc = append_block(f, &to)) return rc;
  uint32_t pos = 0;
  if (int32_t rc = run_position(f, to, 0, end + overhead(f), &pos)) return rc;
  if (!is_db3(f)) {
    if (int32_t rc = write_fpt_header(f, to, span.type, static_cast<uint32_t>(end))) return rc;
  }
  if (int32_t rc = copy_data(f, block, to, span.length)) return rc;
  if (offset > span.length) {
    if (int32_t rc = fill_gap(f, to, span.length, offset)) return rc;
  }
  if (int32_t rc = write_data(f, to, offset, data, count, is_db3(f))) return rc;
  if (int32_t rc = set_next_free(f, to + run_blocks(f.block_size, end + overhead(f)))) return rc;
  *new_block = to;
  return 0;
}

}  // namespace

int32_t append_only_get_size(MemoFile &f, uint32_t block, uint32_t *len) {
  MemoSpan span{};
  if (int32_t rc = locate_memo(f, block, &span)) return rc;
  *len = span.length;
  return 0;
}

int32_t append_only_get(MemoFile &f, uint32_t block, uint32_t offset, void *buffer,
                        uint32_t count, uint32_t *got) {
  MemoSpan span{};
  if (int32_t rc = locate_memo(f, block, &span)) return rc;
  if (offset >= span.length) {
    *got = 0;
    return XB_MEMO_OFFSET_PAST_END;
  }
  uint32_t n = count < span.length - offset ? count : span.length - offset;
  uint32_t pos = 0;
  if (int32_t rc = data_position(f, block, offset, n, &pos)) return rc;
  if (int32_t rc = os_read_exact_at(f.handle, pos, buffer, n)) return rc;
  *got = n;
  return 0;
}

int32_t append_only_add(MemoFile &f, const void *data, uint32_t len, uint32_t *block) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  if (int32_t rc = check_block_size(f)) return rc;
  if (is_db3(f) && breaks_end_mark(bytes, len, kNoByte, kNoByte)) return XB_MEMO_HAS_END_MARK;
  uint32_t at = 0;
  if (int32_t rc = append_block(f, &at)) return rc;
  uint64_t run = uint64_t{len} + overhead(f);
  uint32_t pos = 0;
  if (int32_t rc = run_position(f, at, 0, run, &pos)) return rc;
  if (!is_db3(f)) {
    if (int32_t rc = write_fpt_header(f, at, fpt::kTypeText, len)) return rc;
  }
  if (int32_t rc = write_data(f, at, 0, bytes, len, is_db3(f))) return rc;
  if (int32_t rc = set_next_free(f, at + run_blocks(f.block_size, run))) return rc;
  *block = at;
  return 0;
}

int32_t append_only_write(MemoFile &f, uint32_t block, uint32_t offset, const void *data,
                          uint32_t count, uint32_t *new_block) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  MemoSpan span{};
  if (int32_t rc = locate_memo(f, block, &span)) return rc;
  uint64_t end = uint64_t{offset} + count;
  if (is_db3(f)) {
    int before = kNoByte, after = kNoByte;
    if (int32_t rc = neighbours(f, block, span, offset, end, &before, &after)) return rc;
    if (breaks_end_mark(bytes, count, before, after)) return XB_MEMO_HAS_END_MARK;
  }
  uint64_t new_length = end > span.length ? end : span.length;
  uint64_t room = run_blocks(f.block_size, uint64_t{span.length} + overhead(f)) * f.block_size;
  *new_block = block;
  if (new_length + overhead(f) <= room) {
    return write_in_place(f, block, span, offset, bytes, count);
  }
  return move_to_end(f, block, span, offset, bytes, count, new_block);
}

int32_t append_only_shorten(MemoFile &f, uint32_t block, uint32_t len) {
  MemoSpan span{};
  if (int32_t rc = locate_memo(f, block, &span)) return rc;
  if (len >= span.length) return XB_MEMO_NOT_SHORTER;
  if (!is_db3(f)) return write_fpt_header(f, block, span.type, len);
  int last = kNoByte;
  if (int32_t rc = read_byte(f, block, len - 1, &last)) return rc;
  if (last == db3::kEndMark) return XB_MEMO_HAS_END_MARK;
  const uint8_t mark[db3::kEndMarkSize] = {db3::kEndMark, db3::kEndMark};
  return write_data(f, block, len, mark, 0, true);
}

int32_t append_only_delete(MemoFile &f, uint32_t block) {
  MemoSpan span{};
  return locate_memo(f, block, &span);
}

}  // namespace tavrin
