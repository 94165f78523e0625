// Killed writers with the journal on. A child process draws a mix of changing calls from a
// seed (records added, rewritten, deleted and removed, memos, INSERT_XB and UPDATE_XB with and
// without system variable 37, flushes, pack, reindex, zaps, a lock list around an add, EXIT_XB
// and the files opened again) and reports through a pipe each step it finished; it is killed with SIGKILL at a
// random moment or at its kth write (the kill seam counts the journal's writes, syncs and
// deletions with the engine's). Opening the files again must then give each file, byte for
// byte, its state at its last commit up to the last step reported, or, for all of them at
// once, the state the step being made commits: a replay of the same seed without the journal
// gives those states. TAVRIN_KILL_TEST_RUNS sets the number of kills (./build.sh kill-test).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "composite/journal_workload.h"
#include "os/os.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using namespace journal_workload;

// How the child commits: the rollback journal with or without its syncs, or redo commits
// (with the small cache, so that some steps still go by the rollback journal, or the default).
enum class Mode { kSyncs, kNoSyncs, kRedoMixed, kRedo };

// The child: the same seed with the journal on, each finished step written to report.
[[noreturn]] void run_child(const std::string &dir, uint32_t seed, int kill_at, int report,
                            Mode mode) {
  tavrin::os_set_journal_sync(mode != Mode::kNoSyncs);
  tavrin::os_set_journal_redo(mode == Mode::kRedoMixed || mode == Mode::kRedo);
  // Small, so that steps spill.
  tavrin::os_journal_set_cache_limit(mode == Mode::kRedo ? 0 : 8192);
  Run run(dir, XB_OPEN_EXCLUSIVE | XB_OPEN_JOURNAL);
  if (!run.set_up()) ::_exit(3);
  int32_t done = 0;
  if (::write(report, &done, sizeof done) != sizeof done) ::_exit(4);
  tavrin::os_fault_arm_kill(kill_at);
  std::mt19937 rng(seed);
  for (done = 1; done <= kSteps; ++done) {
    run.step(rng);
    if (::write(report, &done, sizeof done) != sizeof done) ::_exit(4);
  }
  ::_exit(0);
}

struct Outcome {
  bool counted = false;  // setup finished before the kill
  bool matched = false;
};

// One killed child: at the kth write when kill_at > 0, else after delay_us.
Outcome kill_once(const std::string &dir, uint32_t seed, const Replay &expected, int kill_at,
                  long delay_us, Mode mode) {
  ::mkdir(dir.c_str(), 0777);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    run_child(dir, seed, kill_at, pipe_fds[1], mode);
  }
  ::close(pipe_fds[1]);
  if (kill_at == 0) {
    struct timespec t = {delay_us / 1000000, (delay_us % 1000000) * 1000};
    ::nanosleep(&t, nullptr);
    ::kill(pid, SIGKILL);
  }
  int32_t last = -1, got = 0;
  while (::read(pipe_fds[0], &got, sizeof got) == sizeof got) last = got;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome out;
  if (last < 0) return out;
  out.counted = true;
  Bytes files[3];
  for (int f = 0; f < 3; ++f) {
    std::string name = dir + "/" + kFiles[f];
    int32_t h = -1;
    if (tavrin::os_open(name.c_str(), XB_OPEN_EXCLUSIVE, &h) != 0) return out;  // recovers
    tavrin::os_close(h);
    files[f] = read_file(name);
  }
  for (int step : {last, last + 1}) {
    if (step > kSteps) continue;
    bool all = true;
    for (int f = 0; f < 3; ++f) all = all && files[f] == expected.at(f, step);
    out.matched = out.matched || all;
  }
  if (!out.matched) {
    ADD_FAILURE() << "seed " << seed << " kill_at " << kill_at << " delay " << delay_us
                  << " last step " << last << ": data, memo, index as at that step "
                  << (files[0] == expected.at(0, last)) << (files[1] == expected.at(1, last))
                  << (files[2] == expected.at(2, last));
  }
  return out;
}

int runs_wanted() {
  const char *env = std::getenv("TAVRIN_KILL_TEST_RUNS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 40;
}

TEST(JournalKill, EveryKilledWriterLeavesEachFileAtItsLastCommit) {
  ScratchDir scratch;
  int runs = runs_wanted(), counted = 0, mismatches = 0;
  std::mt19937 pick(20261225);
  const int kSeeds = 4;
  for (int s = 0; s < kSeeds && counted < runs; ++s) {
    uint32_t seed = 1000 + static_cast<uint32_t>(s) * 7919;
    Replay expected = replay(scratch.file("replay" + std::to_string(s)), seed);
    for (int i = 0; counted < runs && i < (runs + kSeeds - 1) / kSeeds * 2; ++i) {
      std::string dir = scratch.file("run" + std::to_string(s) + "_" + std::to_string(i));
      bool by_write = i % 2 == 0;
      int kill_at = by_write ? 1 + static_cast<int>(pick() % 2500) : 0;
      long delay = by_write ? 0 : static_cast<long>(pick() % 60000);
      Outcome o = kill_once(dir, seed, expected, kill_at, delay, static_cast<Mode>(i / 2 % 4));
      if (!o.counted) continue;
      ++counted;
      if (!o.matched) ++mismatches;
      std::string rm = "rm -rf '" + dir + "'";
      if (std::system(rm.c_str()) != 0) ADD_FAILURE() << rm;
    }
  }
  std::printf("journal kill test: %d kills, %d mismatches\n", counted, mismatches);
  EXPECT_EQ(0, mismatches);
  EXPECT_GE(counted, runs / 2);
}

}  // namespace
}  // namespace tavrin_test
