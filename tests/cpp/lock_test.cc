// Locks through tavrin.hpp between two processes: this test program runs itself again as the
// second process (the test CppLockChild.Run, which does nothing unless asked through its
// environment), which tries the lock and reports by its exit status.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "cpp_fixture.h"

extern char **environ;

namespace {

using cpp_test::CppTest;
using tavrin::Field;
using tavrin::Index;
using tavrin::Lock;
using tavrin::LockMode;
using tavrin::Table;

// The second process: opens DIR/L.DBF with its index, takes the lock asked for and exits 0,
// or exits with the result code of the failure.
TEST(CppLockChild, Run) {
  const char *dir = std::getenv("CPP_LOCK_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by CppLock as its second process";
  bool shared = std::string(std::getenv("CPP_LOCK_CHILD_MODE")) == "shared";
  int wait_ms = std::atoi(std::getenv("CPP_LOCK_CHILD_WAIT"));
  int code = 0;
  try {
    tavrin::Engine engine(tavrin::EngineOptions{20, std::nullopt, false});
    Table t(engine, std::string(dir) + "/L.DBF");
    Index ix(t, std::string(dir) + "/L.IX3");
    Lock lock({&ix}, shared ? LockMode::Shared : LockMode::Exclusive,
              {std::chrono::milliseconds(wait_ms)});
  } catch (const tavrin::Error &e) {
    code = e.code();
  }
  std::_Exit(code > 255 ? 255 : code);
}

class CppLock : public CppTest {
 protected:
  // Starts the second process; wait() gives its exit status.
  pid_t start(const char *mode, int wait_ms) {
    std::string dir = "CPP_LOCK_CHILD_DIR=" + dir_.path(), m = std::string("CPP_LOCK_CHILD_MODE=") + mode,
                w = "CPP_LOCK_CHILD_WAIT=" + std::to_string(wait_ms);
    std::vector<char *> env;
    for (char **e = environ; *e; ++e) env.push_back(*e);
    env.push_back(dir.data());
    env.push_back(m.data());
    env.push_back(w.data());
    env.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=CppLockChild.Run";
    char *argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
    return pid;
  }
  int finish(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int other_process(const char *mode, int wait_ms = 0) { return finish(start(mode, wait_ms)); }
};

TEST_F(CppLock, GuardsKeepAnotherProcessOutUntilReleased) {
  Table t = Table::create(engine(), file("L.DBF"), {Field::character("K", 4)});
  Index ix = Index::create(t, file("L.IX3"), "K");
  {
    Lock exclusive({&ix}, LockMode::Exclusive);
    EXPECT_EQ(other_process("exclusive"), EAGAIN);
    EXPECT_EQ(other_process("shared"), EAGAIN);
  }
  EXPECT_EQ(other_process("exclusive"), 0);
  {
    Lock shared({&ix}, LockMode::Shared);
    EXPECT_EQ(other_process("shared"), 0);
    EXPECT_EQ(other_process("exclusive"), EAGAIN);
  }
  {
    // A waiting lock gets the files once this process lets go.
    auto held = std::make_unique<Lock>(std::vector<Index *>{&ix}, LockMode::Exclusive);
    pid_t waiting = start("exclusive", 60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.reset();
    EXPECT_EQ(finish(waiting), 0);
  }
}

TEST_F(CppLock, TableAndRecordRangeGuards) {
  Table t = Table::create(engine(), file("R.DBF"), {Field::character("K", 4)});
  for (int i = 0; i < 5; ++i) {
    tavrin::Record r = t.record();
    t.append(r);
  }
  t.flush();
  Table other = Table::open(engine(), file("R.DBF"));
  {
    Lock range(t, 2, 2, LockMode::Exclusive);
    EXPECT_EQ(cpp_test::error_of([&] { Lock clash(other, 3, 1, LockMode::Exclusive); }).code(), EAGAIN);
    Lock beside(other, 4, 2, LockMode::Exclusive);  // records 4 and 5 are free
  }
  Lock whole(other, LockMode::Exclusive);
  EXPECT_EQ(cpp_test::error_of([&] { Lock clash(t, 1, 1, LockMode::Shared); }).code(), EAGAIN);
  EXPECT_EQ(cpp_test::error_of([&] { Lock bad(t, 9, 1, LockMode::Shared); }).code(), XB_BAD_RECORD_NUMBER);
  Lock moved = std::move(whole);
  moved.release();
  Lock after(t, 1, 1, LockMode::Shared);
}

}  // namespace
