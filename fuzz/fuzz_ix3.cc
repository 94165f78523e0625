// Fuzz target: the input is an IX3 index file opened bound to no data file. It is walked both
// ways, searched, given and relieved of keys and flushed; then it is opened again bound to a
// data file of the demo's table whose records come from the input, walked with the
// key-and-record functions, rebuilt with REINDEX_XB (node fill and record mark from the input)
// and walked again. Any result code is fine, a crash, an access out of bounds, a hang, an
// unreleased engine block or a work file left behind is not. Walks stop after a fixed number
// of steps, so a cycle in the file shows as a hang only if the engine itself loops.
// Seeds (TAVRIN_FUZZ_SEEDS=DIR): indexes with a few hundred 8-byte keys in 512-byte nodes,
// unbound and built over the demo's table.
#include <cstdlib>

#include "fuzz_support.h"

namespace {

using fuzz::Bytes;

constexpr int kMaxSteps = 4000;
constexpr uint32_t kDuplicates = 1u << 16;

int32_t key_call(int32_t func, int32_t h, uint8_t *key, int32_t recno = 0) {
  AccessPack p{func, 0, h, recno, nullptr, key, nullptr};
  return fuzz::call(&p);
}

// Steps with `step` after `start` until a step fails or the bound is reached.
void walk(int32_t h, int32_t start, int32_t step) {
  uint8_t key[XB_MAX_KEY_LENGTH];
  int32_t rc = key_call(start, h, key);
  for (int i = 0; rc == 0 && i < kMaxSteps; ++i) rc = key_call(step, h, key);
  key_call(CURRENT_KEY_XB, h, key);
}

// A key of 64 bytes (the longest there is) from the input at offset, zero past its end.
void key_from(const uint8_t *data, size_t size, size_t offset, uint8_t *key) {
  for (size_t i = 0; i < XB_MAX_KEY_LENGTH; ++i) {
    key[i] = offset + i < size ? data[offset + i] : 0;
  }
}

void drive(int32_t h, const uint8_t *data, size_t size) {
  StatIndexPack st{};
  st.func = STAT_INDEX_XB;
  st.handle = h;
  fuzz::call(&st);

  walk(h, FIRST_KEY_XB, NEXT_KEY_XB);
  walk(h, LAST_KEY_XB, PREV_KEY_XB);

  uint8_t key[XB_MAX_KEY_LENGTH];
  // A key stored in the first node behind the header, and one from the input's tail.
  key_from(data, size, 1024 + 8, key);
  key_call(EQUAL_KEY_XB, h, key);
  key_call(NEXT_KEY_XB, h, key);
  key_from(data, size, size > 64 ? size - 64 : 0, key);
  key_call(EQUAL_KEY_XB, h, key);
  key_call(PREV_KEY_XB, h, key);

  for (int i = 0; i < 24; ++i) {
    key_from(data, size, static_cast<size_t>(i) * 37, key);
    key[0] = static_cast<uint8_t>(i * 11);
    key_call(STORE_KEY_XB, h, key, i + 1);
  }
  for (int i = 0; i < 24; i += 2) {
    key_from(data, size, static_cast<size_t>(i) * 37, key);
    key[0] = static_cast<uint8_t>(i * 11);
    key_call(DELETE_KEY_XB, h, key, i + 1);
  }
  key_from(data, size, 1024 + 8, key);
  key_call(DELETE_KEY_XB, h, key);
  fuzz::by_handle(FLUSH_INDEX_XB, h);
  walk(h, FIRST_KEY_XB, NEXT_KEY_XB);
  fuzz::by_handle(READ_INDEX_HEADER_XB, h);
  walk(h, LAST_KEY_XB, PREV_KEY_XB);
}

std::string index_path() { return fuzz::scratch_file("F.IX3"); }
std::string data_path() { return fuzz::scratch_file("F.DBF"); }
std::string work_dir() { return fuzz::scratch_file("work"); }

int32_t open_index(int32_t *h, int32_t data = -1) {
  std::string name = index_path();
  OpenIndexPack p{OPEN_INDEX_XB, 0, 0, name.c_str(), 66, data};
  int32_t rc = fuzz::call(&p);
  *h = p.handle;
  return rc;
}

constexpr uint32_t kRecordLength = 56;
constexpr int kRecords = 40;

// The demo's table with kRecords records: record i is bytes of the input from offset i * 13,
// after an active mark (a deleted one every seventh record), or a numbered record when the
// input is too short. Gives the data file's handle, or 0.
int32_t make_data(const uint8_t *data, size_t size) {
  std::string path = data_path();
  if (fuzz::create_data(path, fuzz::demo_fields(), 3) != 0) fuzz::fail("data create");
  int32_t h = 0;
  if (fuzz::open_data(path, &h) != 0) fuzz::fail("data open");
  uint8_t record[kRecordLength];
  for (int i = 0; i < kRecords; ++i) {
    for (uint32_t b = 1; b < kRecordLength; ++b) {
      size_t at = static_cast<size_t>(i) * 13 + b;
      record[b] = size > 1024 ? data[1024 + at % (size - 1024)]
                              : static_cast<uint8_t>('A' + (i + b) % 26);
    }
    if (size <= 1024) {
      char ssn[16];
      std::snprintf(ssn, sizeof ssn, "%09d", (i * 7919) % 1000);
      std::memcpy(record + 1, ssn, 9);
    }
    record[0] = i % 7 == 6 ? '*' : ' ';
    AccessPack p{ADD_RECORD_XB, 0, h, 0, record, nullptr, nullptr};
    fuzz::call(&p);
  }
  return h;
}

void set_sysvar(int item, intptr_t value) {
  SysvarPack p{SET_SYSVARS, 0, item, value};
  fuzz::call(&p);
}

// Walks with a key-and-record function after `start` until a step fails or the bound.
void walk_records(int32_t h, int32_t start, int32_t step) {
  uint8_t key[XB_MAX_KEY_LENGTH];
  uint8_t record[kRecordLength];
  AccessPack p{start, 0, h, 0, record, key, nullptr};
  int32_t rc = fuzz::call(&p);
  for (int i = 0; rc == 0 && i < kMaxSteps; ++i) {
    p.func = step;
    rc = fuzz::call(&p);
  }
}

// The input bound to a data file: key-and-record walks, a rebuild, walks of the new tree.
void drive_bound(int32_t data_handle, const uint8_t *data, size_t size) {
  int32_t h = 0;
  if (open_index(&h, data_handle) != 0) return;
  walk_records(h, GET_FIRST_XB, GET_NEXT_XB);
  walk_records(h, GET_LAST_XB, GET_PREV_XB);
  uint8_t key[XB_MAX_KEY_LENGTH];
  uint8_t record[kRecordLength];
  key_from(data, size, 1024 + 8, key);
  AccessPack eq{GET_EQUAL_XB, 0, h, 0, record, key, nullptr};
  fuzz::call(&eq);

  uint8_t knobs = size > 0 ? data[size - 1] : 0;
  set_sysvar(XB_SV_REINDEX_FILL, 100 - (knobs & 0x0F) * 8);  // 100 down to 4, and -20
  set_sysvar(XB_SV_RECORD_MARK, knobs & 0x10 ? '*' : 0);
  std::string dir = work_dir();
  mkdir(dir.c_str(), 0777);
  set_sysvar(XB_SV_WORK_DIR, reinterpret_cast<intptr_t>(dir.c_str()));
  AccessPack re{REINDEX_XB, 0, h, 0, nullptr, nullptr, nullptr};
  int32_t rebuilt = fuzz::call(&re);
  set_sysvar(XB_SV_WORK_DIR, 0);
  StatIndexPack st{};
  st.func = STAT_INDEX_XB;
  st.handle = h;
  if (fuzz::call(&st) == 0 && st.progress != 0) {
    fuzz::fail("progress after REINDEX_XB", st.progress);
  }
  if (rmdir(dir.c_str()) != 0) fuzz::fail("work file left behind");
  // A rebuilt tree holds every key its header counts, each reached once by the walk.
  if (rebuilt == 0) {
    uint8_t k[XB_MAX_KEY_LENGTH];
    AccessPack p{FIRST_KEY_XB, 0, h, 0, nullptr, k, nullptr};
    int32_t steps = 0;
    while (fuzz::call(&p) == 0 && steps <= st.key_count) {
      ++steps;
      p.func = NEXT_KEY_XB;
    }
    if (steps != st.key_count) fuzz::fail("keys walked after REINDEX_XB", steps, st.key_count);
  }
  walk_records(h, GET_FIRST_XB, GET_NEXT_XB);
  walk_records(h, GET_LAST_XB, GET_PREV_XB);
  walk(h, FIRST_KEY_XB, NEXT_KEY_XB);
  fuzz::by_handle(CLOSE_INDEX_XB, h);
}

// An index of `keys` 8-byte keys (big-endian numbers spread by a multiplier), some deleted.
void make_seed(const char *name, uint32_t sort_code, bool duplicates, int keys) {
  fuzz::Session s;
  std::string path = index_path();
  uint32_t sort_field = sort_code | (8u << 8) | (duplicates ? kDuplicates : 0);
  CreateIndexPack c{CREATE_INDEX_XB, 0, path.c_str(), "num", -1,
                    static_cast<int32_t>(sort_field), 0, 0, nullptr, 512};
  if (fuzz::call(&c) != 0) fuzz::fail("seed create", c.stat);
  int32_t h = 0;
  if (open_index(&h) != 0) fuzz::fail("seed open");
  for (int i = 0; i < keys; ++i) {
    uint8_t key[XB_MAX_KEY_LENGTH] = {};
    uint64_t n = static_cast<uint64_t>(i) * 2654435761u % 100000;
    if (duplicates) n %= 50;
    for (int b = 0; b < 8; ++b) key[7 - b] = static_cast<uint8_t>(n >> (8 * b));
    key_call(STORE_KEY_XB, h, key, i + 1);
    if (i % 7 == 6) key_call(DELETE_KEY_XB, h, key, i + 1);
  }
  s.closed(fuzz::by_handle(CLOSE_INDEX_XB, h));
  fuzz::save_seed(name, fuzz::read_file(path));
}

// An index of the demo's table under expr, filled by REINDEX_XB.
void make_bound_seed(const char *name, const char *expr, uint32_t sort_field) {
  fuzz::Session s;
  int32_t data = make_data(nullptr, 0);
  std::string path = index_path();
  CreateIndexPack c{CREATE_INDEX_XB, 0, path.c_str(), expr, data,
                    static_cast<int32_t>(sort_field), 0, 0, nullptr, 512};
  if (fuzz::call(&c) != 0) fuzz::fail("bound seed create", c.stat);
  int32_t h = 0;
  if (open_index(&h, data) != 0) fuzz::fail("bound seed open");
  AccessPack re{REINDEX_XB, 0, h, 0, nullptr, nullptr, nullptr};
  if (fuzz::call(&re) != 0) fuzz::fail("bound seed reindex", re.stat);
  s.closed(fuzz::by_handle(CLOSE_INDEX_XB, h));
  s.closed(fuzz::by_handle(CLOSE_DATA_XB, data));
  fuzz::save_seed(name, fuzz::read_file(path));
}

void make_seeds() {
  make_bound_seed("bound-ssn.ix3", "SSN", 1);
  make_bound_seed("bound-mixed-dups.ix3", "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)", 1 | kDuplicates);
  make_bound_seed("bound-dept-2.ix3", "DEPT+LNAME", 2 | kDuplicates);
  make_seed("empty-1.ix3", 1, false, 0);
  make_seed("few-1.ix3", 1, false, 12);
  make_seed("keys-1.ix3", 1, false, 300);
  make_seed("dups-1.ix3", 1, true, 300);
  make_seed("keys-2.ix3", 2, false, 300);
  make_seed("dups-2.ix3", 2, true, 400);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz::initialize(make_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Session s;
  fuzz::write_file(index_path(), data, size);
  int32_t h = 0;
  if (open_index(&h) == 0) {
    drive(h, data, size);
    s.closed(fuzz::by_handle(CLOSE_INDEX_XB, h));
  }
  // The file as the unbound calls left it, now bound to a data file.
  int32_t data_handle = make_data(data, size);
  drive_bound(data_handle, data, size);
  s.closed(fuzz::by_handle(CLOSE_DATA_XB, data_handle));
  return 0;
}
