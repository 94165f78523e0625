// Memo throughput against a floor measured in the same run: 100,000 memos of 20 to 200 bytes
// added to a new memo file, and read back, against the same bytes written and read with one
// plain positional call per memo at the same positions. Each benchmark reports "ratio".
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
using tavrin_bench::seconds_since;

constexpr int kMemos = 100000;
constexpr uint32_t kBlockSize = 512;

// Memo n's length: 20 to 200 bytes, spread evenly.
int32_t memo_length(int n) { return 20 + static_cast<int32_t>((n * 7919u) % 181u); }

// The engine in a scratch directory, with the files this benchmark works on.
class Session : public tavrin_bench::EngineSession {
 public:
  // Creates and opens a one-field data file with a memo file; 0 on failure.
  int32_t open_with_memo(const std::string &name) {
    std::remove(name.c_str());
    std::remove((name.substr(0, name.size() - 4) + ".DBT").c_str());
    std::vector<uint8_t> fields(32, 0);
    std::memcpy(fields.data(), "NOTES", 5);
    fields[11] = 'M';
    fields[16] = 10;
    return create_and_open(name, 1, fields, 0x8B);
  }
};

// Floor: memo n's bytes with one positional write each, one block apart as the engine puts them.
double floor_writes(const std::string &name, const uint8_t *data) {
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  auto start = Clock::now();
  for (int i = 0; i < kMemos; ++i) {
    off_t pos = off_t(i + 1) * kBlockSize + 8;
    if (::pwrite(fd, data, size_t(memo_length(i)), pos) < 0) break;
  }
  double t = seconds_since(start);
  ::close(fd);
  return t;
}

double floor_reads(const std::string &name, uint8_t *data) {
  int fd = ::open(name.c_str(), O_RDONLY);
  auto start = Clock::now();
  for (int i = 0; i < kMemos; ++i) {
    off_t pos = off_t(i + 1) * kBlockSize + 8;
    if (::pread(fd, data, size_t(memo_length(i)), pos) < 0) break;
  }
  double t = seconds_since(start);
  ::close(fd);
  return t;
}

void report(benchmark::State &state, double engine, double floor) {
  state.counters["engine_s"] = engine;
  state.counters["floor_s"] = floor;
  state.counters["ratio"] = engine / floor;
}

std::vector<uint8_t> memo_bytes() {
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('a' + i % 26);
  return data;
}

// Adds the memos; false when one fails.
bool add_memos(int32_t handle, std::vector<uint8_t> &data, std::vector<int32_t> *blocks) {
  MemoPack p{ADD_MEMO_XB, 0, handle, 0, data.data(), 0, 0, 0};
  for (int i = 0; i < kMemos; ++i) {
    p.stat = 0;
    p.count = memo_length(i);
    if (engine_call(&p) != 0) return false;
    if (blocks != nullptr) (*blocks)[size_t(i)] = p.block;
  }
  return true;
}

void BM_AddMemo(benchmark::State &state) {
  Session s;
  std::vector<uint8_t> data = memo_bytes();
  for (auto _ : state) {
    state.PauseTiming();
    int32_t handle = s.open_with_memo(s.file("ADD.DBF"));
    if (handle == 0) state.SkipWithError("data file with memo file not created");
    state.ResumeTiming();
    double floor = floor_writes(s.file("FLOOR.BIN"), data.data());
    auto start = Clock::now();
    if (!add_memos(handle, data, nullptr)) state.SkipWithError("ADD_MEMO_XB failed");
    double engine = seconds_since(start);
    report(state, engine, floor);
    state.PauseTiming();
    s.close(handle);
    state.ResumeTiming();
  }
}

void BM_GetMemo(benchmark::State &state) {
  Session s;
  std::vector<uint8_t> data = memo_bytes();
  int32_t handle = s.open_with_memo(s.file("GET.DBF"));
  std::vector<int32_t> blocks(kMemos);
  if (handle == 0 || !add_memos(handle, data, &blocks)) {
    state.SkipWithError("memos not added");
  }
  std::vector<uint8_t> out(200);
  for (auto _ : state) {
    double floor = floor_reads(s.file("GET.DBT"), out.data());
    MemoPack p{GET_MEMO_XB, 0, handle, 0, out.data(), 0, 0, 0};
    auto start = Clock::now();
    for (int i = 0; i < kMemos; ++i) {
      p.stat = 0;
      p.block = blocks[size_t(i)];
      p.offset = 0;
      p.count = memo_length(i);
      if (engine_call(&p) != 0) state.SkipWithError("GET_MEMO_XB failed");
    }
    double engine = seconds_since(start);
    report(state, engine, floor);
  }
  s.close(handle);
}

BENCHMARK(BM_AddMemo)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetMemo)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
