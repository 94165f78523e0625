// tavrin._tavrin: the C++ layer (tavrin.hpp) for Python.
//
// Each Table here owns a tavrin::Table and the tavrin::Index objects opened on it; records
// cross into Python as values (str decoded by the table's code page, int, float or Decimal,
// datetime.date, bool or None, memo text or bytes) and back through tavrin::Record. A few
// pieces the C++ layer does not offer go to the calling interface (tavrin.h) directly: the
// Visual FoxPro binary field types and G/P memos, tables created with other file ids, an
// index's compare routine for inclusive range ends, and the cut-back of appends made
// without indexes. The Python package (tavrin/__init__.py) adds the mapping records, the
// context managers and the documentation users read.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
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

#include <datetime.h>

#include "tavrin.hpp"

namespace py = pybind11;

namespace {

// ---- Records: a small C type, as one is made for every record read -----------------------
// The Python package's Record subclasses it with the mapping methods (collections.abc).

struct RecordObject {
  // The object header has to come first: the functions below cast between PyObject * and
  // RecordObject *, which works because both start with it.
  PyObject_HEAD
  PyObject *names;   // dict: field name -> position in values, shared by a table's records
  // Holds one value per field in the table's field order, so the positions stored in names index
  // straight into it. The record owns a reference to both objects.
  PyObject *values;  // tuple
  int32_t recno;
  int deleted;
};

// Either pointer can still be null if the object was allocated and not filled in, hence XDECREF.
// The memory goes back through tp_free of the object's real type, since a Python subclass can use
// another allocator than the base type.
void record_dealloc(PyObject *self) {
  auto *r = reinterpret_cast<RecordObject *>(self);
  Py_XDECREF(r->names);
  Py_XDECREF(r->values);
  Py_TYPE(self)->tp_free(self);
}

Py_ssize_t record_length(PyObject *self) {
  auto *r = reinterpret_cast<RecordObject *>(self);
  return r->values ? PyTuple_GET_SIZE(r->values) : 0;
}

// rec["NAME"]: names as stored, else in upper case; KeyError for no such field.
PyObject *record_subscript(PyObject *self, PyObject *name) {
  // The dictionary lookup returns a borrowed reference, and null means either a missing key or an
  // error. PyErr_Occurred tells the two apart at each step.
  auto *r = reinterpret_cast<RecordObject *>(self);
  PyObject *at = r->names ? PyDict_GetItemWithError(r->names, name) : nullptr;
  // The second try is for str keys that were simply not found. An error from the first lookup,
  // such as an unhashable key, skips it and reaches the caller as it is.
  if (!at && !PyErr_Occurred() && PyUnicode_Check(name)) {
    PyObject *upper = PyObject_CallMethod(name, "upper", nullptr);
    if (!upper) return nullptr;
    at = PyDict_GetItemWithError(r->names, upper);
    Py_DECREF(upper);
  }
  // KeyError carries the name as the caller gave it, not the upper-case form. An exception already
  // set by a lookup is left in place.
  if (!at) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
    return nullptr;
  }
  // PyTuple_GET_ITEM lends its reference, so the value needs one of its own before it is handed to
  // the caller.
  PyObject *v = PyTuple_GET_ITEM(r->values, PyLong_AsSsize_t(at));
  Py_INCREF(v);
  return v;
}

// Iterating a record yields its field names, as a Python mapping does, in the order load_fields()
// put them into the dictionary.
PyObject *record_iter(PyObject *self) {
  auto *r = reinterpret_cast<RecordObject *>(self);
  return PyObject_GetIter(r->names);
}

PyObject *record_get_names(PyObject *self, void *) {
  PyObject *n = reinterpret_cast<RecordObject *>(self)->names;
  Py_INCREF(n);
  return n;
}
PyObject *record_get_values(PyObject *self, void *) {
  PyObject *v = reinterpret_cast<RecordObject *>(self)->values;
  Py_INCREF(v);
  return v;
}
PyObject *record_get_recno(PyObject *self, void *) {
  return PyLong_FromLong(reinterpret_cast<RecordObject *>(self)->recno);
}
PyObject *record_get_deleted(PyObject *self, void *) {
  return PyBool_FromLong(reinterpret_cast<RecordObject *>(self)->deleted);
}

// The null third slot is item assignment: rec["NAME"] = x is refused, and changes go through
// Table::update instead.
PyMappingMethods record_mapping = {record_length, record_subscript, nullptr};
PyGetSetDef record_getset[] = {
    {"_names", record_get_names, nullptr, nullptr, nullptr},
    {"_values", record_get_values, nullptr, nullptr, nullptr},
    {"recno", record_get_recno, nullptr, "the record's number, from 1", nullptr},
    {"deleted", record_get_deleted, nullptr, "whether it carries the delete mark", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Filled in by member name instead of by position. The type is not usable until PyType_Ready has
// run on it in the module's initialisation; Py_TPFLAGS_BASETYPE is what lets Python code subclass
// it.
PyTypeObject record_type = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "tavrin._tavrin.RecordBase";
  t.tp_basicsize = sizeof(RecordObject);
  t.tp_dealloc = record_dealloc;
  t.tp_as_mapping = &record_mapping;
  t.tp_iter = record_iter;
  t.tp_getset = record_getset;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  t.tp_doc = "The values of one record (see tavrin.Record).";
  return t;
}();

// A Record of the package's class (a subclass of RecordBase) over these values.
py::object new_record(PyTypeObject *cls, PyObject *names, py::tuple values, int32_t recno,
                      bool deleted) {
  // Allocating through cls gives the object the size and type of the subclass. The memory comes
  // zeroed, with a reference count of one that the steal at the end takes over.
  PyObject *o = cls->tp_alloc(cls, 0);
  if (!o) throw py::error_already_set();
  auto *r = reinterpret_cast<RecordObject *>(o);
  // The dictionary is shared and only borrowed here, so the record takes a new reference. The
  // tuple was made for this record alone, and release() hands its reference over without counting.
  Py_INCREF(names);
  r->names = names;
  r->values = values.release().ptr();
  r->recno = recno;
  r->deleted = deleted;
  return py::reinterpret_steal<py::object>(o);
}

// Whether the engine has the rollback journal; the C++ layer's OpenOptions::journal switches it
// on for every table and index (tavrin.hpp, detail::journal_bits).
constexpr bool kJournalAvailable = tavrin::detail::journal_bits(true) != 0;

// Created when the module is imported and deleted by shutdown(), which also sets it back to null
// so that engine() raises instead of using a deleted object.
tavrin::Engine *g_engine = nullptr;

// The bytes 0 to 127 in order, which set_encoding() runs through a codec to see whether it agrees
// with ASCII.
constexpr std::array<unsigned char, 128> kAsciiTable = [] {
  std::array<unsigned char, 128> a{};
  for (int i = 0; i < 128; ++i) a[size_t(i)] = (unsigned char)i;
  return a;
}();

tavrin::Engine &engine() {
  if (!g_engine) throw py::value_error("the engine is stopped (the interpreter is ending)");
  return *g_engine;
}

// Raises the same exception type as the C++ layer, so errors found in this module pass through the
// one translator at the end and reach Python with a code, a name and a text.
[[noreturn]] void fail(int32_t code, const std::string &operation, const std::string &detail = {}) {
  throw tavrin::Error(code, operation, {}, detail);
}

// ---- Little-endian helpers for the binary field types -------------------------------------

uint32_t get_u32le(const uint8_t *p) {
  // Put together byte by byte, so neither the machine's byte order nor the alignment of p matters.
  // The bytes 78 56 34 12 give 0x12345678.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get_u64le(const uint8_t *p) { return get_u32le(p) | uint64_t(get_u32le(p + 4)) << 32; }
// Writes the lowest byte first: 258, which is 0x102, becomes 02 01 00 00.
void put_u32le(char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = char(uint8_t(v >> (8 * i)));
}
void put_u64le(char *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = char(uint8_t(v >> (8 * i)));
}

// ---- Python helpers, looked up once ------------------------------------------------------

struct PyTypes {
  py::object date, datetime, timedelta, decimal, round_half_up, record, error, invalid;
};

PyTypes &types() {
  // Filled at the first call, so tavrin._values is imported when a type is first needed and not
  // while this module is still loading. The object is never deleted: its Python references would
  // otherwise be dropped by a static destructor after the interpreter has ended.
  static PyTypes *t = [] {
    auto *p = new PyTypes;
    py::module_ dt = py::module_::import("datetime");
    p->date = dt.attr("date");
    p->datetime = dt.attr("datetime");
    p->timedelta = dt.attr("timedelta");
    py::module_ dec = py::module_::import("decimal");
    p->decimal = dec.attr("Decimal");
    p->round_half_up = dec.attr("ROUND_HALF_UP");
    py::module_ values = py::module_::import("tavrin._values");
    p->record = values.attr("Record");
    p->error = values.attr("Error");
    p->invalid = values.attr("InvalidUse");
    return p;
  }();
  return *t;
}

// ---- Fields ------------------------------------------------------------------------------

// How the module reads and writes a field.
enum class Form { kText, kNumber, kDate, kLogical, kTextMemo, kBinaryMemo, kInteger, kDouble,
                  kCurrency, kDateTime, kRaw };

struct FieldInfo {
  std::string name;
  char type = 'C';
  uint32_t length = 0;
  int decimals = 0;
  size_t offset = 0;  // in the record buffer, after the delete mark
  Form form = Form::kText;
};

bool is_visual_foxpro(int file_id) { return file_id >= 0x30 && file_id <= 0x32; }

// The same letter can mean different storage: B is an 8-byte double in a Visual FoxPro table and a
// memo elsewhere. The length tests also protect decode(), which reads a fixed 4 or 8 bytes for
// these forms; a field of another length falls back to raw bytes or a memo.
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

// The forms whose empty value is zero bytes and not spaces. kRaw is not among them, so a raw field
// in a new record keeps the blank it came with.
bool is_binary(Form f) {
  return f == Form::kInteger || f == Form::kDouble || f == Form::kCurrency || f == Form::kDateTime;
}

// Julian day number of a civil date and back (Fliegel and Van Flandern).
int64_t julian_from_civil(int64_t y, int64_t m, int64_t d) {
  // The division truncates toward zero, so (m - 14) / 12 is -1 for January and February and 0 for
  // the other months: those two count as the end of the year before, which puts the leap day last.
  // 2000-01-01 gives 2483334 + 336 - 51 + 1 - 32075 = 2451545.
  return (1461 * (y + 4800 + (m - 14) / 12)) / 4 + (367 * (m - 2 - 12 * ((m - 14) / 12))) / 12 -
         (3 * ((y + 4900 + (m - 14) / 12) / 100)) / 4 + d - 32075;
}

void civil_from_julian(int64_t jd, int64_t *year, int *month, int *day) {
  // The steps take off whole centuries (n), then years (i), then months (j) of a year that begins
  // in March. For 2451545 they give n = 68, i = 99 and j = 11.
  int64_t l = jd + 68569;
  int64_t n = 4 * l / 146097;
  l -= (146097 * n + 3) / 4;
  int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  int64_t j = 80 * l / 2447;
  *day = int(l - 2447 * j / 80);
  // This is 1 for January and February and 0 otherwise, and moves those two into the next civil
  // year. With j = 11 the month is 11 + 2 - 12 = 1 and the year 100 * (68 - 49) + 99 + 1 = 2000.
  l = j / 11;
  *month = int(j + 2 - 12 * l);
  *year = 100 * (n - 49) + i + l;
}

std::string trim(std::string_view s) { return std::string(tavrin::detail::trim(s)); }

tavrin::OpenOptions open_options(bool exclusive, bool journal) {
  tavrin::OpenOptions o;
  o.sharing = exclusive ? tavrin::Sharing::Exclusive : tavrin::Sharing::Shared;
  o.journal = journal;
  return o;
}

class Index;

// ---- Tables ------------------------------------------------------------------------------

class Table {
 public:
  Table(const std::string &path, bool exclusive, bool journal, std::string encoding,
        bool decimals_as_decimal, std::string decode_errors)
      : encoding_(std::move(encoding)), decode_errors_(std::move(decode_errors)),
        decimal_(decimals_as_decimal), journal_(journal) {
    // Tested before anything is opened, so a refused journal leaves no open file behind.
    if (journal && !kJournalAvailable)
      throw py::value_error("this engine has no journal yet: open with journal=False");
    table_ = std::make_unique<tavrin::Table>(engine(), path, open_options(exclusive, journal));
    // Needs the open table: it asks the engine about the handle and copies the field list that the
    // reading and writing methods rely on.
    load_fields();
  }

  void close();
  bool closed() const { return !table_ || !table_->is_open(); }
  // The gate for operations on the open file. After close() it raises XB_NOT_OPEN, which Python
  // sees as an InvalidUse error, instead of passing a dead handle to the engine.
  tavrin::Table &table() const {
    if (closed()) fail(XB_NOT_OPEN, "Table", "the table is closed");
    return *table_;
  }
  // Skips the open check, so the path can still be read after close(), which leaves the
  // tavrin::Table object in place.
  const std::string &path() const { return table_->path(); }
  int32_t size() const { return table().size(); }
  int file_id() const { return file_id_; }
  int language_driver() const { return table().language_driver(); }
  bool journal() const { return journal_; }
  const std::string &encoding() const { return encoding_; }
  void set_encoding(std::string e) {
    py::bytes low(std::string(reinterpret_cast<const char *>(kAsciiTable.data()), 128));
    // Decodes the 128 ASCII bytes with the new codec and compares the result with plain ASCII. A
    // code page such as cp1252 passes; utf-16 does not, since it makes 64 characters of them. An
    // unknown codec raises here, before either member has changed, so the old encoding stays in
    // force.
    ascii_compatible_ = low.attr("decode")(e).equal(py::str(low.attr("decode")("ascii")));
    encoding_ = std::move(e);
  }

  py::list fields() const {
    py::list out;
    for (const FieldInfo &f : fields_)
      out.append(py::make_tuple(f.name, std::string(1, f.type), f.length, f.decimals));
    return out;
  }

  // A record as a tavrin Record of Python values; None when it is deleted and deleted
  // records were not asked for.
  py::object read(int32_t recno, bool with_deleted) {
    // Record numbers run from 1 to size(). Checking first gives Python an IndexError instead of an
    // engine error.
    if (recno < 1 || recno > size())
      throw py::index_error("record " + std::to_string(recno) + " is not in the table");
    tavrin::Record r = table().read(recno);
    if (r.deleted() && !with_deleted) return py::none();
    return make_record(r);
  }

  // Deleted records are left out unless asked for, so the list can be shorter than the range and a
  // position in it does not give a record number; take that from the record itself.
  py::list read_range(int32_t first, int32_t last, bool with_deleted) {
    py::list out;
    for (const tavrin::Record &r : table().read_many(first, last)) {
      if (r.deleted() && !with_deleted) continue;
      out.append(make_record(r));
    }
    return out;
  }

  // Converts all fields at once, memos included, so the Python record stands on its own and stays
  // valid when r is reused or the table is closed. Single reads, ranges, index lookups and key
  // walks all end here.
  py::object make_record(const tavrin::Record &r) {
    py::tuple values(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) values[i] = decode(r, i);
    return new_record(reinterpret_cast<PyTypeObject *>(types().record.ptr()), names_.ptr(),
                      std::move(values), r.recno(), r.deleted());
  }

  int32_t append(const py::dict &values);
  void update(int32_t recno, const py::dict &values);
  std::vector<int32_t> insert_many(const py::list &rows, bool exact);
  void update_many(const py::list &changes, bool exact);

  void mark(int32_t recno, bool deleted) {
    if (deleted) table().remove(recno);
    else table().undelete(recno);
  }
  void pack() { table().pack(); }
  void zap() { table().zap(); }
  void flush();

  void lock(bool shared, double timeout);
  void unlock();

  // A new record: blank fields (spaces, zeros for the binary types).
  tavrin::Record blank_record() const {
    tavrin::Record r = table().record();
    // Spaces in a binary field would read back as a number: four of them are 0x20202020, or
    // 538976288.
    for (size_t i = 0; i < fields_.size(); ++i)
      if (is_binary(fields_[i].form)) r.set(i, std::string(fields_[i].length, '\0'));
    return r;
  }

  // Memos of the G and P fields, which the C++ layer leaves to the caller: the ones written
  // for a record, and the ones they replace, deleted once the record is written.
  struct BinaryMemos {
    // A caller uses one list or the other: added is released when the write fails, replaced when
    // it has succeeded. Either way the record in the file does not point at a released block.
    std::vector<int32_t> added, replaced;
  };
  void encode(const py::dict &values, tavrin::Record &r, BinaryMemos *memos);
  void encode_field(size_t i, py::handle value, tavrin::Record &r, BinaryMemos *memos);
  // Also runs inside catch blocks. The engine's result is not checked, so a failed release does
  // not take the place of the error being reported.
  void delete_memos(const std::vector<int32_t> &blocks) {
    for (int32_t block : blocks) {
      MemoPack p{DELETE_MEMO_XB, 0, table_->handle(), 0, nullptr, block, 0, 0};
      engine_call(&p);  // a memo that cannot be released stays as an unused block
    }
  }

  // Returns -1 for an unknown name, which callers treat differently: encode() raises, while
  // Index::like() passes over the word, as it may be a function name.
  int field_index(const std::string &name) const {
    for (size_t i = 0; i < fields_.size(); ++i)
      if (tavrin::detail::same_name(fields_[i].name, name)) return int(i);
    return -1;
  }
  const FieldInfo &field(size_t i) const { return fields_[i]; }

  // Borrowed pointers: an Index adds itself when constructed and takes itself out in forget().
  // Flush, lock and batch writes go through this list, so an index missing from it is left out of
  // them.
  std::vector<Index *> indexes;  // the indexes opened through this module, in opening order

 private:
  void load_fields();
  py::object decode(const tavrin::Record &r, size_t i);
  // Text in the table's code page; ASCII text (most of it, in every code page the package
  // records) is turned into str without the codec machinery.
  py::object decode_text(const std::string &s) const {
    PyObject *o;
    if (ascii_compatible_ &&
        std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; }))
      o = PyUnicode_DecodeASCII(s.data(), Py_ssize_t(s.size()), nullptr);
    else
      o = PyUnicode_Decode(s.data(), Py_ssize_t(s.size()), encoding_.c_str(),
                           decode_errors_.c_str());
    // A null result means Python has already set the exception, for instance a UnicodeDecodeError
    // under strict error handling; this passes it on.
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
  }
  // The decode_errors setting applies to reading alone. A character the code page lacks raises
  // UnicodeEncodeError here, so nothing is silently replaced on the way into the file.
  py::bytes encode_text(py::handle value) const {
    return value.attr("encode")(encoding_);
  }
  int32_t binary_memo_block(const FieldInfo &f, const char *bytes) const;
  py::object read_binary_memo(int32_t block);
  void cut_back(int32_t count);
  void run_transaction(std::vector<tavrin::Record> &records, bool insert, bool exact);

  std::unique_ptr<tavrin::Table> table_;
  // Declared after table_ and so destroyed before it: the lock is given up while the table still
  // exists. close() keeps the same order by hand.
  std::unique_ptr<tavrin::Lock> lock_;
  std::string encoding_;
  // False until set_encoding() has tested the codec; the constructor stores the encoding without
  // testing it, and text goes through the codec until then.
  bool ascii_compatible_ = false;
  std::string decode_errors_;
  bool decimal_ = false;
  bool journal_ = false;
  int file_id_ = 0;
  std::vector<FieldInfo> fields_;
  py::dict names_;  // field name -> position in the values tuple, shared by every Record
};

void Table::load_fields() {
  StatDataPack s{};
  s.func = STAT_DATA_XB;
  s.handle = table_->handle();
  engine_call(&s);
  // Keeps the low byte, which is the file id proper. create_table() shows that the engine's 32-bit
  // id can carry a code page as well.
  file_id_ = s.file_id & 0xFF;
  bool vfp = is_visual_foxpro(file_id_);
  // Byte 0 of a record is the delete mark. Fields of 10 and 8 bytes therefore start at offsets 1
  // and 11, and a third one at 19.
  size_t offset = 1;
  for (const tavrin::Field &f : table_->fields()) {
    FieldInfo info;
    info.name = f.name;
    info.type = char(f.type);
    info.length = uint32_t(f.length);
    info.decimals = f.decimals;
    info.offset = offset;
    info.form = form_of(info.type, info.length, vfp);
    offset += size_t(f.length);
    // The size before the push_back is the position of the field being added, so this line must
    // come first.
    names_[py::str(info.name)] = py::int_(fields_.size());
    fields_.push_back(info);
  }
}

int32_t Table::binary_memo_block(const FieldInfo &f, const char *bytes) const {
  // A 4-byte field holds the block number in binary, with four spaces meaning none. Other lengths
  // hold it as digits, so "0000000123" is block 123 and a blank field gives 0. In both layouts 0
  // stands for no memo.
  if (f.length == 4) {
    if (std::memcmp(bytes, "    ", 4) == 0) return 0;
    return int32_t(get_u32le(reinterpret_cast<const uint8_t *>(bytes)));
  }
  std::string digits = trim(std::string_view(bytes, f.length));
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || n > 0x7FFFFFFF / 10)
      fail(EINVAL, "Record::memo", "field " + f.name + " holds no memo block number");
    n = n * 10 + (c - '0');
  }
  return int32_t(n);
}

py::object Table::read_binary_memo(int32_t block) {
  int32_t handle = table().handle();
  // Two calls are needed: the first asks for the size so that the buffer can be made, the second
  // fills it. A memo of size zero skips the second and comes back as empty bytes, which keeps it
  // distinct from None for no memo.
  MemoPack size{GET_MEMO_SIZE_XB, 0, handle, 0, nullptr, block, 0, 0};
  tavrin::detail::check(engine_call(&size), "GET_MEMO_SIZE_XB", path());
  std::string data(size_t(size.count), '\0');
  if (size.count > 0) {
    MemoPack get{GET_MEMO_XB, 0, handle, 0, data.data(), block, 0, size.count};
    tavrin::detail::check(engine_call(&get), "GET_MEMO_XB", path());
    // The second call reports how many bytes it delivered, and the string is cut to that count.
    data.resize(size_t(get.count));
  }
  return py::bytes(data);
}

py::object Table::decode(const tavrin::Record &r, size_t i) {
  const FieldInfo &f = fields_[i];
  // Points into the record's own buffer and is good as long as r is. It serves the forms this
  // module decodes itself; the others go through the record's typed getters.
  const char *raw = r.bytes().data() + f.offset;
  const auto *bytes = reinterpret_cast<const uint8_t *>(raw);
  switch (f.form) {
    case Form::kText: return decode_text(r.text(i));
    case Form::kNumber: {
      std::string t = trim(std::string_view(raw, f.length));
      if (t.find_first_not_of('*') == std::string::npos) return py::none();  // blank, overflow
      // A field without decimals can still hold a point or an exponent, so the text is looked at
      // too. "42" in a field with no decimals becomes an int, while "1e5" in the same field counts
      // as a fraction.
      bool fraction = f.decimals > 0 || t.find_first_of(".eE") != std::string::npos;
      // Built from the text and not from a double, so the digits are kept exactly: "0.10" becomes
      // Decimal("0.10").
      if (fraction && decimal_) return types().decimal(py::str(t));
      if (!fraction) {
        // Fewer than 19 characters means at most 18 digits, which fits in 64 bits. Longer text
        // goes to Python's own integer parser, which has no such limit.
        if (t.size() < 19) return py::int_(*r.integer(i));
        PyObject *big = PyLong_FromString(t.c_str(), nullptr, 10);
        if (!big) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(big);
      }
      return py::float_(*r.number(i));
    }
    case Form::kDate: {
      // The date conversion expects the eight digits of YYYYMMDD; a date field of another length
      // is handed over as bytes.
      if (f.length != 8) return py::bytes(raw, f.length);
      if (std::string_view(raw, 8).find_first_not_of("0 ") == std::string_view::npos)
        return py::none();  // blank, or the zeros some writers leave
      auto ymd = r.date(i);
      PyObject *d = PyDate_FromDate(int(ymd->year()), int(unsigned(ymd->month())),
                                    int(unsigned(ymd->day())));
      if (!d) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(d);
    }
    case Form::kLogical: {
      auto v = r.logical(i);
      if (!v) return py::none();
      return py::bool_(*v);
    }
    case Form::kTextMemo:  // None for no memo; an empty memo (other writers make them) is ""
      if (binary_memo_block(f, raw) == 0) return py::none();
      return decode_text(r.memo(i));
    case Form::kBinaryMemo: {
      int32_t block = binary_memo_block(f, raw);
      if (block == 0) return py::none();
      return read_binary_memo(block);
    }
    case Form::kInteger: return py::int_(int32_t(get_u32le(bytes)));
    case Form::kDouble: {
      // The bits are put in order as an integer first and then copied into the double, which
      // avoids reading the buffer through a pointer of the wrong type or alignment.
      uint64_t bits = get_u64le(bytes);
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return py::float_(v);
    }
    case Form::kCurrency:
      // The field stores ten-thousandths as a 64-bit integer: 12345 is Decimal("1.2345").
      return types().decimal(py::int_(int64_t(get_u64le(bytes)))).attr("scaleb")(-4);
    case Form::kDateTime: {
      int32_t day = int32_t(get_u32le(bytes));
      uint32_t ms = get_u32le(bytes + 4);
      // Zeros and spaces both mean an empty field. The spaces have to be caught here, since they
      // would otherwise pass for day 0x20202020.
      if (day == 0 || std::memcmp(raw, "        ", 8) == 0) return py::none();
      int64_t y;
      int mo, d;
      civil_from_julian(day, &y, &mo, &d);
      // The first half of the field is a Julian day and the second the milliseconds since
      // midnight: 2451545 with 3600000 is 2000-01-01 01:00.
      return types().datetime(y, mo, d) + types().timedelta(py::arg("milliseconds") = ms);
    }
    case Form::kRaw: return py::bytes(raw, f.length);
  }
  return py::none();
}

// Puts one Python value into the record buffer; for binary memos it also writes to the memo file.
// None makes text, number, date, logical and memo fields empty. Integer, double, currency and
// date-time fields get zeros, which only the date-time form reads back as None, and a raw field
// refuses None.
void Table::encode_field(size_t i, py::handle value, tavrin::Record &r, BinaryMemos *memos) {
  const FieldInfo &f = fields_[i];
  bool none = value.is_none();
  switch (f.form) {
    case Form::kText:
      if (none) {
        r.set(i, std::nullopt);
        return;
      }
      if (!py::isinstance<py::str>(value)) throw py::type_error("field " + f.name + " takes a str");
      r.set(i, std::string(encode_text(value)));
      return;
    case Form::kNumber:
      if (none) {
        r.set(i, std::nullopt);
      } else if (py::isinstance<py::bool_>(value)) {
        // In Python bool is a subclass of int, so this test must stand before the int one, or True
        // would be stored as 1.
        throw py::type_error("field " + f.name + " takes a number, not a bool");
      } else if (py::isinstance(value, types().decimal)) {
        // rounded half away from zero to the field's decimals, right-aligned
        py::object step = types().decimal(1).attr("scaleb")(-f.decimals);
        // With two decimals the step is 0.01, so Decimal("2.345") becomes 2.35. In a field of 8
        // characters that is stored as four spaces and "2.35".
        py::object q = value.attr("quantize")(step, py::arg("rounding") = types().round_half_up);
        // The "f" format writes plain digits, where str() may choose an exponent for very small
        // values.
        std::string t = py::str(py::module_::import("builtins").attr("format")(q, "f"));
        // Drops the sign of a value that rounded to zero: -0.001 with two decimals gives "-0.00",
        // which is stored as "0.00".
        if (t[0] == '-' && t.find_first_not_of("-0.") == std::string::npos) t.erase(0, 1);
        // The length counts the sign and the decimal point as well as the digits. Too long a value
        // is refused; no digits are cut off.
        if (t.size() > f.length)
          fail(ERANGE, "Record::set", "field " + f.name + " of " + std::to_string(f.length) +
                                          " characters cannot hold " + t);
        r.set(i, std::string(f.length - t.size(), ' ') + t);
      } else if (py::isinstance<py::int_>(value)) {
        r.set(i, value.cast<long long>());
      } else if (py::isinstance<py::float_>(value)) {
        r.set(i, value.cast<double>());
      } else {
        throw py::type_error("field " + f.name + " takes a number");
      }
      return;
    case Form::kDate:
      if (none) {
        r.set(i, std::nullopt);
        return;
      }
      // A datetime is also a date in Python, so it is ruled out explicitly; otherwise its time of
      // day would be lost without notice.
      if (!py::isinstance(value, types().date) || py::isinstance(value, types().datetime))
        throw py::type_error("field " + f.name + " takes a datetime.date");
      r.set(i, std::chrono::year_month_day{std::chrono::year{value.attr("year").cast<int>()},
                                           std::chrono::month{value.attr("month").cast<unsigned>()},
                                           std::chrono::day{value.attr("day").cast<unsigned>()}});
      return;
    case Form::kLogical:
      if (none) r.set(i, std::optional<bool>());
      else if (py::isinstance<py::bool_>(value)) r.set(i, value.cast<bool>());
      else throw py::type_error("field " + f.name + " takes a bool or None");
      return;
    case Form::kTextMemo:
      if (none) {
        r.set(i, std::nullopt);
      } else if (py::isinstance<py::str>(value)) {
        r.set(i, std::string(encode_text(value)));
      } else if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value)) {
        // Going through Python's bytes() turns a bytearray into bytes too. The content is stored
        // as given, without the encoding step that a str gets.
        std::string b = py::bytes(py::module_::import("builtins").attr("bytes")(value));
        r.set_bytes(i, b.data(), b.size());
      } else {
        throw py::type_error("field " + f.name + " takes a str or bytes");
      }
      return;
    case Form::kBinaryMemo: {
      std::string data;
      if (!none) {
        if (py::isinstance<py::str>(value)) data = encode_text(value);
        else if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value))
          data = py::bytes(py::module_::import("builtins").attr("bytes")(value));
        else throw py::type_error("field " + f.name + " takes bytes");
      }
      // Read before the field is overwritten, since this is the last place the old block number
      // can be had.
      int32_t old_block = binary_memo_block(f, r.bytes().data() + f.offset);
      int32_t block = 0;
      // None and empty data write no memo and leave block 0, so an empty bytes value reads back as
      // None.
      if (!data.empty()) {
        MemoPack add{ADD_MEMO_XB, 0, table().handle(), 0, data.data(), 0, 0, int32_t(data.size())};
        tavrin::detail::check(engine_call(&add), "ADD_MEMO_XB", path());
        block = add.block;
        // Noted as soon as the memo exists, so that a failure further on, in this field or a later
        // one, can still release it.
        memos->added.push_back(block);
      }
      if (old_block) memos->replaced.push_back(old_block);
      // Without a block a text field stays all spaces, while the 4-byte form gets a binary zero.
      std::string field(f.length, ' ');
      if (f.length == 4) {
        put_u32le(field.data(), uint32_t(block));
      } else if (block) {
        char digits[16];
        // Block 123 is written as "0000000123". If the field is shorter than ten characters the
        // next line tries "123" without the zeros, and a number that still does not fit is
        // refused.
        int n = std::snprintf(digits, sizeof digits, "%010u", unsigned(block));
        if (uint32_t(n) > f.length) n = std::snprintf(digits, sizeof digits, "%u", unsigned(block));
        if (uint32_t(n) > f.length)
          fail(ERANGE, "Record::set", "memo block " + std::string(digits) + " does not fit " + f.name);
        field.replace(f.length - size_t(n), size_t(n), digits);
      }
      r.set(i, field);
      return;
    }
    case Form::kInteger: {
      std::string b(4, '\0');
      // The cast raises for a number outside 32 bits, so it cannot wrap around in the file.
      put_u32le(b.data(), none ? 0 : uint32_t(value.cast<int32_t>()));
      r.set(i, b);
      return;
    }
    case Form::kDouble: {
      double v = none ? 0.0 : value.cast<double>();
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      std::string b(8, '\0');
      put_u64le(b.data(), bits);
      r.set(i, b);
      return;
    }
    case Form::kCurrency: {
      // Going through str() takes a float by its shortest decimal text, so 0.1 counts as 0.1 and
      // not as its long binary expansion. "1.23455" scales to 12345.5, rounds to 12346 and reads
      // back as 1.2346.
      int64_t v = 0;
      if (!none)
        v = types().decimal(py::str(value)).attr("scaleb")(4).attr("to_integral_value")(
            py::arg("rounding") = types().round_half_up).cast<int64_t>();
      std::string b(8, '\0');
      put_u64le(b.data(), uint64_t(v));
      r.set(i, b);
      return;
    }
    case Form::kDateTime: {
      std::string b(8, '\0');
      if (!none) {
        if (!py::isinstance(value, types().datetime))
          throw py::type_error("field " + f.name + " takes a datetime.datetime");
        int64_t jd = julian_from_civil(value.attr("year").cast<int>(), value.attr("month").cast<int>(),
                                       value.attr("day").cast<int>());
        // Milliseconds since midnight: 01:00:00.5 is 3600500. Microseconds below a full
        // millisecond are cut off, not rounded.
        int64_t ms = ((value.attr("hour").cast<int64_t>() * 60 + value.attr("minute").cast<int64_t>()) *
                          60 + value.attr("second").cast<int64_t>()) * 1000 +
                     value.attr("microsecond").cast<int64_t>() / 1000;
        put_u32le(b.data(), uint32_t(jd));
        put_u32le(b.data() + 4, uint32_t(ms));
      }
      r.set(i, b);
      return;
    }
    case Form::kRaw: {
      if (!py::isinstance<py::bytes>(value)) throw py::type_error("field " + f.name + " takes bytes");
      std::string b = py::reinterpret_borrow<py::bytes>(value);
      // Raw content has no known padding, so the length must match exactly; the value is neither
      // filled up nor shortened.
      if (b.size() != f.length)
        fail(ERANGE, "Record::set", "field " + f.name + " takes exactly " + std::to_string(f.length) +
                                        " bytes");
      r.set(i, b);
      return;
    }
  }
}

// Changes just the fields named in values. The others keep what r already holds: blanks for a new
// record, the stored content for one read from the file.
void Table::encode(const py::dict &values, tavrin::Record &r, BinaryMemos *memos) {
  try {
    for (auto item : values) {
      std::string name = py::str(item.first);
      int i = field_index(name);
      if (i < 0) fail(XB_FIELD_NOT_FOUND, "Record::set", "field " + name);
      encode_field(size_t(i), item.second, r, memos);
    }
  } catch (...) {
    delete_memos(memos->added);
    // Batch callers pass one list for all their rows, so this releases the memos of earlier rows
    // too. Clearing the list keeps the caller's own catch block from deleting the same blocks a
    // second time.
    memos->added.clear();
    throw;
  }
}

// ---- Indexes -----------------------------------------------------------------------------

class Index {
 public:
  Index(Table &table, std::unique_ptr<tavrin::Index> index) : table_(&table), index_(std::move(index)) {
    table.indexes.push_back(this);
    // Kept as a copy, since like() parses it for each key it builds and Python can still ask for
    // it after the index is closed.
    expression_ = index_->expression();
  }
  static std::unique_ptr<Index> open(Table &table, const std::string &path, bool exclusive) {
    auto i = std::make_unique<tavrin::Index>(table.table(), path,
                                             open_options(exclusive, table.journal()));
    return std::make_unique<Index>(table, std::move(i));
  }
  static std::unique_ptr<Index> create(Table &table, const std::string &path,
                                       const std::string &expression, int sort, bool duplicates,
                                       int node_size) {
    tavrin::IndexOptions o;
    o.sort = tavrin::Sort(sort);
    o.duplicates = duplicates;
    o.node_size = node_size;
    auto i = std::make_unique<tavrin::Index>(tavrin::Index::create(
        table.table(), path, expression, o, open_options(false, table.journal())));
    return std::make_unique<Index>(table, std::move(i));
  }
  // Takes the pointer out of the table's list before the object goes, so that a later flush or
  // lock does not follow it.
  ~Index() { forget(); }

  void close() {
    forget();
    if (index_) index_->close();
  }
  // The table closed it, or close() did: the table no longer lists it.
  void forget() {
    if (!table_) return;
    auto &v = table_->indexes;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    table_ = nullptr;
  }
  bool closed() const { return !table_ || !index_->is_open(); }
  tavrin::Index &index() const {
    if (closed()) fail(XB_NOT_OPEN, "Index", "the index is closed");
    return *index_;
  }
  Table &table() const {
    // Called for its check: it raises when the index is closed, before the null table_ could be
    // dereferenced.
    index();
    return *table_;
  }
  int32_t size() const { return index().size(); }
  const std::string &expression() const { return expression_; }
  bool duplicates() const { return index_->duplicates(); }
  int32_t key_length() const { return index_->key_length(); }
  std::string path() const { return index_->path(); }

  // A record that holds the given values in the fields the expression names, in the order it
  // names them (one value, or a tuple of one per field): what the index builds a key from.
  tavrin::Record like(py::handle values) const;
  py::bytes key_of(py::handle values) const { return py::bytes(index().key(like(values))); }
  py::object find(py::handle values) {
    std::optional<tavrin::Record> r = index().find(like(values));
    if (!r) return py::none();
    return table().make_record(*r);
  }

  // The order of two keys (<0, 0, >0) without their duplicate enumerators, by the index's
  // own compare routine (the system variable of its sort function).
  int compare(const std::string &a, const std::string &b) const {
    StatIndexPack s{};
    s.func = STAT_INDEX_XB;
    s.handle = index().handle();
    engine_call(&s);
    // Where duplicates are allowed, a key ends in an enumerator that differs between equal values.
    // Leaving it out makes all duplicates of a stop key compare equal to it, so an inclusive range
    // takes them all.
    int32_t body = key_length() - (duplicates() ? XB_ENUMERATOR_SIZE : 0);
    SysvarPack q{QUERY_SYSVARS, 0, s.sort_field & 0xFF, 0};
    // Without a sort function, or when the engine reports no routine for it, plain byte order
    // decides.
    if ((s.sort_field & 0xFF) == 0 || engine_call(&q) != XB_OK || q.value == 0)
      return std::memcmp(a.data(), b.data(), size_t(body));
    intptr_t r = reinterpret_cast<XbCompareRoutine>(q.value)(a.data(), b.data(), body,
                                                             s.handle);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }

  // Rebuilds with the engine's lock on this thread released; the C++ layer calls progress
  // from its watcher thread, which takes the interpreter's lock for each call.
  void reindex(py::object progress) {
    // Fetched while the interpreter's lock is still held, as the closed check can raise. After the
    // release no Python object may be touched.
    tavrin::Index &i = index();
    if (progress.is_none()) {
      py::gil_scoped_release release;
      i.reindex();
      return;
    }
    // Runs on another thread, so it has to take the interpreter's lock before calling progress.
    // That works because this thread gives the lock up during the rebuild.
    std::function<void(int)> report = [&progress](int percent) {
      py::gil_scoped_acquire acquire;
      progress(percent);
    };
    try {
      py::gil_scoped_release release;
      i.reindex(report);
    } catch (py::error_already_set &) {
      throw;
    }
  }

 private:
  Table *table_;
  std::unique_ptr<tavrin::Index> index_;
  std::string expression_;
};

tavrin::Record Index::like(py::handle values) const {
  Table &t = table();
  std::vector<int> fields;
  std::string word;
  // Ends the current word and keeps it if it names a field not yet listed. "UPPER(LAST)+FIRST"
  // yields LAST and FIRST when those are the table's fields: UPPER matches none and is dropped,
  // and a field used twice takes one value.
  auto take = [&] {
    int i = word.empty() ? -1 : t.field_index(word);
    if (i >= 0 && std::find(fields.begin(), fields.end(), i) == fields.end()) fields.push_back(i);
    word.clear();
  };
  for (char c : expression_) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') word += c;
    else take();
  }
  // A word that runs to the end of the expression has no separator after it, so it is taken here.
  take();
  py::tuple parts = py::isinstance<py::tuple>(values) ? py::reinterpret_borrow<py::tuple>(values)
                                                      : py::make_tuple(values);
  if (parts.size() != fields.size())
    throw py::value_error("the key of " + expression_ + " takes " + std::to_string(fields.size()) +
                          " value(s)");
  tavrin::Record r = t.blank_record();
  // Required by encode_field() but stays empty: memo fields are refused before the call, so
  // building a search key writes nothing to the memo file.
  Table::BinaryMemos memos;
  for (size_t k = 0; k < fields.size(); ++k) {
    Form form = t.field(size_t(fields[k])).form;
    if (form == Form::kTextMemo || form == Form::kBinaryMemo)
      throw py::value_error("a memo field makes no key");
    t.encode_field(size_t(fields[k]), parts[k], r, &memos);
  }
  return r;
}

// ---- Table operations that involve the indexes ---------------------------------------------

void Table::close() {
  if (!table_) return;
  // The order matters: the lock is given up while the files are open, then the Index objects are
  // detached so that they report closed, and then the table is closed. Each forget() shortens the
  // list, which is what ends the loop.
  lock_.reset();
  while (!indexes.empty()) indexes.back()->forget();
  table_->close();
}

void Table::flush() {
  table().flush();
  for (Index *i : indexes) i->index().flush();
}

int32_t Table::append(const py::dict &values) {
  // Starts from a blank record, so fields missing from values are stored empty. There are no old
  // memos to release here, only new ones if the append fails.
  tavrin::Record r = blank_record();
  BinaryMemos memos;
  encode(values, r, &memos);
  try {
    table().append(r);
  } catch (...) {
    delete_memos(memos.added);
    throw;
  }
  return r.recno();
}

void Table::update(int32_t recno, const py::dict &values) {
  if (recno < 1 || recno > size())
    throw py::index_error("record " + std::to_string(recno) + " is not in the table");
  // Reads the record as it stands and changes the named fields, so the rewrite keeps all the
  // others.
  tavrin::Record r = table().read(recno);
  BinaryMemos memos;
  encode(values, r, &memos);
  try {
    table().rewrite(r);
  } catch (...) {
    delete_memos(memos.added);
    throw;
  }
  // Left until the rewrite has succeeded: released earlier, a failed rewrite would leave the
  // stored record pointing at freed blocks.
  delete_memos(memos.replaced);
}

// Records added one by one (a table without indexes) are cut off again after a failure.
void Table::cut_back(int32_t count) {
  table().flush();
  // Goes from the end down, as the engine call removes the last record: with 5 records before and
  // 8 now, it removes 8, 7 and 6. The first failure ends it.
  for (int32_t n = size(); n > count; --n) {
    AccessPack p{REMOVE_LAST_RECORD_XB, 0, table().handle(), n, nullptr, nullptr, nullptr};
    if (engine_call(&p) != XB_OK) break;
  }
  table().flush();
}

// All or nothing through tavrin::Transaction over every open index (with the headers
// written first when exact, so that a roll-back leaves the files as they were, byte for
// byte); a table without indexes goes record by record and undoes what it did on a failure.
void Table::run_transaction(std::vector<tavrin::Record> &records, bool insert, bool exact) {
  tavrin::Table &t = table();
  if (indexes.empty()) {
    if (insert) {
      int32_t before = size();
      try {
        for (tavrin::Record &r : records) t.append(r);
      } catch (...) {
        cut_back(before);
        throw;
      }
      return;
    }
    // All old versions are read before the first rewrite, so that reading cannot fail halfway
    // through the changes.
    std::vector<tavrin::Record> old;
    for (tavrin::Record &r : records) old.push_back(t.read(r.recno()));
    // Counts the finished rewrites and is also the index of the one that failed. A failure at
    // index 2 restores records 1 and 0.
    size_t done = 0;
    try {
      for (; done < records.size(); ++done) t.rewrite(records[done]);
    } catch (...) {
      while (done-- > 0) t.rewrite(old[done]);
      throw;
    }
    return;
  }
  if (exact) flush();
  tavrin::Transaction tx;
  for (tavrin::Record &r : records) {
    if (insert) tx.insert(r);
    else tx.update(r);
  }
  try {
    tx.commit();
  } catch (const tavrin::TransactionError &e) {
    // Names the file the failure came from. The index number is limited to the last entry, so that
    // building the message cannot run past the list.
    std::string side = e.side() == tavrin::Side::Data ? "data file" : "index " +
                       indexes[std::min(e.index(), indexes.size() - 1)]->path();
    // Positions in the batch count from 0 and are shown from 1: position 0 of three reads "record
    // 1 of the 3".
    throw tavrin::Error(e.code(), e.function(), e.file(),
                        std::string(insert ? "insert" : "update") + ": record " +
                            std::to_string(e.record() + 1) + " of the " +
                            std::to_string(records.size()) + ", " + side +
                            (e.rolled_back() ? "" : " (the roll-back failed too)"));
  }
}

std::vector<int32_t> Table::insert_many(const py::list &rows, bool exact) {
  std::vector<tavrin::Record> records;
  records.reserve(rows.size());
  // One list for the whole batch, since the rows succeed or fail together: any error releases the
  // memos written for all of them.
  BinaryMemos memos;
  try {
    for (py::handle row : rows) {
      records.push_back(blank_record());
      encode(row.cast<py::dict>(), records.back(), &memos);
    }
    run_transaction(records, true, exact);
  } catch (...) {
    delete_memos(memos.added);
    throw;
  }
  // Collected after the write, because a blank record has no number until it has been added to the
  // table.
  std::vector<int32_t> recnos;
  for (const tavrin::Record &r : records) recnos.push_back(r.recno());
  return recnos;
}

void Table::update_many(const py::list &changes, bool exact) {
  std::vector<tavrin::Record> records;
  records.reserve(changes.size());
  BinaryMemos memos;
  try {
    for (py::handle change : changes) {
      // A change is a pair of record number and dictionary of new values.
      py::tuple c = change.cast<py::tuple>();
      int32_t recno = c[0].cast<int32_t>();
      if (recno < 1 || recno > size())
        throw py::index_error("record " + std::to_string(recno) + " is not in the table");
      records.push_back(table().read(recno));
      encode(c[1].cast<py::dict>(), records.back(), &memos);
    }
    run_transaction(records, false, exact);
  } catch (...) {
    delete_memos(memos.added);
    throw;
  }
  delete_memos(memos.replaced);
}

// The whole-file locks of the data file and of every open index (tavrin::Lock), shared or
// exclusive; it keeps trying while another process holds them, for timeout seconds
// (negative: for ever), with this thread's hold on the interpreter released meanwhile.
void Table::lock(bool shared, double timeout) {
  // One lock at a time for each table; taking another, even of the other mode, needs unlock()
  // first.
  if (lock_) throw py::value_error("the table is already locked");
  tavrin::LockOptions o;
  // Seconds are turned into whole milliseconds and cut, not rounded: 1.5 becomes 1500 and 0.0004
  // becomes 0.
  o.wait = timeout < 0 ? std::chrono::milliseconds(int64_t(1) << 50)
                       : std::chrono::milliseconds(int64_t(timeout * 1000));
  tavrin::LockMode mode = shared ? tavrin::LockMode::Shared : tavrin::LockMode::Exclusive;
  std::vector<tavrin::Index *> list;
  for (Index *i : indexes) list.push_back(&i->index());
  tavrin::Table &t = table();
  // Taking the lock reads the headers again, which the engine refuses while this handle has
  // changes not yet written (records added since the last flush): they are written first.
  flush();
  py::gil_scoped_release release;
  lock_ = list.empty() ? std::make_unique<tavrin::Lock>(t, mode, o)
                       : std::make_unique<tavrin::Lock>(list, mode, o);
}

void Table::unlock() {
  if (!lock_) return;
  // Moved out of the member first, so the table counts as unlocked even if release() raises.
  std::unique_ptr<tavrin::Lock> held = std::move(lock_);
  held->release();
}

// Tables of a file id the C++ layer does not create (Visual FoxPro, or G and P memos alone).
void create_table(const std::string &path, const std::vector<py::tuple> &fields, int file_id,
                  int language_driver) {
  if (fields.empty() || fields.size() > XB_MAX_FIELDS)
    throw py::value_error("a table has 1 to 255 fields");
  std::vector<XbFieldDescriptor> list(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const py::tuple &t = fields[i];
    XbFieldDescriptor &d = list[i];
    // Zeroing first gives a short name its terminator, as only the characters of the name are
    // copied in.
    std::memset(&d, 0, sizeof d);
    std::string name = t[0].cast<std::string>(), type = t[1].cast<std::string>();
    int length = t[2].cast<int>(), decimals = t[3].cast<int>();
    if (name.empty() || name.size() > 10) throw py::value_error("field name '" + name + "': 1 to 10 characters");
    if (type.size() != 1) throw py::value_error("field type: one letter");
    if (length < 1 || length > 255) throw py::value_error("field " + name + ": length 1 to 255");
    std::memcpy(d.name, name.data(), name.size());
    d.type = type[0];
    // The range check above lets this fit in one byte.
    d.length = uint8_t(length);
    d.decimals = uint8_t(decimals);
  }
  // The code page travels in the same number as the file id. A language driver of 0 leaves the id
  // as it is.
  int32_t id = file_id | (language_driver ? XB_FILE_ID_CODE_PAGE(language_driver) : 0);
  CreateDataPack p{CREATE_DATA_XB, 0, path.c_str(), int32_t(list.size()), list.data(), id};
  tavrin::detail::check(engine_call(&p), "CREATE_DATA_XB", path);
}

void create_layer_table(const std::string &path, const std::vector<py::tuple> &fields,
                        int memo_layout, int language_driver) {
  std::vector<tavrin::Field> list;
  for (const py::tuple &t : fields) {
    std::string type = t[1].cast<std::string>();
    if (type.size() != 1) throw py::value_error("field type: one letter");
    list.push_back({t[0].cast<std::string>(), tavrin::Type(type[0]), t[2].cast<int>(),
                    t[3].cast<int>()});
  }
  tavrin::CreateOptions o;
  o.memo_layout = tavrin::MemoLayout(memo_layout);
  o.language_driver = uint8_t(language_driver);
  // The new table is closed at once; to use it, the caller opens the path again as a Table.
  tavrin::Table::create(engine(), path, std::move(list), o).close();
}

// ---- Index iteration -------------------------------------------------------------------------

// A walk in key order over tavrin::Index iterators, from the first key (or the first at or
// above a start) up to a stop key, inclusive; or from the last key down. The C++ layer's
// iterators find their place again when other calls moved the index's position.
class KeyWalk {
 public:
  KeyWalk(Index &index, bool forward, py::object start, py::object stop, bool with_deleted)
      : index_(index), with_deleted_(with_deleted) {
    tavrin::Index &i = index.index();
    if (!stop.is_none()) {
      // The stop key is built once and compared as bytes at each step, so later steps do not
      // encode the values again.
      stop_ = index.index().key(index.like(stop));
      has_stop_ = true;
    }
    if (forward) {
      it_ = start.is_none() ? i.begin() : i.lower_bound(index.like(start));
    } else {
      // The range is kept as a member so that it lives as long as the iterator taken from it. A
      // backward walk begins at the last key and does not use start; bounded ranges in falling
      // order go through reverse_range().
      range_ = std::make_unique<tavrin::Index::Range>(i.reverse());
      it_ = range_->begin();
    }
  }

  py::object next() {
    // Fetched at each step, so a walk whose index was closed in between raises an error instead of
    // going on.
    Table &t = index_.table();
    for (;;) {
      // A default-made iterator marks the end. done_ remembers it, since a Python iterator that
      // has stopped must go on raising StopIteration.
      if (done_ || it_ == tavrin::Index::iterator()) {
        done_ = true;
        throw py::stop_iteration();
      }
      // Only a key above the stop key ends the walk, so keys equal to it are still delivered.
      if (has_stop_ && index_.compare(it_.key(), stop_) > 0) {
        done_ = true;
        throw py::stop_iteration();
      }
      // This reference belongs to the iterator, so the Python record has to be made before the
      // iterator moves on.
      const tavrin::Record &r = *it_;
      py::object rec;
      if (with_deleted_ || !r.deleted()) rec = t.make_record(r);
      ++it_;
      // For a deleted record that was not asked for, rec is still null and the loop goes on to the
      // next key.
      if (rec) return rec;
    }
  }

 private:
  Index &index_;
  bool with_deleted_;
  std::unique_ptr<tavrin::Index::Range> range_;
  tavrin::Index::iterator it_;
  std::string stop_;
  bool has_stop_ = false, done_ = false;
};

// The records of an inclusive key range from hi down to lo: the forward walk, reversed.
py::list reverse_range(Index &index, py::object lo, py::object hi, bool with_deleted) {
  py::list out;
  // The stop test needs keys in rising order, so the walk runs from lo to hi and the list is
  // turned round afterwards. The whole range is held in memory meanwhile.
  KeyWalk walk(index, true, lo, hi, with_deleted);
  try {
    for (;;) out.append(walk.next());
  } catch (py::stop_iteration &) {
  }
  out.attr("reverse")();
  return out;
}

}  // namespace

PYBIND11_MODULE(_tavrin, m) {
  m.doc() = "The Tavrin engine's tables and indexes; use them through the tavrin package.";

  // Loads the C interface of the datetime module, which decode() needs for PyDate_FromDate.
  PyDateTime_IMPORT;
  // Completes the type, including the slots it inherits; this has to happen before Python code can
  // subclass it or new_record() can allocate from a subclass.
  if (PyType_Ready(&record_type) < 0) throw py::error_already_set();
  m.add_object("RecordBase", reinterpret_cast<PyObject *>(&record_type));
  g_engine = new tavrin::Engine();
  m.def("shutdown", [] {
    delete g_engine;  // EXIT_XB: every file still open is closed, its headers written
    g_engine = nullptr;
  });

  // tavrin::Error becomes tavrin.Error; one about a value or a call the table cannot take
  // (a value too long or of the wrong kind, a closed table) is also a ValueError.
  py::register_exception_translator([](std::exception_ptr p) {
    // Other exceptions are not caught here and go on to the next translator, so pybind11 still
    // handles its own.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tavrin::Error &e) {
      std::string where = e.function();
      if (!e.file().empty()) where += " (" + e.file() + ")";
      if (!e.detail().empty()) where += ": " + e.detail();
      bool misuse = e.code() == ERANGE || e.code() == EINVAL || e.code() == XB_NOT_OPEN;
      py::object cls = misuse ? types().invalid : types().error;
      // The exception object is built from code, name, text and place. The place reads like
      // "Record::set: field AGE takes a number" with the file in brackets when there is one.
      py::object err = cls(e.code(), e.name(), e.text(), where);
      PyErr_SetObject(cls.ptr(), err.ptr());
    }
  });

  m.def("result_name", [](int32_t code) { return std::string(xb_result_name(code)); });
  m.def("result_text", [](int32_t code) { return std::string(xb_result_text(code)); });
  m.def("create_table", &create_table);
  m.def("create_layer_table", &create_layer_table);
  m.attr("JOURNAL_AVAILABLE") = kJournalAvailable;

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

  // An Index keeps a plain pointer to its Table, so keep_alive holds the Table as long as the
  // Index lives. The numbers differ because the constructor's object is 1 and its table 2, while
  // the static create() returns object 0 and takes the table as 1.
  py::class_<Index>(m, "Index")
      .def(py::init(&Index::open), py::keep_alive<1, 2>())
      .def_static("create", &Index::create, py::keep_alive<0, 1>())
      .def("close", &Index::close)
      .def_property_readonly("closed", &Index::closed)
      .def_property_readonly("path", &Index::path)
      .def_property_readonly("expression", &Index::expression)
      .def_property_readonly("duplicates", &Index::duplicates)
      .def_property_readonly("key_length", &Index::key_length)
      .def("size", &Index::size)
      .def("key_of", &Index::key_of)
      .def("find", &Index::find)
      .def("reindex", &Index::reindex);

  // The walk holds a reference to its Index, so the Index is kept alive with it, and through the
  // Index the Table too.
  py::class_<KeyWalk>(m, "KeyWalk")
      .def(py::init<Index &, bool, py::object, py::object, bool>(), py::keep_alive<1, 2>())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &KeyWalk::next);
  m.def("reverse_range", &reverse_range);
}
