// Fuzz target: the input is an IX3 index file opened bound to no data file. It is walked both
// ways, searched, given and relieved of keys and flushed; any result code is fine, a crash, an
// access out of bounds, a hang or an unreleased engine block is not. Walks stop after a fixed
// number of steps, so a cycle in the file shows as a hang only if the engine itself loops.
// Seeds (TAVRIN_FUZZ_SEEDS=DIR): indexes with a few hundred 8-byte keys in 512-byte nodes.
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

int32_t open_index(int32_t *h) {
  std::string name = index_path();
  OpenIndexPack p{OPEN_INDEX_XB, 0, 0, name.c_str(), 66, -1};
  int32_t rc = fuzz::call(&p);
  *h = p.handle;
  return rc;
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

void make_seeds() {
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
  if (open_index(&h) != 0) return 0;
  drive(h, data, size);
  s.closed(fuzz::by_handle(CLOSE_INDEX_XB, h));
  return 0;
}
