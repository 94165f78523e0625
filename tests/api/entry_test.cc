// The entry point: refusals before a handler runs, the started-flag check, the result field,
// and the engine mutex shared between threads.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/function_table.h"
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
  for (int32_t func : {0, 104, -1, 1000}) {
    SCOPED_TRACE(func);
    XbPack p{func, 77};
    EXPECT_EQ(XB_BAD_FUNCTION, engine_call(&p));
    EXPECT_EQ(XB_BAD_FUNCTION, p.stat);
  }
  EXPECT_EQ(XB_BAD_FUNCTION, engine_call(nullptr));
}

// Every function number from 1 to 103 whose row does not run before INIT_XB, numbers without
// a function among them.
std::vector<int32_t> numbers_refused_before_start() {
  std::vector<int32_t> numbers;
#define ROW_AFTER_START(n, name, Pack, handler, serialized, before_init) \
  if (!tavrin::before_init) numbers.push_back(n);
#define NUMBER_WITHOUT_FUNCTION(n) numbers.push_back(n);
  TAVRIN_FUNCTION_ROWS(ROW_AFTER_START, NUMBER_WITHOUT_FUNCTION)
#undef ROW_AFTER_START
#undef NUMBER_WITHOUT_FUNCTION
  return numbers;
}

TEST(Entry, BeforeInitOnlyInitAndMemoryRun) {
  MemoryPack mem{MEMORY_XB, 5, 0};
  EXPECT_EQ(0, engine_call(&mem));
  EXPECT_EQ(0, mem.stat);
  std::vector<int32_t> refused = numbers_refused_before_start();
  EXPECT_EQ(101u, refused.size());  // all but INIT_XB and MEMORY_XB
  for (int32_t func : refused) {
    SCOPED_TRACE(func);
    FilePack p{};
    p.func = func;
    p.stat = 99;
    EXPECT_EQ(XB_NOT_STARTED, engine_call(&p));
    EXPECT_EQ(XB_NOT_STARTED, p.stat);
  }
}

class EntryStarted : public EngineTest {};

// The numbers from 1 to 102 that have no row of a function.
std::vector<int32_t> numbers_without_a_function() {
  std::vector<int32_t> numbers;
#define FUNCTION_ROW(n, name, Pack, handler, serialized, before_init)
#define NUMBER_WITHOUT_FUNCTION(n) numbers.push_back(n);
  TAVRIN_FUNCTION_ROWS(FUNCTION_ROW, NUMBER_WITHOUT_FUNCTION)
#undef FUNCTION_ROW
#undef NUMBER_WITHOUT_FUNCTION
  return numbers;
}

TEST_F(EntryStarted, NumbersWithoutAFunctionFailAsInvalid) {
  for (int32_t func : numbers_without_a_function()) {
    SCOPED_TRACE(func);
    XbPack p{func, 0};
    EXPECT_EQ(XB_BAD_FUNCTION, engine_call(&p));
    EXPECT_EQ(XB_BAD_FUNCTION, p.stat);
  }
}

// Calls of a function with a given engine handle, in the shape of its row's pack type: buffers
// and a name wherever the function takes one, so that the handle is what it can fail on. A
// call gives its return value and field 1 of its (first) pack; a pack type that names no
// engine file gives nothing.
struct HandleCall {
  int32_t result;
  int32_t stat;
  bool list;  // a list function: the return value is the failing pack's position
};

using tavrin::PackList;

template <typename Pack>
struct Row {};

class HandleCalls {
 public:
  explicit HandleCalls(std::string name) : name_(std::move(name)) {}

  template <typename Pack>
  std::optional<HandleCall> call(Row<Pack>, int32_t, int32_t) {
    return std::nullopt;
  }
  std::optional<HandleCall> call(Row<HandlePack>, int32_t func, int32_t handle) {
    HandlePack p{func, 0, handle, 0};
    return single(p);
  }
  std::optional<HandleCall> call(Row<HandleNamePack>, int32_t func, int32_t handle) {
    HandleNamePack p{func, 0, handle, name_.c_str()};
    return single(p);
  }
  std::optional<HandleCall> call(Row<StatDataPack>, int32_t func, int32_t handle) {
    return stat<StatDataPack>(func, handle);
  }
  std::optional<HandleCall> call(Row<StatIndexPack>, int32_t func, int32_t handle) {
    return stat<StatIndexPack>(func, handle);
  }
  std::optional<HandleCall> call(Row<DescriptorPack>, int32_t func, int32_t handle) {
    DescriptorPack p{func, 0, handle, 1, 0, {}};
    return single(p);
  }
  std::optional<HandleCall> call(Row<AccessPack>, int32_t func, int32_t handle) {
    AccessPack p{func, 0, handle, 1, record_, key_, nullptr};
    return single(p);
  }
  std::optional<HandleCall> call(Row<PackList<AccessPack>>, int32_t func, int32_t handle) {
    AccessPack p{func, 0, handle, 1, record_, key_, nullptr};
    return HandleCall{engine_call(&p), p.stat, true};
  }
  std::optional<HandleCall> call(Row<MemoPack>, int32_t func, int32_t handle) {
    MemoPack p{func, 0, handle, 1, record_, 1, 0, 4};
    return single(p);
  }
  std::optional<HandleCall> call(Row<LockPack>, int32_t func, int32_t handle) {
    LockPack p{func, 0, handle, 0, 0, 1, 1, nullptr};
    return single(p);
  }
  std::optional<HandleCall> call(Row<PackList<LockPack>>, int32_t func, int32_t handle) {
    LockPack p{func, 0, handle, 0, 0, 1, 1, nullptr};
    return HandleCall{engine_call(&p), p.stat, true};
  }

 private:
  template <typename Pack>
  static HandleCall single(Pack &p) {
    return HandleCall{engine_call(&p), p.stat, false};
  }
  template <typename Pack>
  static HandleCall stat(int32_t func, int32_t handle) {
    Pack p{};
    p.func = func;
    p.handle = handle;
    return single(p);
  }
  std::string name_;
  uint8_t record_[256] = {};
  uint8_t key_[XB_MAX_KEY_LENGTH] = {};
};

// Every function that names a data or index file by its handle refuses one that is closed, or
// was never open, with 8306, and a list function names its first pack. STAT_HANDLE_XB tells
// the kind of any handle: 0 for these.
TEST_F(EntryStarted, EveryFunctionOnAClosedHandleGives8306) {
  XbFieldDescriptor field{};
  std::strcpy(field.name, "TEXT");
  field.type = 'C';
  field.length = 8;
  std::string path = dir_.file("CLOSED.DBF");
  CreateDataPack create{CREATE_DATA_XB, 0, path.c_str(), 1, &field, XB_FILE_ID_PLAIN};
  ASSERT_EQ(0, engine_call(&create));
  OpenDataPack open{OPEN_DATA_XB, 0, 0, path.c_str(), XB_OPEN_EXCLUSIVE};
  ASSERT_EQ(0, engine_call(&open));
  HandlePack close{CLOSE_DATA_XB, 0, open.handle, 0};
  ASSERT_EQ(0, engine_call(&close));

  HandleCalls calls(dir_.file("COPY"));
  int checked = 0;
  for (int32_t handle : {open.handle, 0}) {
#define CHECK_ROW(n, name, Pack, handler, serialized, before_init)                 \
  if (std::optional<HandleCall> got = calls.call(Row<Pack>{}, n, handle)) {        \
    SCOPED_TRACE(#name);                                                           \
    ++checked;                                                                     \
    if (n == STAT_HANDLE_XB) {                                                     \
      EXPECT_EQ(0, got->result);                                                   \
    } else {                                                                       \
      EXPECT_EQ(got->list ? 1 : XB_NOT_OPEN, got->result);                         \
      EXPECT_EQ(XB_NOT_OPEN, got->stat);                                           \
    }                                                                              \
  }
#define NO_ROW(n)
    TAVRIN_FUNCTION_ROWS(CHECK_ROW, NO_ROW)
#undef CHECK_ROW
#undef NO_ROW
  }
  EXPECT_GE(checked, 2 * 55);  // 55 functions take such a handle
  EXPECT_FALSE(file_exists(dir_.file("COPY")));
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

// A key builder that calls back into the engine twice, nested, and then has another thread
// try a call while the nested ones have returned: the mutex must still be held then.
std::atomic<int32_t> g_nested_rc{-1};
std::atomic<int32_t> g_other_rc{-1};
std::atomic<int> g_other_held{-1};
int32_t reentering_builder(int32_t, const void *, void *, int32_t *, int32_t *) {
  XbPack nop{NO_OPERATION_XB, 0};
  int32_t rc = engine_call(&nop);
  if (rc == 0) rc = engine_call(&nop);
  g_nested_rc.store(rc);
  std::thread other([] {
    XbPack call{NO_OPERATION_XB, 0};
    g_other_rc.store(engine_call(&call));
    g_other_held.store(tavrin::engine_mutex_held() ? 1 : 0);
  });
  other.join();
  return 0;
}

TEST_F(EntryStarted, ThreadedNestedCallsKeepTheMutexUntilTheOutermostReturns) {
  intptr_t saved = tavrin::sysvar_exchange(XB_SV_KEY_BUILDER,
                                           reinterpret_cast<intptr_t>(&reentering_builder));
  uint8_t record[4] = {}, key[4] = {};
  AccessPack p{BUILD_KEY_XB, 0, 1, 0, record, key, nullptr};
  EXPECT_EQ(0, engine_call(&p));
  tavrin::sysvar_exchange(XB_SV_KEY_BUILDER, saved);
  EXPECT_EQ(0, g_nested_rc.load());
  EXPECT_EQ(XB_MUTEX_TIMEOUT, g_other_rc.load());
  EXPECT_EQ(0, g_other_held.load());  // a refused take leaves the thread without the mutex
  EXPECT_FALSE(tavrin::engine_mutex_held());
  // The outermost return unlocked it: another thread takes it at once, also with a wait set.
  for (intptr_t wait : {0, 50}) {
    tavrin::sysvar_exchange(XB_SV_MUTEX_WAIT, wait);
    int32_t rc = -1;
    std::thread other([&rc] {
      XbPack nop{NO_OPERATION_XB, 0};
      rc = engine_call(&nop);
    });
    other.join();
    EXPECT_EQ(0, rc) << "wait " << wait;
  }
  tavrin::sysvar_exchange(XB_SV_MUTEX_WAIT, 0);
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
