// The tavrin tool's shared parts: exit statuses, messages, the engine session, and open data
// and index files seen through the calling interface (their statistics and fields). Each
// command lives in a file of its own (info, check, dump, load, reindex, recover).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tavrin.h"

namespace cli {

// Exit statuses: 0 done (check: every file sound), 1 a file or its contents were refused or
// found unsound, 2 the command line was wrong.
constexpr int kDone = 0;
constexpr int kProblem = 1;
constexpr int kUsage = 2;

// "meaning (8501 XB_KEY_NOT_FOUND)".
std::string describe(int32_t rc);
// "1 record", "2 records".
std::string counted(uint64_t n, const std::string &word);
// "tavrin: FILE: what" on standard error.
void complain(const std::string &file, const std::string &what);
void complain(const std::string &file, const std::string &what, int32_t rc);

// The engine from INIT_XB to EXIT_XB; EXIT_XB closes whatever a command left open.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  bool started() const { return rc_ == XB_OK; }
  int32_t rc() const { return rc_; }

 private:
  int32_t rc_;
};

enum class FileKind { kData, kIndex, kMemo };
// By content for an index (its signature), else by extension (.DBT and .FPT memo files).
FileKind kind_of(const std::string &path);

struct Field {
  std::string name;
  char type;
  uint32_t length;
  uint32_t decimals;
  uint32_t position;  // in a record buffer: the first field is at 1
};

// An open data file. Opened read-only (shared) unless writable is asked for.
class DataFile {
 public:
  ~DataFile();
  // 0, or the open's code; XB_MEMO_NOT_OPENED (memo file missing) is refused as well, with the file
  // closed. XB_MEMO_LAYOUT_UNKNOWN (a memo layout the engine does not read) opens the file without
  // its memos.
  int32_t open(const std::string &path, bool writable);
  int32_t handle() const { return handle_; }
  const StatDataPack &stat() const { return stat_; }
  const std::vector<Field> &fields() const { return fields_; }
  uint32_t record_count() const { return static_cast<uint32_t>(stat_.record_count); }
  uint32_t record_length() const { return static_cast<uint32_t>(stat_.record_length); }
  bool has_memo() const { return stat_.memo_handle != 0; }
  // The file id names a memo layout the engine does not read: its memos cannot be shown.
  bool memo_unreadable() const { return memo_unreadable_; }
  int32_t read_record(uint32_t recno, std::vector<uint8_t> *record) const;
  // The memo whose first block is block (0: none, an empty text).
  int32_t read_memo(uint32_t block, std::string *text) const;
  int32_t refresh_stat();
  int32_t close();

 private:
  int32_t handle_ = 0;
  bool memo_unreadable_ = false;
  StatDataPack stat_{};
  std::vector<Field> fields_;
};

// An open index file, bound to a data file or to none (XB_UNBOUND).
class IndexFile {
 public:
  ~IndexFile();
  // Opened read-only (shared) unless writable is asked for.
  int32_t open(const std::string &path, int32_t data_handle, bool writable = false);
  int32_t handle() const { return handle_; }
  const StatIndexPack &stat() const { return stat_; }
  int32_t refresh_stat() { return engine_call(&stat_); }
  uint32_t key_length() const { return static_cast<uint32_t>(stat_.key_length); }
  bool duplicates() const { return (stat_.sort_field & XB_SORT_DUPLICATES) != 0; }
  int32_t close();

 private:
  int32_t handle_ = 0;
  StatIndexPack stat_{};
};

// The block number a memo field holds as text; 0 when blank.
uint32_t memo_block_of(const uint8_t *field, uint32_t length);
// A field's text without the padding: trailing blanks (and, for numbers, leading ones).
std::string field_text(const Field &f, const uint8_t *record);

// Whole file or the first bytes of it; false when it cannot be read.
bool read_file_bytes(const std::string &path, std::vector<uint8_t> *out, size_t limit = 0);
int64_t file_size_of(const std::string &path);

// The memo file the engine opens for a data file name and id: the derived name (extension cut,
// ".DBT", or ".FPT" for FoxPro ids, in the data file's case), or the file found in another case.
std::string memo_name_for(const std::string &data_path, int32_t file_id);

const char *sort_function_name(uint32_t code);

int run_info(const std::vector<std::string> &args);
int run_check(const std::vector<std::string> &args);
int run_dump(const std::vector<std::string> &args);
int run_load(const std::vector<std::string> &args);
int run_reindex(const std::vector<std::string> &args);
// Rebuilds the index from its data file with REINDEX_XB and says how many keys it holds;
// unopened words the complaint when the index does not open for writing. kDone or kProblem.
int rebuild_index(const std::string &index_path, const std::string &data_path,
                  const char *unopened);
int run_recover(const std::vector<std::string> &args);

}  // namespace cli
