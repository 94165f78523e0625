// File layer over POSIX: file descriptors are the handles, errno is the error code. Each
// operation consults the fault seam first (one predictable branch when nothing is armed),
// then makes its one or two system calls and records a failure as the thread's last error.
#include "os/os.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "os/os_view.h"
#include "tavrin.h"

namespace tavrin {

// ---- Fault seam ----------------------------------------------------------------------------

namespace {

struct FaultRecord {
  OsOp op = OsOp::kCount;
  int countdown = 0;       // calls of op still to pass before the fault fires
  int32_t code = 0;
  int32_t partial_len = -1;
  bool sticky = false;
  int hits = 0;
};

FaultRecord g_fault;

thread_local int32_t t_last_error = 0;

int32_t fail_with(int32_t code) {
  t_last_error = code;
  return code;
}

int32_t fail_errno() { return fail_with(errno ? errno : EIO); }

}  // namespace

namespace fault_detail {
std::atomic<bool> g_fault_armed{false};
std::atomic<int> g_call_counts[static_cast<int>(OsOp::kCount)];
}  // namespace fault_detail

using fault_detail::g_call_counts;
using fault_detail::g_fault_armed;

void os_fault_arm(OsOp op, int nth, int32_t code, int32_t partial_len, bool sticky) {
  g_fault = FaultRecord{op, nth - 1, code, partial_len, sticky, 0};
  os_call_count_reset();
  g_fault_armed.store(true, std::memory_order_release);
}

void os_fault_disarm() { g_fault_armed.store(false, std::memory_order_release); }

int os_fault_hits() { return g_fault.hits; }

int os_call_count(OsOp op) { return g_call_counts[static_cast<int>(op)].load(); }

void os_call_count_reset() {
  for (auto &count : g_call_counts) count.store(0, std::memory_order_relaxed);
}

int32_t fault_detail::check_armed(OsOp op, int32_t *partial_len) {
  if (g_fault.op != op) return 0;
  if (g_fault.countdown > 0) {
    --g_fault.countdown;
    return 0;
  }
  ++g_fault.hits;
  if (!g_fault.sticky) g_fault_armed.store(false, std::memory_order_relaxed);
  if (g_fault.partial_len >= 0 && op == OsOp::kWrite && partial_len != nullptr) {
    *partial_len = g_fault.partial_len;
    return 0;
  }
  return fail_with(g_fault.code);
}

int32_t os_last_error() { return t_last_error; }
void os_set_last_error(int32_t code) { t_last_error = code; }

// ---- File operations -----------------------------------------------------------------------

namespace {

int access_flags(uint32_t mode) {
  switch (mode & 3) {
    case 0: return O_RDONLY;
    case 1: return O_WRONLY;
    default: return O_RDWR;
  }
}

// A view may serve a file opened without sharing for writes (sharing 1 denies others reading
// and writing, 2 writing), for reading or for reading and writing.
bool mode_allows_view(uint32_t mode) {
  uint32_t sharing = (mode >> 4) & 7;
  return (sharing == 1 || sharing == 2) && (mode & 3) != 1;
}

void apply_access_hint(int fd, uint32_t mode) {
  if (mode & 256) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  else if (mode & 512) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
}

// Sets the end of the file; the fault seam is consulted by the caller.
int32_t set_end(int fd, off_t size) {
  if (ftruncate(fd, size) != 0) return fail_errno();
  return 0;
}

}  // namespace

int32_t os_create_new(const char *name) {
  if (name == nullptr) return fail_with(EFAULT);
  if (int32_t rc = os_fault_check(OsOp::kCreate, nullptr)) return rc;
  int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? fail_with(XB_FILE_EXISTS) : fail_errno();
  ::close(fd);
  return 0;
}

int32_t os_write_new_file(const char *name, const void *bytes, uint32_t len,
                          bool remove_on_failure) {
  if (int32_t rc = os_create_new(name)) return rc;
  int32_t handle = 0;
  int32_t rc = os_open(name, kOpenReadWriteExclusive, &handle);
  if (rc == 0) {
    rc = os_write_all_at(handle, 0, bytes, len);
    int32_t close_rc = os_close(handle);
    if (rc == 0) rc = close_rc;
  }
  if (rc != 0 && remove_on_failure) os_delete(name);
  return rc;
}

namespace {

std::atomic<OsClock> g_clock{nullptr};

void system_time_of_day(OsTimeOfDay *out) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  *out = OsTimeOfDay{local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<int>(tv.tv_usec / 1000)};
}

// (hour + 128) << 24 | minute << 16 | second << 8 | milliseconds / 4, as 8 hex digits.
void format_temp_name(char *out) {
  OsTimeOfDay now{};
  OsClock clock = g_clock.load(std::memory_order_acquire);
  (clock != nullptr ? clock : system_time_of_day)(&now);
  uint32_t value = (static_cast<uint32_t>(now.hour + 128) << 24) |
                   (static_cast<uint32_t>(now.minute) << 16) |
                   (static_cast<uint32_t>(now.second) << 8) |
                   static_cast<uint32_t>(now.millisecond / 4);
  std::snprintf(out, 9, "%08X", value);
}

}  // namespace

void os_set_clock(OsClock clock) { g_clock.store(clock, std::memory_order_release); }

int32_t os_create_temp(char *buf) {
  constexpr int kReach = 260 - 8;
  char *end = static_cast<char *>(std::memchr(buf, 0, kReach));
  if (end == nullptr) end = buf;
  format_temp_name(end);
  int32_t rc = os_create_new(buf);
  if (rc != XB_FILE_EXISTS) return rc;
  ++end[0];  // the name exists: one more try with the first digit raised
  return os_create_new(buf);
}

int32_t os_open(const char *name, uint32_t mode, int32_t *handle) {
  if (name == nullptr) return fail_with(EFAULT);
  if (int32_t rc = os_fault_check(OsOp::kOpen, nullptr)) return rc;
  int fd = ::open(name, access_flags(mode) | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  if (fd < 3) {
    ::close(fd);
    return fail_with(XB_BAD_OS_HANDLE);
  }
  apply_access_hint(fd, mode);
  view::note_open(fd, mode_allows_view(mode), (mode & 3) != 0);
  *handle = fd;
  return 0;
}

int32_t os_read(int32_t handle, void *buf, uint32_t count, uint32_t *got) {
  if (int32_t rc = os_fault_check(OsOp::kRead, nullptr)) return rc;
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::read(handle, static_cast<char *>(buf) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *got = done;
  return 0;
}

int32_t os_write(int32_t handle, const void *buf, uint32_t count, uint32_t *put) {
  if (count == 0) {
    if (int32_t rc = os_fault_check(OsOp::kSetEnd, nullptr)) return rc;
    off_t pos = ::lseek(handle, 0, SEEK_CUR);
    if (pos < 0) return fail_errno();
    if (int32_t rc = set_end(handle, pos)) return rc;
    view::note_size_set(handle, static_cast<uint64_t>(pos));
    *put = 0;
    return 0;
  }
  int32_t partial = -1;
  if (int32_t rc = os_fault_check(OsOp::kWrite, &partial)) return rc;
  if (partial >= 0 && static_cast<uint32_t>(partial) < count) count = partial;
  if (count == 0) return fail_with(XB_DISK_FULL);
  ssize_t n;
  do {
    n = ::write(handle, buf, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == ENOSPC ? fail_with(XB_DISK_FULL) : fail_errno();
  if (n == 0) return fail_with(XB_DISK_FULL);
  view::note_size_unknown(handle);
  *put = static_cast<uint32_t>(n);
  return 0;
}

int32_t os_seek(int32_t handle, int32_t offset, int method, uint32_t *pos) {
  if (int32_t rc = os_fault_check(OsOp::kSeek, nullptr)) return rc;
  if (method < kSeekFromStart || method > kSeekFromEnd) return fail_with(EINVAL);
  int whence = method == kSeekFromCurrent ? SEEK_CUR
              : method == kSeekFromEnd   ? SEEK_END
                                         : SEEK_SET;
  off_t r = ::lseek(handle, offset, whence);
  if (r < 0) return fail_errno();
  if (r > 0xFFFFFFFFLL) return fail_with(EOVERFLOW);
  *pos = static_cast<uint32_t>(r);
  return 0;
}

int32_t os_file_size(int32_t handle, uint32_t *size) {
  struct stat st;
  if (::fstat(handle, &st) != 0) return fail_errno();
  if (st.st_size > 0xFFFFFFFFLL) return fail_with(EOVERFLOW);
  *size = static_cast<uint32_t>(st.st_size);
  return 0;
}

int32_t os_commit(int32_t handle) {
  if (int32_t rc = os_fault_check(OsOp::kCommit, nullptr)) return rc;
  if (::fsync(handle) != 0) return fail_errno();
  return 0;
}

int32_t os_close(int32_t handle) {
  if (handle < 3) return fail_with(XB_BAD_OS_HANDLE);
  if (int32_t rc = os_fault_check(OsOp::kClose, nullptr)) return rc;
  view::note_close(handle);
  if (::close(handle) != 0) return fail_errno();
  return 0;
}

int32_t os_delete(const char *name) {
  if (name == nullptr) return fail_with(EFAULT);
  if (int32_t rc = os_fault_check(OsOp::kDelete, nullptr)) return rc;
  if (::unlink(name) != 0) return fail_errno();
  return 0;
}

int32_t os_rename(const char *old_name, const char *new_name) {
  if (old_name == nullptr || new_name == nullptr) return fail_with(EFAULT);
  if (int32_t rc = os_fault_check(OsOp::kRename, nullptr)) return rc;
  if (::renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return fail_errno();
  // File systems without RENAME_NOREPLACE: link refuses an existing name, then unlink.
  if (::link(old_name, new_name) != 0) return fail_errno();
  if (::unlink(old_name) != 0) {
    int32_t rc = fail_errno();
    ::unlink(new_name);
    return rc;
  }
  return 0;
}

int32_t os_make_dir(const char *name) {
  if (name == nullptr) return fail_with(EFAULT);
  if (int32_t rc = os_fault_check(OsOp::kCreate, nullptr)) return rc;
  if (::mkdir(name, 0777) != 0) return fail_errno();
  return 0;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
  }
  return *a == *b;
}

}  // namespace

int32_t os_find_ignoring_case(const char *name, char *out, size_t out_size) {
  if (name == nullptr || out == nullptr) return fail_with(EFAULT);
  const char *slash = std::strrchr(name, '/');
  size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - name) + 1 : 0;
  const char *base = name + dir_len;
  char dir[XB_MAX_PATH];
  if (dir_len >= sizeof dir) return fail_with(ENAMETOOLONG);
  std::memcpy(dir, name, dir_len);
  dir[dir_len] = '\0';
  DIR *d = ::opendir(dir_len != 0 ? dir : ".");
  if (d == nullptr) return fail_errno();
  // Of several names that match, the first in byte order, so that every open picks the same.
  char best[NAME_MAX + 1] = "";
  while (const dirent *e = ::readdir(d)) {
    if (!equal_ignoring_case(e->d_name, base) || std::strlen(e->d_name) > NAME_MAX) continue;
    if (best[0] == '\0' || std::strcmp(e->d_name, best) < 0) std::strcpy(best, e->d_name);
  }
  ::closedir(d);
  if (best[0] == '\0') return fail_with(ENOENT);
  size_t best_len = std::strlen(best);
  if (dir_len + best_len + 1 > out_size) return fail_with(ENAMETOOLONG);
  std::memcpy(out, name, dir_len);
  std::memcpy(out + dir_len, best, best_len + 1);
  return 0;
}

// ---- Positional I/O ------------------------------------------------------------------------

namespace {

// The system calls of a positional read that no view served.
int32_t pread_all(int32_t handle, uint32_t offset, void *buf, uint32_t count, uint32_t *got) {
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(handle, static_cast<char *>(buf) + done, count - done,
                        static_cast<off_t>(offset) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *got = done;
  return 0;
}

// The system call of a positional write that no view served.
[[gnu::always_inline]] inline int32_t pwrite_once(int32_t handle, uint32_t offset,
                                                  const void *buf, uint32_t count,
                                                  uint32_t *put) {
  ssize_t n;
  do {
    n = ::pwrite(handle, buf, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == ENOSPC ? fail_with(XB_DISK_FULL) : fail_errno();
  if (n == 0) return fail_with(XB_DISK_FULL);
  view::note_written(handle, offset, static_cast<uint32_t>(n));
  *put = static_cast<uint32_t>(n);
  return 0;
}

// os_read_at and os_write_at, inline in them and in their exact and all-bytes forms.
[[gnu::always_inline]] inline int32_t read_at(int32_t handle, uint32_t offset, void *buf,
                                              uint32_t count, uint32_t *got) {
  if (int32_t rc = os_fault_check(OsOp::kRead, nullptr)) return rc;
  if (view::read(handle, offset, buf, count, got)) return 0;
  return pread_all(handle, offset, buf, count, got);
}

[[gnu::always_inline]] inline int32_t write_at(int32_t handle, uint32_t offset,
                                               const void *buf, uint32_t count,
                                               uint32_t *put) {
  int32_t partial = -1;
  if (int32_t rc = os_fault_check(OsOp::kWrite, &partial)) return rc;
  if (partial >= 0 && static_cast<uint32_t>(partial) < count) count = partial;
  if (count == 0) return fail_with(XB_DISK_FULL);
  if (view::write(handle, offset, buf, count)) {
    *put = count;
    return 0;
  }
  return pwrite_once(handle, offset, buf, count, put);
}

}  // namespace

int32_t os_read_at(int32_t handle, uint32_t offset, void *buf, uint32_t count, uint32_t *got) {
  return read_at(handle, offset, buf, count, got);
}

int32_t os_write_at(int32_t handle, uint32_t offset, const void *buf, uint32_t count,
                    uint32_t *put) {
  return write_at(handle, offset, buf, count, put);
}

int32_t os_read_exact_at(int32_t handle, uint32_t offset, void *buf, uint32_t count) {
  uint32_t got = 0;
  if (int32_t rc = read_at(handle, offset, buf, count, &got)) return rc;
  return got == count ? 0 : fail_with(XB_SHORT_READ);
}

int32_t os_write_all_at(int32_t handle, uint32_t offset, const void *buf, uint32_t count) {
  const char *p = static_cast<const char *>(buf);
  while (count > 0) {
    uint32_t put = 0;
    if (int32_t rc = write_at(handle, offset, p, count, &put)) return rc;
    p += put;
    offset += put;
    count -= put;
  }
  return 0;
}

int32_t os_set_size(int32_t handle, uint32_t size) {
  if (int32_t rc = os_fault_check(OsOp::kSetEnd, nullptr)) return rc;
  if (int32_t rc = set_end(handle, static_cast<off_t>(size))) {
    view::note_size_unknown(handle);
    return rc;
  }
  view::note_size_set(handle, size);
  return 0;
}

// ---- Locks ---------------------------------------------------------------------------------

int32_t os_lock_region(int32_t handle, uint32_t offset, uint32_t length, int unlock,
                       bool shared) {
  if (int32_t rc = os_fault_check(OsOp::kLock, nullptr)) return rc;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = unlock ? F_UNLCK : (shared ? F_RDLCK : F_WRLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (::fcntl(handle, F_OFD_SETLK, &fl) != 0) {
    return (errno == EACCES) ? fail_with(EAGAIN) : fail_errno();
  }
  return 0;
}

// ---- Remote storage ------------------------------------------------------------------------

namespace {

bool fs_type_is_remote(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x5346414F:  // AFS
    case 0x00C36400:  // Ceph
    case 0x01021997:  // 9P
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
      return true;
    default:
      return false;
  }
}

}  // namespace

int32_t os_drive_is_remote(int32_t drive, int32_t *remote) {
  if (drive != 0) return fail_with(XB_BAD_DRIVE);
  struct statfs sf;
  if (::statfs(".", &sf) != 0) return fail_with(XB_BAD_DRIVE);
  *remote = fs_type_is_remote(sf.f_type) ? 1 : 0;
  return 0;
}

int32_t os_handle_is_remote(int32_t handle) {
  struct statfs sf;
  if (::fstatfs(handle, &sf) != 0) return 0;
  return fs_type_is_remote(sf.f_type) ? 1 : 0;
}

}  // namespace tavrin
