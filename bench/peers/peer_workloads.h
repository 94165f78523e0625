// The workloads the peer comparison runs, the data they share, and the runners: one per
// engine, each running every workload once in a fresh scratch directory and giving its times.
// All runners build their data from the same generators, so every engine stores the same
// records, keys and memos in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace peers {

enum Workload : int {
  kAddRecords,
  kStoreKeys,
  kEqualKeys,
  kWalkKeys,
  kWalkKeysBatched,
  kReindex,
  kGetEqual,
  kWalkRecords,
  kInsertTwoIndexes,
  kAddMemos,
  kReadMemos,
  kWorkloadCount
};

struct WorkloadInfo {
  const char *name;
  bool writes;  // the floor is one sequential write of its bytes, else a memory copy
  bool bulk;    // a bulk load, run in the bulk-only run too
};

inline const WorkloadInfo &workload_info(int w) {
  static const WorkloadInfo table[kWorkloadCount] = {
      {"add records (64 bytes)", true, true},
      {"store random 8-byte keys", true, true},
      {"EQUAL_KEY_XB random look-ups", false, false},
      {"key walk", false, false},
      {"key walk by NEXT_KEYS_XB, 256 a call (peers: their walk)", false, false},
      {"reindex / CREATE INDEX", true, true},
      {"GET_EQUAL_XB random look-ups", false, false},
      {"record walk through the index", false, false},
      {"INSERT_XB, two unique indexes", true, true},
      {"add memos of 20 to 200 bytes", true, true},
      {"read memos back", false, false},
  };
  return table[w];
}

// The bulk-only run (bench_peers --bulk) runs the bulk loads and skips the rest.
inline bool &bulk_only() {
  static bool only = false;
  return only;
}
inline bool runs(int w) { return !bulk_only() || workload_info(w).bulk; }

// Outcome of one workload on one engine: seconds, or a reason it did not run.
struct Timing {
  double seconds = -1;    // < 0: not run
  int32_t skipped = 0;    // the engine's code when it refused the workload
  bool failed = false;
};

struct RunResult {
  Timing t[kWorkloadCount];
  long peak_rss_kib = 0;
  uint64_t mapped_bytes = 0;  // Tavrin: bytes its views mapped at the end of the run
};

// ---- Shared data ------------------------------------------------------------------------------

constexpr uint32_t kRecordLength = 64;  // delete mark + KEY C16 + ALT C16 + NAME C20 + QTY N11
constexpr uint32_t kKeyField = 16;

// A bijective 64-bit mix: distinct inputs give distinct outputs, so keys made from it are unique.
inline uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline void hex16(uint64_t v, char *out) {
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = digits[v & 15];
}

// Record i (0-based) of the record workloads: its KEY and ALT fields are unique.
inline void make_record(uint64_t i, uint8_t *rec) {
  rec[0] = ' ';
  hex16(mix64(i * 2 + 1), reinterpret_cast<char *>(rec + 1));
  hex16(mix64(i * 2 + 2) ^ 0x5555555555555555ull, reinterpret_cast<char *>(rec + 17));
  std::memset(rec + 33, ' ', 20);
  std::memcpy(rec + 33, "CUSTOMER NAME", 13);
  char qty[12];
  uint64_t q = mix64(i + 77) % 100000;
  for (int k = 10; k >= 0; --k) {
    qty[k] = (k >= 5 || q != 0) ? char('0' + q % 10) : ' ';
    q /= 10;
  }
  std::memcpy(rec + 53, qty, 11);
}

// Key i of the key workloads: 8 bytes, high byte first, unique.
inline void make_key(uint64_t i, uint8_t *key) {
  uint64_t v = mix64(i ^ 0xABCDEF0123456789ull);
  for (int b = 0; b < 8; ++b) key[b] = uint8_t(v >> (56 - 8 * b));
}

// Look-up order: n indexes into 0..n-1 from a fixed seed.
inline std::vector<uint32_t> lookup_order(uint32_t n) {
  std::vector<uint32_t> order(n);
  uint64_t s = 12345;
  for (auto &o : order) {
    s = mix64(s);
    o = uint32_t(s % n);
  }
  return order;
}

inline uint32_t memo_length(uint64_t i) { return 20 + uint32_t((i * 7919u) % 181u); }

inline const uint8_t *memo_bytes() {
  static uint8_t data[200];
  static bool made = false;
  if (!made) {
    for (int k = 0; k < 200; ++k) data[k] = uint8_t('a' + k % 26);
    made = true;
  }
  return data;
}

// The records and keys of a run, made before any phase is timed.
struct Data {
  std::vector<uint8_t> records;  // n records
  std::vector<uint8_t> keys;     // n keys of 8 bytes
  explicit Data(uint32_t n) : records(size_t(n) * kRecordLength), keys(size_t(n) * 8) {
    for (uint32_t i = 0; i < n; ++i) {
      make_record(i, &records[size_t(i) * kRecordLength]);
      make_key(i, &keys[size_t(i) * 8]);
    }
  }
  void record(uint32_t i, uint8_t *out) const {
    std::memcpy(out, &records[size_t(i) * kRecordLength], kRecordLength);
  }
  void key(uint32_t i, uint8_t *out) const { std::memcpy(out, &keys[size_t(i) * 8], 8); }
};

// Bytes the workload moves, for the floors: payload per operation.
uint64_t payload_bytes(int w, uint32_t n);

// ---- Runners --------------------------------------------------------------------------------

// Each runs every workload at n operations in dir and fills result; false when the engine
// could not be started at all.
// plain_io: positional reads and writes for every file, as on a remote drive; journal: every
// file opened with XB_OPEN_JOURNAL.
bool run_tavrin(const std::string &dir, uint32_t n, bool plain_io, bool journal,
                RunResult *result);
bool run_sqlite(const std::string &dir, uint32_t n, bool fast_settings, RunResult *result);
bool run_lmdb(const std::string &dir, uint32_t n, RunResult *result);
// The floors: every workload's bytes moved by memory copies or one large sequential write;
// and one positional read or write per operation.
bool run_bytes_floor(const std::string &dir, uint32_t n, RunResult *result);
bool run_per_op_floor(const std::string &dir, uint32_t n, RunResult *result);

// ---- Lock cycles ------------------------------------------------------------------------------

// One engine's side of the lock cycles: files made in dir by the setup, opened by each worker
// process, which runs `cycles` cycles of lock, one insert of a record with two unique keys,
// unlock. Record numbers from `first` up, so that workers insert distinct keys.
enum CycleEngine : int { kCycleTavrin, kCycleTavrinJournal, kCycleTavrinJournalRedo,
                         kCycleTavrinJournalNoSync, kCycleSqliteFull, kCycleSqliteWal,
                         kCycleEngineCount };
struct CycleWorker {
  virtual ~CycleWorker() = default;
  virtual bool cycle(uint64_t record) = 0;  // one whole cycle; false on a failure
};
bool setup_tavrin_cycles(const std::string &dir);
CycleWorker *open_tavrin_cycles(const std::string &dir, bool journal);
bool setup_sqlite_cycles(const std::string &dir, bool wal);
CycleWorker *open_sqlite_cycles(const std::string &dir, bool wal);
// bench_peers --cycles [N [ROW]]: every row (or those whose name starts with ROW), three
// rounds, one and two processes; prints the table.
int run_lock_cycles(uint32_t cycles, const char *only);

}  // namespace peers
