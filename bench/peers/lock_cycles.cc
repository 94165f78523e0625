// The lock cycles: lock a data file with its two unique indexes, insert one record, unlock,
// on files opened for sharing, against SQLite's BEGIN IMMEDIATE; INSERT; COMMIT. Each row runs
// in fresh files made by a setup process; then one or two worker processes (each its own
// cycles on the same files, the waiting lock or the busy timeout serving the contention) start
// together, and the row's time is the wall time until the last of them is done.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "peer_workloads.h"

namespace peers {

namespace {

using tavrin_bench::Clock;
using tavrin_bench::seconds_since;

constexpr int kCycleRounds = 3;
constexpr uint32_t kDefaultCycles = 1000;

const char *const kCycleNames[kCycleEngineCount] = {
    "Tavrin, no journal",
    "Tavrin, journal (syncs on)",
    "Tavrin, journal, TAVRIN_JOURNAL_REDO=1",
    "Tavrin, journal, TAVRIN_JOURNAL_SYNC=0",
    "SQLite, rollback journal, synchronous=FULL",
    "SQLite, WAL, synchronous=NORMAL",
};

bool is_sqlite(int engine) { return engine == kCycleSqliteFull || engine == kCycleSqliteWal; }

std::string cycle_dir() {
  const char *base = std::getenv("TAVRIN_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/tavrin_cycles_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

bool child_succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The files of a row, made in a process of their own so that no worker inherits engine state.
bool set_up(int engine, const std::string &dir) {
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = is_sqlite(engine) ? setup_sqlite_cycles(dir, engine == kCycleSqliteWal)
                                : setup_tavrin_cycles(dir);
    _exit(ok ? 0 : 1);
  }
  return child_succeeded(pid);
}

// A worker: opens the files, says it is ready, waits for the start, runs its cycles.
[[noreturn]] void work(int engine, const std::string &dir, int worker, int workers,
                       uint32_t cycles, int ready_fd, int go_fd) {
  // Read by the engine when it first needs it, so set before any engine call.
  if (engine == kCycleTavrinJournalNoSync) setenv("TAVRIN_JOURNAL_SYNC", "0", 1);
  if (engine == kCycleTavrinJournalRedo) setenv("TAVRIN_JOURNAL_REDO", "1", 1);
  std::unique_ptr<CycleWorker> w(
      is_sqlite(engine) ? open_sqlite_cycles(dir, engine == kCycleSqliteWal)
                        : open_tavrin_cycles(dir, engine != kCycleTavrin));
  char state = w != nullptr ? 'r' : 'f';
  char go = 0;
  if (write(ready_fd, &state, 1) != 1 || w == nullptr || read(go_fd, &go, 1) != 1) _exit(1);
  for (uint32_t i = 0; i < cycles; ++i) {
    if (!w->cycle(uint64_t(i) * uint64_t(workers) + uint64_t(worker))) _exit(1);
  }
  w.reset();
  _exit(0);
}

// One row's run: wall seconds until every worker is done, or a negative value on a failure.
double run_row(int engine, int workers, uint32_t cycles) {
  std::string dir = cycle_dir();
  if (dir.empty()) return -1;
  double seconds = -1;
  int ready[2], go[2];
  if (set_up(engine, dir) && pipe(ready) == 0) {
    if (pipe(go) == 0) {
      std::vector<pid_t> pids;
      for (int k = 0; k < workers; ++k) {
        pid_t pid = fork();
        if (pid == 0) work(engine, dir, k, workers, cycles, ready[1], go[0]);
        if (pid > 0) pids.push_back(pid);
      }
      bool all_ready = pids.size() == size_t(workers);
      for (size_t k = 0; k < pids.size(); ++k) {
        char state = 0;
        if (read(ready[0], &state, 1) != 1 || state != 'r') all_ready = false;
      }
      auto start = Clock::now();
      for (size_t k = 0; k < pids.size(); ++k) {
        char byte = 'g';
        if (write(go[1], &byte, 1) != 1) all_ready = false;
      }
      ::close(go[1]);  // a worker left waiting sees the end and leaves
      bool all_done = true;
      for (pid_t pid : pids) all_done = child_succeeded(pid) && all_done;
      double elapsed = seconds_since(start);
      if (all_ready && all_done) seconds = elapsed;
      ::close(go[0]);
    }
    ::close(ready[0]);
    ::close(ready[1]);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return seconds;
}

double median(std::vector<double> v) {
  if (v.empty() || *std::min_element(v.begin(), v.end()) < 0) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The row each Tavrin row is set against, with its target (0: none).
struct Pairing {
  int against;
  double target;
};
Pairing pairing(int engine) {
  switch (engine) {
    case kCycleTavrin: return {kCycleSqliteWal, 0};
    case kCycleTavrinJournal: return {kCycleSqliteFull, 0};
    case kCycleTavrinJournalRedo: return {kCycleSqliteFull, 0.5};
    case kCycleTavrinJournalNoSync: return {kCycleSqliteWal, 2};
    default: return {-1, 0};
  }
}

}  // namespace

int run_lock_cycles(uint32_t cycles, const char *only) {
  if (cycles == 0) cycles = kDefaultCycles;
  // A row name's start picks the rows to run (for profiling one with strace or perf).
  auto selected = [only](int engine) {
    return only == nullptr || std::strncmp(kCycleNames[engine], only, std::strlen(only)) == 0;
  };
  // seconds[workers - 1][engine][round]
  std::vector<double> seconds[2][kCycleEngineCount];
  for (int workers = 1; workers <= 2; ++workers) {
    for (int round = 0; round < kCycleRounds; ++round) {
      for (int k = 0; k < kCycleEngineCount; ++k) {
        int engine = (k + round) % kCycleEngineCount;
        if (!selected(engine)) continue;
        std::fprintf(stderr, "%s, %d process(es), round %d\n", kCycleNames[engine], workers,
                     round + 1);
        double s = run_row(engine, workers, cycles);
        if (s < 0) std::fprintf(stderr, "  did not run\n");
        seconds[workers - 1][engine].push_back(s);
      }
    }
  }
  std::printf("\nLock cycles: %u cycles a process; medians of %d interleaved rounds.\n\n", cycles,
              kCycleRounds);
  std::printf("| cycle | processes | seconds | us a cycle | against | ratio | target |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (int workers = 1; workers <= 2; ++workers) {
    double med[kCycleEngineCount];
    for (int e = 0; e < kCycleEngineCount; ++e) med[e] = median(seconds[workers - 1][e]);
    for (int e = 0; e < kCycleEngineCount; ++e) {
      const double total_cycles = double(cycles) * workers;
      if (!selected(e)) continue;
      std::printf("| %s | %d |", kCycleNames[e], workers);
      if (med[e] < 0) {
        std::printf(" failed | | | | |\n");
        continue;
      }
      std::printf(" %.3f | %.1f |", med[e], med[e] * 1e6 / total_cycles);
      Pairing p = pairing(e);
      if (p.against < 0 || med[p.against] <= 0) {
        std::printf(" | | |\n");
        continue;
      }
      const double ratio = med[e] / med[p.against];
      char target[32] = "";
      if (p.target > 0) {
        std::snprintf(target, sizeof target, "at most %.1f: %s", p.target,
                      ratio <= p.target ? "met" : "missed");
      }
      std::printf(" %s | %.2f | %s |\n", kCycleNames[p.against], ratio, target);
    }
  }
  return 0;
}

}  // namespace peers
