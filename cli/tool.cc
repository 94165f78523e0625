// Shared parts of the tavrin tool: messages, the engine session, and data and index files
// opened through engine_call.
#include "tool.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "tavrin_tools.h"

namespace cli {

// Gives the text first, then the number and the symbolic name in brackets, so a message can be
// read by a user and also looked up by its code.
std::string describe(int32_t rc) {
  return std::string(xb_result_text(rc)) + " (" + std::to_string(rc) + " " +
         xb_result_name(rc) + ")";
}

// Only 1 takes the bare word: 0 gives "0 rows", 1 gives "1 row". The s goes at the very end, so a
// phrase such as "more problem" works, but a word with another plural does not.
std::string counted(uint64_t n, const std::string &word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Messages go to standard error, which keeps them out of results printed on standard output.
void complain(const std::string &file, const std::string &what) {
  std::fprintf(stderr, "tavrin: %s: %s\n", file.c_str(), what.c_str());
}

void complain(const std::string &file, const std::string &what, int32_t rc) {
  complain(file, what + ": " + describe(rc));
}

// A constructor has no result to return, so the engine's answer is kept in rc_. The caller must
// ask started() before making other engine calls.
Session::Session() {
  InitPack init{INIT_XB, 0, 64, 0, 0, 0, nullptr};
  rc_ = engine_call(&init);
}

Session::~Session() {
  // A session that failed to start has nothing to end.
  if (rc_ != XB_OK) return;
  XbPack done{EXIT_XB, 0};
  engine_call(&done);
}

// The content decides before the name does, so an index is recognised under any extension. A file
// that cannot be read or is shorter than four bytes is judged by its extension, and whatever is
// left counts as a data file; the function reports no failure.
FileKind kind_of(const std::string &path) {
  std::vector<uint8_t> head;
  // The size test keeps memcmp from reading past the end of a shorter file's bytes.
  bool read = read_file_bytes(path, &head, 4) && head.size() == 4;
  if (read && std::memcmp(head.data(), "31qz", 4) == 0) return FileKind::kIndex;
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (char &c : ext) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (ext == "IX3") return FileKind::kIndex;
  if (ext == "DBT" || ext == "FPT") return FileKind::kMemo;
  return FileKind::kData;
}

// ---- Data files ------------------------------------------------------------------------------

DataFile::~DataFile() { close(); }

// Expects an object with no file open, since handle_ is overwritten. After the engine's open
// succeeds it reads the statistics, then one descriptor per field. If either step fails, the
// handle stays in handle_ and the destructor closes it.
int32_t DataFile::open(const std::string &path, bool writable) {
  // The tool writes (load, reindex, recover) under the rollback journal: a crash leaves each
  // file as it was before the command, or as the command left it.
  int32_t mode = writable ? XB_OPEN_EXCLUSIVE | XB_OPEN_JOURNAL
                          : XB_OPEN_READ | XB_SHARE_READ_WRITE;
  OpenDataPack p{OPEN_DATA_XB, 0, 0, path.c_str(), mode};
  int32_t rc = engine_call(&p);
  // An unknown memo layout does not stop the open: the flag remembers it and the records stay
  // readable.
  memo_unreadable_ = rc == XB_MEMO_LAYOUT_UNKNOWN;
  if (memo_unreadable_) rc = XB_OK;
  // The handle that comes with this code is given back at once, and the caller still gets the code
  // as a failure.
  if (rc == XB_MEMO_NOT_OPENED) {
    handle_ = p.handle;
    close();
  }
  if (rc != XB_OK) return rc;
  handle_ = p.handle;
  if (int32_t src = refresh_stat()) return src;
  fields_.clear();
  // The engine counts fields from 1, the vector from 0: field n lands in fields_[n - 1].
  for (int32_t n = 1; n <= stat_.field_count; ++n) {
    DescriptorPack d{GET_DESCRIPTOR_XB, 0, handle_, n, 0, {}};
    if (int32_t drc = engine_call(&d)) return drc;
    XbFieldDescriptor desc;
    std::memcpy(&desc, d.descriptor, sizeof desc);
    Field f;
    // A name that fills its array has no closing zero byte, so the length is bounded by the array.
    f.name.assign(desc.name, strnlen(desc.name, sizeof desc.name));
    f.type = desc.type;
    // A length byte of 0 sends the reader to the two-byte length, low byte first: 44 and 1 give 44
    // + 256 = 300.
    f.length = desc.length != 0 ? desc.length
                                : static_cast<uint32_t>(desc.extended_length[0] |
                                                        (desc.extended_length[1] << 8));
    f.decimals = desc.decimals;
    f.position = static_cast<uint32_t>(d.position);
    fields_.push_back(f);
  }
  return XB_OK;
}

// The pack is cleared first so no result of an earlier call survives. The figures are a snapshot,
// so call this again after a change to the file.
int32_t DataFile::refresh_stat() {
  stat_ = StatDataPack{};
  stat_.func = STAT_DATA_XB;
  stat_.handle = handle_;
  return engine_call(&stat_);
}

// The buffer gets its full size before the call because the engine writes through the bare
// pointer. The length comes from the statistics, so open must have succeeded.
int32_t DataFile::read_record(uint32_t recno, std::vector<uint8_t> *record) const {
  record->assign(record_length(), 0);
  AccessPack p{GET_RECORD_XB, 0, handle_, static_cast<int32_t>(recno), record->data(), nullptr,
               nullptr};
  return engine_call(&p);
}

// Asks for the size first, then fetches the text into a buffer of that size. Block 0 means no memo
// and gives empty text with success.
int32_t DataFile::read_memo(uint32_t block, std::string *text) const {
  text->clear();
  if (block == 0) return XB_OK;
  MemoPack size{GET_MEMO_SIZE_XB, 0, handle_, 0, nullptr, static_cast<int32_t>(block), 0, 0};
  if (int32_t rc = engine_call(&size)) return rc;
  if (size.count <= 0) return XB_OK;
  text->assign(static_cast<size_t>(size.count), '\0');
  MemoPack get{GET_MEMO_XB, 0, handle_, 0, text->data(), static_cast<int32_t>(block), 0,
               size.count};
  if (int32_t rc = engine_call(&get)) return rc;
  // The text is cut to the count the second call reports, which drops unused filler bytes.
  text->resize(static_cast<size_t>(get.count));
  return XB_OK;
}

int32_t DataFile::close() {
  if (handle_ == 0) return XB_OK;
  HandlePack p{CLOSE_DATA_XB, 0, handle_, 0};
  // Cleared before the call, so a second close or the destructor does nothing even when the engine
  // reports a failure. The destructor drops the result, so a writer that must know calls close
  // itself.
  handle_ = 0;
  return engine_call(&p);
}

// ---- Index files -----------------------------------------------------------------------------

IndexFile::~IndexFile() { close(); }

// The index is opened against a data file that is already open. Declare the DataFile first, as
// rebuild_index does, so that the index is closed before it.
int32_t IndexFile::open(const std::string &path, int32_t data_handle, bool writable) {
  // The tool writes (load, reindex, recover) under the rollback journal: a crash leaves each
  // file as it was before the command, or as the command left it.
  int32_t mode = writable ? XB_OPEN_EXCLUSIVE | XB_OPEN_JOURNAL
                          : XB_OPEN_READ | XB_SHARE_READ_WRITE;
  OpenIndexPack p{OPEN_INDEX_XB, 0, 0, path.c_str(), mode, data_handle};
  if (int32_t rc = engine_call(&p)) return rc;
  handle_ = p.handle;
  stat_ = StatIndexPack{};
  stat_.func = STAT_INDEX_XB;
  stat_.handle = handle_;
  return engine_call(&stat_);
}

int32_t IndexFile::close() {
  if (handle_ == 0) return XB_OK;
  HandlePack p{CLOSE_INDEX_XB, 0, handle_, 0};
  handle_ = 0;
  return engine_call(&p);
}

// ---- Fields and files ------------------------------------------------------------------------

uint32_t memo_block_of(const uint8_t *field, uint32_t length) {
  // Spaces and zero bytes are skipped wherever they stand, so "       123" gives 123 and a blank
  // field gives 0. Another character, or a number beyond 32 bits, also gives 0, which read_memo
  // takes as no memo.
  uint64_t n = 0;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t c = field[i];
    if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
    else if (c != ' ' && c != 0) return 0;
    // Tested after each byte, so n stays far below the 64-bit limit however long the field is.
    if (n > 0xFFFFFFFFu) return 0;
  }
  return static_cast<uint32_t>(n);
}

std::string field_text(const Field &f, const uint8_t *record) {
  const char *p = reinterpret_cast<const char *>(record + f.position);
  size_t begin = 0, end = f.length;
  while (end > begin && (p[end - 1] == ' ' || p[end - 1] == '\0')) --end;
  // Leading spaces are part of a character value but only padding in other types: a number stored
  // as "  12.50" comes out as "12.50".
  if (f.type != 'C') {
    while (begin < end && p[begin] == ' ') ++begin;
  }
  return std::string(p + begin, end - begin);
}

// A limit of 0 reads the whole file. On false after a read error, out may hold the part read so
// far.
bool read_file_bytes(const std::string &path, std::vector<uint8_t> *out, size_t limit) {
  out->clear();
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    // The last read is shortened to what the limit leaves: with 100000 the reads ask for 65536,
    // then 34464. The subtraction cannot wrap, as out never grows past the limit.
    if (limit != 0 && limit - out->size() < want) want = limit - out->size();
    if (want == 0) break;
    size_t n = std::fread(buf, 1, want, f);
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
  // and it must be asked before fclose.
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// An empty file gives 0, so callers test for existence with a value below 0. Any failure of stat
// gives -1, not just a missing file.
int64_t file_size_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// An empty result means that no name could be formed.
std::string memo_name_for(const std::string &data_path, int32_t file_id) {
  char name[XB_MAX_PATH];
  if (xb_memo_file_name(data_path.c_str(), file_id, name) != 0) return std::string();
  return name;
}

const char *sort_function_name(uint32_t code) {
  switch (code) {
    case XB_SORT_NONE: return "none";
    case XB_SORT_BYTES: return "byte order";
    case XB_SORT_NATIONAL: return "national (collation table)";
    case XB_SORT_INT16: return "signed 16-bit number";
    case XB_SORT_UINT16: return "unsigned 16-bit number";
    case XB_SORT_INT32: return "signed 32-bit number";
    case XB_SORT_UINT32: return "unsigned 32-bit number";
    default:
      // User routines occupy a range of codes, both ends included, so they are tested here and not
      // as cases.
      return code >= XB_SORT_USER_FIRST && code <= XB_SORT_USER_LAST ? "the program's own routine"
                                                                      : "unknown";
  }
}

}  // namespace cli
