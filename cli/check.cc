// tavrin check: proves files sound. A data file: its header against its size, its field
// descriptors, the delete marks, the memo references of its records and its memo file's free
// chain. An index file: the whole tree through the tree checker, and, when its data file is
// named too (by its name, or with --data), the key expression against that file's fields,
// every key against the record it points at and every live record against the index.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "index/index.h"
#include "field_forms.h"
#include "memo/dbt_format.h"
#include "os/byte_order.h"
#include "tool.h"

namespace cli {

namespace {

constexpr int kMaxListed = 20;  // problems listed per file; the rest are counted

// What one file's check found: the first problems are printed as they come, the rest only
// counted; the verdict at the end.
class Findings {
 public:
  explicit Findings(std::string file) : file_(std::move(file)) {}
  void problem(const std::string &what) {
    if (++count_ <= kMaxListed) std::printf("%s: %s\n", file_.c_str(), what.c_str());
  }
  void problem(const std::string &what, int32_t rc) { problem(what + ": " + describe(rc)); }
  int verdict(const std::string &summary) const {
    if (count_ > kMaxListed) {
      std::printf("%s: and %s not listed\n", file_.c_str(),
                  counted(count_ - kMaxListed, "more problem").c_str());
    }
    if (count_ == 0) {
      std::printf("%s: sound (%s)\n", file_.c_str(), summary.c_str());
      return kDone;
    }
    std::printf("%s: NOT SOUND, %s\n", file_.c_str(), counted(count_, "problem").c_str());
    return kProblem;
  }
  // For a file whose main part could not be checked: no verdict of sound, and no failure
  // unless something else was found.
  int unchecked(const std::string &why) const {
    if (count_ != 0) return verdict("");
    std::printf("%s: keys not checked: %s\n", file_.c_str(), why.c_str());
    return kDone;
  }

 private:
  std::string file_;
  uint64_t count_ = 0;
};

std::string hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// The file's size against the header: the records, then the end-of-file byte 0x1A (which
// some writers leave out). More bytes mean records added without their header written.
bool check_data_size(const DataFile &data, const std::string &path, Findings *f) {
  uint32_t header_len = tavrin::get_u16le(
      reinterpret_cast<const uint8_t *>(data.stat().block->header) + 8);
  uint64_t end = header_len + static_cast<uint64_t>(data.record_count()) * data.record_length();
  int64_t size = file_size_of(path);
  if (data.record_length() == 0) {
    f->problem("the header's record length is 0");
    return false;
  }
  if (size < 0 || static_cast<uint64_t>(size) < end) {
    uint64_t whole = size <= header_len ? 0 : (size - header_len) / data.record_length();
    f->problem("the header counts " + std::to_string(data.record_count()) +
               " records, the file holds " + std::to_string(whole));
    return false;
  }
  if (static_cast<uint64_t>(size) > end + 1) {
    f->problem(std::to_string(static_cast<uint64_t>(size) - end - 1) +
               " bytes after the last record and its end-of-file byte (records added while "
               "the header was not written?)");
  } else if (static_cast<uint64_t>(size) == end + 1) {
    uint8_t last = 0;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file != nullptr && read_bytes_at(file, end, &last, 1) && last != 0x1A) {
      f->problem("the byte after the last record is " + hex(last) + ", not 0x1A");
    }
    if (file != nullptr) std::fclose(file);
  }
  return true;
}

// Every field's descriptor as the file holds it: the sizes against the record length, a name
// that ends with its NUL within its 11 bytes, and a type byte that is a printable character.
void check_fields(const DataFile &data, const std::string &path, Findings *f) {
  uint32_t sum = 1;
  for (const Field &field : data.fields()) sum += field.length;
  if (sum != data.record_length()) {
    f->problem("the fields take " + std::to_string(sum) + " bytes with the delete mark, the "
               "header's record length is " + std::to_string(data.record_length()));
  }
  size_t table_end = 32 + 32 * data.fields().size();
  std::vector<uint8_t> head;
  if (!read_file_bytes(path, &head, table_end) || head.size() < table_end) {
    return f->problem("the field descriptors cannot be read");
  }
  for (size_t i = 0; i < data.fields().size(); ++i) {
    const uint8_t *d = head.data() + 32 + 32 * i;
    std::string at = "field " + std::to_string(i + 1) + " (" + data.fields()[i].name + ")";
    if (std::memchr(d, 0, XB_FIELD_NAME_SIZE) == nullptr) {
      f->problem(at + ": the name fills all 11 bytes, without its closing NUL");
    }
    uint8_t type = d[XB_FIELD_NAME_SIZE];
    if (type <= ' ' || type >= 0x7F) f->problem(at + ": type byte " + hex(type) + " is no type");
  }
}

// A field's bytes as text, with the bytes that are not printable shown in hex.
std::string shown(const uint8_t *bytes, uint32_t length) {
  std::string out;
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] >= ' ' && bytes[i] < 0x7F && bytes[i] != '\\') {
      out += static_cast<char>(bytes[i]);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(bytes[i]));
      out += buf;
    }
  }
  return out;
}

// One memo field of a record: blank, or the first block of a memo of at least one byte that
// no other record names. The referenced blocks go to memos.
void check_memo_field(const DataFile &data, const Field &field, const std::vector<uint8_t> &record,
                      const std::string &at, Findings *f, std::set<uint32_t> *memos) {
  const uint8_t *bytes = record.data() + field.position;
  uint32_t block = 0;
  MemoRef ref = memo_reference(bytes, field.length, &block);
  if (form_of(static_cast<uint8_t>(data.stat().file_id), field) == FieldForm::kBinaryMemo) {
    // Visual FoxPro keeps the block as a 4-byte number (blanks or 0 for none).
    memo_reference(FieldForm::kBinaryMemo, bytes, field.length, &block);
    ref = block == 0 ? MemoRef::kNone : MemoRef::kBlock;
  }
  std::string where = at + ", " + field.name + ": ";
  if (ref == MemoRef::kNone) return;
  if (ref == MemoRef::kBad) {
    return f->problem(where + "the memo field holds \"" + shown(bytes, field.length) +
                      "\", not a block number");
  }
  std::string text;
  std::string memo = "memo block " + std::to_string(block);
  if (!data.has_memo()) {
    f->problem(where + "memo " + std::to_string(block) + ", but the file has no memo file");
  } else if (int32_t rc = data.read_memo(block, &text)) {
    f->problem(where + memo, rc);
  } else if (text.empty()) {
    f->problem(where + memo + " holds a memo of length 0");
  } else if (!memos->insert(block).second) {
    f->problem(where + memo + " is also another record's");
  }
}

// Delete marks and memo references of every record; the referenced memo blocks go to memos.
void check_records(const DataFile &data, Findings *f, std::set<uint32_t> *memos) {
  std::vector<uint8_t> record;
  for (uint32_t recno = 1; recno <= data.record_count(); ++recno) {
    std::string at = "record " + std::to_string(recno);
    if (int32_t rc = data.read_record(recno, &record)) {
      f->problem(at + " cannot be read", rc);
      continue;
    }
    if (record[0] != XB_RECORD_ACTIVE && record[0] != XB_RECORD_DELETED) {
      f->problem(at + ": delete mark " + hex(record[0]) + " is neither ' ' nor '*'");
    }
    for (const Field &field : data.fields()) {
      FieldForm form = form_of(static_cast<uint8_t>(data.stat().file_id), field);
      bool memo = field.type == 'M' || form == FieldForm::kBinaryMemo;
      if (memo && !data.memo_unreadable()) {  // unreadable: said once for the file
        check_memo_field(data, field, record, at, f, memos);
      }
    }
  }
}

// The memo file's free chain: from the head, each run's first word links the next; it never
// meets a memo or 0, never comes back, and ends with the block past the end of the file.
// Read one link at a time, so a large memo file is never held in memory.
struct FreeChainWalk {
  std::FILE *file;
  uint64_t size;
  const uint8_t *head;
  const std::set<uint32_t> *memos;
  Findings *f;
  void run();
};

void FreeChainWalk::run() {
  namespace dbt = tavrin::dbt;
  uint64_t block_size = tavrin::get_u32le(head + dbt::kBlockSizeAt);
  if (block_size < dbt::kMinBlockSize) {
    f->problem("memo block size " + std::to_string(block_size) + " is below 24");
    return;
  }
  uint64_t end_block = (size + block_size - 1) / block_size;
  std::set<uint64_t> seen;
  uint64_t b = tavrin::get_u32le(head + dbt::kFreeHeadAt);
  while (b < end_block) {
    std::string at = "memo free chain at block " + std::to_string(b);
    if (b == 0) return f->problem("memo free chain holds a link of 0");
    if (!seen.insert(b).second) return f->problem(at + ": comes back to a block met before");
    uint8_t link[4];
    if (!read_bytes_at(file, b * block_size, link, sizeof link)) break;
    uint32_t next = tavrin::get_u32le(link);
    if (next == dbt::kMemoMarker) return f->problem(at + ": leads into a memo in use");
    if (memos->count(static_cast<uint32_t>(b)) != 0) {
      return f->problem(at + ": the block is a record's memo");
    }
    b = next;
  }
  if (b > end_block) {
    f->problem("memo free chain ends at block " + std::to_string(b) + ", past the file's end "
               "at block " + std::to_string(end_block));
  }
}

void check_free_chain(const std::string &memo_path, const std::set<uint32_t> &memos,
                      Findings *f) {
  namespace dbt = tavrin::dbt;
  std::FILE *file = std::fopen(memo_path.c_str(), "rb");
  uint8_t head[dbt::kHeaderSize];
  int64_t size = file_size_of(memo_path);
  bool read = file != nullptr && read_bytes_at(file, 0, head, sizeof head);
  if (!read) {
    if (file != nullptr) std::fclose(file);
    return f->problem("memo file " + memo_path + " is shorter than its header");
  }
  FreeChainWalk walk{file, static_cast<uint64_t>(size), head, &memos, f};
  walk.run();
  std::fclose(file);
}

int check_data(const std::string &path) {
  Findings f(path);
  DataFile data;
  if (int32_t rc = data.open(path, false)) {
    f.problem("not opened as a data file", rc);
    return f.verdict("");
  }
  check_fields(data, path, &f);
  std::set<uint32_t> memos;
  if (check_data_size(data, path, &f)) check_records(data, &f, &memos);
  std::string summary = counted(data.record_count(), "record");
  if (data.memo_unreadable()) {
    f.problem("memo references not checked", XB_MEMO_LAYOUT_UNKNOWN);
  }
  if (data.has_memo()) {
    std::string memo_path = memo_name_for(path, data.stat().file_id);
    // The other layouts only append: they have no chain of free blocks to walk.
    if (memo_has_free_chain(data.stat().file_id)) check_free_chain(memo_path, memos, &f);
    summary += ", " + counted(memos.size(), "memo") + " in " + memo_path;
  }
  return f.verdict(summary);
}

// The key expression stored as text, compiled again against the data file's fields with the
// engine's parser, must give the key parts and the key length the index holds: the parts are
// what keys are built from, the text is what a rebuild compiles. 0 when it does.
bool check_expression(const IndexFile &index, const DataFile &data, const std::string &data_path,
                      Findings *f) {
  namespace ix3 = tavrin::ix3;
  const uint8_t *header = index.stat().block->header;
  std::string text = "the key expression \"" + std::string(index.stat().key_expression) + "\"";
  SysvarPack query{QUERY_SYSVARS, 0, XB_SV_KEY_PARSER, 0};
  if (int32_t rc = engine_call(&query)) {
    f->problem(text + " not compiled", rc);
    return false;
  }
  XbKeyParser parser = reinterpret_cast<XbKeyParser>(query.value);
  if (parser == nullptr) {
    f->problem(text + " not compiled", XB_NO_KEY_PARSER);
    return false;
  }
  // The parser writes the parts into a copy of the header, never into the open index.
  auto copy = std::make_unique<IndexControlBlock>();
  std::memcpy(copy->header, header, sizeof copy->header);
  std::memset(copy->header + ix3::kComponentCountAt, 0,
              ix3::kChangingHeaderBytes - ix3::kComponentCountAt);
  copy->data_handle = data.handle();
  int32_t length = 0;
  if (int32_t rc = parser(data.stat().block, copy.get(), &length)) {
    f->problem(text + " does not compile against the fields of " + data_path, rc);
    return false;
  }
  uint32_t with_enumerator = static_cast<uint32_t>(length) +
                             (index.duplicates() ? XB_ENUMERATOR_SIZE : 0);
  bool same = with_enumerator == index.key_length() &&
              std::memcmp(copy->header + ix3::kComponentCountAt, header + ix3::kComponentCountAt,
                          ix3::kChangingHeaderBytes - ix3::kComponentCountAt) == 0;
  if (!same) {
    f->problem(text + " compiled against " + data_path + " gives other key parts than the "
               "index holds (" + std::to_string(with_enumerator) + " bytes for a key of " +
               std::to_string(index.key_length()) + ")");
  }
  return same;
}

// Every key points at a record whose key it is, no record has two keys, and every live
// record has one. Keys are compared without their duplicate enumerator.
void check_keys_against(const IndexFile &index, const DataFile &data, Findings *f) {
  uint32_t k = index.key_length();
  uint32_t compared = index.duplicates() ? k - XB_ENUMERATOR_SIZE : k;
  std::vector<uint8_t> seen(data.record_count() + 1, 0), record;
  uint8_t key[XB_MAX_KEY_LENGTH], built[XB_MAX_KEY_LENGTH];
  AccessPack step{FIRST_KEY_XB, 0, index.handle(), 0, nullptr, key, nullptr};
  for (int32_t rc = engine_call(&step); rc != XB_END_OF_INDEX; rc = engine_call(&step)) {
    step.func = NEXT_KEY_XB;
    if (rc == XB_INDEX_EMPTY) break;
    if (rc != XB_OK) return f->problem("the walk in key order stopped", rc);
    uint32_t recno = static_cast<uint32_t>(step.recno);
    std::string at = "key of record " + std::to_string(recno);
    if (recno == 0 || recno > data.record_count()) {
      f->problem(at + ": the data file has " + counted(data.record_count(), "record"));
      continue;
    }
    if (seen[recno]++ != 0) f->problem(at + ": the record has more than one key");
    if (int32_t rrc = data.read_record(recno, &record)) {
      f->problem(at + ": record not read", rrc);
      continue;
    }
    AccessPack build{BUILD_KEY_XB, 0, index.handle(), 0, record.data(), built, nullptr};
    if (int32_t brc = engine_call(&build)) {
      f->problem(at + ": its key cannot be built", brc);
    } else if (std::memcmp(key, built, compared) != 0) {
      f->problem(at + ": not the key the record has now");
    }
  }
  for (uint32_t recno = 1; recno <= data.record_count(); ++recno) {
    if (seen[recno] != 0) continue;
    if (data.read_record(recno, &record) == XB_OK && record[0] == XB_RECORD_DELETED) continue;
    f->problem("record " + std::to_string(recno) + " has no key in the index");
  }
}

bool user_sort_function(uint32_t code) {
  return code >= XB_SORT_USER_FIRST && code <= XB_SORT_USER_LAST;
}

// The tree through the tree checker; false when it is not sound (or, for a sort function of
// the program's own, when it cannot be checked: *unchecked then says why).
bool check_tree(const std::string &path, Findings *f, std::string *summary,
                std::string *unchecked) {
  IndexFile index;
  if (int32_t rc = index.open(path, XB_UNBOUND)) {
    f->problem("not opened as an index file", rc);
    return false;
  }
  uint32_t code = static_cast<uint32_t>(index.stat().sort_field) & 0xFF;
  if (user_sort_function(code)) {
    *unchecked = "sort function " + std::to_string(code) + " (" + sort_function_name(code) +
                 ") orders keys with a routine this tool lacks";
    return false;
  }
  tavrin::IndexCheckReport report{};
  int32_t rc = tavrin::check_index_file(index.handle(), &report);
  if (rc != XB_OK) {
    if (report.problem[0] != '\0') {
      f->problem("tree: " + std::string(report.problem) + " (node " +
                 std::to_string(report.bad_node) + ")");
    } else {
      f->problem("tree not read", rc);
    }
    return false;
  }
  *summary = counted(report.keys, "key") + ", depth " + std::to_string(report.depth);
  return true;
}

// data_path is the data file the index belongs to, or empty when none was found; its
// expression and keys are checked only when that file was found sound, so that a damaged
// record count cannot drive the walk.
int check_index(const std::string &path, const std::string &data_path, bool data_sound) {
  Findings f(path);
  std::string summary, unchecked;
  bool tree_sound = check_tree(path, &f, &summary, &unchecked);
  if (!tree_sound && unchecked.empty()) return f.verdict("");
  if (data_path.empty()) {
    summary += tree_sound ? ", keys not checked: no data file of its name was given" : "";
  } else if (!data_sound) {
    f.problem("keys not checked against " + data_path + ", which is not sound");
  } else {
    DataFile data;
    IndexFile index;
    if (int32_t rc = data.open(data_path, false)) {
      f.problem("not checked against " + data_path + ", which did not open", rc);
    } else if (int32_t irc = index.open(path, data.handle())) {
      f.problem("not opened bound to " + data_path, irc);
    } else if (check_expression(index, data, data_path, &f) && tree_sound) {
      check_keys_against(index, data, &f);
      summary += ", every key matching its record in " + data_path;
    }
  }
  if (!unchecked.empty()) return f.unchecked(unchecked);
  return f.verdict(summary);
}

// ---- Which data file an index belongs to ----------------------------------------------------

// The name without its extension: "dir/PEOPLE.DBF" gives "dir/PEOPLE".
std::string stem_of(const std::string &path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

bool same_name(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The data file of the index's name: the one of the same stem (PEOPLE.IX3: PEOPLE.DBF), else
// the one whose stem is the index's without one trailing letter (PEOPLEA.IX3, PEOPLEB.IX3:
// PEOPLE.DBF). Letter case is not told apart. Empty when there is none.
std::string data_file_for(const std::string &index_path, const std::vector<std::string> &data) {
  std::string stem = stem_of(index_path);
  for (const std::string &d : data) {
    if (same_name(stem_of(d), stem)) return d;
  }
  if (stem.empty() || !std::isalpha(static_cast<unsigned char>(stem.back()))) return "";
  std::string shorter = stem.substr(0, stem.size() - 1);
  if (shorter.empty() || shorter.back() == '/') return "";
  for (const std::string &d : data) {
    if (same_name(stem_of(d), shorter)) return d;
  }
  return "";
}

struct Named {
  std::string path;
  std::string data;  // for an index: the data file --data gave, else empty
};

const char kCheckUsage[] = "usage: tavrin check FILE... [--data FILE.DBF FILE.IX3...]\n";

// The files named, each once; false for a --data without its file.
bool read_check_arguments(const std::vector<std::string> &args, std::vector<Named> *files) {
  std::string explicit_data;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data") {
      if (++i == args.size()) return false;
      explicit_data = args[i];
      files->push_back({explicit_data, ""});
      continue;
    }
    files->push_back({args[i], explicit_data});
  }
  return !files->empty();
}

// Runs the checks in the order named; a data file is checked once, at the latest when an
// index of it comes up.
class CheckRun {
 public:
  explicit CheckRun(const std::vector<Named> &files) : files_(files) {
    for (const Named &n : files_) {
      if (file_size_of(n.path) >= 0 && kind_of(n.path) == FileKind::kData) {
        data_paths_.push_back(n.path);
      }
    }
  }
  int run() {
    for (const Named &n : files_) check(n);
    return status_;
  }

 private:
  void note(int s) { status_ = s > status_ ? s : status_; }
  // The data file's verdict, checked now when it was not before.
  int data_verdict(const std::string &path) {
    auto found = verdicts_.find(path);
    if (found != verdicts_.end()) return found->second;
    int s = check_data(path);
    verdicts_[path] = s;
    note(s);
    return s;
  }
  void check(const Named &n) {
    if (file_size_of(n.path) < 0) {
      if (verdicts_.count(n.path) == 0) complain(n.path, "no such file");
      verdicts_[n.path] = kProblem;
      return note(kProblem);
    }
    switch (kind_of(n.path)) {
      case FileKind::kIndex: {
        std::string data = n.data.empty() ? data_file_for(n.path, data_paths_) : n.data;
        bool sound = !data.empty() && data_verdict(data) == kDone;
        return note(check_index(n.path, data, sound));
      }
      case FileKind::kMemo:
        complain(n.path, "a memo file is checked with its data file: name the .DBF");
        return note(kUsage);
      case FileKind::kData:
        data_verdict(n.path);
        return;
    }
  }

  const std::vector<Named> &files_;
  std::vector<std::string> data_paths_;
  std::map<std::string, int> verdicts_;
  int status_ = kDone;
};

}  // namespace

int run_check(const std::vector<std::string> &args) {
  std::vector<Named> files;
  if (!read_check_arguments(args, &files)) {
    std::fprintf(stderr, "%s", kCheckUsage);
    return kUsage;
  }
  return CheckRun(files).run();
}

}  // namespace cli
