// The transactions against their parts, measured in the same run on identical files: 100,000
// INSERT_XB calls of one record with its keys in two indexes (one pack that adds, one with the
// same-record marker) against ADD_RECORD_XB, BUILD_KEY_XB and STORE_KEY_XB for each index made
// one by one; and 100,000 UPDATE_XB calls that each move one record's key in one index against
// UPDATE_RECORD_XB, BUILD_KEY_XB of the old and the new record, DELETE_KEY_XB and STORE_KEY_XB.
// Each result's "ratio" counter is the transaction's time divided by the floor's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tavrin.h"

namespace {

using tavrin_bench::Clock;
using tavrin_bench::seconds_since;

constexpr int kCalls = 100000;
constexpr uint32_t kRecordLength = 26;  // SSN C 9, LNAME C 16
constexpr int kPrime = 1000003;         // i * 7919 mod kPrime: distinct for every i here

std::vector<uint8_t> fields() {
  std::vector<uint8_t> out(2 * 32, 0);
  std::memcpy(&out[0], "SSN", 3);
  out[11] = 'C';
  out[16] = 9;
  std::memcpy(&out[32], "LNAME", 5);
  out[43] = 'C';
  out[48] = 16;
  return out;
}

// Record i: a scattered SSN (moved by shift for the update) and a name derived from it.
void fill_record(uint8_t *rec, int i, int shift = 0) {
  int ssn = (i * 7919) % kPrime + shift;
  char text[32];
  std::snprintf(text, sizeof text, "%09dN%-15d", ssn, ssn);
  rec[0] = 0x20;
  std::memcpy(rec + 1, text, kRecordLength - 1);
}

// One data file with two unique indexes over it, created or opened in the session.
struct Table {
  int32_t data = 0;
  int32_t ssn = 0;
  int32_t name = 0;
};

class Session : public tavrin_bench::EngineSession {
 public:
  Table create(const std::string &stem) {
    std::vector<uint8_t> f = fields();
    Table t;
    t.data = create_and_open(file_name(stem, ".DBF"), 2, f, 3);
    t.ssn = create_index(stem + "S", t.data, "SSN");
    t.name = create_index(stem + "N", t.data, "LNAME");
    return t;
  }
  Table open(const std::string &stem) {
    Table t;
    OpenDataPack o{OPEN_DATA_XB, 0, 0, nullptr, 66};
    std::string name = file_name(stem, ".DBF");
    o.name = name.c_str();
    engine_call(&o);
    t.data = o.handle;
    t.ssn = open_index(stem + "S", t.data);
    t.name = open_index(stem + "N", t.data);
    return t;
  }
  void close(const Table &t) {
    for (int32_t index : {t.ssn, t.name}) {
      HandlePack p{CLOSE_INDEX_XB, 0, index, 0};
      engine_call(&p);
    }
    tavrin_bench::EngineSession::close(t.data);
  }
  void copy(const std::string &from, const std::string &to) {
    for (const char *ext : {".DBF", "S.IX3", "N.IX3"}) {
      std::filesystem::copy_file(dir_ + "/" + from + ext, dir_ + "/" + to + ext,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

 private:
  std::string file_name(const std::string &stem, const char *ext) { return dir_ + "/" + stem + ext; }
  int32_t create_index(const std::string &stem, int32_t data, const char *expr) {
    std::string name = file_name(stem, ".IX3");
    CreateIndexPack c{CREATE_INDEX_XB, 0, name.c_str(), expr, data, 1, 0, 0, nullptr, 512};
    if (engine_call(&c) != 0) return 0;
    return open_index(stem, data);
  }
  int32_t open_index(const std::string &stem, int32_t data) {
    std::string name = file_name(stem, ".IX3");
    OpenIndexPack o{OPEN_INDEX_XB, 0, 0, name.c_str(), 66, data};
    if (engine_call(&o) != 0) return 0;
    return o.handle;
  }
};

int32_t insert_one(const Table &t, uint8_t *rec, uint8_t *key1, uint8_t *key2) {
  AccessPack second{INSERT_XB, 0, t.name, XB_SAME_RECORD, rec, key2, nullptr};
  AccessPack first{INSERT_XB, 0, t.ssn, 0, rec, key1, &second};
  return engine_call(&first);
}

int32_t build(int32_t index, uint8_t *rec, uint8_t *key) {
  AccessPack p{BUILD_KEY_XB, 0, index, 0, rec, key, nullptr};
  return engine_call(&p);
}

int32_t store(int32_t index, int32_t recno, uint8_t *key) {
  AccessPack p{STORE_KEY_XB, 0, index, recno, nullptr, key, nullptr};
  return engine_call(&p);
}

// The parts of one INSERT_XB, one call each.
int32_t add_one_by_one(const Table &t, uint8_t *rec, uint8_t *key) {
  AccessPack add{ADD_RECORD_XB, 0, t.data, 0, rec, nullptr, nullptr};
  if (int32_t rc = engine_call(&add)) return rc;
  for (int32_t index : {t.ssn, t.name}) {
    if (int32_t rc = build(index, rec, key)) return rc;
    if (int32_t rc = store(index, add.recno, key)) return rc;
  }
  return 0;
}

// Times summed over the iterations; the ratio is of the sums.
struct Totals {
  double engine = 0;
  double floor = 0;
  void report(benchmark::State &state) const {
    state.counters["engine_s"] = engine / double(state.iterations());
    state.counters["floor_s"] = floor / double(state.iterations());
    state.counters["ratio"] = engine / floor;
  }
};

void BM_InsertList(benchmark::State &state) {
  Session s;
  uint8_t rec[kRecordLength];
  uint8_t key1[64];
  uint8_t key2[64];
  Totals totals;
  int round = 0;
  for (auto _ : state) {
    std::string stem = "I" + std::to_string(round++);
    Table floor_table = s.create(stem + "F");
    Table table = s.create(stem + "T");
    auto start = Clock::now();
    for (int i = 1; i <= kCalls; ++i) {
      fill_record(rec, i);
      if (add_one_by_one(floor_table, rec, key1) != 0) state.SkipWithError("floor failed");
    }
    totals.floor += seconds_since(start);
    start = Clock::now();
    for (int i = 1; i <= kCalls; ++i) {
      fill_record(rec, i);
      if (insert_one(table, rec, key1, key2) != 0) state.SkipWithError("INSERT_XB failed");
    }
    totals.engine += seconds_since(start);
    s.close(floor_table);
    s.close(table);
  }
  totals.report(state);
}

void BM_UpdateList(benchmark::State &state) {
  Session s;
  uint8_t rec[kRecordLength];
  uint8_t old_rec[kRecordLength];
  uint8_t key1[64];
  uint8_t key2[64];
  Table loaded = s.create("L");
  for (int i = 1; i <= kCalls; ++i) {
    fill_record(rec, i);
    insert_one(loaded, rec, key1, key2);
  }
  s.close(loaded);
  Totals totals;
  for (auto _ : state) {
    s.copy("L", "F");
    s.copy("L", "T");
    Table floor_table = s.open("F");
    Table table = s.open("T");
    auto start = Clock::now();
    for (int i = 1; i <= kCalls; ++i) {
      fill_record(old_rec, i);
      fill_record(rec, i, 2000000);
      AccessPack write{UPDATE_RECORD_XB, 0, floor_table.data, i, rec, nullptr, nullptr};
      AccessPack remove{DELETE_KEY_XB, 0, floor_table.ssn, 0, nullptr, key1, nullptr};
      if (engine_call(&write) != 0 || build(floor_table.ssn, old_rec, key1) != 0 ||
          engine_call(&remove) != 0 || build(floor_table.ssn, rec, key1) != 0 ||
          store(floor_table.ssn, i, key1) != 0) {
        state.SkipWithError("floor failed");
      }
    }
    totals.floor += seconds_since(start);
    start = Clock::now();
    for (int i = 1; i <= kCalls; ++i) {
      fill_record(rec, i, 2000000);
      AccessPack p{UPDATE_XB, 0, table.ssn, i, rec, key1, nullptr};
      if (engine_call(&p) != 0) state.SkipWithError("UPDATE_XB failed");
    }
    totals.engine += seconds_since(start);
    s.close(floor_table);
    s.close(table);
  }
  totals.report(state);
}

}  // namespace

BENCHMARK(BM_InsertList)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_UpdateList)->Unit(benchmark::kSecond)->Iterations(3);

BENCHMARK_MAIN();
