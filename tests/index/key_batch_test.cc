// NEXT_KEYS_XB, the walk of many keys in one call, against the walk by FIRST_KEY_XB and
// NEXT_KEY_XB: the same keys and record numbers in the same order for buffers of one entry
// and of many, on trees of one and of several levels, with and without duplicates; the
// entry layout byte for byte; the end; and stores and deletes between calls, done alike on a
// twin index walked one key at a time.
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/index_fixture.h"

namespace tavrin_test {
namespace {

using Entry = std::pair<uint64_t, uint32_t>;  // key number, record number

class KeyBatch : public IndexTest {
 protected:
  // One NEXT_KEYS_XB call into a buffer of room entries (plus a guard); the entries it gave.
  int32_t batch(int32_t handle, bool from_first, uint32_t room, std::vector<Entry> *out,
                KeysPack *seen = nullptr) {
    const uint32_t entry_len = 4 + ((k_ + 3) & ~3u);
    std::vector<uint8_t> buf(room * entry_len + 16, 0xEE);
    KeysPack p{NEXT_KEYS_XB, 0, handle, from_first ? 1 : 0, buf.data(),
               int32_t(room * entry_len), -1, -1};
    int32_t rc = engine_call(&p);
    EXPECT_EQ(rc, p.stat);
    if (seen != nullptr) *seen = p;
    if (p.count < 0) return rc;
    EXPECT_EQ(int32_t(entry_len), p.entry_len);
    for (int32_t i = 0; i < p.count; ++i) {
      const uint8_t *e = buf.data() + size_t(i) * entry_len;
      int32_t recno = 0;
      std::memcpy(&recno, e, 4);
      for (uint32_t b = 4 + k_; b < entry_len; ++b) EXPECT_EQ(0, e[b]) << "padding byte " << b;
      out->push_back({key_num(e + 4, k_), uint32_t(recno)});
    }
    for (size_t b = size_t(p.count) * entry_len; b < buf.size(); ++b) {
      EXPECT_EQ(0xEE, buf[b]) << "byte " << b << " past the entries";
    }
    return rc;
  }
  // The whole index by batches of room entries, to the 8503 that ends it.
  std::vector<Entry> walk_by_batches(uint32_t room) {
    std::vector<Entry> out;
    int32_t rc = batch(h_, true, room, &out);
    while (rc == 0) rc = batch(h_, false, room, &out);
    EXPECT_EQ(XB_END_OF_INDEX, rc);
    return out;
  }
  std::vector<Entry> walk_one_by_one() {
    std::vector<Entry> out;
    uint64_t got = 0;
    uint32_t recno = 0;
    for (int32_t rc = step(FIRST_KEY_XB, &got, &recno); rc == 0;
         rc = step(NEXT_KEY_XB, &got, &recno)) {
      out.push_back({got, recno});
    }
    return out;
  }
};

TEST_F(KeyBatch, BatchesGiveTheKeysAndRecordsOfTheWalk) {
  struct Case {
    const char *what;
    uint32_t keylen;
    int32_t node_size;
    uint32_t flags;
    uint32_t keys;
  };
  const Case cases[] = {
      {"one leaf, 8-byte keys", 8, 512, 0, 20},
      {"several levels, 5-byte keys padded to 8", 5, 512, 0, 3000},
      {"several levels, 2048-byte nodes", 12, 2048, 0, 5000},
      {"duplicates: equal values, enumerators apart", 8, 512, XB_SORT_DUPLICATES, 1500},
  };
  int file = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = path(("T" + std::to_string(++file) + ".IX3").c_str());
    ASSERT_EQ(0, create(name, c.keylen, c.node_size, c.flags));
    ASSERT_EQ(0, open(name, &h_));
    k_ = c.keylen;
    std::set<Entry> model;
    std::mt19937 rng(c.keys);
    for (uint32_t i = 0; i < c.keys; ++i) {
      // With duplicates: 40 values, the enumerator in the last two bytes.
      uint64_t n = c.flags != 0 ? (uint64_t(rng() % 40) << 16) | i : (uint64_t(rng()) << 8) | i;
      n &= (c.keylen >= 8 ? ~0ull : (1ull << (8 * c.keylen)) - 1);
      uint32_t recno = 1 + rng() % 100000;
      if (model.insert({n, recno}).second) {
        ASSERT_EQ(0, store(n, recno));
      }
    }
    const std::vector<Entry> expected(model.begin(), model.end());
    ASSERT_EQ(expected, walk_one_by_one());
    for (uint32_t room : {1u, 2u, 7u, 64u, c.keys, c.keys + 5}) {
      SCOPED_TRACE(room);
      EXPECT_EQ(expected, walk_by_batches(room));
    }
    ASSERT_EQ(0, close());
    k_ = 8;
  }
}

TEST_F(KeyBatch, PositionEndsOnTheLastKeyGivenAndTheEndIsReportedNext) {
  open_new();
  for (uint64_t n = 1; n <= 10; ++n) ASSERT_EQ(0, store(n * 10, uint32_t(n)));
  std::vector<Entry> got;
  ASSERT_EQ(0, batch(h_, true, 4, &got));
  EXPECT_EQ((std::vector<Entry>{{10, 1}, {20, 2}, {30, 3}, {40, 4}}), got);
  uint32_t recno = 0;
  EXPECT_EQ(40u, current(&recno));
  EXPECT_EQ(4u, recno);
  uint64_t k = 0;
  ASSERT_EQ(0, step(NEXT_KEY_XB, &k));
  EXPECT_EQ(50u, k);

  // Fewer keys left than room: they come with 0, and the following call meets the end.
  got.clear();
  KeysPack seen{};
  ASSERT_EQ(0, batch(h_, false, 8, &got, &seen));
  EXPECT_EQ(5, seen.count);
  EXPECT_EQ(60u, got.front().first);
  EXPECT_EQ(100u, got.back().first);
  EXPECT_EQ(XB_END_OF_INDEX, batch(h_, false, 8, &got, &seen));
  EXPECT_EQ(0, seen.count);
  EXPECT_EQ(XB_END_OF_INDEX, step(NEXT_KEY_XB, &k));
  ASSERT_EQ(0, step(PREV_KEY_XB, &k));  // walking back works from the end, as after NEXT
  EXPECT_EQ(100u, k);

  // A first key again from anywhere.
  got.clear();
  ASSERT_EQ(0, batch(h_, true, 1, &got));
  EXPECT_EQ((std::vector<Entry>{{10, 1}}), got);
}

TEST_F(KeyBatch, RefusalsAndTheEmptyIndex) {
  open_new();
  uint8_t buf[64];
  struct Case {
    const char *what;
    int32_t handle;
    void *buffer;
    int32_t len, from_first, rc, count, entry_len;  // -1: left as it was
  };
  const Case cases[] = {
      {"no buffer", h_, nullptr, 64, 1, XB_NO_KEY_BUFFER, -1, -1},
      {"handle 0", 0, buf, 64, 1, XB_NOT_OPEN, -1, -1},
      {"not one entry fits", h_, buf, 11, 1, XB_KEYS_BUFFER_SMALL, 0, 12},
      {"negative length", h_, buf, -5, 1, XB_KEYS_BUFFER_SMALL, 0, 12},
      {"no keys, from the first", h_, buf, 64, 1, XB_INDEX_EMPTY, 0, 12},
      {"no keys, after the position", h_, buf, 64, 0, XB_INDEX_EMPTY, 0, 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(buf, 0xEE, sizeof buf);
    KeysPack p{NEXT_KEYS_XB, 0, c.handle, c.from_first, c.buffer, c.len, -1, -1};
    EXPECT_EQ(c.rc, engine_call(&p));
    EXPECT_EQ(c.rc, p.stat);
    EXPECT_EQ(c.count, p.count);
    EXPECT_EQ(c.entry_len, p.entry_len);
    EXPECT_EQ(0xEE, buf[0]);
  }
}

TEST_F(KeyBatch, StoresAndDeletesBetweenCallsMoveItAsTheyMoveNextKey) {
  // The same keys in two indexes; the same changes to both; A walked by batches, B by
  // NEXT_KEY_XB as many times as the batch gave keys (and once more at its end).
  int32_t a = 0, b = 0;
  ASSERT_EQ(0, create(path("A.IX3")));
  ASSERT_EQ(0, create(path("B.IX3")));
  ASSERT_EQ(0, open(path("A.IX3"), &a));
  ASSERT_EQ(0, open(path("B.IX3"), &b));
  std::set<uint64_t> model;
  std::mt19937 rng(7);
  auto both = [&](int32_t func, uint64_t n) {
    for (int32_t handle : {a, b}) {
      h_ = handle;
      int32_t rc = func == STORE_KEY_XB ? store(n, uint32_t(n % 9973 + 1)) : remove(n);
      EXPECT_EQ(func == STORE_KEY_XB ? (model.count(n) ? XB_KEY_EXISTS : 0)
                                     : (model.count(n) ? 0 : XB_KEY_NOT_FOUND),
                rc);
    }
    if (func == STORE_KEY_XB) model.insert(n);
    else model.erase(n);
  };
  for (int i = 0; i < 2000; ++i) both(STORE_KEY_XB, rng() % 100000);

  std::vector<Entry> by_batches, by_steps;
  bool first = true;
  for (int round = 0; round < 400; ++round) {
    uint32_t room = 1 + rng() % 9;
    std::vector<Entry> got;
    h_ = a;
    int32_t rc = batch(a, first, room, &got);
    ASSERT_TRUE(rc == 0 || rc == XB_END_OF_INDEX) << rc;
    by_batches.insert(by_batches.end(), got.begin(), got.end());
    h_ = b;
    for (size_t i = 0; i < got.size() || (rc == XB_END_OF_INDEX && i == 0); ++i) {
      uint64_t n = 0;
      uint32_t recno = 0;
      int32_t step_rc = step(first && i == 0 ? FIRST_KEY_XB : NEXT_KEY_XB, &n, &recno);
      if (step_rc != 0) {
        EXPECT_EQ(XB_END_OF_INDEX, step_rc);
        break;
      }
      by_steps.push_back({n, recno});
    }
    first = rc == XB_END_OF_INDEX;  // start over after the end
    // Between calls: a store or a delete somewhere, now and then at the position.
    uint64_t n = rng() % 100000;
    if (round % 5 == 0 && !got.empty()) n = got.back().first;
    both(rng() % 2 ? STORE_KEY_XB : DELETE_KEY_XB, n);
  }
  EXPECT_EQ(by_steps, by_batches);
  EXPECT_GT(by_batches.size(), 1000u);
  h_ = a;
  std::vector<Entry> rest = walk_by_batches(50);
  ASSERT_EQ(model.size(), rest.size());
  size_t i = 0;
  for (uint64_t n : model) EXPECT_EQ(n, rest[i++].first);
}

}  // namespace
}  // namespace tavrin_test
