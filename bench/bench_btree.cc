// Tree throughput against a floor measured in the same run: 200,000 random 8-byte keys stored
// one at a time into an index bound to no data file, 200,000 random EQUAL_KEY_XB look-ups,
// and a FIRST_KEY_XB / NEXT_KEY_XB walk of 1,000,000 keys. Each reports its node reads and
// writes per operation (counted by the file layer) and "ratio", its time against the same
// number of plain positional node-size reads and writes on the same file. "alloc_change"
// is the change of system variable 26 across the operations: 0 when no tree operation
// allocates.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "os/os.h"
#include "bench_support.h"
#include "tavrin.h"

namespace {

using tavrin_bench::Clock;
using tavrin_bench::seconds_since;

constexpr int kStores = 200000;
constexpr int kLookups = 200000;
constexpr int kWalkKeys = 1000000;
constexpr int32_t kNodeSize = 512;

void put_key(uint8_t *key, uint64_t n) {
  for (int i = 0; i < 8; ++i) key[7 - i] = static_cast<uint8_t>(n >> (8 * i));
}

intptr_t alloc_counts() {
  SysvarPack p{QUERY_SYSVARS, 0, XB_SV_ALLOC_COUNTS, 0};
  engine_call(&p);
  return p.value;
}

// The engine in a scratch directory, with the files this benchmark works on.
class Session : public tavrin_bench::EngineSession {
 public:
  // A new index of 8-byte byte-order keys bound to no data file, opened.
  int32_t open_new_index(const std::string &name) {
    std::remove(name.c_str());
    CreateIndexPack c{CREATE_INDEX_XB, 0, name.c_str(), "bench", -1, 0x0801, 0, 0, nullptr,
                      kNodeSize};
    if (engine_call(&c) != 0) return 0;
    OpenIndexPack o{OPEN_INDEX_XB, 0, 0, name.c_str(), 66, -1};
    if (engine_call(&o) != 0) return 0;
    return o.handle;
  }
  void close(int32_t handle) {
    HandlePack p{CLOSE_INDEX_XB, 0, handle, 0};
    engine_call(&p);
  }
};

// Floor: the given numbers of node-size preads and pwrites at random node places of the file.
double floor_io(const std::string &name, long reads, long writes) {
  int fd = ::open(name.c_str(), O_RDWR);
  off_t size = ::lseek(fd, 0, SEEK_END);
  long nodes = (size - 1024) / kNodeSize;
  if (nodes < 1) nodes = 1;
  std::vector<uint8_t> node(kNodeSize);
  std::mt19937 rng(99);
  auto start = Clock::now();
  for (long i = 0; i < reads; ++i) {
    off_t at = 1024 + off_t(rng() % nodes) * kNodeSize;
    if (::pread(fd, node.data(), kNodeSize, at) < 0) break;
  }
  for (long i = 0; i < writes; ++i) {
    off_t at = 1024 + off_t(rng() % nodes) * kNodeSize;
    if (::pwrite(fd, node.data(), kNodeSize, at) < 0) break;
  }
  double t = seconds_since(start);
  ::close(fd);
  return t;
}

// Node reads and writes of the file layer across a stretch of engine calls.
struct IoCount {
  long reads = 0;
  long writes = 0;
  void start() { tavrin::os_call_count_reset(); }
  void stop() {
    reads += tavrin::os_call_count(tavrin::OsOp::kRead);
    writes += tavrin::os_call_count(tavrin::OsOp::kWrite);
  }
};

// Times of the iterations. "ratio" compares the best engine time with the best floor time,
// which keeps the load of a shared machine out of the figure; "ratio_of_sums" uses all.
struct Totals {
  double engine = 0;
  double floor = 0;
  double best_engine = 1e300;
  double best_floor = 1e300;
  IoCount io;
  long ops = 0;
  intptr_t alloc_change = 0;
  void add(double e, double f) {
    engine += e;
    floor += f;
    best_engine = std::min(best_engine, e);
    best_floor = std::min(best_floor, f);
  }
  // One iteration: the engine's time, its node I/O and allocations since alloc_before, and
  // the floor of the same node I/O on the file at floor_path.
  void record(double engine_s, const IoCount &run, intptr_t alloc_before, long run_ops,
              const std::string &floor_path) {
    alloc_change += alloc_counts() - alloc_before;
    io.reads += run.reads;
    io.writes += run.writes;
    ops += run_ops;
    add(engine_s, floor_io(floor_path, run.reads, run.writes));
  }
  void report(benchmark::State &state) const {
    state.counters["reads_per_op"] = double(io.reads) / double(ops);
    state.counters["writes_per_op"] = double(io.writes) / double(ops);
    state.counters["engine_s"] = engine / double(state.iterations());
    state.counters["floor_s"] = floor / double(state.iterations());
    state.counters["ratio"] = best_engine / best_floor;
    state.counters["ratio_of_sums"] = engine / floor;
    state.counters["alloc_change"] = double(alloc_change);
  }
};

std::vector<uint64_t> random_keys(int n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(n);
  for (auto &k : keys) k = rng();
  return keys;
}

void BM_StoreRandomKeys(benchmark::State &state) {
  Session s;
  auto keys = random_keys(kStores, 1);
  Totals t;
  for (auto _ : state) {
    int32_t handle = s.open_new_index(s.file("STORE.IX3"));
    uint8_t key[8];
    AccessPack p{STORE_KEY_XB, 0, handle, 1, nullptr, key, nullptr};
    intptr_t before = alloc_counts();
    IoCount io;
    io.start();
    auto start = Clock::now();
    for (uint64_t k : keys) {
      put_key(key, k);
      p.stat = 0;
      if (engine_call(&p) != 0 && p.stat != XB_KEY_EXISTS) state.SkipWithError("store failed");
    }
    double engine = seconds_since(start);
    io.stop();
    t.record(engine, io, before, kStores, s.file("STORE.IX3"));
    s.close(handle);
  }
  t.report(state);
}

void BM_EqualKeyLookups(benchmark::State &state) {
  Session s;
  auto keys = random_keys(kStores, 2);
  int32_t handle = s.open_new_index(s.file("EQUAL.IX3"));
  uint8_t key[8];
  AccessPack store{STORE_KEY_XB, 0, handle, 1, nullptr, key, nullptr};
  for (uint64_t k : keys) {
    put_key(key, k);
    store.stat = 0;
    engine_call(&store);
  }
  std::mt19937 rng(3);
  Totals t;
  for (auto _ : state) {
    AccessPack p{EQUAL_KEY_XB, 0, handle, 0, nullptr, key, nullptr};
    intptr_t before = alloc_counts();
    IoCount io;
    io.start();
    auto start = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
      put_key(key, keys[rng() % keys.size()]);
      p.stat = 0;
      if (engine_call(&p) != 0) state.SkipWithError("EQUAL_KEY_XB failed");
    }
    double engine = seconds_since(start);
    io.stop();
    t.record(engine, io, before, kLookups, s.file("EQUAL.IX3"));
  }
  t.report(state);
  s.close(handle);
}

void BM_WalkMillionKeys(benchmark::State &state) {
  Session s;
  int32_t handle = s.open_new_index(s.file("WALK.IX3"));
  auto keys = random_keys(kWalkKeys, 4);
  uint8_t key[8];
  AccessPack store{STORE_KEY_XB, 0, handle, 1, nullptr, key, nullptr};
  for (uint64_t k : keys) {
    put_key(key, k);
    store.stat = 0;
    engine_call(&store);
  }
  Totals t;
  for (auto _ : state) {
    intptr_t before = alloc_counts();
    IoCount io;
    io.start();
    auto start = Clock::now();
    AccessPack p{FIRST_KEY_XB, 0, handle, 0, nullptr, key, nullptr};
    long walked = 0;
    for (int32_t rc = engine_call(&p); rc == 0; rc = engine_call(&p)) {
      ++walked;
      p.func = NEXT_KEY_XB;
      p.stat = 0;
    }
    double engine = seconds_since(start);
    io.stop();
    if (walked < kWalkKeys - 100) state.SkipWithError("walk ended early");
    t.record(engine, io, before, walked, s.file("WALK.IX3"));
  }
  t.report(state);
  s.close(handle);
}

BENCHMARK(BM_StoreRandomKeys)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EqualKeyLookups)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkMillionKeys)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
