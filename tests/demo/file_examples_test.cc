// The many-files and locking examples run end to end: file counts asked for, the system's
// open-file limit lowered under the program, two copies at once, and a second process
// holding one of the locking example's files locked at the moment the example locks.
#include <poll.h>
#include <sys/ioctl.h>

#include <thread>

#include "demo/dialogues.h"

namespace tavrin_test {
namespace {

class BlowoutExample : public DemoTest {};

TEST_F(BlowoutExample, FileCountsAreHalvedCutAndRaised) {
  const struct {
    const char *answer;
    int n;
  } cases[] = {{"0", 1}, {"1", 1}, {"5", 2}, {"x", 1}, {"2000", 512}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    DemoRun r = run(one_entry_input(7, std::string(c.answer) + "\n"));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(one_entry_output(7, full_blowout(c.n)), mask_timing(r.out));
    EXPECT_TRUE(demo_files_in(dir_.path()).empty());
  }
}

TEST_F(BlowoutExample, RunningOutOfHandlesClosesAndDeletesEverythingAndGoesOn) {
  // With 64 descriptors, of which 0 to 2 are taken, the 62nd data file finds none.
  DemoRun r = run(one_entry_input(7, "2000\n"), 64);
  EXPECT_EQ(0, r.status);
  const int n = 512, opened = 61;
  EXPECT_EQ(one_entry_output(
                7, blowout_head(n) + counter_lines("Created: %d\r", n) + "Created: 512" +
                       " data files - took # secs.\n" + counter_lines(" Opened: %d\r", opened) +
                       "Failed data file #62 open.    Err: 24\n" +
                       "\nYou ran out of handles after 61 handles.\n\n" +
                       blowout_tail(n, opened, 0, n, 0)),
            mask_timing(r.out));
  EXPECT_TRUE(demo_files_in(dir_.path()).empty());
}

TEST_F(BlowoutExample, RunningOutDuringTheIndexOpensCountsBothKinds) {
  // 40 descriptors: 20 data files open, then 17 index files; the 18th finds none.
  DemoRun r = run(one_entry_input(7, "40\n"), 40);
  EXPECT_EQ(0, r.status);
  const int n = 20, opened = 17;
  EXPECT_EQ(one_entry_output(
                7, blowout_head(n) + counter_lines("Created: %d\r", n) + "Created: 20" +
                       " data files - took # secs.\n" + counter_lines(" Opened: %d\r", n) +
                       " Opened: 20 data files - took # secs.\n\n" +
                       counter_lines("Created: %d\r", n) + "Created: 20 index files- took # secs.\n" +
                       counter_lines(" Opened: %d\r", opened) +
                       "Failed index file #18 open.    Err: 24\n" +
                       "\nYou ran out of handles after 37 handles.\n\n" +
                       blowout_tail(n, n, opened, n, n)),
            mask_timing(r.out));
  EXPECT_TRUE(demo_files_in(dir_.path()).empty());
}

TEST_F(BlowoutExample, TwoCopiesAtOnceUseTheirOwnNames) {
  DemoRun a, b;
  std::thread first([&] { a = run(one_entry_input(7, "2000\n")); });
  std::thread second([&] { b = run(one_entry_input(7, "2000\n")); });
  first.join();
  second.join();
  const std::string expected = one_entry_output(7, full_blowout(512));
  EXPECT_EQ(expected, mask_timing(a.out));
  EXPECT_EQ(expected, mask_timing(b.out));
  EXPECT_TRUE(demo_files_in(dir_.path()).empty());
}

class LockExample : public DemoTest {
 protected:
  void SetUp() override {
    DemoTest::SetUp();
    SKIP_UNLESS_ENGINE_OFFERS(LOCK_XB);
  }
};

TEST_F(LockExample, LocksInsertsOneRecordUnlocksAndCloses) {
  SKIP_UNLESS_ENGINE_OFFERS(INSERT_XB);
  DemoRun r = run(one_entry_input(8, ""));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(one_entry_output(8, lock_dialogue()), r.out);
  EXPECT_EQ(1, expect_closed_data_file("$CX08.DBF", 56));
  std::string record = std::string(" 000000001LockLastName\0\0\0\0LockFirstName\0\0\0", 42) +
                       "19950618" + std::string("XYZ\0\0\0", 6);
  EXPECT_EQ(std::vector<std::string>{record}, records_of("$CX08.DBF", 56));
  int32_t data = open_data("$CX08.DBF");
  EXPECT_EQ(std::vector<WalkedKey>{(WalkedKey{"000000001", 1})},
            sound_index_keys("$CX08A.IX3", data));
  EXPECT_EQ(std::vector<WalkedKey>{(WalkedKey{"Lock0001", 1})},
            sound_index_keys("$CX08B.IX3", data));
  // Nothing is left locked: the whole range of each file can be taken here.
  for (const char *name : {"$CX08.DBF", "$CX08A.IX3", "$CX08B.IX3"}) {
    int fd = ::open(path(name).c_str(), O_RDWR);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_len = 0x7FFFFFFF;
    EXPECT_EQ(0, fcntl(fd, F_OFD_SETLK, &lock)) << name;
    ::close(fd);
  }
  close_file(CLOSE_DATA_XB, data);
}

// Runs example 8 with its standard output on a pipe that is full just before the example
// prints its lock message, so the example waits there; meanwhile this process takes an
// exclusive lock on `locked_name`, then lets it go on. Returns the whole output.
std::string run_with_file_locked(const std::string &dir, const std::string &locked_name) {
  std::string input = one_entry_input(8, "");
  std::string in_path = dir + "/.input";
  write_file(in_path, std::vector<uint8_t>(input.begin(), input.end()));
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  std::string before_lock = entry_start(8) + kLockBuild;
  // What the example prints before the lock message, less the message itself, fills it.
  std::string prefix = entry_start(8) + "(Self-running module)\n\n" +
                       "Creating one data file ... opening ... Done.\n" +
                       "Creating two index files ... opening ... Done.\n\n";
  std::string filler(static_cast<size_t>(capacity) - prefix.size(), '#');
  if (write(fds[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
    return "filler write failed";
  }
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    if (in < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close_range(3, ~0u, 0);
    execl(TAVRIN_DEMO_PATH, TAVRIN_DEMO_PATH, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  // Wait until the pipe is full: the example now waits to print its lock message.
  for (int waited = 0; waited < 10000; ++waited) {
    int queued = 0;
    ioctl(fds[0], FIONREAD, &queued);
    if (queued >= capacity) break;
    usleep(1000);
  }
  int fd = ::open((dir + "/" + locked_name).c_str(), O_RDWR);
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_len = 0x7FFFFFFF;
  int locked = fd >= 0 ? fcntl(fd, F_OFD_SETLK, &lock) : -1;
  std::string out;
  char buf[4096];
  ssize_t got = 0;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (fd >= 0) ::close(fd);
  if (locked != 0) return "lock failed";
  return out.substr(filler.size());
}

TEST_F(LockExample, ASecondProcessHoldingAFileMakesTheLockFailAtOnce) {
  const struct {
    const char *locked;
    const char *message;
  } cases[] = {
      {"$CX08A.IX3", "Lock failed on index, LP[0], err: 11\n"},
      {"$CX08B.IX3", "Lock failed on index, LP[1], err: 11\n"},
      {"$CX08.DBF", "Lock failed on data, LP[0], err: 11\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.locked);
    std::string out = run_with_file_locked(dir_.path(), c.locked);
    EXPECT_EQ(one_entry_output(8, std::string(kLockBuild) + c.message + kLockEnd), out);
    EXPECT_EQ(0, expect_closed_data_file("$CX08.DBF", 56));
    int32_t data = open_data("$CX08.DBF");
    EXPECT_TRUE(sound_index_keys("$CX08A.IX3", data).empty());
    EXPECT_TRUE(sound_index_keys("$CX08B.IX3", data).empty());
    close_file(CLOSE_DATA_XB, data);
  }
}

}  // namespace
}  // namespace tavrin_test
