// Shared test helpers: a scratch directory per test, an engine started for each test and
// shut down after it, file bytes on disk, and the allocator balance of system variable 26.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tavrin.h"

namespace tavrin_test {

// A fresh directory under the system's temporary directory, removed with its files.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
bool file_exists(const std::string &path);
// The rollback journal beside a file still holds entries to roll back (it stays, retired,
// while a journaled handle of the file is open).
bool journal_active(const std::string &file);
// Runs body in a forked child that then dies by SIGKILL; true when it did (false when body
// failed first).
bool child_dies(const std::function<bool()> &body);
long file_size(const std::string &path);

// Little-endian integers from file bytes, for byte-for-byte checks.
uint32_t u32_at(const std::vector<uint8_t> &bytes, size_t offset);
uint16_t u16_at(const std::vector<uint8_t> &bytes, size_t offset);

// Third-party tools: the system's own Python (Debian's reader packages live there) and a
// shell command's standard output and exit status.
constexpr const char *kSystemPython = "/usr/bin/python3";

// Only builds with 64-bit addresses map files; a 32-bit build keeps plain positional I/O for
// every file, so the tests of views themselves have nothing to test there.
constexpr bool kBuildHasViews = sizeof(void *) >= 8;
// Remote files get no views either (test_support.h's temporary directory, below).
#define SKIP_WITHOUT_VIEWS()                                                          \
  do {                                                                                \
    if (!::tavrin_test::kBuildHasViews) GTEST_SKIP() << "no file views in this build"; \
    SKIP_ON_REMOTE_TEMP_DIR("remote files get no views");                              \
  } while (0)
// Whether files opened for views in the temporary directory get them.
bool views_possible();
// Suites may run with their temporary directory on a file system that other machines
// mount (TMPDIR on a network mount). Tests of what only a local directory gives (file views,
// a local answer to the remote query, sparse files) skip there and say why.
bool temp_dir_is_remote();
#define SKIP_ON_REMOTE_TEMP_DIR(why)                                               \
  do {                                                                           \
    if (::tavrin_test::temp_dir_is_remote()) {                                   \
      GTEST_SKIP() << "the temporary directory is on remote storage: " << (why); \
    }                                                                            \
  } while (0)
// The same file seen through a second mount of the temporary directory's file system, as
// another machine sees it: TAVRIN_TEST_OTHER_TMPDIR names the temporary directory there.
// Without it, path itself.
std::string through_other_mount(const std::string &path);
int run_command(const std::string &command, std::string *out);
bool system_python_has(const char *module);

// Engine calls.
int32_t call(void *pack);
intptr_t query_sysvar(int item);
intptr_t set_sysvar(int item, intptr_t value);  // returns the old value
// Allocations minus releases counted in system variable 26 (mod 65536).
int alloc_balance();

// Holds the engine mutex on this thread, as a serialized call does, while a test calls the
// engine's internal operations directly. The engine must be started; engine calls made on
// the same thread meanwhile take the mutex again.
class EngineMutexHold {
 public:
  EngineMutexHold();
  ~EngineMutexHold();
  EngineMutexHold(const EngineMutexHold &) = delete;
  EngineMutexHold &operator=(const EngineMutexHold &) = delete;
};

// Starts the engine before each test and shuts it down after; checks that every engine
// allocation made during the test was released and disarms the fault seam.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  ScratchDir dir_;
  int balance_at_start_ = 0;
};

}  // namespace tavrin_test
