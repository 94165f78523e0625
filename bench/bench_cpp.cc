// tavrin.hpp against engine_call doing the same work, measured in the same run: a bulk load
// of 200,000 records (a name and a number, formatted into the record) with their keys in one
// index, through Table::append against INSERT_XB on records laid out by hand; and a walk of
// the index reading both fields of every record, through the Index iterator and typed values
// against GET_FIRST_XB/GET_NEXT_XB with the fields cut out of the buffer by hand. "ratio" is
// the layer's time divided by the C interface's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "tavrin.h"
#include "tavrin.hpp"

namespace {

using tavrin_bench::Clock;
using tavrin_bench::seconds_since;

constexpr int kRecords = 200000;
constexpr int kNameLength = 12, kNumberLength = 9, kRecordLength = 1 + kNameLength + kNumberLength;

void name_of(int i, char *out) { std::snprintf(out, 16, "N%08d", (i * 7919) % 1000003); }

struct Session : tavrin_bench::EngineSession {
  const std::string &dir() const { return dir_; }
};

std::vector<tavrin::Field> fields() {
  return {tavrin::Field::character("NAME", kNameLength), tavrin::Field::numeric("QTY", kNumberLength)};
}

double load_through_layer(tavrin::Engine &engine, const std::string &stem) {
  auto table = tavrin::Table::create(engine, stem + ".DBF", fields());
  auto index = tavrin::Index::create(table, stem + ".IX3", "NAME");
  char name[16];
  auto start = Clock::now();
  tavrin::Record r = table.record();
  for (int i = 0; i < kRecords; ++i) {
    name_of(i, name);
    r.set("NAME", name).set("QTY", i);
    table.append(r);
  }
  return seconds_since(start);
}

double load_through_engine_call(int32_t data, int32_t index) {
  char rec[kRecordLength], key[XB_MAX_KEY_LENGTH], name[16];
  auto start = Clock::now();
  for (int i = 0; i < kRecords; ++i) {
    name_of(i, name);
    rec[0] = XB_RECORD_ACTIVE;
    size_t n = std::strlen(name);
    std::memset(rec + 1, ' ', kNameLength);
    std::memcpy(rec + 1, name, n);
    char digits[kNumberLength + 1];
    std::snprintf(digits, sizeof digits, "%*d", kNumberLength, i);
    std::memcpy(rec + 1 + kNameLength, digits, kNumberLength);
    AccessPack p{INSERT_XB, 0, index, 0, rec, key, nullptr};
    if (engine_call(&p) != 0) std::abort();
  }
  (void)data;
  return seconds_since(start);
}

double walk_through_layer(tavrin::Engine &engine, const std::string &stem, int64_t *sum) {
  tavrin::Table table(engine, stem + ".DBF");
  tavrin::Index index(table, stem + ".IX3");
  auto start = Clock::now();
  for (const tavrin::Record &r : index) *sum += int64_t(r.text("NAME").size()) + *r.integer("QTY");
  return seconds_since(start);
}

double walk_through_engine_call(int32_t index, int64_t *sum) {
  char rec[kRecordLength], key[XB_MAX_KEY_LENGTH];
  auto start = Clock::now();
  AccessPack p{GET_FIRST_XB, 0, index, 0, rec, key, nullptr};
  for (int32_t rc = engine_call(&p); rc != XB_END_OF_INDEX; rc = engine_call(&p)) {
    if (rc != 0) std::abort();
    std::string name(rec + 1, kNameLength);
    name.erase(name.find_last_not_of(' ') + 1);
    char digits[kNumberLength + 1];
    std::memcpy(digits, rec + 1 + kNameLength, kNumberLength);
    digits[kNumberLength] = '\0';
    *sum += int64_t(name.size()) + std::strtoll(digits, nullptr, 10);
    p.func = GET_NEXT_XB;
  }
  return seconds_since(start);
}

// The C side's files: created through the layer (the same bytes), then used by handle.
struct CFiles {
  int32_t data = 0, index = 0;
  void open(const std::string &stem) {
    std::string dbf = stem + ".DBF", ix3 = stem + ".IX3";
    OpenDataPack o{OPEN_DATA_XB, 0, 0, dbf.c_str(), XB_OPEN_SHARED};
    engine_call(&o);
    data = o.handle;
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, ix3.c_str(), XB_OPEN_SHARED, data};
    engine_call(&oi);
    index = oi.handle;
  }
  void close() {
    HandlePack ci{CLOSE_INDEX_XB, 0, index, 0};
    engine_call(&ci);
    HandlePack cd{CLOSE_DATA_XB, 0, data, 0};
    engine_call(&cd);
  }
};

void BM_CppLayer(benchmark::State &state) {
  bool walk = state.range(0) == 1;
  double layer = 0, c = 0;
  int run = 0;
  for (auto _ : state) {
    // The engine of the session is started already; the layer's Engine would start it again.
    Session session;
    XbPack stop{EXIT_XB, 0};
    engine_call(&stop);
    tavrin::Engine engine(tavrin::EngineOptions{64, std::nullopt, false});
    std::string a = session.dir() + "/A" + std::to_string(run), b = session.dir() + "/B" + std::to_string(run);
    ++run;
    {
      auto t = tavrin::Table::create(engine, b + ".DBF", fields());
      tavrin::Index::create(t, b + ".IX3", "NAME");
    }
    CFiles files;
    files.open(b);
    if (!walk) {
      layer += load_through_layer(engine, a);
      c += load_through_engine_call(files.data, files.index);
    } else {
      load_through_layer(engine, a);
      load_through_engine_call(files.data, files.index);
      int64_t s1 = 0, s2 = 0;
      files.close();
      layer += walk_through_layer(engine, a, &s1);
      files.open(b);
      c += walk_through_engine_call(files.index, &s2);
      if (s1 != s2) state.SkipWithError("the walks differ");
    }
    files.close();
  }
  state.counters["layer_s"] = layer / double(state.iterations());
  state.counters["engine_call_s"] = c / double(state.iterations());
  state.counters["ratio"] = layer / c;
}
BENCHMARK(BM_CppLayer)->Arg(0)->Arg(1)->ArgName("walk")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
