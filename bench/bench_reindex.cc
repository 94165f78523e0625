// REINDEX_XB and the key-and-record walk against floors measured in the same run.
//
// Reindex: 1,000,000 and 5,000,000 records of the demo's 56-byte table with an 8-byte key
// ("SUBSTR(SSN,2,8)"), keys in ascending and in random order, work buffer at 393216 bytes
// and at its default of 147456. Floor: the same (key, record number) entries sorted in memory
// with std::sort, plus one sequential write of a file of the index's size, committed as the
// rebuild's final header commit commits its nodes. "ratio" is the engine's time against that
// floor, "ratio_uncommitted" against the floor without the commit; "peak_rss_mb" the growth
// of the process's peak resident memory during the call (the high-water mark is reset before
// it); "runs" the runs written.
// With scan:1 the merge scans every run for each entry instead of using its tournament tree.
//
// Walk: GET_FIRST_XB / GET_NEXT_XB over 1,000,000 keys and records, against a floor of the
// key walk (FIRST_KEY_XB / NEXT_KEY_XB) plus one positional read of each record.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "composite/composite_int.h"
#include "tavrin.h"

namespace {

using tavrin_bench::Clock;
using tavrin_bench::demo_fields;
using tavrin_bench::seconds_since;

constexpr uint32_t kRecordLength = 56;
constexpr uint32_t kHeaderLength = 193;
constexpr uint32_t kKeyLength = 8;
constexpr int32_t kNodeSize = 512;


// The SSN numbers of the records in file order: 0 to n - 1, ascending or shuffled.
std::vector<uint32_t> ssn_numbers(int n, bool random) {
  std::vector<uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  if (random) std::shuffle(v.begin(), v.end(), std::mt19937(7));
  return v;
}

void fill_record(uint8_t *rec, uint32_t ssn) {
  char text[64];
  std::snprintf(text, sizeof text, "%09u%-16s%-16s%08d%-6s", ssn, "LASTNAME", "FIRSTNAME",
                20240101, "SALES");
  rec[0] = 0x20;
  std::memcpy(rec + 1, text, kRecordLength - 1);
}

long status_kb(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

class Session : public tavrin_bench::EngineSession {
 public:
  // The demo table with the records of numbers, written into the file behind the header the
  // engine made; opened. Gives the data file's handle.
  int32_t make_table(const std::string &name, const std::vector<uint32_t> &numbers) {
    std::vector<uint8_t> fields = demo_fields();
    close(create_and_open(name, 5, fields, 3));
    int fd = ::open(name.c_str(), O_RDWR);
    std::vector<uint8_t> chunk;
    off_t at = kHeaderLength;
    for (size_t i = 0; i < numbers.size(); ++i) {
      uint8_t rec[kRecordLength];
      fill_record(rec, numbers[i]);
      chunk.insert(chunk.end(), rec, rec + kRecordLength);
      if (chunk.size() >= (1u << 20) || i + 1 == numbers.size()) {
        if (::pwrite(fd, chunk.data(), chunk.size(), at) < 0) std::abort();
        at += static_cast<off_t>(chunk.size());
        chunk.clear();
      }
    }
    uint8_t eof = 0x1A;
    if (::pwrite(fd, &eof, 1, at) < 0) std::abort();
    uint32_t count = static_cast<uint32_t>(numbers.size());
    uint8_t c[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16),
                    uint8_t(count >> 24)};
    if (::pwrite(fd, c, 4, 4) < 0) std::abort();
    ::close(fd);
    OpenDataPack o{OPEN_DATA_XB, 0, 0, name.c_str(), 66};
    engine_call(&o);
    return o.handle;
  }
  int32_t make_index(const std::string &name, int32_t data) {
    std::remove(name.c_str());
    CreateIndexPack c{CREATE_INDEX_XB, 0, name.c_str(), "SUBSTR(SSN,2,8)", data, 1, 0, 0, nullptr,
                      kNodeSize};
    if (engine_call(&c) != 0) return 0;
    OpenIndexPack o{OPEN_INDEX_XB, 0, 0, name.c_str(), 66, data};
    engine_call(&o);
    return o.handle;
  }
};

// Floor of the rebuild: the entries sorted in memory, then one sequential write of bytes,
// committed when commit is set (the rebuild's final header commit flushes its nodes too).
double floor_sort_and_write(const std::vector<uint32_t> &numbers, const std::string &name,
                            long bytes, bool commit) {
  struct Entry {
    uint8_t key[kKeyLength];
    uint32_t recno;
  };
  std::vector<Entry> entries(numbers.size());
  auto start = Clock::now();
  for (size_t i = 0; i < numbers.size(); ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "%09u", numbers[i]);
    std::memcpy(entries[i].key, text + 1, kKeyLength);
    entries[i].recno = static_cast<uint32_t>(i + 1);
  }
  double build = seconds_since(start);
  start = Clock::now();
  std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
    return std::memcmp(a.key, b.key, kKeyLength) < 0;
  });
  std::vector<uint8_t> block(1 << 20, 0);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  for (long done = 0; done < bytes;) {
    long n = std::min<long>(static_cast<long>(block.size()), bytes - done);
    if (::write(fd, block.data(), n) != n) break;
    done += n;
  }
  if (commit) ::fsync(fd);
  ::close(fd);
  benchmark::DoNotOptimize(entries.data());
  (void)build;  // making the entries is not part of the floor
  return seconds_since(start);
}

long file_bytes(const std::string &name) {
  std::ifstream in(name, std::ios::binary | std::ios::ate);
  return static_cast<long>(in.tellg());
}

// Arguments: records, random order (0/1), system variable 33, and (optional) 1 to pick each
// merged entry by scanning every run instead of the tournament tree.
void BM_Reindex(benchmark::State &state) {
  const int records = static_cast<int>(state.range(0));
  const bool random = state.range(1) != 0;
  tavrin::set_reindex_merge_by_scan(state.range(3) != 0);
  Session s;
  std::vector<uint32_t> numbers = ssn_numbers(records, random);
  int32_t data = s.make_table(s.file("T.DBF"), numbers);
  int32_t index = s.make_index(s.file("T.IX3"), data);
  SysvarPack sv{SET_SYSVARS, 0, XB_SV_REINDEX_BUFFER, static_cast<intptr_t>(state.range(2))};
  engine_call(&sv);
  SysvarPack dir{SET_SYSVARS, 0, XB_SV_WORK_DIR,
                 reinterpret_cast<intptr_t>(s.file("").c_str())};
  std::string work = s.file("");
  dir.value = reinterpret_cast<intptr_t>(work.c_str());
  engine_call(&dir);
  double best = 1e300, best_floor = 1e300, best_floor_uncommitted = 1e300;
  long peak_kb = 0;
  for (auto _ : state) {
    long rss_before = status_kb("VmRSS:");
    reset_peak_rss();
    auto start = Clock::now();
    AccessPack p{REINDEX_XB, 0, index, 0, nullptr, nullptr, nullptr};
    if (engine_call(&p) != 0) state.SkipWithError("REINDEX_XB failed");
    double t = seconds_since(start);
    peak_kb = std::max(peak_kb, status_kb("VmHWM:") - rss_before);
    best = std::min(best, t);
    state.SetIterationTime(t);
    long bytes = file_bytes(s.file("T.IX3"));
    best_floor = std::min(best_floor, floor_sort_and_write(numbers, s.file("FLOOR"), bytes, true));
    best_floor_uncommitted = std::min(
        best_floor_uncommitted, floor_sort_and_write(numbers, s.file("FLOOR"), bytes, false));
  }
  uint32_t buffer = static_cast<uint32_t>(state.range(2) == 0 ? 147456 : state.range(2));
  uint32_t key_area = (buffer - 1024) * 2 / 3 & ~255u;
  uint32_t block = key_area / 2 / kRecordLength;
  uint32_t run = (key_area / (kKeyLength + 4) - 1) / block * block;
  state.counters["runs"] = double((records + run - 1) / run);
  state.counters["engine_s"] = best;
  state.counters["floor_s"] = best_floor;
  state.counters["ratio"] = best / best_floor;
  state.counters["ratio_uncommitted"] = best / best_floor_uncommitted;
  state.counters["peak_rss_mb"] = double(peak_kb) / 1024.0;
  s.close(data);
  tavrin::set_reindex_merge_by_scan(false);
}
BENCHMARK(BM_Reindex)
    ->ArgsProduct({{1000000, 5000000}, {0, 1}, {393216, 0}, {0}})
    ->ArgNames({"records", "random", "buffer", "scan"})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The merge by a scan of every run, for the comparison: its cost per key grows with the runs.
BENCHMARK(BM_Reindex)
    ->ArgsProduct({{1000000, 2000000}, {1}, {0}, {1}})
    ->ArgNames({"records", "random", "buffer", "scan"})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One walk of the index with first/next of the given functions; gives the time.
double walk(int32_t index, int32_t first, int32_t next, uint8_t *record, long *steps) {
  uint8_t key[kKeyLength];
  AccessPack p{first, 0, index, 0, record, key, nullptr};
  auto start = Clock::now();
  long n = 0;
  while (engine_call(&p) == 0) {
    ++n;
    p.func = next;
  }
  *steps = n;
  return seconds_since(start);
}

// Floor: the key walk plus one positional read of each key's record.
double floor_walk(int32_t index, const std::string &data_name, uint8_t *record) {
  int fd = ::open(data_name.c_str(), O_RDONLY);
  uint8_t key[kKeyLength];
  AccessPack p{FIRST_KEY_XB, 0, index, 0, nullptr, key, nullptr};
  auto start = Clock::now();
  while (engine_call(&p) == 0) {
    off_t at = kHeaderLength + off_t(p.recno - 1) * kRecordLength;
    if (::pread(fd, record, kRecordLength, at) < 0) break;
    p.func = NEXT_KEY_XB;
  }
  double t = seconds_since(start);
  ::close(fd);
  return t;
}

void BM_GetNextWalk(benchmark::State &state) {
  const int records = 1000000;
  Session s;
  int32_t data = s.make_table(s.file("W.DBF"), ssn_numbers(records, state.range(0) != 0));
  int32_t index = s.make_index(s.file("W.IX3"), data);
  AccessPack re{REINDEX_XB, 0, index, 0, nullptr, nullptr, nullptr};
  if (engine_call(&re) != 0) state.SkipWithError("REINDEX_XB failed");
  std::vector<uint8_t> record(kRecordLength);
  double best = 1e300, best_floor = 1e300;
  long steps = 0;
  for (auto _ : state) {
    double t = walk(index, GET_FIRST_XB, GET_NEXT_XB, record.data(), &steps);
    state.SetIterationTime(t);
    best = std::min(best, t);
    best_floor = std::min(best_floor, floor_walk(index, s.file("W.DBF"), record.data()));
  }
  if (steps != records) state.SkipWithError("the walk missed records");
  state.counters["engine_s"] = best;
  state.counters["floor_s"] = best_floor;
  state.counters["ratio"] = best / best_floor;
  s.close(data);
}
BENCHMARK(BM_GetNextWalk)
    ->ArgNames({"random"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
