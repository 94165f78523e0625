// xb_result_name and xb_result_text: a result code in words, for messages. The engine's own
// codes (and the operating-system numbers it gives a meaning of its own: 15, 38, 39, 80,
// 105, 640) come from the table below; other codes below 8192 are errno values and are named
// by the C library. Depends on nothing but the public header.
#include <string.h>

#include <cstddef>
#include <cstdint>

#include "tavrin.h"

namespace {

// One row of the code table. Both strings are literals, which live as long as the program, so the
// public functions can hand the pointers straight to a caller: nothing is copied and nothing has
// to be freed.
struct ResultName {
  // Compared for equality only, never as a set of bits. Each combination of partial-close bits
  // therefore needs a row of its own: 8195 is XB_CLOSE_PARTIAL + 3 (bits 1 and 2) and matches just
  // the row for a failed header write and block release.
  int32_t code;
  // Not unique: the seven partial-close rows share the name XB_CLOSE_PARTIAL, so a message that
  // must tell them apart needs the number or the text as well.
  const char *name;
  // Must not be null in a new row, and neither may the name: xb_result_name and xb_result_text
  // return them unchecked, and their callers would receive the null.
  const char *text;
};

// In ascending code order; a test checks every result code of tavrin.h is here.
constexpr ResultName kNames[] = {
    {XB_OK, "XB_OK", "success"},
    {XB_BAD_DRIVE, "XB_BAD_DRIVE", "the drive is unknown or has no root directory"},
    {XB_SHORT_READ, "XB_SHORT_READ", "a read returned fewer bytes than needed (file too short)"},
    {XB_DISK_FULL, "XB_DISK_FULL", "a write wrote no bytes (disk full)"},
    {XB_FILE_EXISTS, "XB_FILE_EXISTS", "the file to be created already exists"},
    {XB_MUTEX_ABANDONED, "XB_MUTEX_ABANDONED",
     "the engine mutex's owner ended while holding it"},
    {XB_MUTEX_TIMEOUT, "XB_MUTEX_TIMEOUT",
     "another thread is inside the engine and the wait of system variable 31 ran out"},
    {XB_CLOSE_PARTIAL + 1, "XB_CLOSE_PARTIAL", "file closed, but its final header write failed"},
    {XB_CLOSE_PARTIAL + 2, "XB_CLOSE_PARTIAL", "file closed, but its control block release failed"},
    {XB_CLOSE_PARTIAL + 3, "XB_CLOSE_PARTIAL",
     "file closed, but its header write and block release failed"},
    {XB_CLOSE_PARTIAL + 4, "XB_CLOSE_PARTIAL", "file closed, but closing its memo file failed"},
    {XB_CLOSE_PARTIAL + 5, "XB_CLOSE_PARTIAL",
     "file closed, but its header write and memo file close failed"},
    {XB_CLOSE_PARTIAL + 6, "XB_CLOSE_PARTIAL",
     "file closed, but its block release and memo file close failed"},
    {XB_CLOSE_PARTIAL + 7, "XB_CLOSE_PARTIAL",
     "file closed, but its header write, block release and memo file close failed"},
    {XB_BAD_FUNCTION, "XB_BAD_FUNCTION",
     "invalid function number (or not built yet), or invalid MEMO_FILE_XB sub-function"},
    {XB_NOT_STARTED, "XB_NOT_STARTED", "the engine is not started (INIT_XB first)"},
    {XB_ALREADY_STARTED, "XB_ALREADY_STARTED", "INIT_XB while the engine is started"},
    {XB_NO_FREE_HANDLE, "XB_NO_FREE_HANDLE", "no free handle: 1024 data and index files are open"},
    {XB_BAD_OS_HANDLE, "XB_BAD_OS_HANDLE",
     "a handle below 3 was given to close, or returned by an open"},
    {XB_NOT_OPEN, "XB_NOT_OPEN",
     "not the handle of an open data or index file, or the index has no data file"},
    {XB_HEADER_CHANGED, "XB_HEADER_CHANGED",
     "the header has changes not yet written, so it cannot be read again (flush first)"},
    {XB_WRONG_KIND, "XB_WRONG_KIND",
     "wrong kind of handle: a data file where an index is needed or the reverse, or an "
     "engine file given to a raw file function"},
    {XB_LIST_TOO_LONG, "XB_LIST_TOO_LONG", "a pack list longer than 256 packs"},
    {XB_NO_RECORD_BUFFER, "XB_NO_RECORD_BUFFER", "the record buffer address is 0"},
    {XB_NO_KEY_BUFFER, "XB_NO_KEY_BUFFER", "the key buffer address is 0"},
    {XB_NO_MEMO_DATA, "XB_NO_MEMO_DATA", "the memo data address is 0"},
    {XB_BAD_SYSVAR, "XB_BAD_SYSVAR", "system variable item number above 41"},
    {XB_SYSVAR_READ_ONLY, "XB_SYSVAR_READ_ONLY", "system variable items 22 to 29 are read-only"},
    {XB_FILE_TOO_LARGE, "XB_FILE_TOO_LARGE",
     "a file position would pass the largest allowed file size"},
    {XB_SHARING_VIOLATION, "XB_SHARING_VIOLATION",
     "the file is open elsewhere in a mode that this open's mode conflicts with"},
    {XB_NOT_LOCKED, "XB_NOT_LOCKED", "relock of a file that holds no whole-file lock"},
    {XB_BACKUP_SHARED_DIRTY, "XB_BACKUP_SHARED_DIRTY",
     "the file has unwritten changes under a shared lock and cannot be flushed for the copy"},
    {XB_KEY_NOT_FOUND, "XB_KEY_NOT_FOUND", "key not found"},
    {XB_KEY_EXISTS, "XB_KEY_EXISTS", "key already in the index"},
    {XB_END_OF_INDEX, "XB_END_OF_INDEX", "no key after the current position (end of the index)"},
    {XB_START_OF_INDEX, "XB_START_OF_INDEX",
     "no key before the current position (start of the index)"},
    {XB_INDEX_EMPTY, "XB_INDEX_EMPTY", "the index holds no keys"},
    {XB_LAST_KEY_OVERFLOW, "XB_LAST_KEY_OVERFLOW",
     "more than 512 keys compare at or above the highest possible key"},
    {XB_TREE_TOO_DEEP, "XB_TREE_TOO_DEEP", "the index tree is deeper than 16 levels"},
    {XB_NULL_CHILD_READ, "XB_NULL_CHILD_READ", "a child link of 0 was followed (damaged index)"},
    {XB_NULL_NODE_WRITE, "XB_NULL_NODE_WRITE", "node 0 was to be written (damaged index)"},
    {XB_KEYS_BUFFER_SMALL, "XB_KEYS_BUFFER_SMALL",
     "NEXT_KEYS_XB: the buffer holds not even one key entry"},
    {XB_OLD_INDEX_FORMAT, "XB_OLD_INDEX_FORMAT", "an index file of an earlier format"},
    {XB_NOT_INDEX_FILE, "XB_NOT_INDEX_FILE", "not an index file"},
    {XB_BAD_KEY_LENGTH, "XB_BAD_KEY_LENGTH",
     "key length 0 or above 64 (enumerator included), or a key field longer than 64"},
    {XB_NO_KEY_PARSER, "XB_NO_KEY_PARSER", "no key-expression parser (system variable 21 is 0)"},
    {XB_NO_KEY_BUILDER, "XB_NO_KEY_BUILDER", "no key builder (system variable 20 is 0)"},
    {XB_BAD_SORT_FUNCTION, "XB_BAD_SORT_FUNCTION",
     "sort function not allowed, or no compare routine for it"},
    {XB_BAD_NODE_SIZE, "XB_BAD_NODE_SIZE", "node size not 512, 1024 or 2048"},
    {XB_NAME_TOO_LONG, "XB_NAME_TOO_LONG", "a file name longer than 259 characters"},
    {XB_EXPR_EMPTY, "XB_EXPR_EMPTY", "the key expression is empty"},
    {XB_EXPR_UNTERMINATED, "XB_EXPR_UNTERMINATED",
     "the key expression is not terminated within 160 bytes"},
    {XB_EXPR_NAME_TOO_LONG, "XB_EXPR_NAME_TOO_LONG",
     "a name in the key expression is longer than 10 characters"},
    {XB_EXPR_BAD_NAME, "XB_EXPR_BAD_NAME",
     "a name in the key expression is neither a field nor a function, or an unexpected "
     "character"},
    {XB_EXPR_TOO_MANY, "XB_EXPR_TOO_MANY",
     "more than 16 key components or field names, or a second component in a numeric key"},
    {XB_EXPR_BAD_SUBSTR, "XB_EXPR_BAD_SUBSTR", "malformed SUBSTR, or SUBSTR in a numeric key"},
    {XB_EXPR_SUBSTR_RANGE, "XB_EXPR_SUBSTR_RANGE", "SUBSTR reaches past the end of its field"},
    {XB_EXPR_UNCLOSED, "XB_EXPR_UNCLOSED",
     "a parenthesised part of the key expression is not closed"},
    {XB_SORT_BUFFER_SMALL, "XB_SORT_BUFFER_SMALL",
     "the reindex work buffer is too small for the keys of one block of records, or the "
     "node fill leaves fewer than 2 keys a node"},
    {XB_SORT_TOO_MANY_RUNS, "XB_SORT_TOO_MANY_RUNS",
     "reindexing would need 65536 or more sorted runs"},
    {XB_MERGE_BUFFER_SMALL, "XB_MERGE_BUFFER_SMALL",
     "the reindex work buffer is too small for the merge"},
    {XB_DUPLICATES_EXHAUSTED, "XB_DUPLICATES_EXHAUSTED",
     "more than 65536 equal keys (duplicate enumerator exhausted)"},
    {XB_INSERT_POSITIVE_RECNO, "XB_INSERT_POSITIVE_RECNO",
     "INSERT_XB: a pack's record number is positive"},
    {XB_INSERT_OTHER_DATA_FILE, "XB_INSERT_OTHER_DATA_FILE",
     "INSERT_XB: a same-record pack names an index of another data file"},
    {XB_INSERT_KEY_ROLLBACK, "XB_INSERT_KEY_ROLLBACK",
     "INSERT_XB: a stored key failed to be deleted during the roll-back"},
    {XB_INSERT_DATA_ROLLBACK, "XB_INSERT_DATA_ROLLBACK",
     "INSERT_XB: a record count failed to be restored during the roll-back"},
    {XB_UPDATE_NO_RECORD, "XB_UPDATE_NO_RECORD", "UPDATE_XB: no pack names a record"},
    {XB_UPDATE_NOT_READ, "XB_UPDATE_NOT_READ",
     "UPDATE_XB: a pack's record is not among those read at the start"},
    {XB_UPDATE_RECORD_ROLLBACK, "XB_UPDATE_RECORD_ROLLBACK",
     "UPDATE_XB: a record's old contents failed to be written back during the roll-back"},
    {XB_UPDATE_NEW_KEY_ROLLBACK, "XB_UPDATE_NEW_KEY_ROLLBACK",
     "UPDATE_XB: a new key failed to be deleted during the roll-back"},
    {XB_UPDATE_OLD_KEY_ROLLBACK, "XB_UPDATE_OLD_KEY_ROLLBACK",
     "UPDATE_XB: an old key failed to be stored again during the roll-back"},
    {XB_NO_DATA_FILE, "XB_NO_DATA_FILE", "the index file has no data file bound to it"},
    {XB_FIELD_NAME_TOO_LONG, "XB_FIELD_NAME_TOO_LONG", "a field name longer than 10 characters"},
    {XB_RECORD_TOO_LONG, "XB_RECORD_TOO_LONG",
     "record length above 65535, or fields that run past the record length"},
    {XB_FIELD_NOT_FOUND, "XB_FIELD_NOT_FOUND", "field name not found"},
    {XB_BAD_FIELD_COUNT, "XB_BAD_FIELD_COUNT",
     "field count 0 or above 255, field number too large, or a header that is not a data "
     "file's"},
    {XB_ZERO_LENGTH, "XB_ZERO_LENGTH", "record length or header length is 0"},
    {XB_PACK_BUFFER_SMALL, "XB_PACK_BUFFER_SMALL",
     "the pack work buffer (system variable 32) is smaller than one record"},
    {XB_BAD_RECORD_NUMBER, "XB_BAD_RECORD_NUMBER",
     "invalid record number (0, above the record count, or not the last record)"},
    {XB_RECORD_MARKED, "XB_RECORD_MARKED",
     "key built, but the record's first byte is the mark of system variable 36"},
    {XB_ORPHANS_UNDECIDED, "XB_ORPHANS_UNDECIDED",
     "whole records lie past the header's count and no choice was given to keep or cut them"},
    {XB_RECORDS_BUFFER_SMALL, "XB_RECORDS_BUFFER_SMALL",
     "GET_RECORDS_XB: the buffer holds not even one record"},
    {XB_MEMO_NOT_OPENED, "XB_MEMO_NOT_OPENED",
     "the data file was opened but its memo file was not (the handle is returned)"},
    {XB_NO_MEMO_FILE, "XB_NO_MEMO_FILE", "the data file has no memo file"},
    {XB_MEMO_BLOCK_SMALL, "XB_MEMO_BLOCK_SMALL", "memo block size below 24"},
    {XB_NOT_MEMO_START, "XB_NOT_MEMO_START", "the block is not the first block of a memo"},
    {XB_MEMO_OFFSET_PAST_END, "XB_MEMO_OFFSET_PAST_END",
     "memo read offset at or past the end of the memo"},
    {XB_MEMO_BLOCK_ZERO, "XB_MEMO_BLOCK_ZERO", "memo block number 0"},
    {XB_MEMO_CHAIN_IN_USE, "XB_MEMO_CHAIN_IN_USE",
     "the memo free chain points at a block in use (damaged memo file)"},
    {XB_MEMO_CHAIN_ZERO, "XB_MEMO_CHAIN_ZERO",
     "a memo free chain link of 0 (damaged memo file), or block 0 given to delete"},
    {XB_MEMO_LENGTH_ZERO, "XB_MEMO_LENGTH_ZERO", "memo data length 0"},
    {XB_MEMO_NOT_SHORTER, "XB_MEMO_NOT_SHORTER",
     "new memo length not smaller than the current length"},
    {XB_MEMO_LAYOUT_UNKNOWN, "XB_MEMO_LAYOUT_UNKNOWN",
     "memo file of a layout this engine does not read"},
    {XB_MEMO_HAS_END_MARK, "XB_MEMO_HAS_END_MARK",
     "dBASE III memo data holds 0x1A 0x1A or ends with 0x1A, which would end it early"},
};

// The last resort of both public functions. It stands outside kNames so that find can answer null
// for a code without a row; were it a row that find fell back to, the errno step after the look-up
// would never run.
constexpr ResultName kUnknown = {-1, "XB_UNKNOWN", "unknown result code"};

// Looks a code up by a linear scan of kNames. The result does not depend on the ascending order,
// so a misplaced row is still found. The pointer returned is to the table's own row and stays
// valid for the whole run.
const ResultName *find(int32_t code) {
  // Iterates by reference because the address of r is returned below; with a copy per row the
  // caller would get a pointer to a dead loop variable.
  for (const ResultName &r : kNames) {
    // The first match wins, so a second row with the same code would never be reached.
    if (r.code == code) return &r;
  }
  // Null is an ordinary answer here, not a failure: it sends the caller on to the errno range and
  // then to kUnknown.
  return nullptr;
}

// errno values: the C library's name and description (GNU), or at least its text.
const char *errno_name(int32_t code) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // Gives the symbolic name, such as ENOENT for 2 on Linux, and null for a number the C library
  // does not know. The function came with glibc 2.32, hence the version test around it; without
  // that test, builds against older or other C libraries would not compile.
  if (const char *name = strerrorname_np(code)) return name;
#endif
  (void)code;
  // Reached for a number without a name, and for every number when the call above is compiled out;
  // xb_result_name then answers XB_UNKNOWN.
  return nullptr;
}

// The counterpart of errno_name for the description. Keep the version tests of the two alike, or
// the same code could get a name from one public function and the unknown text from the other.
const char *errno_text(int32_t code) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // Unlike strerror, this returns null for an unknown number instead of composing a message, which
  // is what lets the fallback text be used. The description is also not translated to the current
  // locale, so it stays in English like the table's texts.
  if (const char *text = strerrordesc_np(code)) return text;
#endif
  (void)code;
  // As in errno_name, null means no description is to be had, and xb_result_text falls back to the
  // text of kUnknown.
  return nullptr;
}

// Both ends are exclusive. 0 is success and no errno value, negative codes are out, 8191 is the
// last number let through, and 8192, a partial close with no failure bit set, is neither in this
// range nor in the table, so it ends as unknown.
bool is_errno_range(int32_t code) { return code > 0 && code < XB_CLOSE_PARTIAL; }

}  // namespace

// Tries the table, then errno, then kUnknown, and so returns a non-null string for every int32_t.
// It reads constant data only and takes no lock, so it can also name XB_NOT_STARTED, when there is
// no running engine.
extern "C" const char *xb_result_name(int32_t code) {
  // The table has to come first because some engine codes are errno numbers too. Code 38 is
  // XB_SHORT_READ here; with the errno step first, x86 Linux would name it ENOSYS.
  if (const ResultName *r = find(code)) return r->name;
  // Keeps engine codes from 8192 up away from the C library. One that lacks a row in kNames is
  // thus reported as unknown and not mistaken for an errno value.
  if (is_errno_range(code)) {
    // The null test matters: being in the range does not mean that the number is a defined errno
    // value.
    if (const char *name = errno_name(code)) return name;
  }
  return kUnknown.name;
}

// Takes the same three steps as xb_result_name, so that name and text describe the same code. A
// change to the order or the range in one has to be made in the other.
extern "C" const char *xb_result_text(int32_t code) {
  // Here the partial-close codes differ: 8193 and 8196 share one name, but their texts speak of
  // the header write and of the memo file.
  if (const ResultName *r = find(code)) return r->text;
  if (is_errno_range(code)) {
    // For 2 on Linux this gives "No such file or directory"; an undefined number such as 5000
    // gives null and drops through to the fallback.
    if (const char *text = errno_text(code)) return text;
  }
  // The text does not contain the number, so a caller that wants to show which code was unknown
  // has to print it itself.
  return kUnknown.text;
}
