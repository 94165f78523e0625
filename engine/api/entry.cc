// engine_call: the one entry point of the packs (call_serialized runs the plain functions of
// tavrin_tools.h the same way). Checks the function number, creates the engine mutex on
// first use, takes it for the serialized functions with the wait of system variable 31,
// refuses everything but INIT_XB and MEMORY_XB before the engine is started, and dispatches.
//
// The engine mutex is a recursive, robust pthread mutex in static storage; system variable 29
// holds its address while it exists. A caller's hook may call back into the engine on the same
// thread, which the recursive mutex allows.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "api/dispatch.h"
#include "core/engine_state.h"
#include "os/os.h"
#include "tavrin.h"

namespace tavrin {

namespace {

pthread_mutex_t g_engine_mutex;
std::atomic<bool> g_mutex_exists{false};
pthread_mutex_t g_creation_guard = PTHREAD_MUTEX_INITIALIZER;

[[gnu::cold, gnu::noinline]] int32_t create_engine_mutex() {
  pthread_mutex_lock(&g_creation_guard);
  int rc = 0;
  if (!g_mutex_exists.load(std::memory_order_acquire)) {
    pthread_mutexattr_t attr;
    rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
      pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      rc = pthread_mutex_init(&g_engine_mutex, &attr);
      pthread_mutexattr_destroy(&attr);
    }
    if (rc == 0) {
      sysvar_set_mutex_handle(reinterpret_cast<intptr_t>(&g_engine_mutex));
      g_mutex_exists.store(true, std::memory_order_release);
    }
  }
  pthread_mutex_unlock(&g_creation_guard);
  return rc;
}

// A take with a wait (of system variable 31); out of line, as is the handling of a failed
// take, so that the common take without a wait keeps the entry's frame small.
[[gnu::noinline]] int lock_with_wait(uint32_t wait_ms) {
  if (wait_ms == 0xFFFFFFFFu) return pthread_mutex_lock(&g_engine_mutex);
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += wait_ms / 1000;
  deadline.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_mutex_timedlock(&g_engine_mutex, &deadline);
}

// The code of a failed wait. An abandoned mutex is made consistent and released again, so
// the failing caller does not keep it.
[[gnu::cold, gnu::noinline]] int32_t failed_take(int rc) {
  switch (rc) {
    case EBUSY:
    case ETIMEDOUT:
      return XB_MUTEX_TIMEOUT;
    case EOWNERDEAD:
      pthread_mutex_consistent(&g_engine_mutex);
      pthread_mutex_unlock(&g_engine_mutex);
      return XB_MUTEX_ABANDONED;
    default:
      return rc;
  }
}

// 0 with the mutex held, or the code of a failed wait.
inline int32_t take_engine_mutex() {
  uint32_t wait_ms = sysvar_u32(XB_SV_MUTEX_WAIT);
  int rc = wait_ms == 0 ? pthread_mutex_trylock(&g_engine_mutex) : lock_with_wait(wait_ms);
  if (__builtin_expect(rc == 0, 1)) return 0;
  return failed_take(rc);
}

// Also ends the call's hold when EXIT_XB has closed the mutex meanwhile.
inline void release_engine_mutex() {
  engine_mutex_note_released();
  if (g_mutex_exists.load(std::memory_order_acquire)) pthread_mutex_unlock(&g_engine_mutex);
}

// Serialized calls of this thread under way (a hook may call back into the engine).
thread_local int t_call_depth = 0;

// The journal's commit of the files the call marked: its failure becomes the call's when the
// call itself succeeded (pack-list functions name their first pack).
[[gnu::cold, gnu::noinline]] int32_t commit_marked_files(XbPack *head, int32_t func,
                                                         int32_t result) {
  int32_t rc = os_journal_commit_marked();
  if (rc == 0 || result != 0) return result;
  head->stat = rc;
  bool list = func == 75 || func == 76 || func == 77 || func == 80 || func == 81 || func == 87;
  return list ? 1 : rc;
}

// Stores a refusal's code in the pack's result field and returns it.
int32_t refuse(XbPack *head, int32_t rc) {
  head->stat = rc;
  return rc;
}

// The handler of a function after the entry's checks, and its result.
inline int32_t run_handler(XbPack *head, int32_t func, const FunctionRow &row) {
  if (!row.before_init && !engine_started()) return refuse(head, XB_NOT_STARTED);
  if (func != GET_EXTENDED_ERROR_XB) head->stat = 0;
  return row.handler(head);
}

}  // namespace

void engine_mutex_close() {
  pthread_mutex_lock(&g_creation_guard);
  if (g_mutex_exists.load(std::memory_order_acquire)) {
    g_mutex_exists.store(false, std::memory_order_release);
    pthread_mutex_unlock(&g_engine_mutex);
    pthread_mutex_destroy(&g_engine_mutex);
    sysvar_set_mutex_handle(0);
  }
  pthread_mutex_unlock(&g_creation_guard);
}

int32_t call_serialized(int32_t (*work)(void *), void *arg) {
  if (!g_mutex_exists.load(std::memory_order_acquire)) {
    if (int32_t rc = create_engine_mutex()) return rc;
  }
  if (int32_t rc = take_engine_mutex()) return rc;
  engine_mutex_note_taken();
  int32_t result = engine_started() ? work(arg) : XB_NOT_STARTED;
  release_engine_mutex();
  return result;
}

}  // namespace tavrin

extern "C" int32_t engine_call(void *pack) {
  using namespace tavrin;
  if (pack == nullptr) return XB_BAD_FUNCTION;
  XbPack *head = static_cast<XbPack *>(pack);
  int32_t func = head->func;
  if (func <= 0 || func >= kFunctionCount) return refuse(head, XB_BAD_FUNCTION);
  if (!g_mutex_exists.load(std::memory_order_acquire)) {
    if (int32_t rc = create_engine_mutex()) return refuse(head, rc);
  }
  const FunctionRow *row = kFunctionTable + func;
  if (!row->serialized) return run_handler(head, func, *row);
  if (int32_t rc = take_engine_mutex()) return refuse(head, rc);
  engine_mutex_note_taken();
  ++t_call_depth;
  int32_t result = run_handler(head, func, *row);
  // A hook's call back into the engine ends inside the outer call: only that one commits.
  if (--t_call_depth == 0 && __builtin_expect(os_journal_marked(), 0)) {
    result = commit_marked_files(head, func, result);
  }
  release_engine_mutex();
  return result;
}
