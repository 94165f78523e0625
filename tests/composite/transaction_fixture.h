// A fixture for the transaction suites: two data files and three indexes over them, records
// made from a few values, pack lists linked as a caller links them, and the state of every
// file (bytes on disk, record counts, keys with their record numbers) to compare before and
// after a call.
//
//   P.DBF  people: SSN C 9, LNAME C 16 (record length 26)
//     SSN.IX3    "SSN"    unique,          key 9,  29 keys a node
//     LNAME.IX3  "LNAME"  with duplicates, key 18, 19 keys a node
//   S.DBF  stock: CODE C 6, NAME C 10 (record length 17)
//     NAME.IX3   "NAME"   with duplicates, key 12, 25 keys a node
#pragma once

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "data/data_fixture.h"
#include "index/index.h"
#include "os/os.h"
#include "support/test_support.h"

namespace tavrin_test {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDuplicates = 1u << 16;
constexpr uint32_t kPersonLength = 26;
constexpr uint32_t kStockLength = 17;

inline Bytes text_record(std::initializer_list<std::pair<std::string, uint32_t>> fields) {
  Bytes r(1, 0x20);
  for (const auto &[text, width] : fields) {
    std::string s = text;
    s.resize(width, ' ');
    r.insert(r.end(), s.begin(), s.end());
  }
  return r;
}

inline Bytes person(int ssn, const std::string &lname) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09d", ssn);
  return text_record({{digits, 9}, {lname, 16}});
}

inline Bytes stock(const std::string &code, const std::string &name) {
  return text_record({{code, 6}, {name, 10}});
}

// One key of an index with the record number it points to.
struct KeyEntry {
  Bytes key;
  uint32_t recno;
  bool operator==(const KeyEntry &o) const { return key == o.key && recno == o.recno; }
};

// A list of access packs, each with its own record and key buffer, linked through field 6.
class PackList {
 public:
  explicit PackList(int32_t func) : func_(func) {}
  AccessPack &add(int32_t index, int32_t recno, const Bytes &record) {
    records_.push_back(record);
    keys_.emplace_back(64, 0xEE);
    packs_.push_back(AccessPack{func_, 0, index, recno, records_.back().data(),
                                keys_.back().data(), nullptr});
    if (packs_.size() > 1) packs_[packs_.size() - 2].next = &packs_.back();
    return packs_.back();
  }
  AccessPack &operator[](size_t i) { return packs_[i]; }
  size_t size() const { return packs_.size(); }
  Bytes key(size_t i, uint32_t len) const { return Bytes(keys_[i].begin(), keys_[i].begin() + len); }
  int32_t call() { return engine_call(&packs_.front()); }

 private:
  int32_t func_;
  std::deque<AccessPack> packs_;
  std::deque<Bytes> records_;
  std::deque<Bytes> keys_;
};

// What a test compares before and after a call: the data files' bytes and record counts and
// the indexes' keys.
// A list that must fail: how it is built, the call's signed pack position and that pack's code.
struct FailingList {
  const char *what;
  std::function<void(PackList &)> build;
  int32_t result;
  int32_t code;
};

struct SceneState {
  Bytes people_file, stock_file;
  uint32_t people_count = 0, stock_count = 0;
  std::vector<KeyEntry> ssn_keys, lname_keys, name_keys;
};

class TransactionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    create_files();
  }

  std::string path(const char *name) { return dir_.file(name); }

  void create_files() {
    Bytes people = field_list({descriptor("SSN", 'C', 9), descriptor("LNAME", 'C', 16)});
    Bytes goods = field_list({descriptor("CODE", 'C', 6), descriptor("NAME", 'C', 10)});
    ASSERT_EQ(0, create_data(path("P.DBF"), people));
    ASSERT_EQ(0, create_data(path("S.DBF"), goods));
    open_data_files();
    ASSERT_EQ(0, create_index(path("SSN.IX3"), "SSN", people_, 1));
    ASSERT_EQ(0, create_index(path("LNAME.IX3"), "LNAME", people_, 1 | kDuplicates));
    ASSERT_EQ(0, create_index(path("NAME.IX3"), "NAME", stock_, 1 | kDuplicates));
    open_indexes();
  }

  int32_t create_data(const std::string &name, Bytes &fields) {
    CreateDataPack p{CREATE_DATA_XB, 0, name.c_str(), static_cast<int32_t>(fields.size() / 32),
                     fields.data(), 3};
    return engine_call(&p);
  }
  int32_t create_index(const std::string &name, const char *expr, int32_t data,
                       uint32_t sort_field) {
    CreateIndexPack p{CREATE_INDEX_XB, 0, name.c_str(), expr, data,
                      static_cast<int32_t>(sort_field), 0, 0, nullptr, 512};
    return engine_call(&p);
  }
  int32_t open_data(const char *name, int32_t mode = 66) {
    std::string full = path(name);
    OpenDataPack p{OPEN_DATA_XB, 0, 0, full.c_str(), mode};
    EXPECT_EQ(0, engine_call(&p)) << name;
    return p.handle;
  }
  int32_t open_index(const char *name, int32_t data, int32_t mode = 66) {
    std::string full = path(name);
    OpenIndexPack p{OPEN_INDEX_XB, 0, 0, full.c_str(), mode, data};
    EXPECT_EQ(0, engine_call(&p)) << name;
    return p.handle;
  }
  void open_data_files() {
    people_ = open_data("P.DBF");
    stock_ = open_data("S.DBF");
  }
  void open_indexes() {
    ssn_ = open_index("SSN.IX3", people_);
    lname_ = open_index("LNAME.IX3", people_);
    name_ = open_index("NAME.IX3", stock_);
  }
  void open_all() {
    open_data_files();
    open_indexes();
  }
  int32_t by_handle(int32_t func, int32_t handle) {
    HandlePack p{func, 0, handle, 0};
    return engine_call(&p);
  }
  void flush_all() {
    for (int32_t h : {ssn_, lname_, name_}) EXPECT_EQ(0, by_handle(FLUSH_INDEX_XB, h));
    for (int32_t h : {people_, stock_}) EXPECT_EQ(0, by_handle(FLUSH_DATA_XB, h));
  }
  void close_all() {
    for (int32_t h : {ssn_, lname_, name_}) EXPECT_EQ(0, by_handle(CLOSE_INDEX_XB, h));
    for (int32_t h : {people_, stock_}) EXPECT_EQ(0, by_handle(CLOSE_DATA_XB, h));
  }

  // Adds a record and stores its key in the given indexes, one call at a time.
  void add_record(int32_t data, const Bytes &record, std::initializer_list<int32_t> indexes) {
    AccessPack add{ADD_RECORD_XB, 0, data, 0, const_cast<uint8_t *>(record.data()), nullptr,
                   nullptr};
    ASSERT_EQ(0, engine_call(&add));
    for (int32_t index : indexes) {
      uint8_t key[64] = {};
      AccessPack build{BUILD_KEY_XB, 0, index, 0, add.record, key, nullptr};
      ASSERT_EQ(0, engine_call(&build));
      AccessPack store{STORE_KEY_XB, 0, index, add.recno, nullptr, key, nullptr};
      // Equal values take the next enumerator, as a transaction would give them.
      while (engine_call(&store) == XB_KEY_EXISTS) {
        uint32_t k = key_length(index);
        uint16_t e = static_cast<uint16_t>((key[k - 2] << 8 | key[k - 1]) + 1);
        key[k - 2] = static_cast<uint8_t>(e >> 8);
        key[k - 1] = static_cast<uint8_t>(e);
      }
      ASSERT_EQ(0, store.stat);
    }
  }

  // The scene of the fault sweeps: SSN 10 to 450 in ascending order leave the right leaf of
  // SSN.IX3 full, NAME.IX3 has one full root node, so that a key above them splits a node; and
  // duplicate values, so that keys are enumerated.
  void fill_scene() {
    for (int i = 1; i <= 45; ++i) {
      std::string lname = i % 3 == 0 ? "LAST" + std::to_string(i) : "SMITH";
      add_record(people_, person(i * 10, lname), {ssn_, lname_});
    }
    for (int i = 1; i <= 25; ++i) {
      std::string name = i % 2 == 0 ? "BOLT" : "NUT" + std::to_string(i);
      add_record(stock_, stock("C" + std::to_string(i), name), {name_});
    }
  }

  uint32_t key_length(int32_t index) { return stat_index(index).key_length; }
  StatIndexPack stat_index(int32_t index) {
    StatIndexPack p{};
    p.func = STAT_INDEX_XB;
    p.handle = index;
    EXPECT_EQ(0, engine_call(&p));
    return p;
  }
  uint32_t record_count(int32_t data) {
    StatDataPack p{};
    p.func = STAT_DATA_XB;
    p.handle = data;
    EXPECT_EQ(0, engine_call(&p));
    return static_cast<uint32_t>(p.record_count);
  }
  Bytes get_record(int32_t data, int32_t recno, uint32_t length) {
    Bytes r(length, 0);
    AccessPack p{GET_RECORD_XB, 0, data, recno, r.data(), nullptr, nullptr};
    EXPECT_EQ(0, engine_call(&p));
    return r;
  }

  // Every key of an index in order, with its record number.
  std::vector<KeyEntry> keys_of(int32_t index) {
    uint32_t k = key_length(index);
    std::vector<KeyEntry> out;
    uint8_t key[64];
    AccessPack p{FIRST_KEY_XB, 0, index, 0, nullptr, key, nullptr};
    for (int32_t rc = engine_call(&p); rc == 0; rc = engine_call(&p)) {
      out.push_back(KeyEntry{Bytes(key, key + k), static_cast<uint32_t>(p.recno)});
      p.func = NEXT_KEY_XB;
    }
    EXPECT_TRUE(p.stat == XB_END_OF_INDEX || (out.empty() && p.stat == XB_INDEX_EMPTY)) << p.stat;
    return out;
  }
  // The key of an index as the built-in builder makes it: the text padded to the value
  // length, then the enumerator high byte first when duplicates are allowed.
  Bytes key_of(const std::string &text, uint32_t value_len, int enumerator = -1) {
    Bytes k(text.begin(), text.end());
    k.resize(value_len, ' ');
    if (enumerator >= 0) {
      k.push_back(static_cast<uint8_t>(enumerator >> 8));
      k.push_back(static_cast<uint8_t>(enumerator));
    }
    return k;
  }
  void expect_sound(int32_t index, const char *which) {
    tavrin::IndexCheckReport report{};
    EXPECT_EQ(0, tavrin::check_index_file(index, &report))
        << which << ": " << report.problem << " at node " << report.bad_node;
  }
  void expect_all_sound() {
    expect_sound(ssn_, "SSN");
    expect_sound(lname_, "LNAME");
    expect_sound(name_, "NAME");
  }

  // The state of every file; the data files' bytes as they are on disk.
  SceneState capture() {
    SceneState s;
    s.people_file = read_file(path("P.DBF"));
    s.stock_file = read_file(path("S.DBF"));
    s.people_count = record_count(people_);
    s.stock_count = record_count(stock_);
    s.ssn_keys = keys_of(ssn_);
    s.lname_keys = keys_of(lname_);
    s.name_keys = keys_of(name_);
    return s;
  }
  // The files as in before, byte for byte and key for key, and every index sound.
  void expect_state(const SceneState &before) {
    SceneState now = capture();
    EXPECT_EQ(before.people_count, now.people_count);
    EXPECT_EQ(before.stock_count, now.stock_count);
    EXPECT_EQ(before.people_file, now.people_file) << "P.DBF differs";
    EXPECT_EQ(before.stock_file, now.stock_file) << "S.DBF differs";
    EXPECT_TRUE(before.ssn_keys == now.ssn_keys) << "SSN keys differ";
    EXPECT_TRUE(before.lname_keys == now.lname_keys) << "LNAME keys differ";
    EXPECT_TRUE(before.name_keys == now.name_keys) << "NAME keys differ";
    expect_all_sound();
  }

  int32_t people_ = 0;
  int32_t stock_ = 0;
  int32_t ssn_ = 0;
  int32_t lname_ = 0;
  int32_t name_ = 0;
};

}  // namespace tavrin_test
