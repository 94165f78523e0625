// Tavrin beside SQLite and LMDB: the same workloads on the same data, at N and at 10 N
// operations (N from the first argument, default 100,000; a second argument picks engines by
// name or by the start of their names), three rounds each with the engines interleaved in a
// rotating order. With --bulk first, one round of the bulk loads alone at one size (the next
// argument, default 5,000,000). Every run is a child process of its own in a fresh
// scratch directory (TAVRIN_BENCH_DIR picks the file system; /tmp by default), so that no
// engine warms another's caches in memory and each one's peak resident memory is its own.
// With --journal first, the bulk loads at one size (default 1,000,000), three rounds of Tavrin
// with and without the rollback journal. With --cycles first, the lock, insert, unlock cycles
// (lock_cycles.cc). Prints one table of medians (seconds) and of ratios.
#include <stdlib.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "peer_workloads.h"

namespace {

using peers::RunResult;
using peers::Timing;

enum Engine : int { kTavrin, kTavrinPlain, kTavrinJournal, kSqliteFast, kSqliteDefault, kLmdb,
                    kBytesFloor, kPerOpFloor, kEngineCount };
const char *const kEngineNames[kEngineCount] = {"Tavrin", "Tavrin plain I/O", "Tavrin journal",
                                                "SQLite", "SQLite defaults", "LMDB", "floor",
                                                "per-op floor"};
constexpr int kRounds = 3;

std::string scratch_dir() {
  const char *base = std::getenv("TAVRIN_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/tavrin_peers_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

bool run_engine(int engine, const std::string &dir, uint32_t n, RunResult *r) {
  switch (engine) {
    case kTavrin: return peers::run_tavrin(dir, n, false, false, r);
    case kTavrinPlain: return peers::run_tavrin(dir, n, true, false, r);
    case kTavrinJournal: return peers::run_tavrin(dir, n, false, true, r);
    case kSqliteFast: return peers::run_sqlite(dir, n, true, r);
    case kSqliteDefault: return peers::run_sqlite(dir, n, false, r);
    case kLmdb: return peers::run_lmdb(dir, n, r);
    case kBytesFloor: return peers::run_bytes_floor(dir, n, r);
    default: return peers::run_per_op_floor(dir, n, r);
  }
}

// Runs one engine in a child process; false when it could not run at all.
bool run_in_child(int engine, uint32_t n, RunResult *out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    RunResult r{};
    std::string dir = scratch_dir();
    bool ok = !dir.empty() && run_engine(engine, dir, n, &r);
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    if (ok && write(fds[1], &r, sizeof r) != ssize_t(sizeof r)) ok = false;
    _exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  RunResult r{};
  ssize_t got = read(fds[0], &r, sizeof r);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  if (got != ssize_t(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  r.peak_rss_kib = usage.ru_maxrss;
  *out = r;
  return true;
}

// The median of a cell over the rounds; a cell that did not run in every round has none.
struct Cell {
  double median = -1;
  int32_t skipped = 0;
  bool failed = false;
};

Cell median_of(const std::vector<Timing> &rounds) {
  Cell c;
  std::vector<double> v;
  for (const Timing &t : rounds) {
    if (t.skipped != 0) c.skipped = t.skipped;
    if (t.failed) c.failed = true;
    if (t.seconds >= 0) v.push_back(t.seconds);
  }
  if (v.size() != rounds.size() || v.empty()) return c;
  std::sort(v.begin(), v.end());
  c.median = v[v.size() / 2];
  return c;
}

std::string seconds_text(const Cell &c) {
  char buf[48];
  if (c.median >= 0) std::snprintf(buf, sizeof buf, "%.3f", c.median);
  else if (c.skipped != 0) std::snprintf(buf, sizeof buf, "not built (%d)", c.skipped);
  else std::snprintf(buf, sizeof buf, c.failed ? "failed" : "-");
  return buf;
}

std::string ratio_text(const Cell &a, const Cell &b) {
  if (a.median < 0 || b.median <= 0) return "-";
  char buf[32];
  double r = a.median / b.median;
  std::snprintf(buf, sizeof buf, r >= 100 ? "%.0f" : r >= 10 ? "%.1f" : "%.2f", r);
  return buf;
}

std::string with_commas(uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  // --cycles first: the lock, insert, unlock cycles on files opened for sharing.
  if (argc > 1 && std::strcmp(argv[1], "--cycles") == 0) {
    return peers::run_lock_cycles(argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 0,
                                  argc > 3 ? argv[3] : nullptr);
  }
  // --journal first: the bulk loads at one size (default 1,000,000), three rounds of Tavrin
  // with and without the rollback journal.
  const bool journal_only = argc > 1 && std::strcmp(argv[1], "--journal") == 0;
  // --bulk first: one round of the bulk loads only, at one size (default 5,000,000).
  const bool bulk = journal_only || (argc > 1 && std::strcmp(argv[1], "--bulk") == 0);
  if (bulk) {
    peers::bulk_only() = true;
    --argc;
    ++argv;
  }
  uint32_t n = journal_only ? 1000000 : bulk ? 5000000 : 100000;
  if (argc > 1) n = uint32_t(std::strtoul(argv[1], nullptr, 10));
  if (n < 10) n = 10;
  const int scale_count = bulk ? 1 : 2;
  const int rounds = bulk && !journal_only ? 1 : kRounds;
  // A second argument runs only the engines whose name starts with it (for profiling one).
  const char *only = argc > 2 ? argv[2] : nullptr;
  bool exact = false;
  for (int e = 0; only != nullptr && e < kEngineCount; ++e) {
    if (strcasecmp(kEngineNames[e], only) == 0) exact = true;
  }
  auto selected = [only, exact, journal_only](int engine) {
    if (journal_only && engine != kTavrin && engine != kTavrinJournal) return false;
    if (only == nullptr) return true;
    if (exact) return strcasecmp(kEngineNames[engine], only) == 0;
    return strncasecmp(kEngineNames[engine], only, std::strlen(only)) == 0;
  };
  const uint32_t scales[2] = {n, 10 * n};
  // results[scale][engine][round]
  std::vector<RunResult> results[2][kEngineCount];
  bool ran[kEngineCount] = {};
  for (int s = 0; s < scale_count; ++s) {
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < kEngineCount; ++k) {
        int engine = (k + round) % kEngineCount;
        if (!selected(engine)) continue;
        RunResult r{};
        std::fprintf(stderr, "%s, %u operations, round %d\n", kEngineNames[engine], scales[s],
                     round + 1);
        if (run_in_child(engine, scales[s], &r)) {
          results[s][engine].push_back(r);
          ran[engine] = true;
        } else {
          std::fprintf(stderr, "  %s did not run\n", kEngineNames[engine]);
        }
      }
    }
  }

  std::printf("\nMedians of %d interleaved rounds, seconds; ratios of the medians.\n\n", rounds);
  std::printf("| workload | ops | Tavrin | Tavrin plain I/O | Tavrin journal | SQLite "
              "| SQLite defaults | LMDB | floor | per-op floor | journal/Tavrin | journal/SQLite "
              "| journal/LMDB | Tavrin/SQLite | Tavrin/LMDB | Tavrin/floor | Tavrin/per-op |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int w = 0; w < peers::kWorkloadCount; ++w) {
    if (!peers::runs(w)) continue;
    for (int s = 0; s < scale_count; ++s) {
      Cell cells[kEngineCount];
      for (int e = 0; e < kEngineCount; ++e) {
        std::vector<Timing> times;
        for (const RunResult &r : results[s][e]) times.push_back(r.t[w]);
        if (results[s][e].size() == size_t(rounds)) cells[e] = median_of(times);
      }
      std::printf("| %s | %s |", s == 0 ? peers::workload_info(w).name : "",
                  with_commas(scales[s]).c_str());
      for (int e = 0; e < kEngineCount; ++e) std::printf(" %s |", seconds_text(cells[e]).c_str());
      std::printf(" %s | %s | %s | %s | %s | %s | %s |\n",
                  ratio_text(cells[kTavrinJournal], cells[kTavrin]).c_str(),
                  ratio_text(cells[kTavrinJournal], cells[kSqliteFast]).c_str(),
                  ratio_text(cells[kTavrinJournal], cells[kLmdb]).c_str(),
                  ratio_text(cells[kTavrin], cells[kSqliteFast]).c_str(),
                  ratio_text(cells[kTavrin], cells[kLmdb]).c_str(),
                  ratio_text(cells[kTavrin], cells[kBytesFloor]).c_str(),
                  ratio_text(cells[kTavrin], cells[kPerOpFloor]).c_str());
    }
  }
  for (int s = 0; s < scale_count; ++s) {
    std::printf("| peak resident memory, MiB | %s |", with_commas(scales[s]).c_str());
    for (int e = 0; e < kEngineCount; ++e) {
      std::vector<long> v;
      for (const RunResult &r : results[s][e]) v.push_back(r.peak_rss_kib);
      std::sort(v.begin(), v.end());
      if (v.empty()) std::printf(" - |");
      else std::printf(" %.1f |", double(v[v.size() / 2]) / 1024.0);
    }
    std::printf(" | | | | | | |\n");
  }
  // The views' mapped bytes, in the columns of Tavrin and of Tavrin journal (whose
  // read-only mappings count with them).
  for (int s = 0; s < scale_count; ++s) {
    std::printf("| mapped by Tavrin's views, MiB | %s |", with_commas(scales[s]).c_str());
    for (int e : {kTavrin, kTavrinPlain, kTavrinJournal}) {
      std::vector<uint64_t> v;
      for (const RunResult &r : results[s][e]) v.push_back(r.mapped_bytes);
      std::sort(v.begin(), v.end());
      if (e == kTavrinPlain) std::printf(" |");
      else if (v.empty()) std::printf(" - |");
      else std::printf(" %.0f |", double(v[v.size() / 2]) / 1048576.0);
    }
    std::printf(" | | | | | | | | | | | | |\n");
  }
  for (int e = 0; e < kEngineCount; ++e) {
    if (!ran[e] && selected(e)) std::printf("\n%s did not run.\n", kEngineNames[e]);
  }
  return 0;
}
