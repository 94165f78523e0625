// Record throughput of the data files against a floor measured in the same run: adding and
// reading 1,000,000 records of the demo's 56-byte table against one plain positional write or
// read per record, and packing 1,000,000 records with every other one deleted against one
// sequential read plus write of the file. Each benchmark reports the ratio as "ratio"; the
// pack also against a floor that commits the file as the pack's final header write does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tavrin.h"

namespace {

using tavrin_bench::Clock;
using tavrin_bench::demo_fields;
using tavrin_bench::seconds_since;

constexpr int kRecords = 1000000;
constexpr uint32_t kRecordLength = 56;
constexpr uint32_t kHeaderLength = 193;
constexpr size_t kChunk = 131072;


void fill_record(uint8_t *rec, int n, bool deleted) {
  char text[64];
  std::snprintf(text, sizeof text, "%09d%-16s%-16s%08d%-6s", n, "LASTNAME", "FIRSTNAME",
                20240101, "SALES");
  rec[0] = deleted ? 0x2A : 0x20;
  std::memcpy(rec + 1, text, kRecordLength - 1);
}

// The engine in a scratch directory, with the files this benchmark works on.
class Session : public tavrin_bench::EngineSession {
 public:
  // Creates and opens the demo table.
  int32_t open_demo(const std::string &name) {
    std::vector<uint8_t> fields = demo_fields();
    return create_and_open(name, 5, fields, 3);
  }
};

// Floor: one positional write per record into a plain file.
double floor_writes(const std::string &name, const uint8_t *rec) {
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  auto start = Clock::now();
  for (int i = 0; i < kRecords; ++i) {
    if (::pwrite(fd, rec, kRecordLength, kHeaderLength + off_t(i) * kRecordLength) < 0) break;
  }
  double t = seconds_since(start);
  ::close(fd);
  return t;
}

double floor_reads(const std::string &name, uint8_t *rec) {
  int fd = ::open(name.c_str(), O_RDONLY);
  auto start = Clock::now();
  for (int i = 0; i < kRecords; ++i) {
    if (::pread(fd, rec, kRecordLength, kHeaderLength + off_t(i) * kRecordLength) < 0) break;
  }
  double t = seconds_since(start);
  ::close(fd);
  return t;
}

// Floor of a pack: the whole file read in 128 KB chunks and written to another file; with
// commit, also made durable as the pack's closing header write does.
double floor_copy(const std::string &from, const std::string &to, bool commit) {
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  std::vector<uint8_t> buf(kChunk);
  auto start = Clock::now();
  off_t pos = 0;
  for (;;) {
    ssize_t n = ::pread(in, buf.data(), kChunk, pos);
    if (n <= 0) break;
    if (::pwrite(out, buf.data(), size_t(n), pos) < 0) break;
    pos += n;
  }
  if (::ftruncate(out, pos) != 0 || (commit && ::fsync(out) != 0)) pos = 0;
  double t = seconds_since(start);
  ::close(in);
  ::close(out);
  return t;
}

// Times summed over the iterations; the ratio is of the sums.
struct Totals {
  double engine = 0;
  double floor = 0;
  void add(double e, double f) {
    engine += e;
    floor += f;
  }
  void report(benchmark::State &state, const char *name = "ratio") const {
    state.counters["engine_s"] = engine / double(state.iterations());
    state.counters["floor_s"] = floor / double(state.iterations());
    state.counters[name] = engine / floor;
  }
};

void BM_AddRecord(benchmark::State &state) {
  Session s;
  uint8_t rec[kRecordLength];
  fill_record(rec, 1, false);
  Totals totals;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(s.file("ADD.DBF").c_str());
    int32_t handle = s.open_demo(s.file("ADD.DBF"));
    state.ResumeTiming();
    double floor = floor_writes(s.file("FLOOR.BIN"), rec);
    AccessPack p{ADD_RECORD_XB, 0, handle, 0, rec, nullptr, nullptr};
    auto start = Clock::now();
    for (int i = 0; i < kRecords; ++i) {
      p.stat = 0;
      if (engine_call(&p) != 0) state.SkipWithError("ADD_RECORD_XB failed");
    }
    totals.add(seconds_since(start), floor);
    state.PauseTiming();
    s.close(handle);
    state.ResumeTiming();
  }
  totals.report(state);
}

void BM_GetRecord(benchmark::State &state) {
  Session s;
  uint8_t rec[kRecordLength];
  fill_record(rec, 1, false);
  int32_t handle = s.open_demo(s.file("GET.DBF"));
  AccessPack add{ADD_RECORD_XB, 0, handle, 0, rec, nullptr, nullptr};
  for (int i = 0; i < kRecords; ++i) engine_call(&add);
  HandlePack flush{FLUSH_DATA_XB, 0, handle, 0};
  engine_call(&flush);
  Totals totals;
  for (auto _ : state) {
    double floor = floor_reads(s.file("GET.DBF"), rec);
    AccessPack p{GET_RECORD_XB, 0, handle, 0, rec, nullptr, nullptr};
    auto start = Clock::now();
    for (int i = 1; i <= kRecords; ++i) {
      p.stat = 0;
      p.recno = i;
      if (engine_call(&p) != 0) state.SkipWithError("GET_RECORD_XB failed");
    }
    totals.add(seconds_since(start), floor);
  }
  totals.report(state);
  s.close(handle);
}

void BM_PackRecords(benchmark::State &state) {
  Session s;
  std::vector<uint8_t> rec(kRecordLength);
  Totals totals;
  Totals committed;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(s.file("PACK.DBF").c_str());
    int32_t handle = s.open_demo(s.file("PACK.DBF"));
    AccessPack add{ADD_RECORD_XB, 0, handle, 0, rec.data(), nullptr, nullptr};
    for (int i = 1; i <= kRecords; ++i) {
      fill_record(rec.data(), i, i % 2 == 0);
      engine_call(&add);
    }
    HandlePack flush{FLUSH_DATA_XB, 0, handle, 0};
    engine_call(&flush);
    state.ResumeTiming();
    double durable = floor_copy(s.file("PACK.DBF"), s.file("DURABLE.BIN"), true);
    double floor = floor_copy(s.file("PACK.DBF"), s.file("COPY.BIN"), false);
    AccessPack p{PACK_RECORDS_XB, 0, handle, 0, nullptr, nullptr, nullptr};
    auto start = Clock::now();
    if (engine_call(&p) != 0) state.SkipWithError("PACK_RECORDS_XB failed");
    double engine = seconds_since(start);
    totals.add(engine, floor);
    committed.add(engine, durable);
    state.PauseTiming();
    s.close(handle);
    state.ResumeTiming();
  }
  // The pack ends with a committed header write; also against a floor that commits.
  committed.report(state, "ratio_committed_floor");
  totals.report(state);
}

BENCHMARK(BM_AddRecord)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetRecord)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackRecords)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
