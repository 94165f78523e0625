// The engine mutex: a recursive, robust pthread mutex in static storage that serializes the
// engine's calls between the threads of a process. A thread's takes are counted in a
// thread-local depth, so that a take by a thread that already holds it (a caller's hook that
// calls back into the engine) costs an increment, and only the outermost take and release
// reach the pthread mutex. The mutex stays recursive all the same, for holders that take it
// through its address (XB_SV_MUTEX) rather than through these functions.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdint>

namespace tavrin {

// Called with the mutex's address when it is created and with 0 when it is closed, inside the
// creation guard, so that whoever publishes the address never shows a stale one.
using OsMutexPublish = void (*)(intptr_t address);

namespace mutex_detail {
extern pthread_mutex_t g_mutex;
extern std::atomic<bool> g_exists;
extern constinit thread_local int t_depth;  // takes of the mutex by this thread
// Out of line, so that the common uncontended take keeps the entry's frame small.
int32_t create(OsMutexPublish publish);
int32_t finish_take(int rc, uint32_t wait_ms);
}  // namespace mutex_detail

// Creates the mutex unless it exists: 0 or the system's code.
inline int32_t os_mutex_ensure(OsMutexPublish publish) {
  if (__builtin_expect(mutex_detail::g_exists.load(std::memory_order_acquire), 1)) return 0;
  return mutex_detail::create(publish);
}

// Takes the mutex for the calling thread, waiting at most wait_ms milliseconds (0: not at all;
// 0xFFFFFFFF: for ever). 0 with the mutex held, XB_MUTEX_TIMEOUT when the wait ran out,
// XB_MUTEX_ABANDONED when its owner ended while holding it (the mutex is then made consistent and
// released again, so the caller does not hold it), or the system's code. A try-lock comes first
// whatever the wait, so an uncontended take reads no clock.
inline int32_t os_mutex_take(uint32_t wait_ms) {
  int &depth = mutex_detail::t_depth;
  if (depth > 0) {
    ++depth;
    return 0;
  }
  int rc = pthread_mutex_trylock(&mutex_detail::g_mutex);
  if (__builtin_expect(rc == 0, 1)) {
    depth = 1;
    return 0;
  }
  return mutex_detail::finish_take(rc, wait_ms);
}

// Ends one take; the outermost one unlocks, unless os_mutex_close has closed it meanwhile.
inline void os_mutex_release() {
  int &depth = mutex_detail::t_depth;
  assert(depth > 0);
  if (--depth == 0 && mutex_detail::g_exists.load(std::memory_order_acquire)) {
    pthread_mutex_unlock(&mutex_detail::g_mutex);
  }
}

// For a holder that locked the mutex through its address, or that stands in for a holder
// (the exit routine): counts a take or a release without touching the mutex.
inline void os_mutex_note_taken() { ++mutex_detail::t_depth; }
inline void os_mutex_note_released() {
  assert(mutex_detail::t_depth > 0);
  --mutex_detail::t_depth;
}
// Whether the calling thread holds the mutex (one thread-local read).
inline bool os_mutex_held() { return mutex_detail::t_depth > 0; }

// Unlocks and destroys the mutex (EXIT_XB); the next os_mutex_ensure creates a new one.
void os_mutex_close(OsMutexPublish publish);

}  // namespace tavrin
