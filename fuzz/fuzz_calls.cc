// Fuzz target: the input is a sequence of engine calls, decoded 16 bytes a call, made against
// freshly created files: a data file with a memo file, an index bound to it, an index bound to
// no data file and a file opened with OPEN_FILE_XB. Any result code is fine; a crash, an access
// out of bounds, a hang, a call whose return value differs from its pack's result field, or
// engine memory that EXIT_XB leaves unreleased (system variable 26) is not.
//
// Each function's pack is built from the pack type of its row in the engine's function list,
// so a function added there is fuzzed with its pack's shape without more ado.
//
// One call: byte 0 the function number (values from 204 on are kept as invalid numbers), byte
// 1 the handle (low 4 bits pick one of the handles below), byte 2 flags (bit 0 a null
// data/record buffer, bit 1 a null key buffer, bit 2 a null name, bits 3-5 and 6-7 pick the
// names), byte 3 a small number (sub-function, seek method, item, field number, drive), bytes
// 4-7, 8-11 and 12-15 three 32-bit numbers (count; offset, block or record number; open mode,
// sort field or node size). Buffers are exactly as long as the call may use, so a copy past
// one shows as an overflow; the callers' own duties (a buffer as long as its count, names
// within the scratch directory, hooks left alone) are kept.
// Seeds (TAVRIN_FUZZ_SEEDS=DIR): call sequences that reach every group of functions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "api/function_table.h"
#include "fuzz_support.h"

namespace {

using fuzz::Bytes;
using tavrin::PackList;

// The pack type of a row, as a tag that picks the shape of its pack.
template <typename Pack>
struct Shape {};

constexpr size_t kCallSize = 16;
constexpr size_t kMaxCalls = 64;
constexpr int32_t kMaxBytes = 1 << 16;            // counts above this are taken modulo it
constexpr int32_t kMaxDataOffset = 4 * 1024 * 1024;  // system variable 40 and 41 while fuzzing
constexpr int kHandleSlots = 16;

const char *const kNames[] = {"F.DBF", "F.DBT", "F.IX3", "U.IX3", "R.BIN", "N.DBF", "N.IX3", "D"};

struct Call {
  uint8_t func, handle, flags, small;
  int32_t a, b, c;
};

Call decode(const uint8_t *p) {
  Call c{};
  c.func = p[0];
  c.handle = p[1];
  c.flags = p[2];
  c.small = p[3];
  c.a = static_cast<int32_t>(fuzz::input_u32(p, kCallSize, 4));
  c.b = static_cast<int32_t>(fuzz::input_u32(p, kCallSize, 8));
  c.c = static_cast<int32_t>(fuzz::input_u32(p, kCallSize, 12));
  return c;
}

// A heap buffer of exactly n bytes (at least one, so that it has an address of its own).
class Buffer {
 public:
  explicit Buffer(size_t n, uint8_t fill = ' ')
      : p_(static_cast<uint8_t *>(std::malloc(n ? n : 1))) {
    std::memset(p_, fill, n ? n : 1);
  }
  ~Buffer() { std::free(p_); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  uint8_t *get() { return p_; }

 private:
  uint8_t *p_;
};

// Positive counts are bounded so that buffers stay small; negative ones go through as given.
int32_t bounded(int32_t count) { return count > kMaxBytes ? count % kMaxBytes : count; }

class Driver {
 public:
  void set_up() {
    SysvarPack limit{SET_SYSVARS, 0, XB_SV_MAX_DATA_SIZE, kMaxDataOffset};
    fuzz::call(&limit);
    limit = SysvarPack{SET_SYSVARS, 0, XB_SV_MAX_INDEX_SIZE, kMaxDataOffset};
    fuzz::call(&limit);
    Bytes fields;
    fuzz::add_field(&fields, "NAME", 'C', 12);
    fuzz::add_field(&fields, "AGE", 'N', 3);
    fuzz::add_field(&fields, "BORN", 'D', 8);
    fuzz::add_field(&fields, "NOTE", 'M', 10);
    if (fuzz::create_data(name(0), fields, XB_FILE_ID_MEMO) != 0) fuzz::fail("create data");
    int32_t data = 0;
    if (fuzz::open_data(name(0), &data) != 0) fuzz::fail("open data");
    std::string bound = name(2), unbound = name(3);
    CreateIndexPack ci{CREATE_INDEX_XB, 0, bound.c_str(), "UPPER(NAME)+AGE", data,
                       XB_SORT_BYTES | XB_SORT_DUPLICATES, 0, 0, nullptr, XB_NODE_512};
    if (fuzz::call(&ci) != 0) fuzz::fail("create index", ci.stat);
    ci = CreateIndexPack{CREATE_INDEX_XB, 0, unbound.c_str(), "CALLER KEYS", XB_UNBOUND,
                         XB_SORT_INT32 | XB_SORT_KEY_LENGTH(4), 0, 0, nullptr, XB_NODE_1024};
    if (fuzz::call(&ci) != 0) fuzz::fail("create unbound index", ci.stat);
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, bound.c_str(), XB_OPEN_SHARED, data};
    if (fuzz::call(&oi) != 0) fuzz::fail("open index", oi.stat);
    OpenIndexPack ou{OPEN_INDEX_XB, 0, 0, unbound.c_str(), XB_OPEN_SHARED, XB_UNBOUND};
    if (fuzz::call(&ou) != 0) fuzz::fail("open unbound index", ou.stat);
    fuzz::write_file(name(4), reinterpret_cast<const uint8_t *>("raw file bytes"), 14);
    std::string raw = name(4);
    FilePack of{OPEN_FILE_XB, 0, raw.c_str(), 0, XB_OPEN_SHARED, 0, 0, 0, nullptr, 0, nullptr};
    if (fuzz::call(&of) != 0) fuzz::fail("open raw file", of.stat);
    raw_.insert(of.handle);
    StatDataPack st{};
    st.func = STAT_DATA_XB;
    st.handle = data;
    fuzz::call(&st);
    const int32_t fixed[] = {data, oi.handle, ou.handle, st.memo_handle, of.handle,
                             0,    -1,        1000000};
    for (int i = 0; i < kHandleSlots; ++i) handles_[i] = fixed[i % 8];
  }

  // Closes what the sequence left open: the engine's files through EXIT_XB, then the raw
  // files still open, so that no descriptor outlives the input.
  void tear_down() {
    XbPack exit_pack{EXIT_XB, 0};
    fuzz::call(&exit_pack);
    for (int32_t h : raw_) {
      if (fcntl(h, F_GETFD) != -1) close(h);
    }
  }

  void run(const Call &c) {
    // 204 and 205 reach the walk of many keys and the read of many records; the numbers
    // above them stay out of range.
    int32_t func = c.func < 204                ? c.func % 102
                   : c.func == 204           ? int32_t{NEXT_KEYS_XB}
                   : c.func == 205           ? int32_t{GET_RECORDS_XB}
                                             : c.func;
    if (func == INIT_XB || func == EXIT_XB) func = NO_OPERATION_XB;
    int32_t handle = handles_[c.handle & 0x0F];
    switch (func) {
#define FUZZ_ROW(n, name, Pack, handler, serialized, before_init) \
  case n: return call(Shape<Pack>{}, c, func, handle, tavrin::serialized);
#define FUZZ_NONE(n)
      TAVRIN_FUNCTION_ROWS(FUZZ_ROW, FUZZ_NONE)
#undef FUZZ_ROW
#undef FUZZ_NONE
      default:
        break;
    }
    HandlePack p{func, 0, handle, 0};  // numbers without a function
    check(&p);
  }

 private:
  // ---- One shape per pack type; serialized is the row's: false for functions that only read.

  // INIT_XB and EXIT_XB are made no-operations above: they would end the session.
  void call(Shape<InitPack>, const Call &, int32_t, int32_t, bool) {}

  void call(Shape<XbPack>, const Call &, int32_t func, int32_t, bool) {
    XbPack p{func, 0};
    check(&p);
  }

  void call(Shape<MemoryPack>, const Call &, int32_t func, int32_t, bool) {
    MemoryPack p{func, 0, 0};
    check(&p);
  }

  void call(Shape<HandlePack>, const Call &, int32_t func, int32_t handle, bool) {
    HandlePack p{func, 0, handle, 0};
    check(&p);
  }

  void call(Shape<HandleNamePack>, const Call &c, int32_t func, int32_t handle, bool) {
    std::string n = name((c.flags >> 3) & 7);
    HandleNamePack p{func, 0, handle, (c.flags & 4) ? nullptr : n.c_str()};
    check(&p);
  }

  void call(Shape<ExtendedErrorPack>, const Call &, int32_t func, int32_t, bool) {
    ExtendedErrorPack p{func, 0, 0, 0, 0};
    fuzz::call(&p);  // field 1 carries the last error, the return value is 0
  }

  // A function that only reads may name any item; one that may write gets the safe ones.
  void call(Shape<SysvarPack>, const Call &c, int32_t func, int32_t, bool serialized) {
    if (serialized) return set_sysvar(c, func);
    SysvarPack p{func, 0, c.small, 0};
    check(&p);
  }

  void call(Shape<CreateDataPack>, const Call &c, int32_t func, int32_t, bool) {
    create_data(c, func);
  }

  void call(Shape<OpenDataPack>, const Call &c, int32_t func, int32_t, bool) {
    std::string n = name((c.flags >> 3) & 7);
    OpenDataPack p{func, 0, 0, (c.flags & 4) ? nullptr : n.c_str(), open_mode(c)};
    int32_t rc = check(&p);
    if (rc == 0 || rc == XB_MEMO_NOT_OPENED) remember(p.handle);
  }

  void call(Shape<OpenIndexPack>, const Call &c, int32_t func, int32_t, bool) {
    std::string n = name((c.flags >> 3) & 7);
    OpenIndexPack p{func, 0, 0, (c.flags & 4) ? nullptr : n.c_str(), open_mode(c),
                    handles_[c.small & 0x0F]};
    if (check(&p) == 0) remember(p.handle);
  }

  void call(Shape<CreateIndexPack>, const Call &c, int32_t func, int32_t handle, bool) {
    create_index(c, func, handle);
  }

  void call(Shape<StatDataPack>, const Call &, int32_t func, int32_t handle, bool) {
    stat<StatDataPack>(func, handle);
  }

  void call(Shape<StatIndexPack>, const Call &, int32_t func, int32_t handle, bool) {
    stat<StatIndexPack>(func, handle);
  }

  void call(Shape<DescriptorPack>, const Call &c, int32_t func, int32_t handle, bool) {
    descriptor(c, func, handle);
  }

  void call(Shape<AccessPack>, const Call &c, int32_t func, int32_t handle, bool) {
    access(c, func, handle);
  }

  // A buffer of exactly the small number's bytes, so that an entry written past it shows.
  void call(Shape<KeysPack>, const Call &c, int32_t func, int32_t handle, bool) {
    Buffer out(c.small, 0xEE);
    KeysPack p{func, 0, handle, c.a & 1, (c.flags & 1) ? nullptr : out.get(), c.small, 0, 0};
    check(&p);
  }

  // The same for records: first, count and the buffer's length from the call.
  void call(Shape<RecordsPack>, const Call &c, int32_t func, int32_t handle, bool) {
    Buffer out(c.small, 0xEE);
    RecordsPack p{func, 0, handle, c.a, c.b, (c.flags & 1) ? nullptr : out.get(), c.small, 0};
    check(&p);
  }

  void call(Shape<PackList<AccessPack>>, const Call &c, int32_t func, int32_t, bool) {
    pack_list(c, func);
  }

  void call(Shape<MemoPack>, const Call &c, int32_t func, int32_t handle, bool) {
    memo(c, func, handle);
  }

  void call(Shape<LockPack>, const Call &c, int32_t func, int32_t handle, bool) {
    lock(c, func, handle, false);
  }

  void call(Shape<PackList<LockPack>>, const Call &c, int32_t func, int32_t handle, bool) {
    lock(c, func, handle, true);
  }

  void call(Shape<RemotePack>, const Call &c, int32_t func, int32_t handle, bool) {
    RemotePack p{func, 0, handle, c.small % 4, 0};
    check(&p);
  }

  void call(Shape<FilePack>, const Call &c, int32_t func, int32_t handle, bool) {
    file(c, func, handle);
  }

  // ---- The shapes' details
  static std::string name(int i) { return fuzz::scratch_file(kNames[i & 7]); }

  // The return value of a single-pack function is its pack's result field.
  template <typename Pack>
  int32_t check(Pack *p) {
    int32_t rc = fuzz::call(p);
    if (rc != p->stat) fuzz::fail("return value and result field differ", rc, p->stat);
    return rc;
  }

  void remember(int32_t handle) {
    handles_[8 + next_slot_] = handle;
    next_slot_ = (next_slot_ + 1) % (kHandleSlots - 8);
  }

  // The record length of a data file, or of an index's bound data file; 0 when neither.
  uint32_t record_length(int32_t handle) {
    StatDataPack d{};
    d.func = STAT_DATA_XB;
    d.handle = handle;
    if (fuzz::call(&d) == 0) return static_cast<uint16_t>(d.record_length);
    StatIndexPack i{};
    i.func = STAT_INDEX_XB;
    i.handle = handle;
    if (fuzz::call(&i) != 0 || i.data_handle == -1) return 0;
    d = StatDataPack{};
    d.func = STAT_DATA_XB;
    d.handle = i.data_handle;
    return fuzz::call(&d) == 0 ? static_cast<uint16_t>(d.record_length) : 0;
  }

  void create_data(const Call &c, int32_t func) {
    int32_t count = 1 + c.small % 6;
    Buffer fields(static_cast<size_t>(count) * 32, 0);
    const char types[] = {'C', 'N', 'D', 'M', 'L', 'c'};
    for (int32_t i = 0; i < count; ++i) {
      uint8_t *d = fields.get() + 32 * i;
      d[0] = static_cast<uint8_t>('A' + i);
      d[1] = static_cast<uint8_t>('a' + (c.b >> (i * 4) & 15));
      d[11] = static_cast<uint8_t>(types[(c.a >> (i * 3) & 7) % 6]);
      d[16] = static_cast<uint8_t>(c.c >> (i * 5));
      if (d[16] == 0) d[18] = static_cast<uint8_t>(c.c >> 24);
    }
    std::string n = name((c.flags >> 3) & 7);
    // Flag bit 0 gives a count the engine refuses before it reads the list: 0 or 256.
    int32_t given = (c.flags & 1) ? ((c.small & 0x80) ? 256 : 0) : count;
    CreateDataPack p{func, 0, (c.flags & 4) ? nullptr : n.c_str(), given,
                     fields.get(), c.a >> 24};
    check(&p);
  }

  // Open modes keep bit 31 (keep names) and the hints; the access bits come from the input.
  static int32_t open_mode(const Call &c) { return c.c & static_cast<int32_t>(0x800F0373u); }

  void create_index(const Call &c, int32_t func, int32_t handle) {
    const char *const exprs[] = {"NAME", "UPPER(NAME)", "SUBSTR(NAME,2,3)+BORN", "AGE",
                                 "NAME+AGE+BORN", "SUBSTR(NAME,1,", "(NAME", "NOTE"};
    std::string n = name((c.flags >> 3) & 7);
    const int32_t nodes[] = {512, 1024, 2048, c.c};
    CreateIndexPack p{func, 0, (c.flags & 4) ? nullptr : n.c_str(),
                      exprs[c.small & 7], handle, c.a, 0, c.b, nullptr, nodes[(c.small >> 3) & 3]};
    check(&p);
  }

  template <typename Pack>
  void stat(int32_t func, int32_t handle) {
    Pack p{};
    p.func = func;
    p.handle = handle;
    check(&p);
  }

  void descriptor(const Call &c, int32_t func, int32_t handle) {
    const char *const names[] = {"NAME", "AGE", "BORN", "NOTE", "name", "", "A", "NAMEX"};
    DescriptorPack p{func, 0, handle, c.b % 300, 0, {}};
    std::memcpy(p.descriptor, names[c.small & 7], std::strlen(names[c.small & 7]));
    if (c.small & 8) p.field_number = 0;
    check(&p);
  }

  // Only numeric items whose values cannot make the engine call an address: the mutex wait,
  // buffer sizes (bounded), the record mark, write-through, the memo block size and extension.
  void set_sysvar(const Call &c, int32_t func) {
    const int items[] = {XB_SV_MUTEX_WAIT, XB_SV_PACK_BUFFER, XB_SV_RECORD_MARK,
                         XB_SV_WRITE_THROUGH, XB_SV_MEMO_BLOCK_SIZE, XB_SV_MEMO_EXTENSION,
                         XB_SV_USER, 42};
    int item = items[c.small & 7];
    intptr_t value = static_cast<uint32_t>(c.a);
    if (item == XB_SV_MUTEX_WAIT) value = 0;
    if (item == XB_SV_PACK_BUFFER || item == XB_SV_MEMO_BLOCK_SIZE) value %= kMaxBytes;
    // Letters only: the extension becomes part of a file name in the scratch directory.
    if (item == XB_SV_MEMO_EXTENSION) {
      uint32_t u = static_cast<uint32_t>(c.a);
      value = ('A' + u % 26) | (('A' + (u >> 8) % 26) << 8) | (('A' + (u >> 16) % 26) << 16);
    }
    SysvarPack p{func, 0, item, value};
    check(&p);
  }

  void memo(const Call &c, int32_t func, int32_t handle) {
    int32_t count = bounded(c.a);
    Buffer data(count > 0 ? static_cast<size_t>(count) : 4, static_cast<uint8_t>(c.c));
    MemoPack p{func, 0, handle, c.small % 7, (c.flags & 1) ? nullptr : data.get(), c.b, c.c,
               count};
    if (func == GET_MEMO_XB || func == UPDATE_MEMO_XB) p.offset = bounded(c.c);
    int32_t rc = check(&p);
    if (rc == 0 && func == ADD_MEMO_XB && p.block > 0) last_memo_ = p.block;
    if (c.flags & 0x80) {  // follow up on the last memo added: its size and its bytes
      int32_t size = 0;
      MemoPack s{GET_MEMO_SIZE_XB, 0, handle, 0, nullptr, last_memo_, 0, 0};
      if (check(&s) == 0) size = s.count;
      Buffer back(size > 0 && size <= kMaxBytes ? static_cast<size_t>(size) : 1);
      MemoPack g{GET_MEMO_XB, 0, handle, 0, back.get(), last_memo_, 0,
                 size > 0 && size <= kMaxBytes ? size : 1};
      check(&g);
    }
  }

  // One access pack: a record buffer of the record length, its first byte from the first
  // number, and a key buffer of the longest key, its first four bytes that number.
  void access(const Call &c, int32_t func, int32_t handle) {
    uint32_t len = record_length(handle);
    Buffer rec(len);
    if (len > 0) rec.get()[0] = static_cast<uint8_t>(c.a);
    Buffer key(XB_MAX_KEY_LENGTH, static_cast<uint8_t>(c.a));
    std::memcpy(key.get(), &c.a, 4);
    AccessPack p{func, 0, handle, c.b, (c.flags & 1) ? nullptr : rec.get(),
                 (c.flags & 2) ? nullptr : key.get(), nullptr};
    check(&p);
  }

  // A list of one to four access packs (bits 0-1 of the small number), their handles from
  // the nibbles of the third number, each with a record and a key buffer of its own; the
  // record numbers come from the second number's bytes taken as signed. Lists answer with a
  // pack's position, not a result field.
  void pack_list(const Call &c, int32_t func) {
    int n = 1 + (c.small & 3);
    std::vector<std::unique_ptr<Buffer>> buffers;
    AccessPack packs[4];
    for (int i = 0; i < n; ++i) {
      int32_t h = handles_[(static_cast<uint32_t>(c.c) >> (4 * i)) & 0x0F];
      uint32_t len = record_length(h);
      buffers.push_back(std::make_unique<Buffer>(len == 0 ? 1 : len));
      buffers.back()->get()[0] = (c.flags & 8) ? '*' : ' ';
      buffers.push_back(std::make_unique<Buffer>(XB_MAX_KEY_LENGTH, 0));
      int32_t recno = static_cast<int8_t>(static_cast<uint32_t>(c.b) >> (8 * i));
      if ((c.flags >> 4) & 1 && i > 0) recno = XB_SAME_RECORD;
      packs[i] = AccessPack{func, 0, h, recno,
                            (c.flags & 1) && i == n - 1 ? nullptr : buffers[2 * i]->get(),
                            buffers[2 * i + 1]->get(), i + 1 < n ? &packs[i + 1] : nullptr};
    }
    fuzz::call(&packs[0]);
  }

  // A list function gets one to three packs, the others one.
  void lock(const Call &c, int32_t func, int32_t handle, bool list) {
    LockPack packs[3];
    int n = list ? 1 + c.small % 3 : 1;
    for (int i = 0; i < n; ++i) {
      int32_t h = i == 0 ? handle : handles_[(static_cast<uint32_t>(c.c) >> (4 * i)) & 0x0F];
      packs[i] = LockPack{func, 0, h, (c.small >> 2) & 1, (c.small >> 3) & 1, c.b, c.a,
                          i + 1 < n ? &packs[i + 1] : nullptr};
    }
    if (list) {
      fuzz::call(&packs[0]);
      return;
    }
    check(&packs[0]);
  }

  void file(const Call &c, int32_t func, int32_t handle) {
    std::string n = name((c.flags >> 3) & 7), n2 = name(c.flags >> 6);
    int32_t count = bounded(c.a);
    if (func == EXPAND_FILE_XB && count > 0) count %= 4096;
    Buffer data(count > 0 ? static_cast<size_t>(count) : 4, 'r');
    void *buffer = (c.flags & 1) ? nullptr : data.get();
    if (func == MAKE_DIR_XB) buffer = (c.flags & 1) ? nullptr : const_cast<char *>(n.c_str());
    FilePack p{func, 0, (c.flags & 4) ? nullptr : n.c_str(), handle, c.c & 0x0373, count,
               c.b, c.small % 4, buffer, 0, n2.c_str()};
    int32_t rc = check(&p);
    if (rc == 0 && func == OPEN_FILE_XB) {
      raw_.insert(p.handle);
      remember(p.handle);
    }
    if (rc == 0 && func == CLOSE_FILE_XB) raw_.erase(handle);
  }

  int32_t handles_[kHandleSlots] = {};
  int next_slot_ = 0;
  int32_t last_memo_ = 1;
  std::set<int32_t> raw_;
};

// MAKE_DIR_XB and RENAME_FILE_XB can leave directories, even under the names of the files
// set_up creates; they are empty, since every name is one in the scratch directory itself.
void remove_directories() {
  for (const char *n : kNames) rmdir(fuzz::scratch_file(n).c_str());
}

void run(const uint8_t *data, size_t size) {
  remove_directories();
  fuzz::Session s;
  s.closed(1);  // files stay open on purpose; EXIT_XB closes them, checked below
  int after_init = fuzz::alloc_balance();
  Driver d;
  d.set_up();
  for (size_t at = 0, n = 0; at + kCallSize <= size && n < kMaxCalls; at += kCallSize, ++n) {
    d.run(decode(data + at));
  }
  d.tear_down();
  // EXIT_XB must have released every engine block: started again, the balance is the one
  // INIT_XB leaves.
  InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
  if (fuzz::call(&init) != 0) fuzz::fail("INIT_XB after EXIT_XB", init.stat);
  if (fuzz::alloc_balance() != after_init) {
    fuzz::fail("engine blocks left by EXIT_XB", fuzz::alloc_balance(), after_init);
  }
}

void make_seed(const char *name, const std::vector<Call> &calls) {
  Bytes out;
  for (const Call &c : calls) {
    uint8_t b[kCallSize] = {c.func, c.handle, c.flags, c.small};
    for (int i = 0; i < 4; ++i) {
      b[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.a) >> (8 * i));
      b[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.b) >> (8 * i));
      b[12 + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.c) >> (8 * i));
    }
    out.insert(out.end(), b, b + kCallSize);
  }
  fuzz::save_seed(name, out);
}

// Handles: 0 data, 1 bound index, 2 unbound index, 3 memo file, 4 raw file, 5 zero, 6 -1.
void make_seeds() {
  make_seed("records", {{ADD_RECORD_XB, 0, 0, 0, ' ', 0, 0},
                        {ADD_RECORD_XB, 0, 0, 0, '*', 0, 0},
                        {GET_RECORD_XB, 0, 0, 0, 0, 2, 0},
                        {DELETE_RECORD_XB, 0, 0, 0, 0, 1, 0},
                        {PACK_RECORDS_XB, 0, 0, 0, 0, 0, 0},
                        {FLUSH_DATA_XB, 0, 0, 0, 0, 0, 0},
                        {READ_DATA_HEADER_XB, 0, 0, 0, 0, 0, 0},
                        {REMOVE_LAST_RECORD_XB, 0, 0, 0, 0, 1, 0},
                        {ZAP_DATA_XB, 0, 0, 0, 0, 0, 0}});
  make_seed("keys", {{ADD_RECORD_XB, 0, 0, 0, ' ', 0, 0},
                     {BUILD_KEY_XB, 1, 0, 0, 0, 0, 0},
                     {STORE_KEY_XB, 1, 0, 0, 0, 1, 0},
                     {STORE_KEY_XB, 2, 0, 0, 7, 0, 0},
                     {STORE_KEY_XB, 2, 0, 0, -7, 3, 0},
                     {FIRST_KEY_XB, 2, 0, 0, 0, 0, 0},
                     {NEXT_KEY_XB, 2, 0, 0, 0, 0, 0},
                     {LAST_KEY_XB, 2, 0, 0, 0, 0, 0},
                     {EQUAL_KEY_XB, 2, 0, 0, 7, 0, 0},
                     {GET_KEY_FOR_RECORD_XB, 1, 0, 0, 0, 1, 0},
                     {DELETE_KEY_XB, 2, 0, 0, 7, 0, 0},
                     {ZAP_INDEX_XB, 1, 0, 0, 0, 0, 0}});
  make_seed("memos", {{ADD_MEMO_XB, 0, 0x80, 0, 20, 0, 'm'},
                      {ADD_MEMO_XB, 0, 0x80, 0, 700, 0, 'n'},
                      {GET_MEMO_XB, 0, 0, 0, 4, 1, 0},
                      {GET_MEMO_XB, 0, 0, 0, -5, 1, 0},
                      {UPDATE_MEMO_XB, 0, 0x80, 0, 600, 1, 10},
                      {UPDATE_MEMO_XB, 0, 1, 0, 3, 2, 0},
                      {DELETE_MEMO_XB, 0, 0, 0, 0, 1, 0},
                      {MEMO_FILE_XB, 0, 0, 5, 0, 0, 0},
                      {MEMO_FILE_XB, 0, 0, 3, 0, 0, 0},
                      {MEMO_FILE_XB, 0, 0, 2, 0, 0, 0}});
  make_seed("files", {{READ_FILE_XB, 4, 0, 0, 8, 0, 0},
                      {SEEK_FILE_XB, 4, 0, 2, 0, 0, 0},
                      {WRITE_FILE_XB, 4, 0, 0, 5, 0, 0},
                      {EXPAND_FILE_XB, 4, 0, 0, 100, 0, 0},
                      {CLOSE_FILE_XB, 0, 0, 0, 0, 0, 0},
                      {WRITE_FILE_XB, 3, 0, 0, 4, 0, 0},
                      {CLOSE_FILE_XB, 4, 0, 0, 0, 0, 0},
                      {OPEN_DATA_XB, 0, 5 << 3, 0, 0, 0, 66},
                      {CREATE_FILE_XB, 0, 5 << 3, 0, 0, 0, 0},
                      {RENAME_FILE_XB, 0, (5 << 3) | (1 << 6), 0, 0, 0, 0},
                      {ACCESS_FILE_XB, 0, 4 << 3, 0, 0, 0, 2},
                      {MAKE_DIR_XB, 0, 7 << 3, 0, 0, 0, 0},
                      {DELETE_FILE_XB, 0, 4 << 3, 0, 0, 0, 0},
                      {COMMIT_FILE_XB, 4, 0, 0, 0, 0, 0}});
  make_seed("transactions_and_locks",
            {{INSERT_XB, 0, 1 << 4, 1, 0, 0, 0x11},
             {INSERT_XB, 0, 0, 0, 0, 0, 0x1},
             {UPDATE_XB, 0, 0, 0, 0, 1, 0x1},
             {INSERT_XB, 0, 0, 2, 0, 0xFF, 0x121},
             {LOCK_XB, 1, 0, 1, 0, 0, 0x11},
             {LOCK_DATA_XB, 0, 0, 0, 1, 1, 0},
             {RELOCK_XB, 1, 0, 4, 0, 0, 0},
             {UNLOCK_DATA_XB, 0, 0, 0, 1, 1, 0},
             {UNLOCK_XB, 1, 0, 1, 0, 0, 0x11},
             {LOCK_INDEX_XB, 2, 0, 0, 0, 0, 0},
             {UNLOCK_INDEX_XB, 2, 0, 0, 0, 0, 0}});
  make_seed("files_and_headers",
            {{CREATE_DATA_XB, 0, 5 << 3, 3, static_cast<int32_t>(0x8B000000), 0x1234, 0x0A0A0A0A},
             {OPEN_DATA_XB, 0, 5 << 3, 0, 0, 0, 66},
             {CREATE_INDEX_XB, 8, 6 << 3, 1, 1, 0, 0},
             {OPEN_INDEX_XB, 0, 6 << 3, 8, 0, 0, 66},
             {STAT_INDEX_XB, 9, 0, 0, 0, 0, 0},
             {COPY_DATA_HEADER_XB, 0, 1 << 3, 0, 0, 0, 0},
             {COPY_INDEX_HEADER_XB, 1, 3 << 3, 0, 0, 0, 0},
             {BACKUP_FILE_XB, 0, 7 << 3, 0, 0, 0, 0},
             {GET_DESCRIPTOR_XB, 0, 0, 8, 0, 0, 0},
             {GET_DESCRIPTOR_XB, 0, 0, 0, 0, 3, 0},
             {CLOSE_DATA_XB, 0, 0, 0, 0, 0, 0},
             {CLOSE_INDEX_XB, 1, 0, 0, 0, 0, 0},
             {SET_SYSVARS, 0, 0, 4, 24, 0, 0},
             {QUERY_SYSVARS, 0, 0, 26, 0, 0, 0},
             {CHECK_REMOTE_XB, 4, 0, 0, 0, 0, 0},
             {GET_EXTENDED_ERROR_XB, 0, 0, 0, 0, 0, 0},
             {230, 0, 0, 0, 0, 0, 0}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz::initialize(make_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}
