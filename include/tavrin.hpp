// Tavrin for C++: objects over engine_call() that own what they open, typed field values by
// name, index iteration, all-or-nothing transactions, lock guards and errors as exceptions.
// Header-only, C++20; link the engine library (libtavrin.a) as for the C interface.
//
//   tavrin::Engine engine;                              // INIT_XB ... EXIT_XB
//   auto people = tavrin::Table::create(engine, "PEOPLE.DBF",
//       {tavrin::Field::character("NAME", 20), tavrin::Field::numeric("AGE", 3)});
//   auto by_name = tavrin::Index::create(people, "PEOPLE.IX3", "UPPER(NAME)");
//   people.append(people.record().set("NAME", "Smith").set("AGE", 42));
//   for (const tavrin::Record &r : by_name) std::cout << r.text("NAME") << '\n';
//
// Values. Text is the file's bytes (a std::string of the table's code page, no conversion);
// trailing spaces are the field's padding: removed when read, added when written. Numbers
// ('N', 'F') are written right-aligned with the field's decimals (doubles rounded to them) and
// read as integers or doubles; a blank number reads as an empty optional. Dates ('D') are
// std::chrono::year_month_day, blank as an empty optional. Logicals ('L') are
// std::optional<bool>, empty for the unknown state ('?' or blank). Memos ('M') are text or
// bytes of any length; the layer keeps their block numbers in the record itself: a memo set
// on a record is written to the memo file when the record is appended or rewritten, the one it
// replaces is deleted after the record is written, and an empty memo leaves the field blank.
// Every value is checked against its field: too long, out of range, of the wrong type, or an
// invalid date throws tavrin::Error before the record changes.
//
// Errors. Every failure throws tavrin::Error (a std::runtime_error) with the result code, its
// name and text, the engine function or layer operation and the file. Codes the layer uses for
// its own checks: XB_FIELD_NOT_FOUND (no such field), XB_NOT_OPEN (a closed table or index),
// ERANGE 34 (a value that does not fit its field), EINVAL 22 (a value of the wrong type for
// the field, an invalid date, a misused call), XB_KEY_NOT_FOUND (Index::at). Index::find gives
// an empty optional for a key that is not there.
//
// Threads. An Engine sets the engine mutex to wait for ever (EngineOptions::mutex_wait
// changes it), so tables and indexes may be used from several threads at once, each object
// from one thread at a time (a Table, its Records, an Index and its iterators are not
// internally locked: an index has one position). Only one Engine may exist at a time in a
// process: the engine itself is one per process.
//
// Lifetimes. The Engine must outlive its tables. Closing a table (close() or its destructor)
// closes its indexes first; Records read from it keep their bytes, and what needs the file
// (memo reads) throws XB_NOT_OPEN afterwards. Index iterators are valid while their Index is.
#ifndef TAVRIN_HPP
#define TAVRIN_HPP

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin.h"

namespace tavrin {

// ---- Errors -----------------------------------------------------------------------------

class Error : public std::runtime_error {
 public:
  Error(int32_t code, std::string operation, std::string file, std::string detail = {})
      : std::runtime_error(describe(code, operation, file, detail)),
        code_(code), operation_(std::move(operation)), file_(std::move(file)),
        detail_(std::move(detail)) {}

  int32_t code() const noexcept { return code_; }
  const char *name() const noexcept { return xb_result_name(code_); }
  const char *text() const noexcept { return xb_result_text(code_); }
  // The engine function (such as "ADD_RECORD_XB") or the layer's operation ("Record::set").
  const std::string &function() const noexcept { return operation_; }
  // The file the call was about; empty when none.
  const std::string &file() const noexcept { return file_; }
  // What the layer adds to the code's text (the field and the value's length, say).
  const std::string &detail() const noexcept { return detail_; }

 private:
  static std::string describe(int32_t code, const std::string &operation,
                              const std::string &file, const std::string &detail) {
    std::string s = operation;
    if (!file.empty()) s += " (" + file + ")";
    s += ": ";
    s += xb_result_name(code);
    s += " (" + std::to_string(code) + "): ";
    s += xb_result_text(code);
    if (!detail.empty()) s += ": " + detail;
    return s;
  }

  int32_t code_;
  std::string operation_, file_, detail_;
};

// Which side of a transaction pack, a lock pack or a reindex failed.
enum class Side { Data, Index };

// A failed Transaction::commit: the record (its place in the order insert()/update() were
// called, from 0) and the index (its place in that record's list, from 0) of the failing pack,
// and its side. rolled_back() is false when undoing the earlier packs failed too (codes
// 8564, 8565, 8573 to 8575): the files may then hold part of the transaction.
class TransactionError : public Error {
 public:
  TransactionError(const Error &e, size_t record, size_t index, Side side, bool rolled_back)
      : Error(e), record_(record), index_(index), side_(side), rolled_back_(rolled_back) {}
  size_t record() const noexcept { return record_; }
  size_t index() const noexcept { return index_; }
  Side side() const noexcept { return side_; }
  bool rolled_back() const noexcept { return rolled_back_; }

 private:
  size_t record_, index_;
  Side side_;
  bool rolled_back_;
};

// A failed reindex() of a list: the index that failed (from 0); those before it are rebuilt.
class ReindexError : public Error {
 public:
  ReindexError(const Error &e, size_t index) : Error(e), index_(index) {}
  size_t index() const noexcept { return index_; }

 private:
  size_t index_;
};

namespace detail {

inline int32_t call(void *pack) { return engine_call(pack); }

[[noreturn]] inline void fail(int32_t code, std::string operation, std::string file = {},
                              std::string detail = {}) {
  throw Error(code, std::move(operation), std::move(file), std::move(detail));
}

inline void check(int32_t code, const char *operation, const std::string &file = {}) {
  if (code != XB_OK) fail(code, operation, file);
}

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  return out;
}

inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

inline std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

inline std::string_view trim(std::string_view s) {
  s = trim_right(s);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The open-mode bits of the rollback journal for files opened through this layer.
constexpr int32_t journal_bits(bool wanted) { return wanted ? XB_OPEN_JOURNAL : 0; }

}  // namespace detail

// ---- Engine -----------------------------------------------------------------------------

struct EngineOptions {
  int32_t files_wanted = 64;  // open files the program wants allowed
  // How long a call waits for another thread inside the engine; empty: for ever.
  std::optional<std::chrono::milliseconds> mutex_wait;
  // Hand the engine's exit routine to atexit(), so files are closed at process end.
  bool close_at_exit = true;
};

// The started engine: INIT_XB in the constructor, EXIT_XB (closing every file still open) in
// the destructor. One at a time per process.
class Engine {
 public:
  explicit Engine(EngineOptions options = {}) {
    InitPack init{};
    init.func = INIT_XB;
    init.files_wanted = options.files_wanted;
    detail::check(detail::call(&init), "INIT_XB");
    if (options.close_at_exit && init.exit_routine != nullptr) std::atexit(init.exit_routine);
    intptr_t wait = options.mutex_wait ? intptr_t(options.mutex_wait->count()) : intptr_t(XB_WAIT_FOREVER);
    set_item(XB_SV_MUTEX_WAIT, wait);
  }
  ~Engine() {
    XbPack done{EXIT_XB, 0};
    detail::call(&done);
  }
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Settings by name: mutex_wait (ms, -1 for ever), pack_buffer, reindex_buffer,
  // reindex_fill (percent), record_mark, write_through (0 or 1), memo_block_size,
  // max_data_size, max_index_size; and as text work_dir and memo_extension (3 characters).
  // An unknown name throws XB_BAD_SYSVAR.
  void set(std::string_view name, intptr_t value) {
    int32_t item = item_of(name);
    if (item == XB_SV_WORK_DIR || item == XB_SV_MEMO_EXTENSION)
      detail::fail(EINVAL, "Engine::set", {}, std::string(name) + " is set as text");
    set_item(item, value);
  }
  void set(std::string_view name, std::string_view text) {
    int32_t item = item_of(name);
    if (item == XB_SV_WORK_DIR) {
      work_dir_ = std::string(text);
      set_item(item, reinterpret_cast<intptr_t>(work_dir_.c_str()));
    } else if (item == XB_SV_MEMO_EXTENSION) {
      if (text.size() != 3) detail::fail(ERANGE, "Engine::set", {}, "memo_extension has 3 characters");
      set_item(item, intptr_t(uint8_t(text[0])) | intptr_t(uint8_t(text[1])) << 8 |
                         intptr_t(uint8_t(text[2])) << 16);
    } else {
      detail::fail(EINVAL, "Engine::set", {}, std::string(name) + " is a number");
    }
  }
  intptr_t get(std::string_view name) const {
    SysvarPack p{};
    p.func = QUERY_SYSVARS;
    p.item = item_of(name);
    detail::check(detail::call(&p), "QUERY_SYSVARS");
    return p.value;
  }

 private:
  static int32_t item_of(std::string_view name) {
    static constexpr std::pair<std::string_view, int32_t> kItems[] = {
        {"mutex_wait", XB_SV_MUTEX_WAIT},         {"pack_buffer", XB_SV_PACK_BUFFER},
        {"reindex_buffer", XB_SV_REINDEX_BUFFER}, {"reindex_fill", XB_SV_REINDEX_FILL},
        {"work_dir", XB_SV_WORK_DIR},             {"record_mark", XB_SV_RECORD_MARK},
        {"write_through", XB_SV_WRITE_THROUGH},   {"memo_block_size", XB_SV_MEMO_BLOCK_SIZE},
        {"memo_extension", XB_SV_MEMO_EXTENSION}, {"max_data_size", XB_SV_MAX_DATA_SIZE},
        {"max_index_size", XB_SV_MAX_INDEX_SIZE}};
    for (const auto &[n, item] : kItems)
      if (n == name) return item;
    detail::fail(XB_BAD_SYSVAR, "Engine::set", {}, "no setting named " + std::string(name));
  }
  static void set_item(int32_t item, intptr_t value) {
    SysvarPack p{};
    p.func = SET_SYSVARS;
    p.item = item;
    p.value = value;
    detail::check(detail::call(&p), "SET_SYSVARS");
  }

  std::string work_dir_;  // the engine keeps the address of the work directory's name
};

// ---- Fields -----------------------------------------------------------------------------

// Field types; a file may hold others (their values are read and written as text).
enum class Type : char {
  Character = 'C',
  Numeric = 'N',
  Float = 'F',
  Date = 'D',
  Logical = 'L',
  Memo = 'M'
};

struct Field {
  std::string name;  // up to 10 characters; stored upper case
  Type type = Type::Character;
  int length = 1;    // bytes in the record (1 to 255; more for character fields)
  int decimals = 0;  // numbers: digits after the point

  static Field character(std::string name, int length) {
    return {std::move(name), Type::Character, length, 0};
  }
  static Field numeric(std::string name, int length, int decimals = 0) {
    return {std::move(name), Type::Numeric, length, decimals};
  }
  static Field floating(std::string name, int length, int decimals = 0) {
    return {std::move(name), Type::Float, length, decimals};
  }
  static Field date(std::string name) { return {std::move(name), Type::Date, 8, 0}; }
  static Field logical(std::string name) { return {std::move(name), Type::Logical, 1, 0}; }
  static Field memo(std::string name) { return {std::move(name), Type::Memo, 10, 0}; }
};

// A field named, or numbered from 0 in record order.
class FieldRef {
 public:
  FieldRef(const char *name) : name_(name) {}
  FieldRef(std::string_view name) : name_(name) {}
  FieldRef(const std::string &name) : name_(name) {}
  template <class N, std::enable_if_t<std::is_integral_v<N> && !std::is_same_v<N, bool> &&
                                          !std::is_same_v<N, char>, int> = 0>
  FieldRef(N position) : position_(position < 0 ? SIZE_MAX : size_t(position)), by_name_(false) {}

  bool by_name() const { return by_name_; }
  std::string_view name() const { return name_; }
  size_t position() const { return position_; }

 private:
  std::string_view name_;
  size_t position_ = 0;
  bool by_name_ = true;
};

// Memo layouts of a new table (its file id byte).
enum class MemoLayout : int32_t {
  Own = XB_FILE_ID_MEMO,            // NAME.DBT with a free chain that deleted memos go back to
  DBase3 = XB_FILE_ID_DBASE3_MEMO,  // NAME.DBT, blocks of 512, memos ended by 0x1A 0x1A
  FoxPro = XB_FILE_ID_FOXPRO_MEMO   // NAME.FPT
};

struct CreateOptions {
  MemoLayout memo_layout = MemoLayout::Own;  // used when a field is a memo
  uint8_t language_driver = XB_LANGUAGE_NONE;  // XB_LANGUAGE_*: the code page recorded
};

enum class Access { ReadWrite, ReadOnly };
enum class Sharing { Shared, Exclusive };

// How a table or index is opened. The journal is on by default for files opened through this
// layer, as soon as the engine has one; journal = false turns it off.
struct OpenOptions {
  Access access = Access::ReadWrite;
  Sharing sharing = Sharing::Shared;
  bool journal = true;
  bool keep_names = false;  // keep the stored case of field names

  int32_t mode_bits() const {
    int32_t share = sharing == Sharing::Exclusive ? int32_t(XB_SHARE_NONE)
                                                  : int32_t(XB_SHARE_READ_WRITE);
    int32_t rw = access == Access::ReadOnly ? int32_t(XB_OPEN_READ) : int32_t(XB_OPEN_READ_WRITE);
    return rw | share | detail::journal_bits(journal);
  }
};

class Table;
class Index;
class Record;
class Transaction;

namespace detail {

// A table's fields with their places in a record buffer.
struct Schema {
  std::vector<Field> fields;
  std::vector<size_t> offsets;  // of each field, the delete mark at 0
  size_t record_length = 0;
  bool has_memo_fields = false;

  // The field's number, or SIZE_MAX when there is none.
  size_t find(const FieldRef &f) const noexcept {
    if (!f.by_name()) return f.position() < fields.size() ? f.position() : SIZE_MAX;
    for (size_t i = 0; i < fields.size(); ++i)
      if (same_name(fields[i].name, f.name())) return i;
    return SIZE_MAX;
  }
  size_t locate(const FieldRef &f, const char *operation, const std::string &file) const {
    size_t i = find(f);
    if (i != SIZE_MAX) return i;
    missing(f, operation, file);
  }
  [[noreturn]] void missing(const FieldRef &f, const char *operation, const std::string &file) const {
    if (!f.by_name())
      fail(XB_BAD_FIELD_COUNT, operation, file,
           "no field number " + std::to_string(f.position()) + " (the table has " +
               std::to_string(fields.size()) + ")");
    fail(XB_FIELD_NOT_FOUND, operation, file, "no field named " + std::string(f.name()));
  }
};

struct IndexState;

// An open data file: what Tables, Records and Indexes share.
struct TableState {
  int32_t handle = 0;
  std::string path;
  std::shared_ptr<const Schema> schema;
  std::vector<IndexState *> indexes;  // open indexes bound to this table, in opening order
  bool memo_file = false;

  ~TableState() { close_quietly(); }
  void require_open(const char *operation) const {
    if (handle == 0) fail(XB_NOT_OPEN, operation, path, "the table is closed");
  }
  inline void close_indexes();
  int32_t close_quietly() {
    close_indexes();
    if (handle == 0) return XB_OK;
    HandlePack p{};
    p.func = CLOSE_DATA_XB;
    p.handle = handle;
    handle = 0;
    return call(&p);
  }
};

struct IndexState {
  int32_t handle = 0;
  std::string path;
  TableState *table = nullptr;
  int32_t key_length = 0;  // enumerator included
  int32_t sort_code = XB_SORT_BYTES;
  bool duplicates = false;
  // Who moved the index's position last, so an iterator knows whether it must seek again.
  const void *position_owner = nullptr;

  void require_open(const char *operation) const {
    if (handle == 0) fail(XB_NOT_OPEN, operation, path, "the index is closed");
  }
  int32_t close_quietly() {
    if (table != nullptr) {
      auto &list = table->indexes;
      list.erase(std::remove(list.begin(), list.end(), this), list.end());
      table = nullptr;
    }
    if (handle == 0) return XB_OK;
    HandlePack p{};
    p.func = CLOSE_INDEX_XB;
    p.handle = handle;
    handle = 0;
    return call(&p);
  }
  ~IndexState() { close_quietly(); }
};

inline void TableState::close_indexes() {
  while (!indexes.empty()) indexes.back()->close_quietly();
}

inline std::string digits_of(uint32_t n, size_t width) {
  std::string s = std::to_string(n);
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

}  // namespace detail

// ---- Records ----------------------------------------------------------------------------

// One record's bytes with typed access by field. Made by Table::record() (blank) or read from
// a table or an index. Setters return the record, so they chain.
class Record {
 public:
  int32_t recno() const noexcept { return recno_; }  // 0 until appended
  bool deleted() const noexcept { return !bytes_.empty() && bytes_[0] == char(XB_RECORD_DELETED); }
  const std::vector<Field> &fields() const { return schema_->fields; }
  // The whole record buffer, delete mark first, as the engine stores it.
  const std::string &bytes() const noexcept { return bytes_; }

  // Text of any field, without its trailing padding (memos: their contents).
  std::string text(FieldRef f) const {
    size_t i = locate(f, "Record::text");
    if (schema_->fields[i].type == Type::Memo) return memo_of(i);
    return std::string(detail::trim_right(raw(i)));
  }
  std::optional<int64_t> integer(FieldRef f) const {
    size_t i = locate_typed(f, "Record::integer", Type::Numeric, Type::Float);
    std::string_view s = detail::trim(raw(i));
    if (s.empty()) return std::nullopt;
    size_t dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    bool fraction_zero = dot == std::string_view::npos ||
                         s.find_first_not_of('0', dot + 1) == std::string_view::npos;
    if (ec != std::errc() || end != whole.data() + whole.size() || !fraction_zero)
      bad_value(i, "Record::integer", "holds \"" + std::string(s) + "\", not an integer");
    return value;
  }
  std::optional<double> number(FieldRef f) const {
    size_t i = locate_typed(f, "Record::number", Type::Numeric, Type::Float);
    std::string_view s = detail::trim(raw(i));
    if (s.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size())
      bad_value(i, "Record::number", "holds \"" + std::string(s) + "\", not a number");
    return value;
  }
  std::optional<std::chrono::year_month_day> date(FieldRef f) const {
    size_t i = locate_typed(f, "Record::date", Type::Date, Type::Date);
    std::string_view s = raw(i);
    if (detail::trim(s).empty()) return std::nullopt;
    int y = 0;
    unsigned m = 0, d = 0;
    bool digits = s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (digits) {
      std::from_chars(s.data(), s.data() + 4, y);
      std::from_chars(s.data() + 4, s.data() + 6, m);
      std::from_chars(s.data() + 6, s.data() + 8, d);
    }
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m},
                                    std::chrono::day{d}};
    if (!digits || !ymd.ok())
      bad_value(i, "Record::date", "holds \"" + std::string(s) + "\", not a valid date");
    return ymd;
  }
  // Empty for the unknown state.
  std::optional<bool> logical(FieldRef f) const {
    size_t i = locate_typed(f, "Record::logical", Type::Logical, Type::Logical);
    switch (raw(i)[0]) {
      case 'T': case 't': case 'Y': case 'y': return true;
      case 'F': case 'f': case 'N': case 'n': return false;
      default: return std::nullopt;
    }
  }
  // A memo's bytes (empty for none), read from the memo file or as set on this record.
  std::string memo(FieldRef f) const {
    return memo_of(locate_typed(f, "Record::memo", Type::Memo, Type::Memo));
  }

  // Sets a field: text (std::string, std::string_view, const char*) for character fields,
  // memos and others; integers and floating point for numbers; bool or std::optional<bool>
  // for logicals; std::chrono::year_month_day for dates; std::nullopt blanks any field.
  template <class T>
  Record &set(FieldRef f, const T &value) {
    size_t i = locate(f, "Record::set");
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      if (schema_->fields[i].type == Type::Memo) {
        set_memo(i, {});
      } else {
        put(i, "");
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      require(i, Type::Logical, Type::Logical, "Record::set", "a logical");
      put(i, value ? "T" : "F");
    } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
      require(i, Type::Logical, Type::Logical, "Record::set", "a logical");
      put(i, value ? (*value ? "T" : "F") : "?");
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
      require(i, Type::Numeric, Type::Float, "Record::set", "a number");
      put_number(i, std::to_string(value), schema_->fields[i].decimals);
    } else if constexpr (std::is_floating_point_v<T>) {
      require(i, Type::Numeric, Type::Float, "Record::set", "a number");
      put_double(i, double(value));
    } else if constexpr (std::is_same_v<T, std::chrono::year_month_day>) {
      require(i, Type::Date, Type::Date, "Record::set", "a date");
      put_date(i, value);
    } else if constexpr (std::is_convertible_v<const T &, std::string_view>) {
      std::string_view text = value;
      if (schema_->fields[i].type == Type::Memo) {
        set_memo(i, text);
      } else {
        put(i, text);
      }
    } else {
      static_assert(sizeof(T) == 0, "a field takes text, a number, a bool, a date or nullopt");
    }
    return *this;
  }
  // Bytes for a memo field.
  Record &set_bytes(FieldRef f, const void *data, size_t size) {
    size_t i = locate_typed(f, "Record::set_bytes", Type::Memo, Type::Memo);
    set_memo(i, std::string_view(static_cast<const char *>(data), size));
    return *this;
  }

 private:
  friend class Table;
  friend class Index;
  friend class Transaction;

  // A memo set on the record and not yet written, with the block of the memo it replaces.
  struct PendingMemo {
    size_t field;
    std::string bytes;
    uint32_t old_block;
    uint32_t new_block = 0;
  };

  Record(std::shared_ptr<const detail::Schema> schema, std::weak_ptr<detail::TableState> table)
      : schema_(std::move(schema)), table_(std::move(table)),
        bytes_(schema_->record_length, ' ') {}

  std::string file() const {
    auto t = table_.lock();
    return t ? t->path : std::string();
  }
  size_t locate(const FieldRef &f, const char *operation) const {
    size_t i = schema_->find(f);
    if (i == SIZE_MAX) schema_->missing(f, operation, file());
    return i;
  }
  size_t locate_typed(const FieldRef &f, const char *operation, Type a, Type b) const {
    size_t i = locate(f, operation);
    const char *what = a == Type::Numeric ? "a number" : a == Type::Date ? "a date"
                       : a == Type::Logical ? "a logical" : "a memo";
    require(i, a, b, operation, what);
    return i;
  }
  void require(size_t i, Type a, Type b, const char *operation, const char *what) const {
    Type t = schema_->fields[i].type;
    if (t != a && t != b)
      detail::fail(EINVAL, operation, file(),
                   "field " + schema_->fields[i].name + " of type " + std::string(1, char(t)) +
                       " does not hold " + what);
  }
  [[noreturn]] void bad_value(size_t i, const char *operation, const std::string &what) const {
    detail::fail(EINVAL, operation, file(), "field " + schema_->fields[i].name + " " + what);
  }
  std::string_view raw(size_t i) const {
    return std::string_view(bytes_).substr(schema_->offsets[i], size_t(schema_->fields[i].length));
  }
  // Text left-aligned and padded with spaces.
  void put(size_t i, std::string_view text) {
    const Field &field = schema_->fields[i];
    if (text.size() > size_t(field.length))
      detail::fail(ERANGE, "Record::set", file(),
                   "field " + field.name + " holds " + std::to_string(field.length) +
                       " bytes, the value has " + std::to_string(text.size()));
    char *at = bytes_.data() + schema_->offsets[i];
    std::memset(at, ' ', size_t(field.length));
    std::memcpy(at, text.data(), text.size());
  }
  // A number's digits right-aligned, with the field's decimals.
  void put_number(size_t i, std::string digits, int decimals) {
    if (decimals > 0) digits += "." + std::string(size_t(decimals), '0');
    put_right(i, digits);
  }
  void put_double(size_t i, double value) {
    const Field &field = schema_->fields[i];
    if (!std::isfinite(value))
      detail::fail(ERANGE, "Record::set", file(), "field " + field.name + ": not a finite number");
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", field.decimals, value);
    std::string s = text;
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);  // -0.00
    put_right(i, s);
  }
  void put_right(size_t i, const std::string &s) {
    const Field &field = schema_->fields[i];
    if (s.size() > size_t(field.length))
      detail::fail(ERANGE, "Record::set", file(),
                   "field " + field.name + " of " + std::to_string(field.length) +
                       " characters cannot hold " + s);
    put(i, std::string(size_t(field.length) - s.size(), ' ') + s);
  }
  void put_date(size_t i, const std::chrono::year_month_day &ymd) {
    int y = int(ymd.year());
    if (!ymd.ok() || y < 0 || y > 9999)
      detail::fail(EINVAL, "Record::set", file(),
                   "field " + schema_->fields[i].name + ": not a valid date of years 0 to 9999");
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02u%02u", y, unsigned(ymd.month()), unsigned(ymd.day()));
    put(i, text);
  }

  // Memo references: 4 bytes little-endian in a 4-byte field, else digits, blank for none.
  uint32_t memo_block(size_t i) const {
    std::string_view s = raw(i);
    if (s.size() == 4) {
      if (s == "    ") return 0;
      return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
             uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
    }
    std::string_view digits = detail::trim(s);
    uint32_t block = 0;
    if (digits.empty()) return 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), block);
    if (ec != std::errc() || end != digits.data() + digits.size())
      bad_value(i, "Record::memo", "holds \"" + std::string(s) + "\", not a memo reference");
    return block;
  }
  void put_memo_block(size_t i, uint32_t block) {
    char *at = bytes_.data() + schema_->offsets[i];
    size_t len = size_t(schema_->fields[i].length);
    if (len == 4 && block != 0) {
      for (int k = 0; k < 4; ++k) at[k] = char((block >> (8 * k)) & 0xFF);
      return;
    }
    std::string s = block == 0 ? std::string() : detail::digits_of(block, len);
    if (s.size() > len)
      detail::fail(ERANGE, "Record::set", file(), "memo block too large for field " +
                                                      schema_->fields[i].name);
    std::memset(at, ' ', len);
    std::memcpy(at, s.data(), s.size());
  }
  const PendingMemo *pending(size_t i) const {
    for (const auto &p : pending_)
      if (p.field == i) return &p;
    return nullptr;
  }
  void set_memo(size_t i, std::string_view bytes) {
    for (auto &p : pending_) {
      if (p.field == i) {
        p.bytes.assign(bytes);
        return;
      }
    }
    pending_.push_back({i, std::string(bytes), memo_block(i)});
  }
  std::string memo_of(size_t i) const {
    if (const PendingMemo *p = pending(i)) return p->bytes;
    uint32_t block = memo_block(i);
    if (block == 0) return {};
    auto t = table_.lock();
    if (!t || t->handle == 0) detail::fail(XB_NOT_OPEN, "Record::memo", file(), "the table is closed");
    MemoPack size{};
    size.func = GET_MEMO_SIZE_XB;
    size.handle = t->handle;
    size.block = int32_t(block);
    detail::check(detail::call(&size), "GET_MEMO_SIZE_XB", t->path);
    std::string out(size_t(size.count), '\0');
    if (out.empty()) return out;
    MemoPack get{};
    get.func = GET_MEMO_XB;
    get.handle = t->handle;
    get.data = out.data();
    get.block = int32_t(block);
    get.count = size.count;
    detail::check(detail::call(&get), "GET_MEMO_XB", t->path);
    out.resize(size_t(get.count));
    return out;
  }

  std::shared_ptr<const detail::Schema> schema_;
  std::weak_ptr<detail::TableState> table_;
  std::string bytes_;
  int32_t recno_ = 0;
  std::vector<PendingMemo> pending_;
};

// ---- Tables -----------------------------------------------------------------------------

// An open data file (and its memo file). Closed by its destructor, or by close() to see the
// result. Appends and rewrites keep every open Index of the table up to date, all or nothing.
class Table {
 public:
  // Creates the file (and its memo file when a field is a memo) and opens it.
  static Table create(Engine &engine, const std::filesystem::path &path, std::vector<Field> fields,
                      CreateOptions create = {}, OpenOptions open_options = {}) {
    std::vector<XbFieldDescriptor> list(fields.size());
    bool memo = false;
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field &f = fields[i];
      XbFieldDescriptor &d = list[i];
      std::memset(&d, 0, sizeof d);
      if (f.name.size() >= sizeof d.name)
        detail::fail(XB_FIELD_NAME_TOO_LONG, "Table::create", path.string(), "field " + f.name);
      if (f.length < 1 || f.length > 65534 || (f.type != Type::Character && f.length > 255) ||
          f.decimals < 0 || f.decimals > 255)
        detail::fail(ERANGE, "Table::create", path.string(),
                     "field " + f.name + ": length " + std::to_string(f.length) + ", decimals " +
                         std::to_string(f.decimals));
      std::memcpy(d.name, f.name.data(), f.name.size());
      d.type = char(f.type);
      if (f.length > 255) {
        d.extended_length[0] = uint8_t(f.length & 0xFF);
        d.extended_length[1] = uint8_t(f.length >> 8);
      } else {
        d.length = uint8_t(f.length);
      }
      d.decimals = uint8_t(f.decimals);
      memo = memo || f.type == Type::Memo;
    }
    std::string name = path.string();
    CreateDataPack p{};
    p.func = CREATE_DATA_XB;
    p.name = name.c_str();
    p.field_count = int32_t(list.size());
    p.fields = list.data();
    p.file_id = (memo ? int32_t(create.memo_layout) : XB_FILE_ID_PLAIN) |
                (create.language_driver ? XB_FILE_ID_CODE_PAGE(create.language_driver) : 0);
    detail::check(detail::call(&p), "CREATE_DATA_XB", name);
    return Table(engine, path, open_options);
  }

  Table(Engine &, const std::filesystem::path &path, OpenOptions options = {})
      : state_(std::make_shared<detail::TableState>()) {
    state_->path = path.string();
    OpenDataPack p{};
    p.func = OPEN_DATA_XB;
    p.name = state_->path.c_str();
    p.open_mode = options.mode_bits() | (options.keep_names ? XB_KEEP_NAMES : 0);
    int32_t rc = detail::call(&p);
    if (rc == XB_MEMO_NOT_OPENED || rc == XB_MEMO_LAYOUT_UNKNOWN) {
      HandlePack close{};
      close.func = CLOSE_DATA_XB;
      close.handle = p.handle;
      detail::call(&close);
    }
    detail::check(rc, "OPEN_DATA_XB", state_->path);
    state_->handle = p.handle;
    load_schema();
  }
  static Table open(Engine &engine, const std::filesystem::path &path, OpenOptions options = {}) {
    return Table(engine, path, options);
  }

  Table(Table &&) noexcept = default;
  Table &operator=(Table &&other) noexcept {
    if (this != &other) {
      if (state_) state_->close_quietly();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;
  ~Table() {
    if (state_) state_->close_quietly();
  }

  // Closes the table's indexes, then the table; throws when a close failed (it is closed).
  void close() {
    if (!state_ || state_->handle == 0) return;
    std::string path = state_->path;
    detail::check(state_->close_quietly(), "CLOSE_DATA_XB", path);
  }
  bool is_open() const { return state_ && state_->handle != 0; }
  const std::string &path() const { return state_->path; }
  int32_t handle() const { return state_->handle; }

  // Records in the file, deleted ones included.
  int32_t size() const {
    StatDataPack s = stat("Table::size");
    return s.record_count;
  }
  const std::vector<Field> &fields() const { return state_->schema->fields; }
  const Field &field(FieldRef f) const {
    return state_->schema->fields[state_->schema->locate(f, "Table::field", state_->path)];
  }
  // The language driver byte of the header (XB_LANGUAGE_*), 0 when none is recorded.
  int32_t language_driver() const { return stat("Table::language_driver").language_driver; }

  // A blank live record of this table.
  Record record() const {
    require_open("Table::record");
    Record r(state_->schema, state_);
    r.bytes_[0] = char(XB_RECORD_ACTIVE);
    return r;
  }
  Record read(int32_t recno) const {
    require_open("Table::read");
    Record r(state_->schema, state_);
    AccessPack p{};
    p.func = GET_RECORD_XB;
    p.handle = state_->handle;
    p.recno = recno;
    p.record = r.bytes_.data();
    detail::check(detail::call(&p), "GET_RECORD_XB", state_->path);
    r.recno_ = recno;
    return r;
  }
  // Records first to last (clamped to the table's end), read by GET_RECORDS_XB a block of
  // about 64 KiB at a time rather than by one call a record.
  std::vector<Record> read_many(int32_t first, int32_t last) const {
    require_open("Table::read_many");
    std::vector<Record> out;
    const size_t len = record().bytes_.size();
    std::vector<char> block(std::max<size_t>(len, 65536 / len * len));
    while (first <= last) {
      RecordsPack p{};
      p.func = GET_RECORDS_XB;
      p.handle = state_->handle;
      p.first = first;
      p.count = last - first + 1;
      p.buffer = block.data();
      p.buffer_len = int32_t(block.size());
      int32_t rc = detail::call(&p);
      if (rc == XB_BAD_RECORD_NUMBER && !out.empty()) break;  // the table ended before last
      detail::check(rc, "GET_RECORDS_XB", state_->path);
      if (p.copied == 0) break;
      for (int32_t i = 0; i < p.copied; ++i) {
        Record r(state_->schema, state_);
        r.bytes_.assign(block.data() + size_t(i) * len, len);
        r.recno_ = first + i;
        out.push_back(std::move(r));
      }
      first += p.copied;
    }
    return out;
  }

  // Adds the record (its memos first) and its keys in every open index; returns its number.
  int32_t append(Record &record);
  // Writes the record back under its number, moving its keys in every open index.
  void rewrite(Record &record);
  // Marks record recno deleted, or live again; keys stay in the indexes.
  void remove(int32_t recno) { mark(DELETE_RECORD_XB, "DELETE_RECORD_XB", recno); }
  void undelete(int32_t recno) { mark(UNDELETE_RECORD_XB, "UNDELETE_RECORD_XB", recno); }
  // Drops the deleted records (renumbering the rest) and rebuilds every open index.
  inline void pack();
  // Removes every record and every key of the open indexes.
  inline void zap();
  // Writes the header (record count) and the memo header to disk.
  void flush() {
    require_open("Table::flush");
    HandlePack p{};
    p.func = FLUSH_DATA_XB;
    p.handle = state_->handle;
    detail::check(detail::call(&p), "FLUSH_DATA_XB", state_->path);
  }

 private:
  friend class Index;
  friend class Transaction;
  friend class Lock;

  void require_open(const char *operation) const {
    if (!state_) detail::fail(XB_NOT_OPEN, operation, {}, "the table was moved from");
    state_->require_open(operation);
  }
  StatDataPack stat(const char *operation) const {
    require_open(operation);
    StatDataPack s{};
    s.func = STAT_DATA_XB;
    s.handle = state_->handle;
    detail::check(detail::call(&s), "STAT_DATA_XB", state_->path);
    return s;
  }
  void load_schema() {
    StatDataPack s = stat("Table::open");
    auto schema = std::make_shared<detail::Schema>();
    schema->record_length = size_t(s.record_length);
    for (int32_t n = 1; n <= s.field_count; ++n) {
      DescriptorPack d{};
      d.func = GET_DESCRIPTOR_XB;
      d.handle = state_->handle;
      d.field_number = n;
      detail::check(detail::call(&d), "GET_DESCRIPTOR_XB", state_->path);
      XbFieldDescriptor desc;
      std::memcpy(&desc, d.descriptor, sizeof desc);
      Field f;
      f.name.assign(desc.name, strnlen(desc.name, sizeof desc.name));
      f.type = Type(desc.type);
      f.length = desc.length != 0 ? desc.length
                                  : desc.extended_length[0] | desc.extended_length[1] << 8;
      f.decimals = desc.decimals;
      schema->has_memo_fields = schema->has_memo_fields || f.type == Type::Memo;
      schema->fields.push_back(std::move(f));
      schema->offsets.push_back(size_t(d.position));
    }
    state_->memo_file = s.memo_handle != 0;
    state_->schema = std::move(schema);
  }
  void mark(int32_t func, const char *name, int32_t recno) {
    require_open(name);
    AccessPack p{};
    p.func = func;
    p.handle = state_->handle;
    p.recno = recno;
    detail::check(detail::call(&p), name, state_->path);
  }
  void check_record(const Record &r, const char *operation) const {
    require_open(operation);
    if (r.schema_ != state_->schema && r.table_.lock() != state_)
      detail::fail(EINVAL, operation, state_->path, "the record is of another table");
  }

  // Memos of a record: written before the record, undone when the record's write fails, the
  // replaced ones deleted once it succeeded.
  static void write_memos(const std::shared_ptr<detail::TableState> &t, Record &r) {
    for (auto &p : r.pending_) {
      if (p.bytes.empty() || p.new_block != 0) continue;
      MemoPack m{};
      m.func = ADD_MEMO_XB;
      m.handle = t->handle;
      m.data = p.bytes.data();
      m.count = int32_t(p.bytes.size());
      int32_t rc = detail::call(&m);
      if (rc != XB_OK) {
        undo_memos(t, r);
        detail::fail(rc, "ADD_MEMO_XB", t->path, "field " + r.schema_->fields[p.field].name);
      }
      p.new_block = uint32_t(m.block);
    }
    for (auto &p : r.pending_) r.put_memo_block(p.field, p.new_block);
  }
  static void undo_memos(const std::shared_ptr<detail::TableState> &t, Record &r) {
    for (auto &p : r.pending_) {
      if (p.new_block != 0) delete_memo(t, p.new_block);
      p.new_block = 0;
      r.put_memo_block(p.field, p.old_block);
    }
  }
  static void finish_memos(const std::shared_ptr<detail::TableState> &t, Record &r) {
    for (auto &p : r.pending_)
      if (p.old_block != 0) delete_memo(t, p.old_block);
    r.pending_.clear();
  }
  static inline void write_through_indexes(std::shared_ptr<detail::TableState> &t, Record &record,
                                           bool insert);
  static void delete_memo(const std::shared_ptr<detail::TableState> &t, uint32_t block) {
    MemoPack m{};
    m.func = DELETE_MEMO_XB;
    m.handle = t->handle;
    m.block = int32_t(block);
    detail::call(&m);  // a memo left behind only costs space
  }

  std::shared_ptr<detail::TableState> state_;
};

// ---- Indexes ----------------------------------------------------------------------------

// Sort functions of an index.
enum class Sort : int32_t {
  Bytes = XB_SORT_BYTES,        // unsigned byte order
  National = XB_SORT_NATIONAL,  // the default collation: case-insensitive
  Int16 = XB_SORT_INT16,        // numbers of a numeric field
  UInt16 = XB_SORT_UINT16,
  Int32 = XB_SORT_INT32,
  UInt32 = XB_SORT_UINT32
};

struct IndexOptions {
  Sort sort = Sort::Bytes;
  bool duplicates = false;  // allow equal keys
  int32_t node_size = XB_NODE_512;
};

class Index {
 public:
  class iterator;
  class Range;

  // Creates the index on a key expression of the table's fields ("UPPER(NAME)",
  // "SUBSTR(LNAME,1,4)+SSN"), fills it from the table's records and opens it.
  static Index create(Table &table, const std::filesystem::path &path, const std::string &expression,
                      IndexOptions options = {}, OpenOptions open_options = {}) {
    table.require_open("Index::create");
    std::string name = path.string();
    CreateIndexPack p{};
    p.func = CREATE_INDEX_XB;
    p.name = name.c_str();
    p.key_expression = expression.c_str();
    p.data_handle = table.state_->handle;
    p.sort_field = int32_t(options.sort) | (options.duplicates ? XB_SORT_DUPLICATES : 0);
    p.node_size = options.node_size;
    detail::check(detail::call(&p), "CREATE_INDEX_XB", name);
    Index index(table, path, open_options);
    if (table.size() > 0) index.reindex();
    return index;
  }
  // Opens an index of the table.
  Index(Table &table, const std::filesystem::path &path, OpenOptions options = {})
      : state_(std::make_unique<detail::IndexState>()) {
    table.require_open("Index::open");
    state_->path = path.string();
    OpenIndexPack p{};
    p.func = OPEN_INDEX_XB;
    p.name = state_->path.c_str();
    p.open_mode = options.mode_bits();
    p.data_handle = table.state_->handle;
    detail::check(detail::call(&p), "OPEN_INDEX_XB", state_->path);
    state_->handle = p.handle;
    StatIndexPack s = stat("Index::open");
    state_->key_length = s.key_length;
    state_->sort_code = s.sort_field & 0xFF;
    state_->duplicates = (s.sort_field & XB_SORT_DUPLICATES) != 0;
    state_->table = table.state_.get();
    table_ = table.state_;
    table.state_->indexes.push_back(state_.get());
  }
  static Index open(Table &table, const std::filesystem::path &path, OpenOptions options = {}) {
    return Index(table, path, options);
  }
  Index(Index &&) noexcept = default;
  Index &operator=(Index &&) noexcept = default;
  Index(const Index &) = delete;
  Index &operator=(const Index &) = delete;
  ~Index() = default;

  void close() {
    if (!state_ || state_->handle == 0) return;
    std::string path = state_->path;
    detail::check(state_->close_quietly(), "CLOSE_INDEX_XB", path);
  }
  bool is_open() const { return state_ && state_->handle != 0; }
  const std::string &path() const { return state_->path; }
  int32_t handle() const { return state_->handle; }
  int32_t key_length() const { return state_->key_length; }
  bool duplicates() const { return state_->duplicates; }
  int32_t size() const { return stat("Index::size").key_count; }
  std::string expression() const { return stat("Index::expression").key_expression; }
  // Writes the index header (root, key count) to disk.
  void flush() {
    require_open("Index::flush");
    HandlePack p{};
    p.func = FLUSH_INDEX_XB;
    p.handle = state_->handle;
    detail::check(detail::call(&p), "FLUSH_INDEX_XB", state_->path);
  }

  // The key the index stores for a record (the enumerator of a duplicate 0).
  std::string key(const Record &record) const {
    require_open("Index::key");
    std::string key(size_t(state_->key_length), '\0');
    AccessPack p{};
    p.func = BUILD_KEY_XB;
    p.handle = state_->handle;
    p.record = const_cast<char *>(record.bytes_.data());
    p.key = key.data();
    detail::check(detail::call(&p), "BUILD_KEY_XB", state_->path);
    return key;
  }
  // A key from its text, padded with spaces (for character keys; build others from a record).
  std::string key(std::string_view text) const {
    require_open("Index::key");
    size_t body = size_t(state_->key_length) - (state_->duplicates ? XB_ENUMERATOR_SIZE : 0);
    if (text.size() > body)
      detail::fail(ERANGE, "Index::key", state_->path,
                   "the key has " + std::to_string(body) + " bytes, the text " +
                       std::to_string(text.size()));
    std::string key(text);
    key.resize(body, ' ');
    key.resize(size_t(state_->key_length), '\0');
    return key;
  }

  // The first record of a key (text or a record whose key is wanted); empty when none.
  [[nodiscard]] std::optional<Record> find(std::string_view text) const { return find_key(key(text)); }
  [[nodiscard]] std::optional<Record> find(const Record &like) const { return find_key(key(like)); }
  // As find, throwing XB_KEY_NOT_FOUND on a miss.
  Record at(std::string_view text) const { return must(find(text), text); }
  Record at(const Record &like) const { return must(find(like), {}); }

  // Walks in key order, from the first key, from the first key at or above a key, or the keys
  // from lo up to (not including) hi; reverse() from the last key down.
  iterator begin() const;
  iterator end() const;
  iterator lower_bound(std::string_view text) const;
  iterator lower_bound(const Record &like) const;
  Range range(std::string_view lo, std::string_view hi) const;
  Range range(const Record &lo, const Record &hi) const;
  Range reverse() const;

  // Rebuilds the index from its table. progress gets the percentage done (1 to 99) from a
  // watcher thread while the rebuild runs, then 100 from the calling thread.
  void reindex(std::function<void(int)> progress = {});

 private:
  friend class Table;
  friend class Transaction;
  friend class Lock;
  friend void reindex(const std::vector<Index *> &, std::function<void(size_t, int)>);

  void require_open(const char *operation) const {
    if (!state_) detail::fail(XB_NOT_OPEN, operation, {}, "the index was moved from");
    state_->require_open(operation);
  }
  StatIndexPack stat(const char *operation) const {
    require_open(operation);
    StatIndexPack s{};
    s.func = STAT_INDEX_XB;
    s.handle = state_->handle;
    detail::check(detail::call(&s), "STAT_INDEX_XB", state_->path);
    return s;
  }
  std::shared_ptr<detail::TableState> table(const char *operation) const {
    require_open(operation);
    auto t = table_.lock();
    if (!t || t->handle == 0) detail::fail(XB_NOT_OPEN, operation, state_->path, "its table is closed");
    return t;
  }
  Record must(std::optional<Record> r, std::string_view text) const {
    if (!r) detail::fail(XB_KEY_NOT_FOUND, "Index::at", state_->path, std::string(text));
    return std::move(*r);
  }
  // Positions the index on the first key at or above key (GET_EQUAL_XB, then GET_NEXT_XB on
  // a miss) and reads its record; false at the end of the index.
  bool seek(const std::string &key, Record &into, std::string &key_out, const void *owner,
            bool *exact = nullptr) const;
  std::optional<Record> find_key(const std::string &key) const;
  // Whether key a sorts before key b in this index (its sort function's compare routine).
  bool before(const std::string &a, const std::string &b) const {
    SysvarPack p{};
    p.func = QUERY_SYSVARS;
    p.item = state_->sort_code;
    detail::check(detail::call(&p), "QUERY_SYSVARS", state_->path);
    auto compare = reinterpret_cast<XbCompareRoutine>(p.value);
    if (compare == nullptr) return a < b;
    return compare(a.data(), b.data(), state_->key_length, state_->handle) < 0;
  }
  iterator make_iterator(std::optional<std::string> from, bool reverse,
                         std::optional<std::string> stop) const;

  std::unique_ptr<detail::IndexState> state_;
  std::weak_ptr<detail::TableState> table_;
};

// A forward iterator over records in key order (an input iterator: copies share a position).
class Index::iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Record;
  using difference_type = std::ptrdiff_t;
  using pointer = const Record *;
  using reference = const Record &;

  iterator() = default;
  reference operator*() const { return cursor_->record; }
  pointer operator->() const { return &cursor_->record; }
  // The key of the current record, enumerator included.
  const std::string &key() const { return cursor_->key; }
  iterator &operator++() {
    cursor_->step();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const iterator &a, const iterator &b) {
    bool a_end = !a.cursor_ || a.cursor_->done, b_end = !b.cursor_ || b.cursor_->done;
    if (a_end || b_end) return a_end == b_end;
    return a.cursor_ == b.cursor_;
  }

 private:
  friend class Index;
  struct Cursor {
    const Index *index;
    Record record;
    std::string key;
    bool reverse = false, done = false;
    std::optional<std::string> stop_key;  // the first key past a range, with its record
    int32_t stop_recno = 0;

    void step() {
      detail::IndexState &s = *index->state_;
      s.require_open("Index::iterator");
      if (s.position_owner != this) {  // someone moved the position: back onto this key
        AccessPack again{};
        again.func = EQUAL_KEY_XB;
        again.handle = s.handle;
        again.key = key.data();
        int32_t rc = detail::call(&again);
        if (rc != XB_OK && rc != XB_KEY_NOT_FOUND) detail::fail(rc, "EQUAL_KEY_XB", s.path);
        s.position_owner = this;
        if (rc == XB_KEY_NOT_FOUND && !reverse) {  // our key went: the next is the one above
          fetch(GET_NEXT_XB, "GET_NEXT_XB");
          return;
        }
      }
      fetch(reverse ? GET_PREV_XB : GET_NEXT_XB, reverse ? "GET_PREV_XB" : "GET_NEXT_XB");
    }
    void fetch(int32_t func, const char *name) {
      detail::IndexState &s = *index->state_;
      AccessPack p{};
      p.func = func;
      p.handle = s.handle;
      p.record = record.bytes_.data();
      p.key = key.data();
      int32_t rc = detail::call(&p);
      s.position_owner = this;
      if (rc == XB_END_OF_INDEX || rc == XB_START_OF_INDEX || rc == XB_INDEX_EMPTY) {
        done = true;
        return;
      }
      detail::check(rc, name, s.path);
      record.recno_ = p.recno;
      record.pending_.clear();
      if (stop_key && p.recno == stop_recno && key == *stop_key) done = true;
    }
  };
  explicit iterator(std::shared_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}
  std::shared_ptr<Cursor> cursor_;
};

class Index::Range {
 public:
  iterator begin() const { return index_->make_iterator(from_, reverse_, to_); }
  iterator end() const { return iterator(); }

 private:
  friend class Index;
  Range(const Index *index, std::optional<std::string> from, std::optional<std::string> to,
        bool reverse)
      : index_(index), from_(std::move(from)), to_(std::move(to)), reverse_(reverse) {}
  const Index *index_;
  std::optional<std::string> from_, to_;
  bool reverse_;
};

inline bool Index::seek(const std::string &key, Record &into, std::string &key_out,
                        const void *owner, bool *exact) const {
  AccessPack p{};
  p.func = GET_EQUAL_XB;
  p.handle = state_->handle;
  p.record = into.bytes_.data();
  key_out = key;
  p.key = key_out.data();
  int32_t rc = detail::call(&p);
  state_->position_owner = owner;
  if (exact) *exact = rc == XB_OK;
  if (rc == XB_KEY_NOT_FOUND || rc == XB_INDEX_EMPTY) {
    if (rc == XB_INDEX_EMPTY) return false;
    p = AccessPack{};
    p.func = GET_NEXT_XB;
    p.handle = state_->handle;
    p.record = into.bytes_.data();
    p.key = key_out.data();
    rc = detail::call(&p);
    if (rc == XB_END_OF_INDEX) return false;
    detail::check(rc, "GET_NEXT_XB", state_->path);
  } else {
    detail::check(rc, "GET_EQUAL_XB", state_->path);
  }
  into.recno_ = p.recno;
  return true;
}

inline std::optional<Record> Index::find_key(const std::string &key) const {
  auto t = table("Index::find");
  Record r(t->schema, t);
  std::string at;
  bool exact = false;
  std::string low = key;
  if (state_->duplicates) low[low.size() - 2] = low[low.size() - 1] = '\0';
  if (!seek(low, r, at, nullptr, &exact)) {
    return std::nullopt;
  }
  if (exact) return r;
  if (!state_->duplicates) return std::nullopt;
  // Duplicates: some key with this body exists when the first key above body + 0x0000 is
  // not also the first key above body + 0xFFFF.
  std::string high = low;
  high[high.size() - 2] = high[high.size() - 1] = '\xFF';
  Record past(t->schema, t);
  std::string past_key;
  bool past_exact = false;
  bool any_past = seek(high, past, past_key, nullptr, &past_exact);
  if (past_exact) return past;
  if (any_past && past_key == at && past.recno_ == r.recno_) return std::nullopt;
  return r;
}

inline Index::iterator Index::make_iterator(std::optional<std::string> from, bool reverse,
                                            std::optional<std::string> stop) const {
  auto t = table("Index::begin");
  auto cursor = std::make_shared<iterator::Cursor>(iterator::Cursor{this, Record(t->schema, t),
                                                                    std::string(), reverse, false,
                                                                    std::nullopt, 0});
  if (from && stop && !before(*from, *stop)) {  // lo at or above hi: nothing in between
    cursor->done = true;
    return iterator(std::move(cursor));
  }
  if (stop) {  // the entry where the range ends: the first at or above hi
    Record past(t->schema, t);
    std::string past_key;
    if (seek(*stop, past, past_key, nullptr)) {
      cursor->stop_key = past_key;
      cursor->stop_recno = past.recno_;
    } else {
      stop.reset();
    }
  }
  cursor->key.assign(size_t(state_->key_length), '\0');
  if (from) {
    if (!seek(*from, cursor->record, cursor->key, cursor.get())) cursor->done = true;
    else if (cursor->stop_key && cursor->record.recno_ == cursor->stop_recno &&
             cursor->key == *cursor->stop_key)
      cursor->done = true;
  } else {
    cursor->fetch(reverse ? GET_LAST_XB : GET_FIRST_XB, reverse ? "GET_LAST_XB" : "GET_FIRST_XB");
  }
  return iterator(std::move(cursor));
}

inline Index::iterator Index::begin() const { return make_iterator(std::nullopt, false, std::nullopt); }
inline Index::iterator Index::end() const { return iterator(); }
inline Index::iterator Index::lower_bound(std::string_view text) const {
  return make_iterator(key(text), false, std::nullopt);
}
inline Index::iterator Index::lower_bound(const Record &like) const {
  return make_iterator(key(like), false, std::nullopt);
}
inline Index::Range Index::range(std::string_view lo, std::string_view hi) const {
  return Range(this, key(lo), key(hi), false);
}
inline Index::Range Index::range(const Record &lo, const Record &hi) const {
  return Range(this, key(lo), key(hi), false);
}
inline Index::Range Index::reverse() const { return Range(this, std::nullopt, std::nullopt, true); }

// Rebuilds indexes (REINDEX_XB on the list); progress gets (the index's place in the list,
// percent) from a watcher thread while the rebuild runs, then 100 for each from the calling
// thread. A failure throws ReindexError naming the index; those before it are rebuilt.
inline void reindex(const std::vector<Index *> &indexes,
                    std::function<void(size_t, int)> progress = {}) {
  if (indexes.empty()) return;
  if (indexes.size() > size_t(XB_MAX_PACK_LIST))
    detail::fail(XB_LIST_TOO_LONG, "reindex", {}, std::to_string(indexes.size()) + " indexes");
  std::vector<AccessPack> packs(indexes.size());
  std::vector<int32_t> handles(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    indexes[i]->require_open("reindex");
    packs[i].func = REINDEX_XB;
    packs[i].handle = handles[i] = indexes[i]->state_->handle;
    packs[i].next = i + 1 < packs.size() ? &packs[i + 1] : nullptr;
    indexes[i]->state_->position_owner = nullptr;
  }
  std::atomic<bool> done{false};
  std::exception_ptr callback_error;
  std::thread watcher;
  if (progress) {
    watcher = std::thread([&] {
      std::vector<int> shown(handles.size(), 0);
      try {
        while (!done.load(std::memory_order_acquire)) {
          for (size_t i = 0; i < handles.size(); ++i) {
            StatIndexPack s{};
            s.func = STAT_INDEX_XB;
            s.handle = handles[i];
            if (detail::call(&s) == XB_OK && s.progress > shown[i]) {
              shown[i] = s.progress;
              progress(i, s.progress);
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      } catch (...) {
        callback_error = std::current_exception();
      }
    });
  }
  int32_t rc = detail::call(&packs[0]);
  done.store(true, std::memory_order_release);
  if (watcher.joinable()) watcher.join();
  if (rc != 0) {
    size_t at = size_t(rc - 1);
    int32_t code = at < packs.size() ? packs[at].stat : XB_LIST_TOO_LONG;
    throw ReindexError(Error(code, "REINDEX_XB", indexes[std::min(at, indexes.size() - 1)]->path()),
                       at);
  }
  if (callback_error) std::rethrow_exception(callback_error);
  if (progress)
    for (size_t i = 0; i < indexes.size(); ++i) progress(i, 100);
}

inline void Index::reindex(std::function<void(int)> progress) {
  std::function<void(size_t, int)> each;
  if (progress) each = [&](size_t, int percent) { progress(percent); };
  try {
    tavrin::reindex({this}, each);
  } catch (const ReindexError &e) {
    throw Error(e);
  }
}

// ---- Transactions -----------------------------------------------------------------------

// Records inserted, or rewritten, with their keys in a list of indexes, all or nothing
// (INSERT_XB or UPDATE_XB: one kind per transaction). Each record goes with the indexes
// given, by default every open index of its table.
class Transaction {
 public:
  Transaction &insert(Record &record, std::vector<Index *> indexes = {}) {
    return add(record, std::move(indexes), true);
  }
  Transaction &update(Record &record, std::vector<Index *> indexes = {}) {
    if (record.recno_ <= 0)
      detail::fail(EINVAL, "Transaction::update", record.file(), "the record was never written");
    return add(record, std::move(indexes), false);
  }
  // Runs the transaction; on failure the files are as before and TransactionError says which
  // record and index failed. The list is emptied either way.
  void commit();

 private:
  friend class Table;
  struct Item {
    Record *record;
    std::vector<Index *> given;  // empty: the table's open indexes at the commit
    std::vector<detail::IndexState *> indexes;
  };
  Transaction &add(Record &record, std::vector<Index *> indexes, bool insert) {
    if (!items_.empty() && insert != insert_)
      detail::fail(EINVAL, "Transaction", record.file(),
                   "inserts and updates go in separate transactions");
    insert_ = insert;
    auto t = record.table_.lock();
    if (!t || t->handle == 0) detail::fail(XB_NOT_OPEN, "Transaction", record.file(), "the table is closed");
    for (Index *i : indexes) {
      i->require_open("Transaction");
      if (i->state_->table != t.get())
        detail::fail(EINVAL, "Transaction", i->path(), "the index is of another table");
    }
    if (indexes.empty() && t->indexes.empty())
      detail::fail(EINVAL, "Transaction", t->path, "the record needs at least one index");
    items_.push_back({&record, std::move(indexes), {}});
    return *this;
  }

  std::vector<Item> items_;
  bool insert_ = true;
};

inline void Transaction::commit() {
  std::vector<Item> items = std::move(items_);
  items_.clear();
  if (items.empty()) return;

  std::vector<std::shared_ptr<detail::TableState>> tables;
  for (Item &it : items) {
    tables.push_back(it.record->table_.lock());
    if (!tables.back() || tables.back()->handle == 0)
      detail::fail(XB_NOT_OPEN, "Transaction::commit", it.record->file(), "the table is closed");
    for (Index *i : it.given) {
      i->require_open("Transaction::commit");
      if (i->state_->table != tables.back().get())
        detail::fail(EINVAL, "Transaction::commit", i->path(), "the index is of another table");
      it.indexes.push_back(i->state_.get());
    }
    if (it.given.empty()) it.indexes = tables.back()->indexes;
    if (it.indexes.empty())
      detail::fail(EINVAL, "Transaction::commit", tables.back()->path, "the record needs at least one index");
  }
  size_t pack_count = 0;
  for (const Item &it : items) pack_count += it.indexes.size();
  if (pack_count > size_t(XB_MAX_PACK_LIST))
    detail::fail(XB_LIST_TOO_LONG, "Transaction::commit", {}, std::to_string(pack_count) + " packs");
  // Memos first; undone if anything after fails.
  size_t memos_done = 0;
  try {
    for (; memos_done < items.size(); ++memos_done)
      Table::write_memos(tables[memos_done], *items[memos_done].record);
  } catch (...) {
    for (size_t k = 0; k < memos_done; ++k) Table::undo_memos(tables[k], *items[k].record);
    throw;
  }
  std::vector<AccessPack> packs(pack_count);
  std::vector<std::string> keys(pack_count);
  std::vector<std::pair<size_t, size_t>> where(pack_count);
  size_t n = 0;
  for (size_t r = 0; r < items.size(); ++r) {
    for (size_t k = 0; k < items[r].indexes.size(); ++k, ++n) {
      detail::IndexState *index = items[r].indexes[k];
      AccessPack &p = packs[n];
      p.func = insert_ ? INSERT_XB : UPDATE_XB;
      p.handle = index->handle;
      keys[n].assign(size_t(XB_MAX_KEY_LENGTH), '\0');
      p.key = keys[n].data();
      p.record = items[r].record->bytes_.data();
      p.recno = insert_ ? (k == 0 ? 0 : XB_SAME_RECORD) : items[r].record->recno_;
      p.next = n + 1 < pack_count ? &packs[n + 1] : nullptr;
      where[n] = {r, k};
      index->position_owner = nullptr;
    }
  }
  int32_t rc = detail::call(&packs[0]);
  if (rc == 0) {
    n = 0;
    for (size_t r = 0; r < items.size(); ++r) {
      if (insert_) items[r].record->recno_ = packs[n].recno;
      n += items[r].indexes.size();
      Table::finish_memos(tables[r], *items[r].record);
    }
    return;
  }
  for (size_t r = 0; r < items.size(); ++r) Table::undo_memos(tables[r], *items[r].record);
  size_t at = size_t(rc < 0 ? -int64_t(rc) : rc) - 1;
  if (at >= pack_count) at = pack_count - 1;
  int32_t code = packs[at].stat;
  bool rollback_failed = false;
  if (at == 0) {
    int32_t c = packs[0].stat;
    rollback_failed = c == XB_INSERT_KEY_ROLLBACK || c == XB_INSERT_DATA_ROLLBACK ||
                      c == XB_UPDATE_RECORD_ROLLBACK || c == XB_UPDATE_NEW_KEY_ROLLBACK ||
                      c == XB_UPDATE_OLD_KEY_ROLLBACK;
  }
  detail::IndexState *index = items[where[at].first].indexes[where[at].second];
  Side side = rc < 0 ? Side::Data : Side::Index;
  std::string file = side == Side::Data ? tables[where[at].first]->path : index->path;
  throw TransactionError(Error(code, insert_ ? "INSERT_XB" : "UPDATE_XB", file), where[at].first,
                         where[at].second, side, !rollback_failed);
}

// ---- Table operations that involve its indexes ------------------------------------------

// Runs one record through INSERT_XB or UPDATE_XB over the indexes of its table.
inline void Table::write_through_indexes(std::shared_ptr<detail::TableState> &t, Record &record,
                                         bool insert) {
  using detail::call;
  using detail::fail;
  // A table has few indexes: their packs and keys on the stack, on the heap past eight.
  constexpr size_t kOnStack = 8;
  const size_t count = t->indexes.size();
  AccessPack stack_packs[kOnStack];
  uint8_t stack_keys[kOnStack][XB_MAX_KEY_LENGTH];
  std::vector<AccessPack> heap_packs;
  std::vector<uint8_t> heap_keys;
  AccessPack *packs = stack_packs;
  uint8_t *keys = &stack_keys[0][0];
  if (count > kOnStack) {
    heap_packs.resize(count);
    heap_keys.resize(count * XB_MAX_KEY_LENGTH);
    packs = heap_packs.data();
    keys = heap_keys.data();
  }
  for (size_t k = 0; k < count; ++k) {
    AccessPack &p = packs[k];
    p = AccessPack{};
    p.func = insert ? INSERT_XB : UPDATE_XB;
    p.handle = t->indexes[k]->handle;
    p.record = record.bytes_.data();
    p.key = keys + k * XB_MAX_KEY_LENGTH;
    p.recno = insert ? (k == 0 ? 0 : XB_SAME_RECORD) : record.recno_;
    p.next = k + 1 < count ? &packs[k + 1] : nullptr;
    t->indexes[k]->position_owner = nullptr;
  }
  int32_t rc = call(&packs[0]);
  if (rc != 0) {
    size_t at = size_t(rc < 0 ? -int64_t(rc) : rc) - 1;
    if (at >= count) at = count - 1;
    fail(packs[at].stat, insert ? "INSERT_XB" : "UPDATE_XB",
         rc < 0 ? t->path : t->indexes[at]->path);
  }
  if (insert) record.recno_ = packs[0].recno;
}

inline int32_t Table::append(Record &record) {
  check_record(record, "Table::append");
  write_memos(state_, record);
  try {
    if (!state_->indexes.empty()) {
      write_through_indexes(state_, record, true);
    } else {
      AccessPack p{};
      p.func = ADD_RECORD_XB;
      p.handle = state_->handle;
      p.record = record.bytes_.data();
      detail::check(detail::call(&p), "ADD_RECORD_XB", state_->path);
      record.recno_ = p.recno;
    }
  } catch (...) {
    undo_memos(state_, record);
    throw;
  }
  finish_memos(state_, record);
  return record.recno_;
}

inline void Table::rewrite(Record &record) {
  check_record(record, "Table::rewrite");
  if (record.recno_ <= 0)
    detail::fail(XB_BAD_RECORD_NUMBER, "Table::rewrite", state_->path, "the record was never written");
  write_memos(state_, record);
  try {
    if (!state_->indexes.empty()) {
      write_through_indexes(state_, record, false);
    } else {
      AccessPack p{};
      p.func = UPDATE_RECORD_XB;
      p.handle = state_->handle;
      p.recno = record.recno_;
      p.record = record.bytes_.data();
      detail::check(detail::call(&p), "UPDATE_RECORD_XB", state_->path);
    }
  } catch (...) {
    undo_memos(state_, record);
    throw;
  }
  finish_memos(state_, record);
}

inline void Table::pack() {
  require_open("Table::pack");
  HandlePack p{};
  p.func = PACK_RECORDS_XB;
  p.handle = state_->handle;
  int32_t rc = detail::call(&p);
  if (rc == XB_BAD_RECORD_NUMBER && size() == 0) rc = XB_OK;  // nothing to pack
  detail::check(rc, "PACK_RECORDS_XB", state_->path);
  if (state_->indexes.empty()) return;
  std::vector<AccessPack> packs(state_->indexes.size());
  for (size_t k = 0; k < packs.size(); ++k) {
    packs[k].func = REINDEX_XB;
    packs[k].handle = state_->indexes[k]->handle;
    packs[k].next = k + 1 < packs.size() ? &packs[k + 1] : nullptr;
    state_->indexes[k]->position_owner = nullptr;
  }
  int32_t at = detail::call(&packs[0]);
  if (at != 0) detail::fail(packs[size_t(at - 1)].stat, "REINDEX_XB", state_->indexes[size_t(at - 1)]->path);
}

inline void Table::zap() {
  require_open("Table::zap");
  for (detail::IndexState *s : state_->indexes) {
    HandlePack p{};
    p.func = ZAP_INDEX_XB;
    p.handle = s->handle;
    s->position_owner = nullptr;
    detail::check(detail::call(&p), "ZAP_INDEX_XB", s->path);
  }
  HandlePack p{};
  p.func = ZAP_DATA_XB;
  p.handle = state_->handle;
  detail::check(detail::call(&p), "ZAP_DATA_XB", state_->path);
}

// ---- Locks ------------------------------------------------------------------------------

enum class LockMode { Shared, Exclusive };

struct LockOptions {
  // How long to keep trying while another process holds a conflicting lock; 0 fails at once
  // with EAGAIN (11).
  std::chrono::milliseconds wait{0};
};

// Whole-file locks held for the guard's lifetime: over indexes with their tables (LOCK_XB, all
// or none), over a table, or over a range of a table's records.
class Lock {
 public:
  Lock(std::vector<Index *> indexes, LockMode mode, LockOptions options = {}) {
    if (indexes.empty()) detail::fail(EINVAL, "Lock", {}, "no index to lock");
    for (Index *i : indexes) {
      i->require_open("Lock");
      LockPack p{};
      p.handle = i->state_->handle;
      p.index_kind = p.data_kind = mode == LockMode::Shared ? 1 : 0;
      packs_.push_back(p);
      file_ = i->path();
    }
    acquire(LOCK_XB, "LOCK_XB", options);
  }
  Lock(Table &table, LockMode mode, LockOptions options = {})
      : Lock(table, 0, 0, mode, options) {}
  // Records first to first + count - 1 of the table.
  Lock(Table &table, int32_t first, int32_t count, LockMode mode, LockOptions options = {}) {
    table.require_open("Lock");
    LockPack p{};
    p.handle = table.state_->handle;
    p.data_kind = mode == LockMode::Shared ? 1 : 0;
    p.first_record = first;
    p.record_count = count;
    packs_.push_back(p);
    file_ = table.path();
    acquire(LOCK_DATA_XB, "LOCK_DATA_XB", options);
  }
  Lock(Lock &&other) noexcept
      : packs_(std::move(other.packs_)), file_(std::move(other.file_)), unlock_(other.unlock_) {
    other.packs_.clear();
  }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
  Lock &operator=(Lock &&) = delete;
  ~Lock() {
    try {
      release();
    } catch (...) {
    }
  }
  // Gives the locks up (writing the headers of exclusively locked files); throws on failure.
  void release() {
    if (packs_.empty()) return;
    link(unlock_);
    int32_t rc = detail::call(&packs_[0]);
    int32_t code = rc == 0 ? 0 : packs_[size_t(std::abs(rc)) - 1].stat;
    if (unlock_ == UNLOCK_DATA_XB) code = rc;
    packs_.clear();
    detail::check(code, unlock_ == UNLOCK_XB ? "UNLOCK_XB" : "UNLOCK_DATA_XB", file_);
  }

 private:
  void link(int32_t func) {
    for (size_t k = 0; k < packs_.size(); ++k) {
      packs_[k].func = func;
      packs_[k].stat = 0;
      packs_[k].next = k + 1 < packs_.size() ? &packs_[k + 1] : nullptr;
    }
  }
  // One attempt at the lock; the engine's own waiting lock goes here once it has one.
  int32_t attempt(int32_t func) {
    link(func);
    int32_t rc = detail::call(&packs_[0]);
    if (func == LOCK_DATA_XB) return rc;
    return rc == 0 ? 0 : packs_[size_t(std::abs(rc)) - 1].stat;
  }
  void acquire(int32_t func, const char *name, LockOptions options) {
    unlock_ = func == LOCK_XB ? UNLOCK_XB : UNLOCK_DATA_XB;
    auto deadline = std::chrono::steady_clock::now() + options.wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int32_t code = attempt(func);
      if (code == XB_OK) return;
      if (code != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
        packs_.clear();
        detail::fail(code, name, file_);
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

  std::vector<LockPack> packs_;
  std::string file_;
  int32_t unlock_ = UNLOCK_XB;
};

}  // namespace tavrin

#endif  // TAVRIN_HPP
