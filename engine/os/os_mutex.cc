// The engine mutex's creation, its waits and their clock, and its close.
#include "os/os_mutex.h"

#include <errno.h>
#include <time.h>

#include "tavrin.h"

namespace tavrin {

namespace mutex_detail {

pthread_mutex_t g_mutex;
// Set only once g_mutex is initialized and published, so an acquire load that sees true may use
// the mutex.
std::atomic<bool> g_exists{false};
constinit thread_local int t_depth = 0;

}  // namespace mutex_detail

namespace {

using mutex_detail::g_exists;
using mutex_detail::g_mutex;

// Serializes creation and close; statically initialized, so it needs no creation step of its own.
pthread_mutex_t g_creation_guard = PTHREAD_MUTEX_INITIALIZER;

// The moment wait_ms from now on the clock that pthread_mutex_timedlock measures against.
struct timespec deadline_after(uint32_t wait_ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += wait_ms / 1000;
  deadline.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
  // Both parts are below one second, so a single carry is enough: 700 ms on the clock plus a wait
  // of 2500 ms gives 2 s and 1200000000 ns, which becomes 3 s and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// The wait after a try-lock found the mutex held.
int wait_for_mutex(uint32_t wait_ms) {
  if (wait_ms == 0xFFFFFFFFu) return pthread_mutex_lock(&g_mutex);
  struct timespec deadline = deadline_after(wait_ms);
  return pthread_mutex_timedlock(&g_mutex, &deadline);
}

}  // namespace

namespace mutex_detail {

[[gnu::cold, gnu::noinline]] int32_t create(OsMutexPublish publish) {
  pthread_mutex_lock(&g_creation_guard);
  int rc = 0;
  // Asked again under the guard: another thread may have created the mutex since os_mutex_ensure
  // looked.
  if (!g_exists.load(std::memory_order_acquire)) {
    pthread_mutexattr_t attr;
    rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
      pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      rc = pthread_mutex_init(&g_mutex, &attr);
      pthread_mutexattr_destroy(&attr);
    }
    if (rc == 0) {
      publish(reinterpret_cast<intptr_t>(&g_mutex));
      g_exists.store(true, std::memory_order_release);
    }
  }
  pthread_mutex_unlock(&g_creation_guard);
  return rc;
}

[[gnu::cold, gnu::noinline]] int32_t finish_take(int rc, uint32_t wait_ms) {
  // With wait_ms 0, EBUSY stays as it is and is reported as a timeout below.
  if (rc == EBUSY && wait_ms != 0) rc = wait_for_mutex(wait_ms);
  switch (rc) {
    case 0:
      t_depth = 1;
      return 0;
    case EBUSY:
    case ETIMEDOUT:
      return XB_MUTEX_TIMEOUT;
    // The lock was granted along with this code. It must be marked consistent before the unlock,
    // or every later lock would fail with ENOTRECOVERABLE. t_depth stays 0, as the caller holds
    // nothing.
    case EOWNERDEAD:
      pthread_mutex_consistent(&g_mutex);
      pthread_mutex_unlock(&g_mutex);
      return XB_MUTEX_ABANDONED;
    default:
      return rc;
  }
}

}  // namespace mutex_detail

void os_mutex_close(OsMutexPublish publish) {
  pthread_mutex_lock(&g_creation_guard);
  if (g_exists.load(std::memory_order_acquire)) {
    // Cleared before the unlock, so that the closing thread's own os_mutex_release, its depth
    // still counted, leaves the destroyed mutex alone.
    g_exists.store(false, std::memory_order_release);
    pthread_mutex_unlock(&g_mutex);
    pthread_mutex_destroy(&g_mutex);
    publish(0);
  }
  pthread_mutex_unlock(&g_creation_guard);
}

}  // namespace tavrin
