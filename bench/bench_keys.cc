// Key building and key comparison against floors measured in the same run: building the keys
// "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)" of 1,000,000 records of the demo's table against a plain
// copy of the same record bytes into the same key slots, and comparing 10,000,000 pairs of
// 8-byte keys under sort codes 1 and 2 against memcmp. Each result's "ratio" counter is the
// engine's time divided by the floor's.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "core/engine_state.h"
#include "data/data.h"
#include "index/index.h"
#include "index/ix3_format.h"
#include "index/keys.h"
#include "tavrin.h"

namespace {

using tavrin::ix3::header_u32;

constexpr size_t kRecords = 1000000;
constexpr size_t kPairs = 10000000;
constexpr size_t kPoolKeys = 1 << 16;
constexpr uint32_t kRecordLength = 56;  // SSN C 9, LNAME C 16, FNAME C 16, HIRED D 8, DEPT C 6
constexpr int32_t kDataHandle = 0x7000001;
constexpr int32_t kIndexHandle = 0x7000002;

// The engine started, a demo-table data block and an index over it in the registry, the
// records, and a pool of keys built from them.
struct World {
  DataControlBlock *data = nullptr;
  IndexControlBlock *index = nullptr;
  std::vector<uint8_t> records;
  std::vector<uint8_t> keys;  // kRecords keys of 8 bytes
  std::vector<uint8_t> pool;  // kPoolKeys keys of 8 bytes

  World() {
    InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
    engine_call(&init);
    make_data_block();
    make_index_block();
    make_records();
    keys.resize(kRecords * 8);
    pool.resize(kPoolKeys * 8);
    for (size_t i = 0; i < kPoolKeys; ++i) {
      tavrin::build_key_builtin(index, kRecordLength, record(i * 13 % kRecords),
                                pool.data() + i * 8);
    }
  }

  uint8_t *record(size_t i) { return records.data() + i * kRecordLength; }
  uint8_t *key_slot(size_t i) { return keys.data() + i * 8; }

  void make_data_block() {
    struct Field {
      const char *name;
      char type;
      uint8_t length;
    };
    const Field fields[] = {{"SSN", 'C', 9},
                            {"LNAME", 'C', 16},
                            {"FNAME", 'C', 16},
                            {"HIRED", 'D', 8},
                            {"DEPT", 'C', 6}};
    uint32_t header_len = 32 + 32 * 5 + 1;
    tavrin::engine_alloc_as(offsetof(DataControlBlock, header) + header_len, &data);
    data->kind = XB_KIND_DATA;
    data->field_count = 5;
    uint8_t *h = tavrin::data_header(data);
    for (int i = 0; i < 5; ++i) {
      std::memcpy(h + 32 + 32 * i, fields[i].name, std::strlen(fields[i].name));
      h[32 + 32 * i + 11] = static_cast<uint8_t>(fields[i].type);
      h[32 + 32 * i + 16] = fields[i].length;
    }
    h[32 + 32 * 5] = 0x0D;
    tavrin::put_u16le(h + 8, static_cast<uint16_t>(header_len));
    tavrin::put_u16le(h + 10, kRecordLength);
    register_block(kDataHandle, data);
  }

  void make_index_block() {
    tavrin::engine_alloc_as(sizeof(IndexControlBlock), &index);
    index->data_handle = kDataHandle;
    tavrin::ix3::set_header_u32(index->header, tavrin::ix3::kSortFieldAt, 1);
    tavrin::copy_key_expression(index->header, "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)");
    int32_t keylen = 0;
    tavrin::compile_key_expression(data, index, &keylen);
    tavrin::ix3::set_header_u32(index->header, tavrin::ix3::kKeyLengthAt,
                                static_cast<uint32_t>(keylen));
    tavrin::build_default_collation(index->header + tavrin::ix3::kCollationAt);
    register_block(kIndexHandle, index);
  }

  // Registry changes are made holding the engine mutex, as the engine's own opens do.
  static void register_block(int32_t handle, void *block) {
    auto *mutex = reinterpret_cast<pthread_mutex_t *>(tavrin::sysvar(XB_SV_MUTEX));
    pthread_mutex_lock(mutex);
    tavrin::engine_mutex_note_taken();
    int slot = 0;
    tavrin::registry_find_free(&slot);
    tavrin::registry_set(slot, handle, block);
    tavrin::engine_mutex_note_released();
    pthread_mutex_unlock(mutex);
  }

  // Surnames of mixed case with shared beginnings, nine random digits of SSN.
  void make_records() {
    static const char *const kNames[] = {
        "SMITH",    "SMITHSON", "Smithers", "JOHNSON", "Johns",   "WILLIAMS", "Williamson",
        "BROWN",    "Browne",   "JONES",    "Jonas",   "MILLER",  "Millard",  "DAVIS",
        "Davidson", "GARCIA",   "Garcon",   "MARTIN",  "Martinez", "ANDERSON", "Andrews",
        "TAYLOR",   "Tayler",   "THOMAS",   "Thompson", "MOORE",  "Moorhead", "WHITE",
        "Whitaker", "HARRIS",   "Harrison", "CLARK",   "Clarkson", "LEWIS",  "Lewinsky",
        "WALKER",   "Walken",   "HALL",     "Hallett",  "YOUNG"};
    std::mt19937 rng(12345);
    records.assign(kRecords * kRecordLength, ' ');
    for (size_t i = 0; i < kRecords; ++i) {
      uint8_t *r = record(i);
      const char *name = kNames[rng() % (sizeof kNames / sizeof *kNames)];
      std::memcpy(r + 10, name, std::strlen(name));
      for (int d = 0; d < 9; ++d) r[1 + d] = static_cast<uint8_t>('0' + rng() % 10);
    }
  }
};

World &world() {
  static World w;
  return w;
}

template <typename F>
double seconds(F &&f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs floor and engine alternately in every iteration and reports the engine's time with
// the ratio of the two totals.
template <typename Floor, typename Engine>
void run_against_floor(benchmark::State &state, size_t ops, Floor &&floor, Engine &&engine) {
  double floor_total = 0, engine_total = 0;
  for (auto _ : state) {
    floor_total += seconds(floor);
    double t = seconds(engine);
    engine_total += t;
    state.SetIterationTime(t);
  }
  double n = static_cast<double>(state.iterations()) * static_cast<double>(ops);
  state.counters["floor_ns"] = floor_total * 1e9 / n;
  state.counters["engine_ns"] = engine_total * 1e9 / n;
  state.counters["ratio"] = engine_total / floor_total;
}

// The floor copies the component byte ranges, read from a table at run time as the builder
// reads them, from each record into its key slot.
void copy_key_bytes(World &w) {
  struct Span {
    uint32_t from, length;
  };
  Span spans[2] = {{1 + 9, 4}, {1 + 5, 4}};
  benchmark::DoNotOptimize(spans);
  for (size_t i = 0; i < kRecords; ++i) {
    uint8_t *out = w.key_slot(i);
    const uint8_t *r = w.record(i);
    uint32_t at = 0;
    for (const Span &s : spans) {
      std::memcpy(out + at, r + s.from, s.length);
      at += s.length;
    }
  }
  benchmark::ClobberMemory();
}

void BM_BuildKeysThroughHandle(benchmark::State &state) {
  World &w = world();
  run_against_floor(
      state, kRecords, [&] { copy_key_bytes(w); },
      [&] {
        int32_t keylen = 0, sort_field = 0;
        for (size_t i = 0; i < kRecords; ++i) {
          tavrin::builtin_key_builder(kIndexHandle, w.record(i), w.key_slot(i), &keylen,
                                      &sort_field);
        }
        benchmark::ClobberMemory();
      });
}

void BM_BuildKeysDirect(benchmark::State &state) {
  World &w = world();
  run_against_floor(
      state, kRecords, [&] { copy_key_bytes(w); },
      [&] {
        for (size_t i = 0; i < kRecords; ++i) {
          tavrin::build_key_builtin(w.index, kRecordLength, w.record(i), w.key_slot(i));
        }
        benchmark::ClobberMemory();
      });
}

// Pair i: two pool keys picked by a fixed scramble of i, the same for floor and engine.
inline const uint8_t *pair_first(const World &w, size_t i) {
  return w.pool.data() + (i & (kPoolKeys - 1)) * 8;
}
inline const uint8_t *pair_second(const World &w, size_t i) {
  return w.pool.data() + ((i * 40503u + 12345u) >> 3 & (kPoolKeys - 1)) * 8;
}

void compare_against_memcmp(benchmark::State &state, uint32_t sort_code) {
  World &w = world();
  tavrin::ix3::set_header_u32(w.index->header, tavrin::ix3::kSortFieldAt, sort_code);
  size_t keylen = 8;
  benchmark::DoNotOptimize(keylen);
  run_against_floor(
      state, kPairs,
      [&] {
        long sum = 0;
        for (size_t i = 0; i < kPairs; ++i) {
          sum += std::memcmp(pair_first(w, i), pair_second(w, i), keylen) < 0;
        }
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        long sum = 0;
        for (size_t i = 0; i < kPairs; ++i) {
          sum += tavrin::compare_builtin(w.index, pair_first(w, i), pair_second(w, i),
                                         static_cast<int32_t>(keylen)) < 0;
        }
        benchmark::DoNotOptimize(sum);
      });
  tavrin::ix3::set_header_u32(w.index->header, tavrin::ix3::kSortFieldAt, 1);
}

void BM_CompareCode1(benchmark::State &state) { compare_against_memcmp(state, 1); }
void BM_CompareCode2(benchmark::State &state) { compare_against_memcmp(state, 2); }

BENCHMARK(BM_BuildKeysThroughHandle)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_BuildKeysDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_CompareCode1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_CompareCode2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
