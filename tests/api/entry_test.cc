// The entry point: refusals before a handler runs, the started-flag check, the result field,
// and the engine mutex shared between threads.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/engine_state.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

// Holds the engine mutex from another thread: the worker calls BUILD_KEY_XB with a key builder
// of the test's own in system variable 20; the builder runs inside the mutex, says so, and
// blocks on a pipe until the test writes a byte.
class MutexHolder {
 public:
  MutexHolder() {
    EXPECT_EQ(0, ::pipe(fds_));
    read_fd_.store(fds_[0]);
    inside_.store(false);
    saved_builder_ = tavrin::sysvar_exchange(XB_SV_KEY_BUILDER,
                                             reinterpret_cast<intptr_t>(&blocking_builder));
    worker_ = std::thread([this] {
      uint8_t record[4] = {}, key[4] = {};
      AccessPack p{BUILD_KEY_XB, 0, 1, 0, record, key, nullptr};
      rc_ = engine_call(&p);
    });
    while (!inside_.load()) std::this_thread::yield();
  }
  // Lets the builder return, so that the worker's call ends and releases the mutex.
  void release() {
    char byte = 'x';
    EXPECT_EQ(1, ::write(fds_[1], &byte, 1));
  }
  void join() { worker_.join(); }
  int32_t rc() const { return rc_; }
  ~MutexHolder() {
    if (worker_.joinable()) {
      char byte = 'x';
      (void)!::write(fds_[1], &byte, 1);
      worker_.join();
    }
    tavrin::sysvar_exchange(XB_SV_KEY_BUILDER, saved_builder_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  static int32_t blocking_builder(int32_t, const void *, void *, int32_t *, int32_t *) {
    inside_.store(true);
    char byte = 0;
    (void)!::read(read_fd_.load(), &byte, 1);
    return 0;
  }
  static inline std::atomic<bool> inside_{false};
  static inline std::atomic<int> read_fd_{-1};
  int fds_[2] = {-1, -1};
  intptr_t saved_builder_ = 0;
  std::thread worker_;
  int32_t rc_ = -1;
};

// The scheduler state of a thread of this process: 'S' while it sleeps in a wait, 0 when
// unknown.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : 0;
}

// A serialized call made on a thread of its own, to be watched while it waits.
class WaitingCall {
 public:
  WaitingCall() {
    worker_ = std::thread([this] {
      tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      XbPack nop{NO_OPERATION_XB, 0};
      rc_ = engine_call(&nop);
      done_.store(true);
    });
  }
  // Returns once the call sleeps in its wait for the mutex, or has ended.
  void wait_until_blocked() {
    while (tid_.load() == 0) std::this_thread::yield();
    while (!done_.load() && thread_state(tid_.load()) != 'S') std::this_thread::yield();
  }
  bool done() const { return done_.load(); }
  int32_t join() {
    worker_.join();
    return rc_;
  }

 private:
  std::thread worker_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  int32_t rc_ = -1;
};

TEST(Entry, FunctionNumbersOutOfRangeAreRefusedBeforeAnything) {
  for (int32_t func : {0, 102, -1, 1000}) {
    SCOPED_TRACE(func);
    XbPack p{func, 77};
    EXPECT_EQ(XB_BAD_FUNCTION, engine_call(&p));
    EXPECT_EQ(XB_BAD_FUNCTION, p.stat);
  }
  EXPECT_EQ(XB_BAD_FUNCTION, engine_call(nullptr));
}

TEST(Entry, BeforeInitOnlyInitAndMemoryRun) {
  MemoryPack mem{MEMORY_XB, 5, 0};
  EXPECT_EQ(0, engine_call(&mem));
  EXPECT_EQ(0, mem.stat);
  for (int32_t func : {2, 3, 7, 8, 10, 11, 12, 23, 33, 86, 90, 101}) {
    SCOPED_TRACE(func);
    FilePack p{};
    p.func = func;
    p.stat = 99;
    EXPECT_EQ(XB_NOT_STARTED, engine_call(&p));
    EXPECT_EQ(XB_NOT_STARTED, p.stat);
  }
}

class EntryStarted : public EngineTest {};

TEST_F(EntryStarted, NumbersWithoutAFunctionFailAsInvalid) {
  for (int32_t func : {3, 5, 9, 13, 19, 28, 29, 38, 39, 48, 49, 55, 58, 78, 79}) {
    SCOPED_TRACE(func);
    XbPack p{func, 0};
    EXPECT_EQ(XB_BAD_FUNCTION, engine_call(&p));
    EXPECT_EQ(XB_BAD_FUNCTION, p.stat);
  }
}

TEST_F(EntryStarted, ResultFieldIsClearedExceptForExtendedError) {
  XbPack nop{NO_OPERATION_XB, 1234};
  EXPECT_EQ(0, engine_call(&nop));
  EXPECT_EQ(0, nop.stat);

  // A failing raw open sets the thread's last error; function 8 reports it in field 1 and
  // returns 0.
  FilePack open{};
  open.func = OPEN_FILE_XB;
  std::string missing = dir_.file("missing");
  open.name = missing.c_str();
  EXPECT_EQ(ENOENT, engine_call(&open));
  ExtendedErrorPack err{GET_EXTENDED_ERROR_XB, -5, 1, 2, 3};
  EXPECT_EQ(0, engine_call(&err));
  EXPECT_EQ(ENOENT, err.stat);
  EXPECT_EQ(0, err.zero2);
  EXPECT_EQ(0, err.zero3);
  EXPECT_EQ(0, err.zero4);
}

TEST_F(EntryStarted, FunctionOneHundredOneReachesCommit) {
  std::string name = dir_.file("c");
  FilePack p{};
  p.func = CREATE_FILE_XB;
  p.name = name.c_str();
  ASSERT_EQ(0, engine_call(&p));
  p.func = OPEN_FILE_XB;
  p.open_mode = 2;
  ASSERT_EQ(0, engine_call(&p));
  p.func = COMMIT_FILE_XB;
  EXPECT_EQ(0, engine_call(&p));
  p.func = CLOSE_FILE_XB;
  EXPECT_EQ(0, engine_call(&p));
}

TEST_F(EntryStarted, MutexExistsWhileStartedAndIsNewAfterExit) {
  EXPECT_NE(0, query_sysvar(XB_SV_MUTEX));
  XbPack exit_pack{EXIT_XB, 0};
  ASSERT_EQ(0, engine_call(&exit_pack));
  // The next call creates the mutex again, even one that is refused.
  XbPack nop{NO_OPERATION_XB, 0};
  EXPECT_EQ(XB_NOT_STARTED, engine_call(&nop));
  InitPack init{INIT_XB, 0, 0, 0, 0, 0, nullptr};
  ASSERT_EQ(0, engine_call(&init));
  EXPECT_NE(0, query_sysvar(XB_SV_MUTEX));
}

TEST_F(EntryStarted, ThreadedSerializedCallFailsAtOnceWhileAnotherHoldsTheMutex) {
  MutexHolder holder;
  XbPack nop{NO_OPERATION_XB, 0};
  EXPECT_EQ(XB_MUTEX_TIMEOUT, engine_call(&nop));
  EXPECT_EQ(XB_MUTEX_TIMEOUT, nop.stat);
  // Functions outside the serialization set do not wait.
  SysvarPack q{QUERY_SYSVARS, 0, XB_SV_MAX_FILES, 0};
  EXPECT_EQ(0, engine_call(&q));
  EXPECT_EQ(1024, q.value);
  holder.release();
  holder.join();
  EXPECT_EQ(0, holder.rc());
  EXPECT_EQ(0, engine_call(&nop));
}

TEST_F(EntryStarted, ThreadedSerializedCallWaitsWhenAWaitTimeIsSet) {
  MutexHolder holder;
  // SET_SYSVARS itself is serialized, so item 31 is set directly for the next calls.
  tavrin::sysvar_exchange(XB_SV_MUTEX_WAIT, 60000);
  WaitingCall waiting;
  waiting.wait_until_blocked();
  // Still waiting when the holder lets go: the call gets the mutex then.
  EXPECT_FALSE(waiting.done());
  holder.release();
  EXPECT_EQ(0, waiting.join());
  holder.join();
  tavrin::sysvar_exchange(XB_SV_MUTEX_WAIT, 0);
}

TEST_F(EntryStarted, ThreadedTimedWaitRunsOutWith640) {
  MutexHolder holder;
  constexpr auto kWait = std::chrono::milliseconds(60);
  tavrin::sysvar_exchange(XB_SV_MUTEX_WAIT, kWait.count());
  XbPack nop{NO_OPERATION_XB, 0};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(XB_MUTEX_TIMEOUT, engine_call(&nop));
  // It failed only when the wait was over, not at once as a call without a wait does.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kWait - std::chrono::milliseconds(5));
  tavrin::sysvar_exchange(XB_SV_MUTEX_WAIT, 0);
}

// A key builder that notes whether its thread holds the engine mutex while it runs.
std::atomic<int> g_builder_saw_mutex{-1};
int32_t noting_builder(int32_t, const void *, void *, int32_t *, int32_t *) {
  g_builder_saw_mutex.store(tavrin::engine_mutex_held() ? 1 : 0);
  return 0;
}

TEST_F(EntryStarted, ThreadedTheEngineKnowsWhetherTheCallingThreadHoldsItsMutex) {
  EXPECT_FALSE(tavrin::engine_mutex_held());
  intptr_t saved = tavrin::sysvar_exchange(XB_SV_KEY_BUILDER,
                                           reinterpret_cast<intptr_t>(&noting_builder));
  uint8_t record[4] = {}, key[4] = {};
  AccessPack p{BUILD_KEY_XB, 0, 1, 0, record, key, nullptr};
  EXPECT_EQ(0, engine_call(&p));
  EXPECT_EQ(1, g_builder_saw_mutex.load());  // inside a serialized call
  EXPECT_FALSE(tavrin::engine_mutex_held());
  {
    // A call made while the thread already holds the mutex leaves it held.
    EngineMutexHold hold;
    XbPack nop{NO_OPERATION_XB, 0};
    EXPECT_EQ(0, engine_call(&nop));
    EXPECT_TRUE(tavrin::engine_mutex_held());
  }
  EXPECT_FALSE(tavrin::engine_mutex_held());
  // Another thread does not hold it while this one does.
  EngineMutexHold hold;
  std::thread other([] { EXPECT_FALSE(tavrin::engine_mutex_held()); });
  other.join();
  tavrin::sysvar_exchange(XB_SV_KEY_BUILDER, saved);
}

TEST_F(EntryStarted, ThreadedRefusedCallLeavesTheMutexFree) {
  XbPack exit_pack{EXIT_XB, 0};
  ASSERT_EQ(0, engine_call(&exit_pack));
  std::thread other([] {
    XbPack nop{NO_OPERATION_XB, 0};
    EXPECT_EQ(XB_NOT_STARTED, engine_call(&nop));
  });
  other.join();
  InitPack init{INIT_XB, 0, 0, 0, 0, 0, nullptr};
  EXPECT_EQ(0, engine_call(&init));
}

TEST_F(EntryStarted, ThreadedAbandonedMutexGives105AndIsNotLeftHeld) {
  // A thread that takes the engine mutex and ends without releasing it stands for a caller
  // that died inside the engine: the robust mutex reports the dead owner to the next caller.
  pthread_mutex_t *mutex = reinterpret_cast<pthread_mutex_t *>(query_sysvar(XB_SV_MUTEX));
  std::thread dying([mutex] { pthread_mutex_lock(mutex); });
  dying.join();
  XbPack nop{NO_OPERATION_XB, 0};
  EXPECT_EQ(XB_MUTEX_ABANDONED, engine_call(&nop));
  EXPECT_EQ(XB_MUTEX_ABANDONED, nop.stat);
  EXPECT_EQ(0, engine_call(&nop));
}

}  // namespace
}  // namespace tavrin_test
