// The system queries of the engine's start and of MEMORY_XB, and the two whole-file moves of
// the raw file functions and BACKUP_FILE_XB: a copy from the start of one file to the end of
// another, and the growth of a file past its position. They go through the file operations
// of os.cc, so the fault seam sees every byte.
#include <errno.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "os/os.h"

namespace tavrin {

namespace {

constexpr rlim_t kMinOpenFiles = 20;
constexpr uint64_t kExpandLimit = 0x7FFFFFFFu;  // positions a 32-bit offset can reach

}  // namespace

int32_t os_kernel_version() {
  struct utsname u;
  if (uname(&u) != 0) return 0;
  char *end = nullptr;
  long major = std::strtol(u.release, &end, 10);
  long minor = (end != nullptr && *end == '.') ? std::strtol(end + 1, nullptr, 10) : 0;
  return static_cast<int32_t>(major * 100 + minor);
}

void os_raise_open_file_limit(int32_t wanted) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t target = lim.rlim_cur < kMinOpenFiles ? kMinOpenFiles : lim.rlim_cur;
  if (wanted > 0 && static_cast<rlim_t>(wanted) > target) target = static_cast<rlim_t>(wanted);
  if (lim.rlim_max != RLIM_INFINITY && target > lim.rlim_max) target = lim.rlim_max;
  if (target == lim.rlim_cur) return;
  lim.rlim_cur = target;
  setrlimit(RLIMIT_NOFILE, &lim);
}

uint32_t os_available_memory() {
  long pages = sysconf(_SC_AVPHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  unsigned long long bytes = static_cast<unsigned long long>(pages) * page_size;
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

int32_t os_copy_file(int32_t source, int32_t copy, uint8_t *buffer, uint32_t buffer_len) {
  uint32_t pos = 0;
  if (int32_t rc = os_seek(source, 0, kSeekFromStart, &pos)) return rc;
  for (;;) {
    uint32_t got = 0;
    if (int32_t rc = os_read(source, buffer, buffer_len, &got)) return rc;
    for (uint32_t done = 0; done < got;) {
      uint32_t put = 0;
      if (int32_t rc = os_write(copy, buffer + done, got - done, &put)) return rc;
      done += put;
    }
    if (got < buffer_len) return 0;
  }
}

int32_t os_expand_file(int32_t handle, uint32_t n, uint32_t *new_pos) {
  uint32_t pos = 0;
  if (int32_t rc = os_seek(handle, 0, kSeekFromCurrent, &pos)) return rc;
  if (n == 0) {
    *new_pos = pos;
    return 0;
  }
  uint64_t target = static_cast<uint64_t>(pos) + n;
  if (target > kExpandLimit) return EFBIG;
  uint32_t at = 0;
  if (int32_t rc = os_seek(handle, static_cast<int32_t>(target), kSeekFromStart, &at)) return rc;
  uint32_t put = 0;
  if (int32_t rc = os_write(handle, nullptr, 0, &put)) return rc;
  *new_pos = at;
  return 0;
}

}  // namespace tavrin
