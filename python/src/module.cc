// tavrin._tavrin: the engine's tables, indexes, transactions and locks for Python.
//
// The module works over the engine's calling interface (tavrin.h). Each Table owns the
// handle of one open data file and the indexes opened on it; records cross into Python as
// values (str decoded by the table's code page, int, float or Decimal, datetime.date, bool or
// None, memo text or bytes) and back. The Python package (tavrin/__init__.py) adds the
// mapping records, the context managers and the documentation users read.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavrin.h"

namespace py = pybind11;

namespace {

// The open-mode bit that asks the engine for a rollback journal. The journal is not in this
// engine yet: 0 until include/tavrin.h names it, when it becomes XB_OPEN_JOURNAL and tables
// open with it unless asked not to (Table(..., journal=False)).
constexpr int32_t kJournalOpenBit = 0;

// An engine result code on its way to Python as tavrin.Error.
struct EngineError {
  int32_t code;
  std::string where;
};

[[noreturn]] void fail(int32_t code, const std::string &where) { throw EngineError{code, where}; }

void check(int32_t code, const char *where) {
  if (code != XB_OK) fail(code, where);
}

// ---- Little-endian helpers for the binary field types -------------------------------------

uint32_t get_u32le(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get_u64le(const uint8_t *p) { return get_u32le(p) | uint64_t(get_u32le(p + 4)) << 32; }
void put_u32le(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put_u64le(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// ---- Python helpers, looked up once ------------------------------------------------------

struct PyTypes {
  py::object date, datetime, timedelta, decimal, record, error;
};

PyTypes &types() {
  static PyTypes *t = [] {
    auto *p = new PyTypes;
    py::module_ dt = py::module_::import("datetime");
    p->date = dt.attr("date");
    p->datetime = dt.attr("datetime");
    p->timedelta = dt.attr("timedelta");
    p->decimal = py::module_::import("decimal").attr("Decimal");
    py::module_ rec = py::module_::import("tavrin._values");
    p->record = rec.attr("Record");
    p->error = rec.attr("Error");
    return p;
  }();
  return *t;
}

// ---- Fields ------------------------------------------------------------------------------

enum class Form { kText, kNumber, kDate, kLogical, kTextMemo, kBinaryMemo, kInteger, kDouble,
                  kCurrency, kDateTime, kRaw };

struct Field {
  std::string name;
  char type = 'C';
  uint32_t length = 0;
  int decimals = 0;
  uint32_t position = 0;  // in the record buffer, after the delete mark
  Form form = Form::kText;
  bool memo_binary_ref = false;  // a 4-byte block number rather than digits
};

bool is_visual_foxpro(int file_id) { return file_id >= 0x30 && file_id <= 0x32; }

Form form_of(char type, uint32_t length, bool vfp) {
  switch (type) {
    case 'C': case 'V': return Form::kText;
    case 'N': case 'F': return Form::kNumber;
    case 'D': return Form::kDate;
    case 'L': return Form::kLogical;
    case 'M': return Form::kTextMemo;
    case 'G': case 'P': return Form::kBinaryMemo;
    case 'I': return vfp && length == 4 ? Form::kInteger : Form::kRaw;
    case 'B': return vfp && length == 8 ? Form::kDouble : Form::kBinaryMemo;
    case 'Y': return vfp && length == 8 ? Form::kCurrency : Form::kRaw;
    case 'T': return vfp && length == 8 ? Form::kDateTime : Form::kRaw;
    default: return Form::kRaw;
  }
}

bool is_memo(Form f) { return f == Form::kTextMemo || f == Form::kBinaryMemo; }

// Julian day number of a civil date and back (Fliegel and Van Flandern).
int64_t julian_from_civil(int64_t y, int64_t m, int64_t d) {
  return (1461 * (y + 4800 + (m - 14) / 12)) / 4 + (367 * (m - 2 - 12 * ((m - 14) / 12))) / 12 -
         (3 * ((y + 4900 + (m - 14) / 12) / 100)) / 4 + d - 32075;
}

void civil_from_julian(int64_t jd, int64_t *year, int *month, int *day) {
  int64_t l = jd + 68569;
  int64_t n = 4 * l / 146097;
  l -= (146097 * n + 3) / 4;
  int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  int64_t j = 80 * l / 2447;
  *day = int(l - 2447 * j / 80);
  l = j / 11;
  *month = int(j + 2 - 12 * l);
  *year = 100 * (n - 49) + i + l;
}

std::string trim(const char *p, size_t n) {
  size_t b = 0, e = n;
  while (b < e && (p[b] == ' ' || p[b] == 0)) ++b;
  while (e > b && (p[e - 1] == ' ' || p[e - 1] == 0)) --e;
  return std::string(p + b, e - b);
}

class Index;

// ---- Tables ------------------------------------------------------------------------------

class Table {
 public:
  Table(const std::string &path, bool exclusive, bool journal, std::string encoding,
        bool decimals_as_decimal, std::string decode_errors)
      : path_(path), encoding_(std::move(encoding)), decode_errors_(std::move(decode_errors)),
        decimal_(decimals_as_decimal) {
    if (journal && kJournalOpenBit == 0)
      throw py::value_error("this engine has no journal yet: open with journal=False");
    int32_t mode = (exclusive ? XB_OPEN_EXCLUSIVE : XB_OPEN_SHARED) |
                   (journal ? kJournalOpenBit : 0);
    OpenDataPack open{OPEN_DATA_XB, 0, 0, path_.c_str(), mode};
    int32_t rc = engine_call(&open);
    if (rc == XB_MEMO_NOT_OPENED || rc == XB_MEMO_LAYOUT_UNKNOWN) {
      HandlePack close{CLOSE_DATA_XB, 0, open.handle, 0};
      engine_call(&close);
    }
    check(rc, "open");
    handle_ = open.handle;
    load_fields();
  }

  ~Table() {
    try { close(); } catch (...) {}
  }

  void close();
  bool closed() const { return handle_ < 0; }
  int32_t handle() const {
    if (handle_ < 0) throw py::value_error("the table is closed");
    return handle_;
  }
  const std::string &path() const { return path_; }

  StatDataPack stat() const {
    StatDataPack s{};
    s.func = STAT_DATA_XB;
    s.handle = handle();
    check(engine_call(&s), "stat");
    return s;
  }
  int32_t size() const { return stat().record_count; }
  int file_id() const { return file_id_; }
  int language_driver() const { return stat().language_driver; }
  const std::string &encoding() const { return encoding_; }
  void set_encoding(std::string e) { encoding_ = std::move(e); }

  py::list fields() const {
    py::list out;
    for (const Field &f : fields_)
      out.append(py::make_tuple(f.name, std::string(1, f.type), f.length, f.decimals));
    return out;
  }

  // A record read and turned into Python values: a tavrin Record, or None when it is deleted
  // and deleted records were not asked for.
  py::object read(int32_t recno, bool with_deleted) {
    std::vector<uint8_t> &buf = buffer();
    get_record(recno, buf.data());
    bool deleted = buf[0] == XB_RECORD_DELETED;
    if (deleted && !with_deleted) return py::none();
    return make_record(buf.data(), recno, deleted);
  }

  py::list read_range(int32_t first, int32_t last, bool with_deleted) {
    py::list out;
    std::vector<uint8_t> &buf = buffer();
    for (int32_t n = first; n <= last; ++n) {
      get_record(n, buf.data());
      bool deleted = buf[0] == XB_RECORD_DELETED;
      if (deleted && !with_deleted) continue;
      out.append(make_record(buf.data(), n, deleted));
    }
    return out;
  }

  bool is_deleted(int32_t recno) {
    std::vector<uint8_t> &buf = buffer();
    get_record(recno, buf.data());
    return buf[0] == XB_RECORD_DELETED;
  }

  int32_t append(const py::dict &values) {
    py::list one;
    one.append(values);
    return insert_many(one, false).at(0);
  }
  std::vector<int32_t> insert_many(const py::list &rows, bool exact);
  void update(int32_t recno, const py::dict &values) {
    py::list one;
    one.append(py::make_tuple(recno, values));
    update_many(one, false);
  }
  void update_many(const py::list &changes, bool exact);

  void mark(int32_t recno, bool deleted) {
    AccessPack p{deleted ? DELETE_RECORD_XB : UNDELETE_RECORD_XB, 0, handle(), recno, nullptr,
                 nullptr, nullptr};
    check(engine_call(&p), deleted ? "delete" : "undelete");
  }
  void pack();
  void zap();
  void flush();

  void lock(bool shared, double timeout);
  void unlock();

  py::object make_record(const uint8_t *record, int32_t recno, bool deleted) {
    py::tuple values(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i)
      values[i] = decode(fields_[i], record + fields_[i].position);
    return types().record(names_, values, recno, deleted);
  }

  // The record buffer for `values`: the fields they name put over `base`. New memos are
  // written at once and listed in added_memos; the memos they replace in replaced_memos.
  void encode(const py::dict &values, uint8_t *record, std::vector<int32_t> *added_memos,
              std::vector<int32_t> *replaced_memos);
  void encode_field(const Field &f, py::handle value, uint8_t *at,
                    std::vector<int32_t> *added_memos, std::vector<int32_t> *replaced_memos);
  void delete_memos(const std::vector<int32_t> &blocks) {
    for (int32_t block : blocks) {
      MemoPack p{DELETE_MEMO_XB, 0, handle_, 0, nullptr, block, 0, 0};
      engine_call(&p);  // a memo that cannot be released stays as an unused block
    }
  }

  // A new record: the delete mark and blank fields (spaces, zeros for the binary types).
  std::vector<uint8_t> blank_record() const {
    std::vector<uint8_t> r(size_t(record_length_), ' ');
    for (const Field &f : fields_) {
      bool binary = f.form == Form::kInteger || f.form == Form::kDouble ||
                    f.form == Form::kCurrency || f.form == Form::kDateTime ||
                    (is_memo(f.form) && f.memo_binary_ref);
      if (binary) std::memset(r.data() + f.position, 0, f.length);
    }
    return r;
  }

  const Field *field_named(const std::string &name) const {
    for (const Field &f : fields_)
      if (f.name == name) return &f;
    return nullptr;
  }
  int32_t record_length() const { return record_length_; }

  std::vector<Index *> indexes;
  uint64_t position_generation = 0;  // moves whenever an index position of this table may have

 private:
  void load_fields();
  void get_record(int32_t recno, uint8_t *buf) const {
    AccessPack p{GET_RECORD_XB, 0, handle(), recno, buf, nullptr, nullptr};
    int32_t rc = engine_call(&p);
    if (rc == XB_BAD_RECORD_NUMBER) throw py::index_error("record " + std::to_string(recno) +
                                                          " is not in the table");
    check(rc, "read");
  }
  std::vector<uint8_t> &buffer() {
    buf_.resize(record_length_);
    return buf_;
  }
  py::object decode(const Field &f, const uint8_t *bytes);
  py::object decode_text(const char *p, size_t n) const {
    PyObject *s = PyUnicode_Decode(p, Py_ssize_t(n), encoding_.c_str(), decode_errors_.c_str());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
  }
  py::object read_memo(int32_t block, bool as_text);
  int32_t memo_block(const Field &f, const uint8_t *bytes) const;
  void rollback_appends(int32_t count_before);

  std::string path_;
  std::string encoding_;
  std::string decode_errors_;
  bool decimal_ = false;
  int32_t handle_ = -1;
  int file_id_ = 0;
  int32_t record_length_ = 0;
  std::vector<Field> fields_;
  py::dict names_;  // field name -> position in the values tuple, shared by every Record
  std::vector<uint8_t> buf_;
};

void Table::load_fields() {
  StatDataPack s = stat();
  file_id_ = s.file_id & 0xFF;
  record_length_ = s.record_length;
  bool vfp = is_visual_foxpro(file_id_);
  for (int32_t n = 1; n <= s.field_count; ++n) {
    DescriptorPack d{};
    d.func = GET_DESCRIPTOR_XB;
    d.handle = handle_;
    d.field_number = n;
    check(engine_call(&d), "fields");
    Field f;
    f.name.assign(d.descriptor, strnlen(d.descriptor, 11));
    f.type = d.descriptor[11];
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(d.descriptor);
    f.length = raw[16] ? raw[16] : uint32_t(raw[18] | raw[19] << 8);
    f.decimals = raw[17];
    f.position = uint32_t(d.position);
    f.form = form_of(f.type, f.length, vfp);
    f.memo_binary_ref = is_memo(f.form) && f.length == 4;
    names_[py::str(f.name)] = py::int_(fields_.size());
    fields_.push_back(f);
  }
}

int32_t Table::memo_block(const Field &f, const uint8_t *bytes) const {
  if (f.memo_binary_ref) {
    if (std::memcmp(bytes, "    ", 4) == 0) return 0;
    return int32_t(get_u32le(bytes));
  }
  std::string digits = trim(reinterpret_cast<const char *>(bytes), f.length);
  if (digits.empty()) return 0;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || n > 0x7FFFFFFF / 10)
      throw py::value_error("field " + f.name + " holds no memo block number");
    n = n * 10 + (c - '0');
  }
  return int32_t(n);
}

py::object Table::read_memo(int32_t block, bool as_text) {
  MemoPack size{GET_MEMO_SIZE_XB, 0, handle_, 0, nullptr, block, 0, 0};
  check(engine_call(&size), "memo size");
  std::string data(size_t(size.count), '\0');
  if (size.count > 0) {
    MemoPack get{GET_MEMO_XB, 0, handle_, 0, data.data(), block, 0, size.count};
    check(engine_call(&get), "memo read");
    data.resize(size_t(get.count));
  }
  if (as_text) return decode_text(data.data(), data.size());
  return py::bytes(data);
}

py::object Table::decode(const Field &f, const uint8_t *bytes) {
  const char *text = reinterpret_cast<const char *>(bytes);
  switch (f.form) {
    case Form::kText: {
      size_t n = f.length;
      while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == 0)) --n;
      return decode_text(text, n);
    }
    case Form::kNumber: {
      std::string t = trim(text, f.length);
      size_t stars = t.find_first_not_of('*');
      if (t.empty() || stars == std::string::npos) return py::none();  // blank or overflowed
      bool fraction = f.decimals > 0 || t.find_first_of(".eE") != std::string::npos;
      if (fraction && decimal_) return types().decimal(py::str(t));
      if (!fraction) {
        char *end = nullptr;
        long long v = std::strtoll(t.c_str(), &end, 10);
        if (*end == 0 && t.size() < 19) return py::int_(v);
        PyObject *big = PyLong_FromString(t.c_str(), nullptr, 10);
        if (!big) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(big);
      }
      char *end = nullptr;
      double v = std::strtod(t.c_str(), &end);
      if (*end != 0)
        throw py::value_error("field " + f.name + " holds no number: '" + t + "'");
      return py::float_(v);
    }
    case Form::kDate: {
      if (f.length != 8) return py::bytes(text, f.length);
      std::string t = trim(text, 8);
      if (t.find_first_not_of('0') == std::string::npos) return py::none();
      int y = 0, m = 0, d = 0;
      bool digits = std::all_of(text, text + 8, [](char c) { return c >= '0' && c <= '9'; });
      if (digits) {
        y = std::stoi(std::string(text, 4));
        m = std::stoi(std::string(text + 4, 2));
        d = std::stoi(std::string(text + 6, 2));
      }
      try {
        if (!digits) throw py::value_error("");
        return types().date(y, m, d);
      } catch (py::error_already_set &) {
      } catch (py::value_error &) {
      }
      throw py::value_error("field " + f.name + " holds an invalid date: '" +
                            std::string(text, 8) + "'");
    }
    case Form::kLogical:
      switch (text[0]) {
        case 'T': case 't': case 'Y': case 'y': return py::bool_(true);
        case 'F': case 'f': case 'N': case 'n': return py::bool_(false);
        case '?': case ' ': return py::none();
        default: throw py::value_error("field " + f.name + " holds no logical value");
      }
    case Form::kTextMemo:
    case Form::kBinaryMemo: {
      int32_t block = memo_block(f, bytes);
      if (block == 0) return py::none();
      return read_memo(block, f.form == Form::kTextMemo);
    }
    case Form::kInteger: return py::int_(int32_t(get_u32le(bytes)));
    case Form::kDouble: {
      uint64_t raw = get_u64le(bytes);
      double v;
      std::memcpy(&v, &raw, sizeof v);
      return py::float_(v);
    }
    case Form::kCurrency: {
      int64_t v = int64_t(get_u64le(bytes));
      return types().decimal(py::int_(v)).attr("scaleb")(-4);
    }
    case Form::kDateTime: {
      int32_t day = int32_t(get_u32le(bytes));
      uint32_t ms = get_u32le(bytes + 4);
      if (day == 0 || std::memcmp(bytes, "        ", 8) == 0) return py::none();
      int64_t y;
      int mo, d;
      civil_from_julian(day, &y, &mo, &d);
      py::object base = types().datetime(y, mo, d);
      return base + types().timedelta(py::arg("milliseconds") = ms);
    }
    case Form::kRaw: return py::bytes(text, f.length);
  }
  return py::none();
}

// Text of a number as a field holds it: right-aligned, the field's decimals.
std::string number_text(const Field &f, py::handle value, bool *fits) {
  std::string t;
  if (py::isinstance<py::bool_>(value))
    throw py::type_error("field " + f.name + " takes a number, not a bool");
  if (py::isinstance(value, types().decimal)) {
    // rounded half away from zero, as the field's decimals hold it
    py::module_ dec = py::module_::import("decimal");
    py::object step = types().decimal(1).attr("scaleb")(-f.decimals);
    py::object q = value.attr("quantize")(step, py::arg("rounding") = dec.attr("ROUND_HALF_UP"));
    t = py::str(py::module_::import("builtins").attr("format")(q, "f"));
  } else if (py::isinstance<py::int_>(value) && f.decimals == 0) {
    t = py::str(value);
  } else if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) {
    double v = value.cast<double>();
    if (!std::isfinite(v)) throw py::value_error("field " + f.name + " takes a finite number");
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", f.decimals, v);
    t = buf;
  } else {
    throw py::type_error("field " + f.name + " takes a number");
  }
  if (t == "-0" || t.find_first_not_of("-0.") == std::string::npos) {
    if (t[0] == '-') t.erase(0, 1);  // no negative zero
  }
  *fits = t.size() <= f.length;
  return t;
}

void Table::encode_field(const Field &f, py::handle value, uint8_t *at,
                         std::vector<int32_t> *added_memos, std::vector<int32_t> *replaced_memos) {
  char *text = reinterpret_cast<char *>(at);
  bool none = value.is_none();
  switch (f.form) {
    case Form::kText: {
      std::memset(at, ' ', f.length);
      if (none) return;
      if (!py::isinstance<py::str>(value))
        throw py::type_error("field " + f.name + " takes a str");
      py::bytes raw = value.attr("encode")(encoding_);
      std::string b = raw;
      if (b.size() > f.length)
        throw py::value_error("value for " + f.name + " is " + std::to_string(b.size()) +
                              " bytes, the field holds " + std::to_string(f.length));
      std::memcpy(at, b.data(), b.size());
      return;
    }
    case Form::kNumber: {
      std::memset(at, ' ', f.length);
      if (none) return;
      bool fits = false;
      std::string t = number_text(f, value, &fits);
      if (!fits)
        throw py::value_error("value for " + f.name + " does not fit the field: " + t);
      std::memcpy(at + f.length - t.size(), t.data(), t.size());
      return;
    }
    case Form::kDate: {
      std::memset(at, ' ', f.length);
      if (none) return;
      if (!py::isinstance(value, types().date))
        throw py::type_error("field " + f.name + " takes a datetime.date");
      int y = value.attr("year").cast<int>();
      int m = value.attr("month").cast<int>(), d = value.attr("day").cast<int>();
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
      std::memcpy(at, buf, std::min<size_t>(8, f.length));
      return;
    }
    case Form::kLogical:
      if (none) text[0] = '?';
      else if (py::isinstance<py::bool_>(value)) text[0] = value.cast<bool>() ? 'T' : 'F';
      else throw py::type_error("field " + f.name + " takes a bool or None");
      return;
    case Form::kTextMemo:
    case Form::kBinaryMemo: {
      int32_t old_block = memo_block(f, at);
      std::string data;
      if (!none) {
        if (py::isinstance<py::str>(value)) {
          data = py::bytes(value.attr("encode")(encoding_));
        } else if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value)) {
          data = py::bytes(py::module_::import("builtins").attr("bytes")(value));
        } else {
          throw py::type_error("field " + f.name + " takes a str or bytes");
        }
      }
      int32_t block = 0;
      if (!data.empty()) {
        MemoPack add{ADD_MEMO_XB, 0, handle_, 0, data.data(), 0, 0, int32_t(data.size())};
        check(engine_call(&add), "memo write");
        block = add.block;
        added_memos->push_back(block);
      }
      if (old_block) replaced_memos->push_back(old_block);
      if (f.memo_binary_ref) {
        put_u32le(at, uint32_t(block));
      } else {
        std::memset(at, ' ', f.length);
        if (block) {
          char digits[16];
          int n = std::snprintf(digits, sizeof digits, "%010u", unsigned(block));
          if (uint32_t(n) > f.length) n = std::snprintf(digits, sizeof digits, "%u", unsigned(block));
          if (uint32_t(n) > f.length)
            throw py::value_error("memo block " + std::string(digits) + " does not fit " + f.name);
          std::memcpy(at + f.length - n, digits, size_t(n));
        }
      }
      return;
    }
    case Form::kInteger:
      put_u32le(at, none ? 0 : uint32_t(value.cast<int32_t>()));
      return;
    case Form::kDouble: {
      double v = none ? 0.0 : value.cast<double>();
      uint64_t raw;
      std::memcpy(&raw, &v, sizeof raw);
      put_u64le(at, raw);
      return;
    }
    case Form::kCurrency: {
      int64_t v = 0;
      if (!none) {
        py::object scaled = types().decimal(py::str(value)).attr("scaleb")(4).attr(
            "to_integral_value")();
        v = scaled.cast<int64_t>();
      }
      put_u64le(at, uint64_t(v));
      return;
    }
    case Form::kDateTime: {
      if (none) {
        std::memset(at, 0, 8);
        return;
      }
      if (!py::isinstance(value, types().datetime))
        throw py::type_error("field " + f.name + " takes a datetime.datetime");
      int64_t jd = julian_from_civil(value.attr("year").cast<int>(),
                                     value.attr("month").cast<int>(), value.attr("day").cast<int>());
      int64_t ms = ((value.attr("hour").cast<int64_t>() * 60 + value.attr("minute").cast<int64_t>()) *
                        60 + value.attr("second").cast<int64_t>()) * 1000 +
                   value.attr("microsecond").cast<int64_t>() / 1000;
      put_u32le(at, uint32_t(jd));
      put_u32le(at + 4, uint32_t(ms));
      return;
    }
    case Form::kRaw: {
      if (!py::isinstance<py::bytes>(value))
        throw py::type_error("field " + f.name + " takes bytes");
      std::string b = py::reinterpret_borrow<py::bytes>(value);
      if (b.size() != f.length)
        throw py::value_error("field " + f.name + " takes exactly " + std::to_string(f.length) +
                              " bytes");
      std::memcpy(at, b.data(), b.size());
      return;
    }
  }
}

void Table::encode(const py::dict &values, uint8_t *record, std::vector<int32_t> *added_memos,
                   std::vector<int32_t> *replaced_memos) {
  try {
    for (auto item : values) {
      std::string name = py::str(item.first);
      std::string upper = name;
      for (char &c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      const Field *f = field_named(upper);
      if (!f) fail(XB_FIELD_NOT_FOUND, "field " + name);
      encode_field(*f, item.second, record + f->position, added_memos, replaced_memos);
    }
  } catch (...) {
    delete_memos(*added_memos);
    added_memos->clear();
    throw;
  }
}

// ---- Indexes -----------------------------------------------------------------------------

class Index {
 public:
  Index(Table &table, const std::string &path, bool exclusive) : table_(&table), path_(path) {
    OpenIndexPack open{OPEN_INDEX_XB, 0, 0, path_.c_str(),
                       exclusive ? XB_OPEN_EXCLUSIVE : XB_OPEN_SHARED, table.handle()};
    check(engine_call(&open), "open index");
    handle_ = open.handle;
    StatIndexPack s = stat();
    key_length_ = s.key_length;
    duplicates_ = (s.sort_field & XB_SORT_DUPLICATES) != 0;
    expression_ = s.key_expression ? s.key_expression : "";
    table.indexes.push_back(this);
  }
  ~Index() {
    try { close(); } catch (...) {}
  }

  static void create(Table &table, const std::string &path, const std::string &expression,
                     int sort, bool duplicates, int node_size) {
    CreateIndexPack p{CREATE_INDEX_XB, 0, path.c_str(), expression.c_str(), table.handle(),
                      sort | (duplicates ? XB_SORT_DUPLICATES : 0), 0, 0, nullptr, node_size};
    check(engine_call(&p), "create index");
  }

  void close() {
    if (handle_ < 0) return;
    HandlePack p{CLOSE_INDEX_XB, 0, handle_, 0};
    int32_t rc = engine_call(&p);
    handle_ = -1;
    if (table_) {
      auto &v = table_->indexes;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
      table_ = nullptr;
    }
    if (rc != XB_OK && rc != XB_NOT_STARTED) fail(rc, "close index");
  }
  bool closed() const { return handle_ < 0; }
  int32_t handle() const {
    if (handle_ < 0) throw py::value_error("the index is closed");
    return handle_;
  }
  Table &table() const {
    handle();
    return *table_;
  }
  StatIndexPack stat() const {
    StatIndexPack s{};
    s.func = STAT_INDEX_XB;
    s.handle = handle();
    check(engine_call(&s), "stat index");
    return s;
  }
  int32_t size() const { return stat().key_count; }
  const std::string &expression() const { return expression_; }
  bool duplicates() const { return duplicates_; }
  int32_t key_length() const { return key_length_; }
  const std::string &path() const { return path_; }

  // The key the index would hold for a record with these values: one value per field named
  // in the expression, in the order they appear there (a tuple for several).
  py::bytes key_of(py::handle values);

  // Positions on the first key >= key (or the last <= key going back); false when none.
  bool seek(const std::string &key, bool forward, std::string *found, int32_t *recno);
  bool step(bool forward, std::string *key, int32_t *recno);
  bool edge(bool first, std::string *key, int32_t *recno);

  void reindex(py::object progress);
  // The order of two keys in this index (<0, 0, >0), enumerators left out, by the index's
  // own compare routine (system variable of its sort function).
  int compare(const std::string &a, const std::string &b) const {
    StatIndexPack s = stat();
    SysvarPack q{QUERY_SYSVARS, 0, s.sort_field & 0xFF, 0};
    int32_t len = key_length_ - (duplicates_ ? XB_ENUMERATOR_SIZE : 0);
    if ((s.sort_field & 0xFF) == 0 || engine_call(&q) != XB_OK || q.value == 0)
      return std::memcmp(a.data(), b.data(), size_t(len));
    auto routine = reinterpret_cast<XbCompareRoutine>(q.value);
    intptr_t r = routine(a.data(), b.data(), len, handle_);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  void flush() {
    HandlePack p{FLUSH_INDEX_XB, 0, handle(), 0};
    check(engine_call(&p), "flush index");
  }
  void detach() {  // the table closes: the index goes with it
    close();
  }

 private:
  std::vector<std::string> expression_fields() const;

  Table *table_;
  std::string path_;
  std::string expression_;
  int32_t handle_ = -1;
  int32_t key_length_ = 0;
  bool duplicates_ = false;
};

std::vector<std::string> Index::expression_fields() const {
  std::vector<std::string> names;
  std::string word;
  auto flush_word = [&] {
    if (word.empty()) return;
    std::string upper = word;
    for (char &c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (table_->field_named(upper) &&
        std::find(names.begin(), names.end(), upper) == names.end())
      names.push_back(upper);
    word.clear();
  };
  for (char c : expression_) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') word += c;
    else flush_word();
  }
  flush_word();
  return names;
}

py::bytes Index::key_of(py::handle values) {
  Table &t = table();
  std::vector<std::string> names = expression_fields();
  py::tuple parts = py::isinstance<py::tuple>(values) ? py::reinterpret_borrow<py::tuple>(values)
                                                      : py::make_tuple(values);
  if (parts.size() != names.size())
    throw py::value_error("the key of " + expression_ + " takes " + std::to_string(names.size()) +
                          " value(s)");
  std::vector<uint8_t> record = t.blank_record();
  std::vector<int32_t> added, replaced;
  for (size_t i = 0; i < names.size(); ++i) {
    const Field *f = t.field_named(names[i]);
    if (is_memo(f->form)) throw py::value_error("a memo field makes no key");
    t.encode_field(*f, parts[i], record.data() + f->position, &added, &replaced);
  }
  std::string key(size_t(key_length_), '\0');
  AccessPack p{BUILD_KEY_XB, 0, handle_, 0, record.data(), key.data(), nullptr};
  int32_t rc = engine_call(&p);
  if (rc != XB_OK && rc != XB_RECORD_MARKED) fail(rc, "build key");
  return py::bytes(key);
}

bool Index::seek(const std::string &key, bool forward, std::string *found, int32_t *recno) {
  table().position_generation++;
  std::string k = key;
  AccessPack p{EQUAL_KEY_XB, 0, handle_, 0, nullptr, k.data(), nullptr};
  int32_t rc = engine_call(&p);
  if (rc == XB_OK) {
    *found = k;
    *recno = p.recno;
    return true;
  }
  if (rc == XB_INDEX_EMPTY) return false;
  if (rc != XB_KEY_NOT_FOUND) fail(rc, "find");
  // The position stands where the key would be: the next key is the first above it.
  std::string next(size_t(key_length_), '\0');
  int32_t next_recno = 0;
  bool above = step(true, &next, &next_recno);
  if (forward) {
    if (above) {
      *found = next;
      *recno = next_recno;
    }
    return above;
  }
  if (above) return step(false, found, recno);
  return edge(false, found, recno);
}

bool Index::step(bool forward, std::string *key, int32_t *recno) {
  key->resize(size_t(key_length_));
  AccessPack p{forward ? NEXT_KEY_XB : PREV_KEY_XB, 0, handle(), 0, nullptr, key->data(), nullptr};
  int32_t rc = engine_call(&p);
  if (rc == XB_END_OF_INDEX || rc == XB_START_OF_INDEX || rc == XB_INDEX_EMPTY) return false;
  check(rc, "walk");
  *recno = p.recno;
  return true;
}

bool Index::edge(bool first, std::string *key, int32_t *recno) {
  table().position_generation++;
  key->resize(size_t(key_length_));
  AccessPack p{first ? FIRST_KEY_XB : LAST_KEY_XB, 0, handle(), 0, nullptr, key->data(), nullptr};
  int32_t rc = engine_call(&p);
  if (rc == XB_INDEX_EMPTY) return false;
  check(rc, "walk");
  *recno = p.recno;
  return true;
}

// Runs the rebuild on a worker thread so that this one can report its progress, read from
// STAT_INDEX_XB (which does not wait for the engine's mutex), to the callback.
void Index::reindex(py::object progress) {
  Table &t = table();
  t.position_generation++;
  AccessPack p{REINDEX_XB, 0, handle(), 0, nullptr, nullptr, nullptr};
  if (progress.is_none()) {
    py::gil_scoped_release release;
    engine_call(&p);
  } else {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      engine_call(&p);
      done = true;
    });
    int last = -1;
    try {
      while (!done) {
        {
          py::gil_scoped_release release;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        StatIndexPack s{};
        s.func = STAT_INDEX_XB;
        s.handle = handle_;
        if (engine_call(&s) == XB_OK && !done && s.progress != last && s.progress > 0) {
          last = s.progress;
          progress(last);
        }
      }
    } catch (...) {
      py::gil_scoped_release release;
      worker.join();
      throw;
    }
    worker.join();
    if (p.stat == XB_OK) progress(100);
  }
  check(p.stat, "reindex");
}

// ---- Table operations that involve the indexes ---------------------------------------------

void Table::close() {
  if (handle_ < 0) return;
  while (!indexes.empty()) indexes.back()->detach();
  HandlePack p{CLOSE_DATA_XB, 0, handle_, 0};
  int32_t rc = engine_call(&p);
  handle_ = -1;
  if (rc != XB_OK && rc != XB_NOT_STARTED) fail(rc, "close");
}

void Table::flush() {
  HandlePack p{FLUSH_DATA_XB, 0, handle(), 0};
  check(engine_call(&p), "flush");
  for (Index *i : indexes) i->flush();
}

// Appends without indexes go one by one; a failure cuts the records added so far off again.
void Table::rollback_appends(int32_t count_before) {
  flush();
  for (int32_t n = size(); n > count_before; --n) {
    AccessPack p{REMOVE_LAST_RECORD_XB, 0, handle_, n, nullptr, nullptr, nullptr};
    if (engine_call(&p) != XB_OK) break;
  }
  flush();
}

// Adds every row all or nothing: with indexes one INSERT_XB over a pack per row and index
// (the first pack of a row adds the record, the others take the same record).
std::vector<int32_t> Table::insert_many(const py::list &rows, bool exact) {
  handle();
  position_generation++;
  size_t n = rows.size();
  std::vector<std::vector<uint8_t>> records(n, blank_record());
  std::vector<int32_t> added, replaced;
  try {
    for (size_t i = 0; i < n; ++i)
      encode(rows[i].cast<py::dict>(), records[i].data(), &added, &replaced);
  } catch (...) {
    delete_memos(added);
    throw;
  }
  std::vector<int32_t> recnos(n, 0);
  if (indexes.empty()) {
    int32_t before = size();
    for (size_t i = 0; i < n; ++i) {
      AccessPack p{ADD_RECORD_XB, 0, handle_, 0, records[i].data(), nullptr, nullptr};
      int32_t rc = engine_call(&p);
      if (rc != XB_OK) {
        rollback_appends(before);
        delete_memos(added);
        fail(rc, "append");
      }
      recnos[i] = p.recno;
    }
    return recnos;
  }
  size_t per_row = indexes.size();
  if (n * per_row > XB_MAX_PACK_LIST) {
    delete_memos(added);
    fail(XB_LIST_TOO_LONG, "insert: " + std::to_string(n * per_row) +
                               " packs (rows times indexes), at most 256");
  }
  std::vector<AccessPack> packs(n * per_row);
  std::vector<std::string> keys(packs.size());
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < per_row; ++j) {
      size_t k = i * per_row + j;
      keys[k].assign(size_t(indexes[j]->key_length()), '\0');
      packs[k] = AccessPack{INSERT_XB, 0, indexes[j]->handle(), j == 0 ? 0 : XB_SAME_RECORD,
                            records[i].data(), keys[k].data(), nullptr};
      if (k > 0) packs[k - 1].next = &packs[k];
    }
  }
  // With the headers written first, a roll-back leaves the files as they were, byte for byte.
  if (exact) flush();
  int32_t at = engine_call(&packs[0]);
  if (at != 0) {
    size_t pos = size_t(at < 0 ? -at : at);
    int32_t code = pos >= 1 && pos <= packs.size() ? packs[pos - 1].stat : packs[0].stat;
    if (code == XB_OK) code = packs[0].stat;
    delete_memos(added);
    fail(code, "insert: record " + std::to_string((pos - 1) / per_row + 1) + " of the " +
                   std::to_string(n) + ", " + (at < 0 ? "data file" : "index " +
                   indexes[(pos - 1) % per_row]->path()));
  }
  for (size_t i = 0; i < n; ++i) recnos[i] = packs[i * per_row].recno;
  return recnos;
}

// Rewrites every named record all or nothing: with indexes one UPDATE_XB over a pack per
// record and index, which moves the keys that change.
void Table::update_many(const py::list &changes, bool exact) {
  handle();
  position_generation++;
  size_t n = changes.size();
  std::vector<int32_t> recnos(n);
  std::vector<std::vector<uint8_t>> records(n, std::vector<uint8_t>(size_t(record_length_)));
  std::vector<int32_t> added, replaced;
  try {
    for (size_t i = 0; i < n; ++i) {
      py::tuple change = changes[i].cast<py::tuple>();
      recnos[i] = change[0].cast<int32_t>();
      get_record(recnos[i], records[i].data());
      encode(change[1].cast<py::dict>(), records[i].data(), &added, &replaced);
    }
  } catch (...) {
    delete_memos(added);
    throw;
  }
  if (indexes.empty()) {
    std::vector<std::vector<uint8_t>> old(n, std::vector<uint8_t>(size_t(record_length_)));
    for (size_t i = 0; i < n; ++i) get_record(recnos[i], old[i].data());
    for (size_t i = 0; i < n; ++i) {
      AccessPack p{UPDATE_RECORD_XB, 0, handle_, recnos[i], records[i].data(), nullptr, nullptr};
      int32_t rc = engine_call(&p);
      if (rc != XB_OK) {
        for (size_t j = i; j-- > 0;) {
          AccessPack back{UPDATE_RECORD_XB, 0, handle_, recnos[j], old[j].data(), nullptr,
                          nullptr};
          engine_call(&back);
        }
        delete_memos(added);
        fail(rc, "update of record " + std::to_string(recnos[i]));
      }
    }
    delete_memos(replaced);
    return;
  }
  size_t per_row = indexes.size();
  if (n * per_row > XB_MAX_PACK_LIST) {
    delete_memos(added);
    fail(XB_LIST_TOO_LONG, "update: " + std::to_string(n * per_row) +
                               " packs (records times indexes), at most 256");
  }
  std::vector<AccessPack> packs(n * per_row);
  std::vector<std::string> keys(packs.size());
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < per_row; ++j) {
      size_t k = i * per_row + j;
      keys[k].assign(size_t(indexes[j]->key_length()), '\0');
      packs[k] = AccessPack{UPDATE_XB, 0, indexes[j]->handle(), recnos[i], records[i].data(),
                            keys[k].data(), nullptr};
      if (k > 0) packs[k - 1].next = &packs[k];
    }
  }
  if (exact) flush();
  int32_t at = engine_call(&packs[0]);
  if (at != 0) {
    size_t pos = size_t(at < 0 ? -at : at);
    int32_t code = pos >= 1 && pos <= packs.size() ? packs[pos - 1].stat : packs[0].stat;
    if (code == XB_OK) code = packs[0].stat;
    delete_memos(added);
    fail(code, "update: record " + std::to_string(recnos[(pos - 1) / per_row]) + ", " +
                   (at < 0 ? "data file" : "index " + indexes[(pos - 1) % per_row]->path()));
  }
  delete_memos(replaced);
}

void Table::pack() {
  position_generation++;
  AccessPack p{PACK_RECORDS_XB, 0, handle(), 0, nullptr, nullptr, nullptr};
  int32_t rc = engine_call(&p);
  if (rc == XB_BAD_RECORD_NUMBER && size() == 0) rc = XB_OK;  // nothing to pack
  check(rc, "pack");
  for (Index *i : indexes) i->reindex(py::none());
}

void Table::zap() {
  position_generation++;
  HandlePack p{ZAP_DATA_XB, 0, handle(), 0};
  check(engine_call(&p), "zap");
  for (Index *i : indexes) {
    HandlePack z{ZAP_INDEX_XB, 0, i->handle(), 0};
    check(engine_call(&z), "zap index");
  }
}

// Whole-file locks of the data file and of every open index. The engine's locks never wait:
// a lock another process holds fails with EAGAIN, so this retries every few milliseconds
// until the timeout (seconds; negative: for ever, 0: one try).
void Table::lock(bool shared, double timeout) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::microseconds(int64_t(std::max(0.0, timeout) * 1e6));
  int kind = shared ? 1 : 0;
  for (;;) {
    int32_t code = XB_OK;
    if (indexes.empty()) {
      LockPack p{LOCK_DATA_XB, 0, handle(), 0, kind, 0, 0, nullptr};
      code = engine_call(&p);
    } else {
      std::vector<LockPack> packs(indexes.size());
      for (size_t i = 0; i < packs.size(); ++i) {
        packs[i] = LockPack{LOCK_XB, 0, indexes[i]->handle(), kind, kind, 0, 0, nullptr};
        if (i > 0) packs[i - 1].next = &packs[i];
      }
      int32_t at = engine_call(&packs[0]);
      if (at != 0) code = packs[size_t(at < 0 ? -at : at) - 1].stat;
    }
    if (code == XB_OK) return;
    if (code != EAGAIN) fail(code, "lock");
    if (timeout >= 0 && std::chrono::steady_clock::now() >= deadline)
      fail(EAGAIN, "lock: still held by another after the timeout");
    py::gil_scoped_release release;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Table::unlock() {
  int32_t code = XB_OK;
  if (indexes.empty()) {
    LockPack p{UNLOCK_DATA_XB, 0, handle(), 0, 0, 0, 0, nullptr};
    code = engine_call(&p);
  } else {
    std::vector<LockPack> packs(indexes.size());
    for (size_t i = 0; i < packs.size(); ++i) {
      packs[i] = LockPack{UNLOCK_XB, 0, indexes[i]->handle(), 0, 0, 0, 0, nullptr};
      if (i > 0) packs[i - 1].next = &packs[i];
    }
    int32_t at = engine_call(&packs[0]);
    if (at != 0) code = packs[size_t(at < 0 ? -at : at) - 1].stat;
  }
  check(code, "unlock");
}

void create_table(const std::string &path, const std::vector<py::tuple> &fields, int file_id,
                  int language_driver) {
  if (fields.empty() || fields.size() > XB_MAX_FIELDS)
    throw py::value_error("a table has 1 to 255 fields");
  std::vector<XbFieldDescriptor> list(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const py::tuple &t = fields[i];
    XbFieldDescriptor &d = list[i];
    std::memset(&d, 0, sizeof d);
    std::string name = t[0].cast<std::string>();
    std::string type = t[1].cast<std::string>();
    int length = t[2].cast<int>(), decimals = t[3].cast<int>();
    if (name.empty() || name.size() > 10)
      throw py::value_error("field name '" + name + "': 1 to 10 characters");
    if (type.size() != 1) throw py::value_error("field type: one letter");
    if (length < 1 || length > 65535) throw py::value_error("field " + name + ": length 1 to 65535");
    if (decimals < 0 || decimals > 255 || (decimals > 0 && decimals >= length))
      throw py::value_error("field " + name + ": decimals below the length");
    std::memcpy(d.name, name.data(), name.size());
    d.type = type[0];
    if (length <= 255) {
      d.length = uint8_t(length);
    } else {
      d.extended_length[0] = uint8_t(length);
      d.extended_length[1] = uint8_t(length >> 8);
    }
    d.decimals = uint8_t(decimals);
  }
  int32_t id = file_id | (language_driver ? XB_FILE_ID_CODE_PAGE(language_driver) : 0);
  CreateDataPack p{CREATE_DATA_XB, 0, path.c_str(), int32_t(list.size()), list.data(), id};
  check(engine_call(&p), "create");
}

// ---- Index iteration -------------------------------------------------------------------------

// A walk in key order from a start key (or an edge) to an optional stop key, both inclusive.
// It remembers the last key it gave, so a walk interrupted by other use of the index (which
// moves the index's one position) goes on where it was.
class KeyWalk {
 public:
  KeyWalk(Index &index, bool forward, py::object start, py::object stop, bool with_deleted)
      : index_(index), forward_(forward), with_deleted_(with_deleted) {
    if (!start.is_none()) {
      start_ = start.cast<std::string>();
      has_start_ = true;
      // going up, every duplicate of the start key; going down, from the last of them
      set_enumerator(&start_, forward_ ? 0 : 0xFFFF);
    }
    if (!stop.is_none()) {
      std::string s = stop.cast<std::string>();
      set_enumerator(&s, forward_ ? 0xFFFF : 0);
      find_beyond(s);
    }
  }

  py::object next() {
    Table &t = index_.table();
    for (;;) {
      if (done_) throw py::stop_iteration();
      std::string key;
      int32_t recno = 0;
      bool found;
      if (!started_) {
        found = has_start_ ? index_.seek(start_, forward_, &key, &recno)
                           : index_.edge(forward_, &key, &recno);
        started_ = true;
      } else if (t.position_generation != generation_) {
        found = index_.seek(last_, forward_, &key, &recno);
        if (found && key == last_ && recno == last_recno_) found = index_.step(forward_, &key, &recno);
      } else {
        found = index_.step(forward_, &key, &recno);
      }
      generation_ = ++t.position_generation;
      if (!found || (has_beyond_ && key == beyond_) || stop_is_before_) {
        done_ = true;
        throw py::stop_iteration();
      }
      last_ = key;
      last_recno_ = recno;
      py::object rec = t.read(recno, with_deleted_);
      if (!rec.is_none()) return rec;
    }
  }

 private:
  void set_enumerator(std::string *key, unsigned value) const {
    if (!index_.duplicates() || key->size() < XB_ENUMERATOR_SIZE) return;
    (*key)[key->size() - 2] = char(value >> 8);
    (*key)[key->size() - 1] = char(value & 0xFF);
  }

  // The walk ends at the first key past the stop key in its direction (beyond_), found once
  // through the index itself, so the engine's collation decides what "past" means.
  void find_beyond(const std::string &stop) {
    std::string at;
    int32_t recno = 0;
    bool found = index_.seek(stop, forward_, &at, &recno);
    if (found && at == stop) found = index_.step(forward_, &at, &recno);
    has_beyond_ = found;
    beyond_ = at;
    // a start already past the stop gives nothing
    if (has_start_) stop_is_before_ = forward_ ? index_.compare(start_, stop) > 0
                                               : index_.compare(start_, stop) < 0;
  }

  Index &index_;
  bool forward_;
  bool with_deleted_;
  std::string start_, last_, beyond_;
  bool has_start_ = false, started_ = false, done_ = false;
  bool has_beyond_ = false, stop_is_before_ = false;
  int32_t last_recno_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace

PYBIND11_MODULE(_tavrin, m) {
  m.doc() = "The Tavrin engine's tables and indexes; use them through the tavrin package.";

  {
    InitPack init{INIT_XB, 0, 256, 0, 0, 0, nullptr};
    int32_t rc = engine_call(&init);
    if (rc != XB_OK && rc != XB_ALREADY_STARTED) throw std::runtime_error("engine start failed");
    // Threads of the process wait for each other at the engine rather than fail.
    SysvarPack wait{SET_SYSVARS, 0, XB_SV_MUTEX_WAIT, XB_WAIT_FOREVER};
    engine_call(&wait);
  }
  m.def("shutdown", [] {
    XbPack p{EXIT_XB, 0};
    engine_call(&p);
  });

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const EngineError &e) {
      py::object err = types().error(e.code, xb_result_name(e.code), xb_result_text(e.code),
                                     e.where);
      PyErr_SetObject(types().error.ptr(), err.ptr());
    }
  });

  m.def("result_name", [](int32_t code) { return std::string(xb_result_name(code)); });
  m.def("result_text", [](int32_t code) { return std::string(xb_result_text(code)); });
  m.def("create_table", &create_table);
  m.attr("JOURNAL_AVAILABLE") = kJournalOpenBit != 0;

  py::class_<Table>(m, "Table")
      .def(py::init<const std::string &, bool, bool, std::string, bool, std::string>())
      .def("close", &Table::close)
      .def_property_readonly("closed", &Table::closed)
      .def_property_readonly("path", &Table::path)
      .def_property_readonly("file_id", &Table::file_id)
      .def_property_readonly("language_driver", &Table::language_driver)
      .def_property("encoding", &Table::encoding, &Table::set_encoding)
      .def_property_readonly("fields", &Table::fields)
      .def("size", &Table::size)
      .def("read", &Table::read)
      .def("read_range", &Table::read_range)
      .def("is_deleted", &Table::is_deleted)
      .def("append", &Table::append)
      .def("insert_many", &Table::insert_many)
      .def("update", &Table::update)
      .def("update_many", &Table::update_many)
      .def("mark", &Table::mark)
      .def("pack", &Table::pack)
      .def("zap", &Table::zap)
      .def("flush", &Table::flush)
      .def("lock", &Table::lock)
      .def("unlock", &Table::unlock);

  py::class_<Index>(m, "Index")
      .def(py::init<Table &, const std::string &, bool>(), py::keep_alive<1, 2>())
      .def_static("create", &Index::create)
      .def("close", &Index::close)
      .def_property_readonly("closed", &Index::closed)
      .def_property_readonly("path", &Index::path)
      .def_property_readonly("expression", &Index::expression)
      .def_property_readonly("duplicates", &Index::duplicates)
      .def_property_readonly("key_length", &Index::key_length)
      .def("size", &Index::size)
      .def("key_of", &Index::key_of)
      .def("reindex", &Index::reindex)
      .def("flush", &Index::flush);

  py::class_<KeyWalk>(m, "KeyWalk")
      .def(py::init<Index &, bool, py::object, py::object, bool>(), py::keep_alive<1, 2>())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &KeyWalk::next);
}
