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
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "os/journal.h"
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
  bool torn = false;       // a write: partial_len bytes reach the file, then code
  int32_t handle = -1;     // >= 0: only the calls on this handle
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

namespace {

void arm(const FaultRecord &fault) {
  g_fault = fault;
  os_call_count_reset();
  g_fault_armed.store(true, std::memory_order_release);
}

}  // namespace

void os_fault_arm(OsOp op, int nth, int32_t code, int32_t partial_len, bool sticky) {
  arm(FaultRecord{op, nth - 1, code, partial_len, sticky, false, -1, 0});
}

void os_fault_arm_torn_write(int nth, int32_t code, int32_t partial_len, bool sticky,
                             int32_t handle) {
  arm(FaultRecord{OsOp::kWrite, nth - 1, code, partial_len < 0 ? 0 : partial_len, sticky, true,
                  handle, 0});
}

void os_fault_disarm() { g_fault_armed.store(false, std::memory_order_release); }

int os_fault_hits() { return g_fault.hits; }

int os_call_count(OsOp op) { return g_call_counts[static_cast<int>(op)].load(); }

void os_call_count_reset() {
  for (auto &count : g_call_counts) count.store(0, std::memory_order_relaxed);
}

int32_t fault_detail::check_armed(OsOp op, int32_t *partial_len, int32_t handle) {
  if (g_fault.op != op || (g_fault.handle >= 0 && g_fault.handle != handle)) return 0;
  if (g_fault.countdown > 0) {
    --g_fault.countdown;
    return 0;
  }
  ++g_fault.hits;
  if (!g_fault.sticky) g_fault_armed.store(false, std::memory_order_relaxed);
  if (g_fault.partial_len >= 0 && op == OsOp::kWrite && partial_len != nullptr) {
    *partial_len = g_fault.partial_len;
    if (!g_fault.torn) return 0;
    g_fault.partial_len = -1;  // the writes after a torn one write nothing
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

// What an open may do and what it denies every other open, from the open mode. The sharing
// field less 1 gives what others may do (1 read, 2 write; the field's values 5 to 7 act as 1
// to 3); field 0, the compatibility mode, denies nothing.
struct ShareMode {
  bool reads, writes;               // this open's access
  bool denies_read, denies_write;   // what no other open may do while this one lasts
};

ShareMode share_mode_of(uint32_t mode) {
  uint32_t access = mode & 3;
  uint32_t field = (mode >> 4) & 7;
  uint32_t others_may = field == 0 ? 3u : (field - 1) & 3u;
  return ShareMode{access != 1, access != 0, (others_may & 1) == 0, (others_may & 2) == 0};
}

// Each open announces its access and its denials as shared locks on four bytes of its file
// description, far above every byte a record-range or whole-file lock covers (those stay
// below 4 GiB): every other open of this engine, in this process or another, sees them.
constexpr off_t kShareByteBase = INT64_MAX - 15;
enum ShareByte : int { kHasRead, kHasWrite, kDeniesRead, kDeniesWrite };

// F_OFD_SETLK (take true) or F_OFD_GETLK of a write lock on one share byte. A probe answers
// through *held_by_other whether another open file description holds a lock on it.
int share_byte_call(int fd, ShareByte byte, bool take, bool *held_by_other) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = take ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareByteBase + byte;
  fl.l_len = 1;
  if (::fcntl(fd, take ? F_OFD_SETLK : F_OFD_GETLK, &fl) != 0) return errno ? errno : EIO;
  if (!take) *held_by_other = fl.l_type != F_UNLCK;
  return 0;
}

enum class Sharing { kEnforced, kRefused, kUnsupported };

// A read lock needs a descriptor open for reading: a write-only handle announces its mode
// through a read-only descriptor of the same file, kept beside it until the handle's close.
// One slot per handle below kSideSlots (a higher one stays unbound); 0 for none.
constexpr int kSideSlots = 4096;
int g_side_fd[kSideSlots];

int *side_slot(int fd) { return fd >= 0 && fd < kSideSlots ? &g_side_fd[fd] : nullptr; }

// The side descriptor of a handle goes (also one left from a number closed behind the
// layer's back).
void drop_side(int fd) {
  int *side = side_slot(fd);
  if (side == nullptr || *side == 0) return;
  ::close(*side);
  *side = 0;
}

// The descriptor that carries a new handle's announcements; -1 when there is none.
int announcer_for(const char *name, int fd, uint32_t mode) {
  drop_side(fd);
  if ((mode & 3) != 1) return fd;
  int *side = side_slot(fd);
  if (side == nullptr) return -1;
  int other = ::open(name, O_RDONLY | O_CLOEXEC);
  if (other < 0) return -1;
  if (other < 3) {  // 0 marks no side descriptor, as the layer hands out no handle below 3
    ::close(other);
    return -1;
  }
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::fstat(other, &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino) {
    ::close(other);
    return -1;
  }
  *side = other;
  return other;
}

// Announces the open's share mode, then looks for an open that conflicts with it: one that
// denies an access this open has, or has an access this one denies. Announcing first means
// two opens that race can at worst both be refused, never both admitted. Where the file
// system offers no such locks the open goes on unbound.
Sharing enter_share_mode(int fd, uint32_t mode) {
  if (fd < 0) return Sharing::kUnsupported;
  ShareMode m = share_mode_of(mode);
  const struct {
    bool mine;
    ShareByte announce, conflict;
  } rules[] = {
      {m.reads, kHasRead, kDeniesRead},
      {m.writes, kHasWrite, kDeniesWrite},
      {m.denies_read, kDeniesRead, kHasRead},
      {m.denies_write, kDeniesWrite, kHasWrite},
  };
  bool unused = false;
  for (const auto &rule : rules) {
    if (rule.mine && share_byte_call(fd, rule.announce, true, &unused) != 0) {
      return Sharing::kUnsupported;
    }
  }
  for (const auto &rule : rules) {
    if (!rule.mine) continue;
    bool held = false;
    if (share_byte_call(fd, rule.conflict, false, &held) != 0) return Sharing::kUnsupported;
    if (held) return Sharing::kRefused;
  }
  return Sharing::kEnforced;
}

// A view may serve a file whose share mode is enforced and denies others writing (so no other
// open of this engine can cut it), opened for reading or for reading and writing.
bool mode_allows_view(uint32_t mode, Sharing sharing) {
  ShareMode m = share_mode_of(mode);
  return sharing == Sharing::kEnforced && m.denies_write && m.reads;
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
  if (os_power_recording()) power_detail::note_create(name, fd);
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

// Numbers the temporary files of this process, so that no two calls make the same name.
std::atomic<uint32_t> g_temp_counter{0};

// The time of day, (hour + 128) << 24 | minute << 16 | second << 8 | milliseconds / 4, then
// the process id and the counter of this call, each as 8 upper-case hexadecimal digits.
void format_temp_name(char *out) {
  OsTimeOfDay now{};
  OsClock clock = g_clock.load(std::memory_order_acquire);
  (clock != nullptr ? clock : system_time_of_day)(&now);
  uint32_t time = (static_cast<uint32_t>(now.hour + 128) << 24) |
                  (static_cast<uint32_t>(now.minute) << 16) |
                  (static_cast<uint32_t>(now.second) << 8) |
                  static_cast<uint32_t>(now.millisecond / 4);
  uint32_t process = static_cast<uint32_t>(::getpid());
  uint32_t call = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::snprintf(out, kTempNameLength + 1, "%08X%08X%08X", time, process, call);
}

}  // namespace

void os_set_clock(OsClock clock) { g_clock.store(clock, std::memory_order_release); }

int32_t os_create_temp(char *buf) {
  constexpr size_t kReach = XB_MAX_PATH - kTempNameLength;
  char *end = static_cast<char *>(std::memchr(buf, 0, kReach));
  if (end == nullptr) end = buf;
  // A name left by another process (one of an earlier run with this process id, or on a
  // shared directory) is passed over for the next one.
  for (int attempt = 0;; ++attempt) {
    format_temp_name(end);
    int32_t rc = os_create_new(buf);
    if (rc != XB_FILE_EXISTS || attempt + 1 == kTempNameAttempts) return rc;
  }
}

int32_t os_other_writer_open(int32_t handle, bool *other) {
  // A write-only handle announced through its side descriptor, which is then the one whose
  // own announcements the probe must not count.
  const int *side = side_slot(handle);
  int fd = side != nullptr && *side != 0 ? *side : handle;
  bool held = false;
  if (int rc = share_byte_call(fd, kHasWrite, false, &held)) return rc;
  *other = held;
  return 0;
}

bool os_same_file(int32_t a, int32_t b) {
  struct stat sa, sb;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int32_t os_open(const char *name, uint32_t mode, int32_t *handle) {
  if (name == nullptr) return fail_with(EFAULT);
  if (int32_t rc = os_fault_check(OsOp::kOpen, nullptr)) return rc;
  if (int32_t rc = journal::recover(name)) return fail_with(rc);
  int fd = ::open(name, access_flags(mode) | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  if (fd < 3) {
    ::close(fd);
    return fail_with(XB_BAD_OS_HANDLE);
  }
  Sharing sharing = enter_share_mode(announcer_for(name, fd, mode), mode);
  if (sharing == Sharing::kRefused) {
    drop_side(fd);
    ::close(fd);  // its announcements go with its file description
    return fail_with(XB_SHARING_VIOLATION);
  }
  apply_access_hint(fd, mode);
  os_forget_remote_kind(fd);
  bool viewable = mode_allows_view(mode, sharing);
  bool journaled = (mode & kOpenJournal) != 0 && (mode & 3) != 0 &&
                   journal::attach(fd, name, !share_mode_of(mode).denies_write, viewable);
  view::note_open(fd, !journaled && viewable, (mode & 3) != 0);
  *handle = fd;
  return 0;
}

int32_t os_read(int32_t handle, void *buf, uint32_t count, uint32_t *got) {
  if (int32_t rc = os_fault_check(OsOp::kRead, nullptr)) return rc;
  if (journal::active(handle)) {
    if (int32_t rc = journal::spill(handle)) return rc;
  }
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

namespace {

// A write at the file position of a journaled handle goes through its page cache.
int32_t journal_write_at_position(int32_t handle, const void *buf, uint32_t count,
                                  uint32_t *put) {
  off_t pos = ::lseek(handle, 0, SEEK_CUR);
  if (pos < 0) return fail_errno();
  if (count == 0) {
    if (int32_t rc = os_fault_check(OsOp::kSetEnd, nullptr)) return rc;
    *put = 0;
    return journal::set_size(handle, static_cast<uint64_t>(pos));
  }
  int32_t partial = -1;
  if (int32_t rc = os_fault_check(OsOp::kWrite, &partial, handle)) {
    if (partial > 0) {
      uint32_t torn = static_cast<uint32_t>(partial) < count ? partial : count;
      if (journal::write(handle, pos, buf, torn) == 0) ::lseek(handle, pos + torn, SEEK_SET);
    }
    return fail_with(rc);
  }
  if (partial >= 0 && static_cast<uint32_t>(partial) < count) count = partial;
  if (count == 0) return fail_with(XB_DISK_FULL);
  if (int32_t rc = journal::write(handle, static_cast<uint64_t>(pos), buf, count)) return rc;
  ::lseek(handle, pos + count, SEEK_SET);
  *put = count;
  return 0;
}

}  // namespace

int32_t os_write(int32_t handle, const void *buf, uint32_t count, uint32_t *put) {
  if (journal::active(handle)) return journal_write_at_position(handle, buf, count, put);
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
  if (int32_t rc = os_fault_check(OsOp::kWrite, &partial, handle)) {
    uint32_t torn = partial < 0 ? 0 : static_cast<uint32_t>(partial);
    if (torn > count) torn = count;
    if (torn > 0 && ::write(handle, buf, torn) > 0) {  // the first bytes of a torn write
      view::note_size_unknown(handle);
    }
    return fail_with(rc);
  }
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
  if (method == kSeekFromEnd && journal::active(handle)) {
    if (int32_t rc = journal::spill(handle)) return rc;
  }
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
  if (journal::active(handle)) {
    *size = static_cast<uint32_t>(journal::size(handle));
    return 0;
  }
  struct stat st;
  if (::fstat(handle, &st) != 0) return fail_errno();
  if (st.st_size > 0xFFFFFFFFLL) return fail_with(EOVERFLOW);
  *size = static_cast<uint32_t>(st.st_size);
  return 0;
}

int32_t os_commit(int32_t handle) {
  if (int32_t rc = os_fault_check(OsOp::kCommit, nullptr)) return rc;
  if (journal::active(handle)) return 0;  // its commit points make it durable
  if (::fsync(handle) != 0) return fail_errno();
  return 0;
}

int32_t os_close(int32_t handle) {
  if (handle < 3) return fail_with(XB_BAD_OS_HANDLE);
  if (int32_t rc = os_fault_check(OsOp::kClose, nullptr)) return rc;
  if (journal::active(handle) && journal::close(handle)) return 0;
  view::note_close(handle);
  os_forget_remote_kind(handle);
  drop_side(handle);
  if (::close(handle) != 0) return fail_errno();
  return 0;
}

void os_close_at_system(int fd) {
  view::note_close(fd);
  os_forget_remote_kind(fd);
  drop_side(fd);
  ::close(fd);
}

int32_t os_delete(const char *name) {
  if (name == nullptr) return fail_with(EFAULT);
  if (int32_t rc = os_fault_check(OsOp::kDelete, nullptr)) return rc;
  if (::unlink(name) != 0) return fail_errno();
  if (os_power_recording()) power_detail::note_unlink(name);
  return 0;
}

int32_t os_rename(const char *old_name, const char *new_name) {
  if (old_name == nullptr || new_name == nullptr) return fail_with(EFAULT);
  if (int32_t rc = os_fault_check(OsOp::kRename, nullptr)) return rc;
  if (::renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0) {
    if (os_power_recording()) power_detail::note_rename(old_name, new_name);
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return fail_errno();
  // File systems without RENAME_NOREPLACE: link refuses an existing name, then unlink.
  if (::link(old_name, new_name) != 0) return fail_errno();
  if (::unlink(old_name) != 0) {
    int32_t rc = fail_errno();
    ::unlink(new_name);
    return rc;
  }
  if (os_power_recording()) power_detail::note_rename(old_name, new_name);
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

// The first bytes of a torn write (the fault seam's), before it fails.
[[gnu::noinline, gnu::cold]] void write_torn_part(int32_t handle, uint32_t offset,
                                                  const void *buf, uint32_t count,
                                                  int32_t partial) {
  if (static_cast<uint32_t>(partial) < count) count = static_cast<uint32_t>(partial);
  if (count != 0 && journal::active(handle)) {
    journal::write(handle, offset, buf, count);
    return;
  }
  if (count == 0 || view::write(handle, offset, buf, count)) return;
  uint32_t put = 0;
  pwrite_once(handle, offset, buf, count, &put);
}

// os_read_at and os_write_at, inline in them and in their exact and all-bytes forms.
[[gnu::always_inline]] inline int32_t read_at(int32_t handle, uint32_t offset, void *buf,
                                              uint32_t count, uint32_t *got) {
  if (int32_t rc = os_fault_check(OsOp::kRead, nullptr)) return rc;
  if (__builtin_expect(journal::active(handle), 0)) {
    return journal::read(handle, offset, buf, count, got);
  }
  if (view::read(handle, offset, buf, count, got)) return 0;
  return pread_all(handle, offset, buf, count, got);
}

[[gnu::always_inline]] inline int32_t write_at(int32_t handle, uint32_t offset,
                                               const void *buf, uint32_t count,
                                               uint32_t *put) {
  int32_t partial = -1;
  if (int32_t rc = os_fault_check(OsOp::kWrite, &partial, handle)) {
    if (partial >= 0) write_torn_part(handle, offset, buf, count, partial);
    return fail_with(rc);
  }
  if (partial >= 0 && static_cast<uint32_t>(partial) < count) count = partial;
  if (count == 0) return fail_with(XB_DISK_FULL);
  if (__builtin_expect(journal::active(handle), 0)) {
    if (int32_t rc = journal::write(handle, offset, buf, count)) return rc;
    *put = count;
    return 0;
  }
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
  if (journal::active(handle)) return journal::set_size(handle, size);
  if (int32_t rc = set_end(handle, static_cast<off_t>(size))) {
    view::note_size_unknown(handle);
    return rc;
  }
  view::note_size_set(handle, size);
  return 0;
}

// ---- Locks ---------------------------------------------------------------------------------

namespace {

// One request for a byte-range lock or its release; a range another holder has is EAGAIN.
int32_t request_region(int32_t handle, uint32_t offset, uint32_t length, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (::fcntl(handle, F_OFD_SETLK, &fl) != 0) {
    return (errno == EACCES) ? fail_with(EAGAIN) : fail_errno();
  }
  return 0;
}

int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int64_t ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The longest sleep between two requests of a waiting lock: short enough that a range freed
// is taken soon after, long enough that a waiter costs the holder nothing worth counting.
constexpr int64_t kLongestLockSleepMs = 32;

}  // namespace

int32_t os_lock_region(int32_t handle, uint32_t offset, uint32_t length, int unlock,
                       bool shared) {
  if (int32_t rc = os_fault_check(OsOp::kLock, nullptr)) return rc;
  if (unlock && journal::active(handle) && journal::defer_unlock(handle, offset, length)) {
    return 0;
  }
  return request_region(handle, offset, length,
                        unlock ? F_UNLCK : (shared ? F_RDLCK : F_WRLCK));
}

int32_t os_lock_region_waiting(int32_t handle, uint32_t offset, uint32_t length, bool shared,
                               uint32_t wait_ms) {
  int32_t rc = os_lock_region(handle, offset, length, 0, shared);
  if (rc != EAGAIN || wait_ms == 0) return rc;
  const short type = shared ? F_RDLCK : F_WRLCK;
  const int64_t deadline = monotonic_ms() + wait_ms;
  int64_t pause = 1;
  for (;;) {
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) return fail_with(EAGAIN);
    sleep_ms(pause < left ? pause : left);
    rc = request_region(handle, offset, length, type);
    if (rc != EAGAIN) return rc;
    if (pause < kLongestLockSleepMs) pause *= 2;
  }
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

namespace {
// Whether an open handle is on remote storage, asked once per open: 0 not known, 1 local,
// 2 remote (handles past the table ask every time).
constexpr int kRemoteSlots = 4096;
uint8_t g_remote_kind[kRemoteSlots];

bool handle_is_remote_cached(int32_t handle) {
  if (handle < 0 || handle >= kRemoteSlots) return os_handle_is_remote(handle) != 0;
  if (g_remote_kind[handle] == 0) g_remote_kind[handle] = os_handle_is_remote(handle) ? 2 : 1;
  return g_remote_kind[handle] == 2;
}
}  // namespace

void os_forget_remote_kind(int32_t handle) {
  if (handle >= 0 && handle < kRemoteSlots) g_remote_kind[handle] = 0;
}

int32_t os_refresh_remote(int32_t handle) {
  if (!handle_is_remote_cached(handle)) return 0;
  // A forced attribute lookup: a plain fstat may answer from the client's attribute cache,
  // which keeps the size another client's appends have since changed.
  struct statx sx;
  if (::statx(handle, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) != 0) {
    struct stat st;
    if (errno != ENOSYS || ::fstat(handle, &st) != 0) return fail_errno();
  }
  // Clean cached pages go; the reads that follow fetch the bytes from the file server. The
  // call is advice and has no failure worth reporting on an open descriptor.
  ::posix_fadvise(handle, 0, 0, POSIX_FADV_DONTNEED);
  os_refresh_even_held(handle);
  return 0;
}

namespace {

// How long a whole-file holder waits for the lock of a killed writer's journal to go on a
// remote file: its client tells the file server a moment after the process ended.
constexpr int64_t kJournalLockLagMs = 3000;

}  // namespace

int32_t os_journal_recover_under_lock(int32_t handle) {
  bool busy = false;
  int32_t rc = os_journal_recover(handle, &busy);
  if (rc != 0 || !busy) return rc;
  if (!os_handle_is_remote(handle)) return fail_with(EAGAIN);
  const int64_t deadline = monotonic_ms() + kJournalLockLagMs;
  while (monotonic_ms() < deadline) {
    sleep_ms(10);
    if ((rc = os_journal_recover(handle, &busy)) != 0 || !busy) return rc;
  }
  return fail_with(EAGAIN);
}

}  // namespace tavrin
