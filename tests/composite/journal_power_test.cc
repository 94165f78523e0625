// Power cuts with the journal on. A writer draws the mix of changing calls of the kill test
// from a seed while the file layer records every step that reaches the disk; then, for many
// cut points and random choices, the test builds what a power loss at that step may leave:
// each file as at its last completed sync plus a random subset of its later writes, page by
// page, and of its later size changes; the directory as at its last sync plus some of its
// later creates, links, deletions and renames, in order. The files as they were when the
// recording began count as synced. Opening the rebuilt files (recovery runs) must give each
// file, byte for byte, its state at the last commit that returned, or, for all of them at
// once, the state of the step being made: a replay of the seed without the journal gives
// those states. Without syncs the same cuts must lose a commit. TAVRIN_POWER_TEST_CUTS sets the
// number of cuts of each seed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "composite/journal_workload.h"
#include "os/os.h"
#include "os/os_power.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using namespace journal_workload;
using tavrin::PowerEvent;
using tavrin::PowerStep;
constexpr uint32_t kPage = 4096;

using Disk = std::map<std::string, Bytes>;  // file contents by path

Disk files_in(const std::string &dir) {
  Disk out;
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out[dir + "/" + name] = read_file(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

void empty_dir(const std::string &dir) {
  for (const auto &file : files_in(dir)) std::remove(file.first.c_str());
}

uint64_t inode_of(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

void write_into(Bytes &file, uint64_t offset, const uint8_t *bytes, size_t count) {
  if (file.size() < offset + count) file.resize(offset + count);
  std::copy(bytes, bytes + count, file.begin() + static_cast<long>(offset));
}

// What a power cut after the first k recorded steps may leave on the disk, one draw of rng.
class PowerCut {
 public:
  PowerCut(const Disk &start, const std::map<std::string, uint64_t> &inodes) {
    for (const auto &file : start) {
      int id = fresh(inodes.at(file.first));
      nodes_[id].now = nodes_[id].synced = file.second;
      names_now_[file.first] = id;
    }
    names_synced_ = names_now_;
  }

  void replay(const std::vector<PowerEvent> &events, size_t k) {
    for (size_t i = 0; i < k; ++i) step(events[i]);
  }

  Disk draw(std::mt19937 &rng) {
    std::map<std::string, int> names = names_synced_;
    size_t kept = rng() % (name_steps_.size() + 1);
    for (size_t i = 0; i < kept; ++i) rename_in(names, *name_steps_[i]);
    std::map<int, Bytes> contents;
    Disk out;
    for (const auto &name : names) {
      auto made = contents.find(name.second);
      if (made == contents.end()) made = contents.emplace(name.second, left_of(name.second, rng)).first;
      out[name.first] = made->second;
    }
    return out;
  }

 private:
  struct Node {
    Bytes now, synced;
    std::vector<const PowerEvent *> since_sync;
  };

  int fresh(uint64_t inode) {
    int id = next_id_++;
    id_of_[inode] = id;
    return id;
  }
  Node &node(uint64_t inode) {
    auto it = id_of_.find(inode);
    return nodes_[it == id_of_.end() ? fresh(inode) : it->second];
  }

  // A reused inode number names a new file: the id keeps the two apart.
  void step(const PowerEvent &e) {
    switch (e.step) {
      case PowerStep::kWrite:
        write_into(node(e.inode).now, e.offset, e.bytes.data(), e.bytes.size());
        node(e.inode).since_sync.push_back(&e);
        break;
      case PowerStep::kSetSize:
        node(e.inode).now.resize(e.offset);
        node(e.inode).since_sync.push_back(&e);
        break;
      case PowerStep::kSyncFile:
        node(e.inode).synced = node(e.inode).now;
        node(e.inode).since_sync.clear();
        break;
      case PowerStep::kCreate:
        fresh(e.inode);
        if (e.name.empty()) break;
        [[fallthrough]];
      case PowerStep::kLink:
      case PowerStep::kUnlink:
      case PowerStep::kRename:
        rename_in(names_now_, e);
        name_steps_.push_back(&e);
        break;
      case PowerStep::kSyncDir:
        names_synced_ = names_now_;
        name_steps_.clear();
        break;
    }
  }

  void rename_in(std::map<std::string, int> &names, const PowerEvent &e) {
    if (e.step == PowerStep::kUnlink) {
      names.erase(e.name);
    } else if (e.step == PowerStep::kRename) {
      auto it = names.find(e.name);
      if (it == names.end()) return;
      names[e.new_name] = it->second;
      names.erase(e.name);
    } else {
      names[e.name] = id_at_.count(&e) ? id_at_[&e] : (id_at_[&e] = id_of_[e.inode]);
    }
  }

  // The synced bytes and, drawn page by page, the writes and size changes since.
  Bytes left_of(int id, std::mt19937 &rng) {
    const Node &n = nodes_[id];
    Bytes out = n.synced;
    for (const PowerEvent *e : n.since_sync) {
      if (e->step == PowerStep::kSetSize) {
        if (rng() % 2) out.resize(e->offset);
        continue;
      }
      for (size_t done = 0; done < e->bytes.size();) {
        uint64_t at = e->offset + done;
        size_t len = std::min<size_t>(kPage - at % kPage, e->bytes.size() - done);
        if (rng() % 2) write_into(out, at, e->bytes.data() + done, len);
        done += len;
      }
    }
    return out;
  }

  std::map<uint64_t, int> id_of_;
  std::map<const PowerEvent *, int> id_at_;  // the file a name step named
  std::map<int, Node> nodes_;
  int next_id_ = 1;
  std::map<std::string, int> names_now_, names_synced_;
  std::vector<const PowerEvent *> name_steps_;
};

// One recorded run of a seed: the steps, the files when the recording began, and the count
// of recorded steps when each call returned.
struct Recording {
  Disk start;
  std::map<std::string, uint64_t> inodes;
  std::vector<PowerEvent> events;
  std::vector<size_t> returned;  // by step, 0 for the set-up
};

// How the writer commits: the rollback journal with or without its syncs, or redo commits
// (with a cache small enough that steps spill and go by the rollback journal, or a large one).
enum class Mode { kSyncs, kNoSyncs, kRedoMixed, kRedo };

bool redo(Mode m) { return m == Mode::kRedoMixed || m == Mode::kRedo; }

Recording record(const std::string &dir, uint32_t seed, Mode mode) {
  Recording r;
  ::mkdir(dir.c_str(), 0777);
  tavrin::os_set_journal_sync(mode != Mode::kNoSyncs);
  tavrin::os_set_journal_redo(redo(mode));
  // Small, so that steps spill; for redo alone, large enough that none does.
  tavrin::os_journal_set_cache_limit(mode == Mode::kRedo ? 0 : 8192);
  // The mixed run's log starts over every few commits (its files checkpointed first).
  tavrin::os_journal_set_redo_log_limit(mode == Mode::kRedoMixed ? 32768 : 0);
  Run run(dir, XB_OPEN_EXCLUSIVE | XB_OPEN_JOURNAL);
  EXPECT_TRUE(run.set_up());
  r.start = files_in(dir);
  for (const auto &file : r.start) r.inodes[file.first] = inode_of(file.first);
  tavrin::os_power_record_start();
  r.returned.push_back(0);
  std::mt19937 rng(seed);
  for (int s = 1; s <= kSteps; ++s) {
    run.step(rng);
    r.returned.push_back(tavrin::os_power_events().size());
  }
  tavrin::os_power_record_stop();
  r.events = tavrin::os_power_events();
  run.shut_down();
  tavrin::os_set_journal_sync(true);
  tavrin::os_set_journal_redo(false);
  tavrin::os_journal_set_redo_log_limit(0);
  tavrin::os_journal_set_cache_limit(0);
  return r;
}

// Rebuilds the disk of one cut in dir, opens each file (recovery) and compares it with the
// replay at the last step that returned and at the step being made; the mismatch in words.
std::string check_cut(const std::string &dir, const Recording &r, const Replay &expected,
                      size_t k, std::mt19937 &rng) {
  PowerCut cut(r.start, r.inodes);
  cut.replay(r.events, k);
  empty_dir(dir);
  for (const auto &file : cut.draw(rng)) {
    if (file.first.compare(0, dir.size() + 1, dir + "/") == 0) write_file(file.first, file.second);
  }
  int last = 0;
  while (last < kSteps && r.returned[last + 1] <= k) ++last;
  tavrin::os_journal_pretend_new_boot();  // a power loss: the machine boots again
  Bytes files[3];
  for (int f = 0; f < 3; ++f) {
    std::string name = dir + "/" + kFiles[f];
    int32_t h = -1;
    if (tavrin::os_open(name.c_str(), XB_OPEN_EXCLUSIVE, &h) != 0) {
      return std::string(kFiles[f]) + " does not open";  // recovers
    }
    tavrin::os_close(h);
    files[f] = read_file(name);
  }
  for (int step : {last, last + 1}) {
    if (step > kSteps) continue;
    bool all = true;
    for (int f = 0; f < 3; ++f) all = all && files[f] == expected.at(f, step);
    if (all) return "";
  }
  std::string as_at;
  for (int f = 0; f < 3; ++f) as_at += files[f] == expected.at(f, last) ? '1' : '0';
  return "cut after step " + std::to_string(k) + " of " + std::to_string(r.events.size()) +
         ", last call returned " + std::to_string(last) + ": data, memo, index as then " + as_at;
}

int cuts_wanted() {
  const char *env = std::getenv("TAVRIN_POWER_TEST_CUTS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 150;
}

struct Tally {
  int cuts = 0, mismatches = 0;
  std::string first;
};

Tally cut_seeds(Mode mode, int seeds) {
  ScratchDir scratch;
  Tally t;
  std::mt19937 pick(20260611);
  for (int s = 0; s < seeds; ++s) {
    uint32_t seed = 3000 + static_cast<uint32_t>(s) * 7919;
    Replay expected = replay(scratch.file("replay" + std::to_string(s)), seed);
    std::string dir = scratch.file("power" + std::to_string(s));
    Recording r = record(dir, seed, mode);
    for (int c = 0; c < cuts_wanted(); ++c) {
      size_t k = pick() % (r.events.size() + 1);
      std::string wrong = check_cut(dir, r, expected, k, pick);
      ++t.cuts;
      if (wrong.empty()) continue;
      if (t.mismatches++ == 0) t.first = "seed " + std::to_string(seed) + ": " + wrong;
    }
  }
  static const char *const kModeNames[] = {"syncs on", "syncs off", "redo, spilling", "redo"};
  std::printf("journal power test (%s): %d cuts, %d mismatches\n",
              kModeNames[static_cast<int>(mode)], t.cuts, t.mismatches);
  return t;
}

TEST(JournalPower, EveryCommitThatReturnedOutlastsAPowerCut) {
  Tally t = cut_seeds(Mode::kSyncs, 3);
  EXPECT_EQ(0, t.mismatches) << t.first;
}

// Redo commits leave their pages unsynced in the files: the recovery after the cut puts the
// committed versions back from the log, in order, also where steps went by the rollback
// journal in between.
TEST(JournalPower, EveryRedoCommitThatReturnedOutlastsAPowerCut) {
  for (Mode mode : {Mode::kRedo, Mode::kRedoMixed}) {
    Tally t = cut_seeds(mode, 3);
    EXPECT_EQ(0, t.mismatches) << t.first;
  }
}

// The test can fail: without the journal's syncs, a cut keeps only some of a commit's writes.
TEST(JournalPower, WithoutSyncsAPowerCutLosesCommits) {
  Tally t = cut_seeds(Mode::kNoSyncs, 2);
  EXPECT_GT(t.mismatches, 0);
}

}  // namespace
}  // namespace tavrin_test
