// Running the built demo program as a user would: answers on standard input, the whole
// output captured, in a scratch directory of its own. Also the menu texts every expected
// dialogue is made of, the mask for the seconds the examples print, and checks of the files
// an example leaves behind (opened again through the engine, trees proved by the checker).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "index/index.h"
#include "support/test_support.h"

namespace tavrin_test {

inline const char kMenu[] =
    "Tavrin 2 Demo.  NLS IX3/DBF/DBT/external [17-Oct-95]\n\n"
    "Take your pick (each has selectable run options):\n"
    "\n 0. Exit demo\n"
    " 1. Import/Add/REINDEX, with import data generated on-the-fly to DBF.\n"
    " 2. Key I/O on non-Tavrin data file (only index file is maintained).\n"
    " 3. Atomic INSERT (transaction-list of up to 512 files).\n"
    " 4. Atomic UPDATE (transaction-list of up to 512 files).\n"
    " 5. Two-table joined view of EMPLOYEE and DEPARTMENT tables.\n"
    " 6. Memo support for text/BLOB data to DBT.\n"
    " 7. Files blowout -- many files opened simultaneously.\n"
    " 8. Lock file, region, & record; exclusive/shared relock.\n"
    " 9. Import/Add/REINDEX (as #1) using Custom sortFunction (float key).\n"
    "\nSelection: ";

inline const char *const kEntryTitles[9] = {
    "Import/Add/REINDEX, with import data generated on-the-fly to DBF.",
    "Key I/O on non-Tavrin data file (only index file is maintained).",
    "Atomic INSERT (transaction-list of up to 512 files).",
    "Atomic UPDATE (transaction-list of up to 512 files).",
    "Two-table joined view of EMPLOYEE and DEPARTMENT tables.",
    "Memo support for text/BLOB data to DBT.",
    "Files blowout -- many files opened simultaneously.",
    "Lock file, region, & record; exclusive/shared relock.",
    "Import/Add/REINDEX (as #1) using Custom sortFunction (float key).",
};

inline const char kPause[] = "\nPress ENTER for select menu...";

// What the screen shows from the first menu to the end of example `entry`'s own dialogue.
inline std::string entry_start(int entry) {
  return std::string(kMenu) + "\n" + kEntryTitles[entry - 1] + "\n";
}

// One example run from the menu and the menu left with 0: the input and the whole output.
inline std::string one_entry_input(int entry, const std::string &answers) {
  return std::to_string(entry) + "\n" + answers + "\n0\n";
}
inline std::string one_entry_output(int entry, const std::string &dialogue) {
  return entry_start(entry) + dialogue + kPause + kMenu;
}

struct DemoRun {
  std::string out;
  int status;
};

// Runs the demo in `dir` with `input` on standard input; standard output and standard error
// go to one file. The child starts with only descriptors 0 to 2, and with open_files above 0
// both open-file limits are lowered to it before the program starts.
inline DemoRun run_demo_in(const std::string &dir, const std::string &input,
                           rlim_t open_files = 0) {
  static std::atomic<int> runs{0};
  std::string tag = std::to_string(runs++);
  std::string in_path = dir + "/.input" + tag;
  std::string out_path = dir + "/.output" + tag;
  write_file(in_path, std::vector<uint8_t>(input.begin(), input.end()));
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0u, 0);
    if (open_files > 0) {
      struct rlimit limit{open_files, open_files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    execl(TAVRIN_DEMO_PATH, TAVRIN_DEMO_PATH, static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<uint8_t> out = read_file(out_path);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  return {std::string(out.begin(), out.end()), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// What differs between runs is timing: the seconds an example measures, and how far a
// rebuild on the second thread had got at each look at its progress. A run of progress
// readings becomes one "###%" line when the readings never fall (as a rebuild's progress
// cannot); falling readings stay as they are, so the comparison shows them.
inline std::string mask_progress(const std::string &text) {
  static const std::regex readings("(Reindexing ([0-9]+) records\\.\\.\\. [0-9]{3}%\r)+");
  static const std::regex reading("[0-9]{3}%");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), readings);
  size_t at = 0;
  for (auto m = begin; m != std::sregex_iterator(); ++m) {
    std::string run = m->str();
    bool rising = true;
    int last = 0;
    for (auto r = std::sregex_iterator(run.begin(), run.end(), reading);
         r != std::sregex_iterator(); ++r) {
      int value = std::stoi(r->str());
      rising = rising && value >= last;
      last = value;
    }
    out += text.substr(at, static_cast<size_t>(m->position()) - at);
    out += rising ? "Reindexing " + (*m)[2].str() + " records... ###%\r" : run;
    at = static_cast<size_t>(m->position() + m->length());
  }
  return out + text.substr(at);
}

inline std::string mask_timing(const std::string &text) {
  static const std::regex took("took [0-9]+ secs\\.");
  static const std::regex total("Total time: [0-9]+ seconds\\.");
  std::string out = std::regex_replace(text, took, "took # secs.");
  return mask_progress(std::regex_replace(out, total, "Total time: # seconds."));
}

inline size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The names in dir that start with "$", the prefix of every file the demo makes.
inline std::vector<std::string> demo_files_in(const std::string &dir) {
  std::string out;
  run_command("cd '" + dir + "' && ls -a", &out);
  std::vector<std::string> names;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string name = out.substr(at, end - at);
    if (!name.empty() && name[0] == '$') names.push_back(name);
    at = end + 1;
  }
  return names;
}

// One key of an index walk and the record number stored with it.
struct WalkedKey {
  std::string key;
  int32_t recno;
  bool operator==(const WalkedKey &o) const { return key == o.key && recno == o.recno; }
};

// A demo run in the fixture's scratch directory, and the files it leaves opened again here.
class DemoTest : public EngineTest {
 protected:
  DemoRun run(const std::string &input, rlim_t open_files = 0) {
    return run_demo_in(dir_.path(), input, open_files);
  }
  std::string path(const std::string &name) const { return dir_.file(name); }

  // A data file left closed: its header's record count matches its length, and the
  // end-of-file byte follows the last record. Returns the record count.
  int32_t expect_closed_data_file(const std::string &name, uint32_t record_length) {
    std::vector<uint8_t> bytes = read_file(path(name));
    EXPECT_GE(bytes.size(), 34u) << name;
    if (bytes.size() < 34) return -1;
    uint32_t count = u32_at(bytes, 4);
    uint32_t header = u16_at(bytes, 8);
    EXPECT_EQ(record_length, u16_at(bytes, 10)) << name;
    EXPECT_EQ(header + count * record_length + 1, bytes.size()) << name;
    EXPECT_EQ(0x1A, bytes.back()) << name;
    return static_cast<int32_t>(count);
  }

  int32_t open_data(const std::string &name) {
    OpenDataPack p{OPEN_DATA_XB, 0, 0, nullptr, 66};
    std::string full = path(name);
    p.name = full.c_str();
    EXPECT_EQ(0, engine_call(&p)) << name;
    return p.handle;
  }
  int32_t open_index(const std::string &name, int32_t data) {
    std::string full = path(name);
    OpenIndexPack p{OPEN_INDEX_XB, 0, 0, full.c_str(), 66, data};
    EXPECT_EQ(0, engine_call(&p)) << name;
    return p.handle;
  }
  void close_file(int32_t func, int32_t handle) {
    HandlePack p{func, 0, handle, 0};
    EXPECT_EQ(0, engine_call(&p));
  }

  // Opens an index (bound to `data`, or to none with -1), proves its tree sound, and returns
  // its keys in order with their record numbers; the header's key count must match.
  std::vector<WalkedKey> sound_index_keys(const std::string &name, int32_t data) {
    std::vector<WalkedKey> keys;
    int32_t h = open_index(name, data);
    if (h == 0) return keys;
    tavrin::IndexCheckReport report{};
    EXPECT_EQ(0, tavrin::check_index_file(h, &report))
        << name << ": " << report.problem << " at node " << report.bad_node;
    StatIndexPack st{};
    st.func = STAT_INDEX_XB;
    st.handle = h;
    EXPECT_EQ(0, engine_call(&st));
    char key[68] = {};
    AccessPack p{FIRST_KEY_XB, 0, h, 0, nullptr, key, nullptr};
    int32_t rc = engine_call(&p);
    while (rc == 0) {
      keys.push_back({std::string(key, static_cast<size_t>(st.key_length)), p.recno});
      p.func = NEXT_KEY_XB;
      rc = engine_call(&p);
    }
    EXPECT_EQ(keys.empty() ? XB_INDEX_EMPTY : XB_END_OF_INDEX, rc) << name;
    EXPECT_EQ(static_cast<size_t>(st.key_count), keys.size()) << name;
    close_file(CLOSE_INDEX_XB, h);
    return keys;
  }

  // The records of a data file, each as record-length bytes.
  std::vector<std::string> records_of(const std::string &name, uint32_t record_length) {
    std::vector<uint8_t> bytes = read_file(path(name));
    std::vector<std::string> out;
    if (bytes.size() < 12) return out;
    uint32_t count = u32_at(bytes, 4);
    uint32_t header = u16_at(bytes, 8);
    for (uint32_t i = 0; i < count; ++i) {
      size_t at = header + static_cast<size_t>(i) * record_length;
      if (at + record_length > bytes.size()) break;
      out.emplace_back(reinterpret_cast<const char *>(bytes.data() + at), record_length);
    }
    return out;
  }

  // Runs a python3 script with the scratch directory as its argument; "" when it fails.
  std::string python(const std::string &script) {
    std::string out;
    std::string command =
        std::string(kSystemPython) + " -c '" + script + "' '" + dir_.path() + "' 2>&1";
    EXPECT_EQ(0, run_command(command, &out)) << out;
    return out;
  }
};

// Whether the engine offers `func` yet: functions still to come answer every call with 8300.
// The probe pack names no file, so a working function refuses it without side effects.
inline bool engine_offers(int32_t func) {
  int64_t pack[16] = {};
  std::memcpy(pack, &func, sizeof func);
  return engine_call(pack) != XB_BAD_FUNCTION;
}

#define SKIP_UNLESS_ENGINE_OFFERS(func)                                              \
  do {                                                                              \
    if (!engine_offers(func)) GTEST_SKIP() << #func " answers 8300: not built yet"; \
  } while (0)

// The program's documented generator, to know the keys a seeded run draws.
class DemoRandom {
 public:
  explicit DemoRandom(uint32_t seed) : state_(seed) {}
  int next() {
    state_ = state_ * 1103515245u + 12345u;
    return static_cast<int>((state_ >> 16) & 0x7FFF);
  }

 private:
  uint32_t state_;
};

}  // namespace tavrin_test
