// tavrin check: proves files sound. A data file: its header against its size, the delete
// marks, the memo references of its records and its memo file's free chain. An index file:
// the whole tree through the tree checker, and, when a data file came before it on the
// command line, every key against the record it points at and every live record against
// the index.
#include <cstdio>
#include <cstring>
#include <set>

#include "index/index.h"
#include "memo/dbt_format.h"
#include "os/byte_order.h"
#include "tool.h"

namespace cli {

namespace {

constexpr int kMaxListed = 20;  // problems listed per file; the rest are counted

// What one file's check found: problems are printed as they come, the verdict at the end.
class Findings {
 public:
  explicit Findings(std::string file) : file_(std::move(file)) {}
  void problem(const std::string &what) {
    if (++count_ <= kMaxListed) std::printf("%s: %s\n", file_.c_str(), what.c_str());
  }
  void problem(const std::string &what, int32_t rc) { problem(what + ": " + describe(rc)); }
  bool full() const { return count_ >= kMaxListed; }
  int verdict(const std::string &summary) const {
    if (count_ > kMaxListed) {
      std::printf("%s: and %d more problems\n", file_.c_str(), count_ - kMaxListed);
    }
    if (count_ == 0) {
      std::printf("%s: sound (%s)\n", file_.c_str(), summary.c_str());
      return kDone;
    }
    std::printf("%s: NOT SOUND, %d problem%s\n", file_.c_str(), count_, count_ == 1 ? "" : "s");
    return kProblem;
  }

 private:
  std::string file_;
  int count_ = 0;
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

void check_fields(const DataFile &data, Findings *f) {
  uint32_t sum = 1;
  for (const Field &field : data.fields()) sum += field.length;
  if (sum != data.record_length()) {
    f->problem("the fields take " + std::to_string(sum) + " bytes with the delete mark, the "
               "header's record length is " + std::to_string(data.record_length()));
  }
}

// Delete marks and memo references of every record; the referenced memo blocks go to memos.
void check_records(const DataFile &data, Findings *f, std::set<uint32_t> *memos) {
  std::vector<uint8_t> record;
  for (uint32_t recno = 1; recno <= data.record_count() && !f->full(); ++recno) {
    std::string at = "record " + std::to_string(recno);
    if (int32_t rc = data.read_record(recno, &record)) {
      f->problem(at + " cannot be read", rc);
      continue;
    }
    if (record[0] != XB_RECORD_ACTIVE && record[0] != XB_RECORD_DELETED) {
      f->problem(at + ": delete mark " + hex(record[0]) + " is neither ' ' nor '*'");
    }
    for (const Field &field : data.fields()) {
      if (field.type != 'M') continue;
      uint32_t block = memo_block_of(record.data() + field.position, field.length);
      if (block == 0) continue;
      std::string text;
      if (data.memo_unreadable()) continue;  // said once for the file
      if (!data.has_memo()) {
        f->problem(at + ", " + field.name + ": memo " + std::to_string(block) +
                   ", but the file has no memo file");
      } else if (int32_t rc = data.read_memo(block, &text)) {
        f->problem(at + ", " + field.name + ": memo block " + std::to_string(block), rc);
      } else if (!memos->insert(block).second) {
        f->problem(at + ", " + field.name + ": memo block " + std::to_string(block) +
                   " is also another record's");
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

int check_data(const std::string &path, DataFile *data) {
  Findings f(path);
  if (int32_t rc = data->open(path, false)) {
    f.problem("not opened as a data file", rc);
    return f.verdict("");
  }
  check_fields(*data, &f);
  std::set<uint32_t> memos;
  if (check_data_size(*data, path, &f)) check_records(*data, &f, &memos);
  std::string summary = std::to_string(data->record_count()) + " records";
  if (data->memo_unreadable()) {
    f.problem("memo references not checked", XB_MEMO_LAYOUT_UNKNOWN);
  }
  if (data->has_memo()) {
    std::string memo_path = memo_name_for(path, data->stat().file_id);
    // The other layouts only append: they have no chain of free blocks to walk.
    if (memo_has_free_chain(data->stat().file_id)) check_free_chain(memo_path, memos, &f);
    summary += ", " + std::to_string(memos.size()) + " memos in " + memo_path;
  }
  return f.verdict(summary);
}

// Every key points at a record whose key it is, no record has two keys, and every live
// record has one. Keys are compared without their duplicate enumerator.
void check_keys_against(const std::string &index_path, const DataFile &data, Findings *f) {
  IndexFile index;
  if (int32_t rc = index.open(index_path, data.handle())) {
    return f->problem("not opened bound to the data file", rc);
  }
  uint32_t k = index.key_length();
  uint32_t compared = index.duplicates() ? k - XB_ENUMERATOR_SIZE : k;
  std::vector<uint8_t> seen(data.record_count() + 1, 0), record;
  uint8_t key[XB_MAX_KEY_LENGTH], built[XB_MAX_KEY_LENGTH];
  AccessPack step{FIRST_KEY_XB, 0, index.handle(), 0, nullptr, key, nullptr};
  for (int32_t rc = engine_call(&step); rc != XB_END_OF_INDEX && !f->full();
       rc = engine_call(&step)) {
    step.func = NEXT_KEY_XB;
    if (rc == XB_INDEX_EMPTY) break;
    if (rc != XB_OK) return f->problem("the walk in key order stopped", rc);
    uint32_t recno = static_cast<uint32_t>(step.recno);
    std::string at = "key of record " + std::to_string(recno);
    if (recno == 0 || recno > data.record_count()) {
      f->problem(at + ": the data file has " + std::to_string(data.record_count()) + " records");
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
  for (uint32_t recno = 1; recno <= data.record_count() && !f->full(); ++recno) {
    if (seen[recno] != 0) continue;
    if (data.read_record(recno, &record) == XB_OK && record[0] == XB_RECORD_DELETED) continue;
    f->problem("record " + std::to_string(recno) + " has no key in the index");
  }
}

// data is the data file named before the index, or null; its keys are checked only when it
// was found sound, so that a damaged record count cannot drive the walk.
int check_index(const std::string &path, const DataFile *data, const std::string &data_path) {
  Findings f(path);
  IndexFile index;
  if (int32_t rc = index.open(path, XB_UNBOUND)) {
    f.problem("not opened as an index file", rc);
    return f.verdict("");
  }
  uint32_t code = static_cast<uint32_t>(index.stat().sort_field) & 0xFF;
  tavrin::IndexCheckReport report{};
  int32_t rc = tavrin::check_index_file(index.handle(), &report);
  index.close();
  if (rc == XB_BAD_SORT_FUNCTION) {
    f.problem("not checked: sort function " + std::to_string(code) + " (" +
              sort_function_name(code) + ") compares keys with a routine this tool lacks");
    return f.verdict("");
  }
  if (rc != XB_OK) {
    if (report.problem[0] != '\0') {
      f.problem("tree: " + std::string(report.problem) + " (node " +
                std::to_string(report.bad_node) + ")");
    } else {
      f.problem("tree not read", rc);
    }
    return f.verdict("");
  }
  std::string summary = std::to_string(report.keys) + " keys, depth " +
                        std::to_string(report.depth);
  if (data != nullptr) {
    check_keys_against(path, *data, &f);
    summary += ", every key matching its record in " + data_path;
  } else if (!data_path.empty()) {
    f.problem("keys not checked against " + data_path + ", which is not sound");
  }
  return f.verdict(summary);
}

}  // namespace

int run_check(const std::vector<std::string> &args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: tavrin check FILE...\n");
    return kUsage;
  }
  int status = kDone;
  DataFile data;  // the last data file named: the indexes after it are checked against it
  std::string data_path;
  bool data_sound = false;
  for (const std::string &path : args) {
    int s = kDone;
    if (file_size_of(path) < 0) {
      complain(path, "no such file");
      s = kProblem;
    } else if (kind_of(path) == FileKind::kIndex) {
      s = check_index(path, data_sound ? &data : nullptr, data_path);
    } else if (kind_of(path) == FileKind::kMemo) {
      complain(path, "a memo file is checked with its data file: name the .DBF");
      s = kUsage;
    } else {
      data.close();
      data_path = path;
      s = check_data(path, &data);
      data_sound = s == kDone;
    }
    if (s > status) status = s;
  }
  return status;
}

}  // namespace cli
