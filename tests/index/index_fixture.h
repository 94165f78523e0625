// A fixture for the index-file and tree suites: indexes bound to no data file with byte-order
// keys made from numbers (big-endian, so they sort as the numbers do), thin wrappers over the
// index and key functions that return the result code, and the tree checker.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "index/index.h"
#include "support/test_support.h"

namespace tavrin_test {

// A key of len bytes holding n big-endian in its last bytes (at most 8 of them).
inline std::vector<uint8_t> num_key(uint64_t n, uint32_t len = 8) {
  std::vector<uint8_t> k(len, 0);
  for (uint32_t i = 0; i < len && i < 8; ++i) k[len - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
  return k;
}
inline uint64_t key_num(const uint8_t *k, uint32_t len = 8) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < len; ++i) n = (n << 8) | k[i];
  return n;
}

class IndexTest : public EngineTest {
 protected:
  std::string path(const char *name = "T.IX3") { return dir_.file(name); }

  // Sort function 1 (byte order), key length keylen, bound to no data file.
  int32_t create(const std::string &name, uint32_t keylen = 8, int32_t node_size = 512,
                 uint32_t flags = 0, const char *expr = "num") {
    CreateIndexPack p{CREATE_INDEX_XB, 0, name.c_str(), expr, -1,
                      static_cast<int32_t>(1 | (keylen << 8) | flags), 0, 0, nullptr, node_size};
    return engine_call(&p);
  }
  int32_t open(const std::string &name, int32_t *handle, int32_t data = -1) {
    OpenIndexPack p{OPEN_INDEX_XB, 0, 0, name.c_str(), 66, data};
    int32_t rc = engine_call(&p);
    if (rc == 0) *handle = p.handle;
    return rc;
  }
  // Creates and opens an index; the handle goes to h_.
  void open_new(uint32_t keylen = 8, int32_t node_size = 512, uint32_t flags = 0) {
    ASSERT_EQ(0, create(path(), keylen, node_size, flags));
    ASSERT_EQ(0, open(path(), &h_));
    k_ = keylen;
  }
  int32_t by_handle(int32_t func, int32_t handle) {
    HandlePack p{func, 0, handle, 0};
    return engine_call(&p);
  }
  int32_t close() { return by_handle(CLOSE_INDEX_XB, h_); }
  int32_t flush() { return by_handle(FLUSH_INDEX_XB, h_); }

  int32_t key_call(int32_t func, std::vector<uint8_t> *key, uint32_t *recno) {
    AccessPack p{func, 0, h_, static_cast<int32_t>(*recno), nullptr, key->data(), nullptr};
    int32_t rc = engine_call(&p);
    *recno = static_cast<uint32_t>(p.recno);
    return rc;
  }
  int32_t store(uint64_t n, uint32_t recno = 0) {
    auto key = num_key(n, k_);
    return key_call(STORE_KEY_XB, &key, &recno);
  }
  int32_t remove(uint64_t n) {
    auto key = num_key(n, k_);
    uint32_t recno = 0;
    return key_call(DELETE_KEY_XB, &key, &recno);
  }
  // A walking function: its code, and the key's number in *got when it succeeded.
  int32_t step(int32_t func, uint64_t *got, uint32_t *recno = nullptr) {
    std::vector<uint8_t> key(64, 0xEE);
    uint32_t r = 0xDEAD;
    int32_t rc = key_call(func, &key, &r);
    if (rc == 0) *got = key_num(key.data(), k_);
    if (recno != nullptr) *recno = r;
    return rc;
  }
  int32_t equal(uint64_t n, uint32_t *recno) {
    auto key = num_key(n, k_);
    return key_call(EQUAL_KEY_XB, &key, recno);
  }
  uint64_t current(uint32_t *recno = nullptr) {
    uint64_t got = 0;
    EXPECT_EQ(0, step(CURRENT_KEY_XB, &got, recno));
    return got;
  }
  // Every key in order by first and next.
  std::vector<uint64_t> all_keys() {
    std::vector<uint64_t> out;
    uint64_t got = 0;
    for (int32_t rc = step(FIRST_KEY_XB, &got); rc == 0; rc = step(NEXT_KEY_XB, &got)) {
      out.push_back(got);
    }
    return out;
  }
  void expect_sound(const char *when = "") {
    tavrin::IndexCheckReport report{};
    int32_t rc = tavrin::check_index_file(h_, &report);
    EXPECT_EQ(0, rc) << when << ": " << report.problem << " at node " << report.bad_node;
  }
  tavrin::IndexCheckReport check() {
    tavrin::IndexCheckReport report{};
    EXPECT_EQ(0, tavrin::check_index_file(h_, &report)) << report.problem;
    return report;
  }
  StatIndexPack stat() {
    StatIndexPack p{};
    p.func = STAT_INDEX_XB;
    p.handle = h_;
    EXPECT_EQ(0, engine_call(&p));
    return p;
  }

  int32_t h_ = 0;
  uint32_t k_ = 8;
};

}  // namespace tavrin_test
