// A fixture for the composite suites: a data file of the demo's 56-byte table (SSN C 9,
// LNAME C 16, FNAME C 16, HIRED D 8, DEPT C 6) with records written straight into the file
// (the engine's record add is tested elsewhere; big tables are made fast this way), an index
// over it, and thin wrappers over the key-and-record functions and REINDEX_XB.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/data_fixture.h"
#include "index/index.h"
#include "support/test_support.h"

namespace tavrin_test {

// The demo record of number n, with the text of its SSN field given (9 characters).
inline std::vector<uint8_t> record_with_ssn(int n, const char *ssn, uint8_t mark = 0x20) {
  std::vector<uint8_t> r = demo_record(n, mark);
  std::memcpy(r.data() + 1, ssn, std::strlen(ssn) < 9 ? std::strlen(ssn) : 9);
  return r;
}

// Names of the files in a directory, "." and ".." left out.
inline std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

class CompositeTest : public EngineTest {
 protected:
  // Rebuilds make their work files in the test's own directory, so that a test that looks
  // for files left behind sees only its own.
  void SetUp() override {
    EngineTest::SetUp();
    set_sysvar(XB_SV_WORK_DIR, reinterpret_cast<intptr_t>(dir_.path().c_str()));
  }
  std::string path(const char *name) { return dir_.file(name); }

  // Creates the data file name with the given records (written into the file after the
  // engine made it empty) and opens it; the handle goes to data_.
  void make_data(const std::vector<std::vector<uint8_t>> &records, const char *name = "T.DBF",
                 std::vector<uint8_t> fields = demo_fields()) {
    std::string file = path(name);
    CreateDataPack c{CREATE_DATA_XB, 0, file.c_str(), static_cast<int32_t>(fields.size() / 32),
                     fields.data(), 3};
    ASSERT_EQ(0, engine_call(&c));
    std::vector<uint8_t> bytes = read_file(file);
    uint32_t header_len = u16_at(bytes, 8);
    bytes.resize(header_len);
    for (const auto &r : records) bytes.insert(bytes.end(), r.begin(), r.end());
    bytes.push_back(0x1A);
    uint32_t count = static_cast<uint32_t>(records.size());
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(count >> (8 * i));
    write_file(file, bytes);
    OpenDataPack o{OPEN_DATA_XB, 0, 0, file.c_str(), 66};
    ASSERT_EQ(0, engine_call(&o));
    data_ = o.handle;
  }
  // Records 1 to n of the demo table, in record order.
  void make_demo_data(int n) {
    std::vector<std::vector<uint8_t>> records;
    for (int i = 1; i <= n; ++i) records.push_back(demo_record(i));
    make_data(records);
  }

  // Creates an index over data_ and opens it bound to data_; the handle goes to index_.
  int32_t make_index(const char *expr, int32_t sort_field = 1, int32_t node_size = 512,
                     const char *name = "T.IX3") {
    std::string file = path(name);
    CreateIndexPack c{CREATE_INDEX_XB, 0, file.c_str(), expr, data_, sort_field, 0, 0, nullptr,
                      node_size};
    if (int32_t rc = engine_call(&c)) return rc;
    OpenIndexPack o{OPEN_INDEX_XB, 0, 0, file.c_str(), 66, data_};
    int32_t rc = engine_call(&o);
    if (rc == 0) index_ = o.handle;
    return rc;
  }

  int32_t by_handle(int32_t func, int32_t handle) {
    HandlePack p{func, 0, handle, 0};
    return engine_call(&p);
  }

  // REINDEX_XB of one index; the code.
  int32_t reindex(int32_t handle = 0) {
    AccessPack p{REINDEX_XB, 0, handle != 0 ? handle : index_, 0, nullptr, nullptr, nullptr};
    int32_t rc = engine_call(&p);
    EXPECT_EQ(rc == 0 ? 0 : 1, rc) << "one pack gives 0 or 1";
    return p.stat;
  }

  StatIndexPack stat_index(int32_t handle = 0) {
    StatIndexPack p{};
    p.func = STAT_INDEX_XB;
    p.handle = handle != 0 ? handle : index_;
    EXPECT_EQ(0, engine_call(&p));
    return p;
  }

  // Every key in order by FIRST_KEY_XB and NEXT_KEY_XB, with record numbers.
  std::vector<std::pair<std::string, uint32_t>> walk_keys(int32_t handle = 0) {
    std::vector<std::pair<std::string, uint32_t>> out;
    uint32_t k = static_cast<uint32_t>(stat_index(handle).key_length);
    std::vector<uint8_t> key(64, 0);
    AccessPack p{FIRST_KEY_XB, 0, handle != 0 ? handle : index_, 0, nullptr, key.data(),
                 nullptr};
    while (engine_call(&p) == 0) {
      out.emplace_back(std::string(key.begin(), key.begin() + k), static_cast<uint32_t>(p.recno));
      p.func = NEXT_KEY_XB;
    }
    EXPECT_TRUE(p.stat == XB_END_OF_INDEX || p.stat == XB_INDEX_EMPTY) << p.stat;
    return out;
  }

  tavrin::IndexCheckReport check(int32_t handle = 0) {
    EngineMutexHold hold;
    tavrin::IndexCheckReport report{};
    EXPECT_EQ(0, tavrin::check_index_file(handle != 0 ? handle : index_, &report))
        << report.problem << " at node " << report.bad_node;
    return report;
  }

  int32_t data_ = 0;
  int32_t index_ = 0;
};

}  // namespace tavrin_test
