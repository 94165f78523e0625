// Fuzz target: the input is a DBT memo file beside a sound data file with file id 0x8B. The
// memo functions read, add, grow, move, shorten and delete memos in it; any result code is
// fine, a crash, an access out of bounds, a hang or an unreleased engine block is not.
// Seeds (TAVRIN_FUZZ_SEEDS=DIR): memo files the engine writes after adds, deletes and updates.
#include <cstdlib>

#include "fuzz_support.h"

namespace {

using fuzz::Bytes;

constexpr uint8_t kMemoMarker[4] = {0xFF, 0xFF, 0x08, 0x00};

Bytes memo_fields() {
  Bytes f;
  fuzz::add_field(&f, "ID", 'N', 6);
  fuzz::add_field(&f, "NOTE", 'M', 10);
  return f;
}

int32_t memo_call(int32_t func, int32_t h, void *data, int32_t *block, int32_t offset,
                  int32_t *count) {
  MemoPack p{func, 0, h, 0, data, *block, offset, *count};
  int32_t rc = fuzz::call(&p);
  if (rc == 0) {
    *block = p.block;
    *count = p.count;
  }
  return rc;
}

int32_t add_memo(int32_t h, const Bytes &data, int32_t *block) {
  int32_t count = static_cast<int32_t>(data.size());
  *block = 0;
  return memo_call(ADD_MEMO_XB, h, const_cast<uint8_t *>(data.data()), block, 0, &count);
}

int32_t update_memo(int32_t h, const Bytes *data, int32_t *block, int32_t offset, int32_t n) {
  return memo_call(UPDATE_MEMO_XB, h, data ? const_cast<uint8_t *>(data->data()) : nullptr,
                   block, offset, &n);
}

int32_t delete_memo(int32_t h, int32_t block) {
  int32_t n = 0;
  return memo_call(DELETE_MEMO_XB, h, nullptr, &block, 0, &n);
}

// Reads the size of memo b, then the memo through a buffer of exactly the bytes asked for.
void read_memo(int32_t h, int32_t b) {
  int32_t size = 0, block = b;
  memo_call(GET_MEMO_SIZE_XB, h, nullptr, &block, 0, &size);
  const int32_t wants[][2] = {{0, 100}, {3, 5}, {0, 3000}, {600, 40}};
  for (const auto &w : wants) {
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(w[1]));
    int32_t n = w[1];
    block = b;
    memo_call(GET_MEMO_XB, h, buf, &block, w[0], &n);
    std::free(buf);
  }
}

// Block numbers worth trying: the free chain head, blocks 1 and 2, a number from the tail of
// the input, and up to four blocks that start with the memo marker under the header's block
// size.
std::vector<int32_t> blocks_from(const uint8_t *data, size_t size) {
  std::vector<int32_t> out = {static_cast<int32_t>(fuzz::input_u32(data, size, 0)), 1, 2};
  if (size >= 4) out.push_back(static_cast<int32_t>(fuzz::input_u32(data, size, size - 4)));
  uint32_t block_size = fuzz::input_u32(data, size, 20);
  if (block_size >= 24) {
    for (size_t pos = block_size, b = 1; pos + 4 <= size && out.size() < 8; pos += block_size, ++b) {
      if (std::memcmp(data + pos, kMemoMarker, 4) == 0) out.push_back(static_cast<int32_t>(b));
    }
  }
  return out;
}

void drive(int32_t h, const std::vector<int32_t> &blocks) {
  for (int32_t b : blocks) read_memo(h, b);

  Bytes small(20, 's'), large(700, 'L'), grow(1500, 'g');
  int32_t a = 0, b = 0;
  add_memo(h, small, &a);
  add_memo(h, large, &b);
  read_memo(h, a);

  // Grow past the last block (a move), write within, then shorten.
  int32_t target = blocks.size() > 4 ? blocks[4] : 1;
  update_memo(h, &grow, &target, 10, static_cast<int32_t>(grow.size()));
  update_memo(h, &small, &target, 0, static_cast<int32_t>(small.size()));
  update_memo(h, nullptr, &target, 0, 5);
  read_memo(h, target);
  update_memo(h, &grow, &a, 0, static_cast<int32_t>(grow.size()));
  update_memo(h, nullptr, &b, 0, 100);

  delete_memo(h, blocks.size() > 5 ? blocks[5] : 2);
  delete_memo(h, a);
  delete_memo(h, blocks[0]);
  add_memo(h, large, &a);
  read_memo(h, a);
}

std::string data_path() { return fuzz::scratch_file("F.DBF"); }
std::string memo_path() { return fuzz::scratch_file("F.DBT"); }

void make_seed(const char *name, intptr_t block_size, int rounds) {
  fuzz::Session s;
  SysvarPack sv{SET_SYSVARS, 0, XB_SV_MEMO_BLOCK_SIZE, block_size};
  fuzz::call(&sv);
  if (fuzz::create_data(data_path(), memo_fields(), 0x8B) != 0) fuzz::fail("seed create");
  int32_t h = 0;
  if (fuzz::open_data(data_path(), &h) != 0) fuzz::fail("seed open");
  std::vector<int32_t> memos;
  for (int i = 0; i < rounds; ++i) {
    Bytes text(static_cast<size_t>(40 + i * 131 % 900), static_cast<uint8_t>('a' + i % 26));
    int32_t b = 0;
    if (add_memo(h, text, &b) == 0) memos.push_back(b);
    if (i % 3 == 2) {
      delete_memo(h, memos[memos.size() - 2]);
      memos.erase(memos.end() - 2);
    }
    if (i % 4 == 3) update_memo(h, &text, &memos.back(), static_cast<int32_t>(text.size()), 40);
    if (i % 5 == 4) update_memo(h, nullptr, &memos.front(), 0, 3);
  }
  s.closed(fuzz::by_handle(CLOSE_DATA_XB, h));
  fuzz::save_seed(name, fuzz::read_file(memo_path()));
}

void make_seeds() {
  make_seed("new.dbt", 512, 0);
  make_seed("few.dbt", 512, 6);
  make_seed("many.dbt", 512, 20);
  make_seed("small-blocks.dbt", 64, 12);
  make_seed("tiny-blocks.dbt", 24, 8);
  make_seed("large-blocks.dbt", 1024, 10);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz::initialize(make_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Session s;
  if (fuzz::create_data(data_path(), memo_fields(), 0x8B) != 0) fuzz::fail("create");
  fuzz::write_file(memo_path(), data, size);
  int32_t h = 0;
  int32_t rc = fuzz::open_data(data_path(), &h);
  if (rc != 0 && rc != XB_MEMO_NOT_OPENED) fuzz::fail("open of a sound data file", rc);
  if (rc == 0) drive(h, blocks_from(data, size));
  s.closed(fuzz::by_handle(CLOSE_DATA_XB, h));
  return 0;
}
