// The rollback journal and the page cache of journaled handles (journal.h). Everything here
// runs under the engine mutex, as the rest of the file layer does.
#include "os/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "os/byte_order.h"
#include "os/os.h"
#include "os/os_view.h"
#include "tavrin.h"

namespace tavrin {

// The close of a handle at the system, in os.cc: views and side descriptors go with it.
void os_close_at_system(int fd);

namespace journal {

uint8_t g_journaled[kSlots];
bool g_any_marked = false;

namespace {

constexpr char kMagic[8] = {'T', 'V', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr uint32_t kNameMax = XB_MAX_PATH + 8;   // a journaled file's name
constexpr uint32_t kNameRoom = kNameMax + 40;    // a name made from one
constexpr uint32_t kRecordNameAt = 24;
constexpr uint32_t kHeaderSumAt = 508;
constexpr uint64_t kDefaultCacheLimit = uint64_t{64} << 20;

// The held pages of a file by page number: a table indexed by the number, so that finding a
// page costs one load, walked in page order where pages are written out. Its interface is
// the part of an ordered map's that the layer uses; clear and erase leave the bytes to the
// caller. Each page also carries the sweep in which it was last used (its stamp).
class HeldPages {
 public:
  struct Item {
    uint32_t first;   // the page number
    uint8_t *second;  // its bytes
  };
  class iterator {
   public:
    iterator(const HeldPages *table, size_t at) : table_(table), at_(at) { settle(); }
    Item &operator*() { return item_; }
    Item *operator->() { return &item_; }
    iterator &operator++() {
      ++at_;
      settle();
      return *this;
    }
    bool operator==(const iterator &o) const { return at_ == o.at_; }
    bool operator!=(const iterator &o) const { return at_ != o.at_; }

   private:
    friend class HeldPages;
    void settle() {
      const std::vector<uint8_t *> &slots = table_->slots_;
      while (at_ < slots.size() && slots[at_] == nullptr) ++at_;
      item_ = Item{static_cast<uint32_t>(at_), at_ < slots.size() ? slots[at_] : nullptr};
    }
    const HeldPages *table_;
    size_t at_;
    Item item_{};
  };

  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, slots_.size()); }
  iterator lower_bound(uint32_t page) const {
    return iterator(this, page < slots_.size() ? page : slots_.size());
  }
  iterator find(uint32_t page) const {
    return bytes_of(page) != nullptr ? iterator(this, page) : end();
  }
  uint8_t *bytes_of(uint32_t page) const { return page < slots_.size() ? slots_[page] : nullptr; }
  size_t count(uint32_t page) const { return bytes_of(page) != nullptr ? 1 : 0; }
  size_t size() const { return held_; }
  bool empty() const { return held_ == 0; }
  // false when the table could not grow.
  bool put(uint32_t page, uint8_t *bytes) {
    if (page >= slots_.size()) {
      size_t room = size_t{page} + 1 > 2 * slots_.size() ? size_t{page} + 1 : 2 * slots_.size();
      try {
        stamps_.resize(room, 0);
        slots_.resize(room, nullptr);
      } catch (const std::bad_alloc &) {
        return false;
      }
    }
    if (slots_[page] == nullptr) ++held_;
    slots_[page] = bytes;
    return true;
  }
  iterator erase(iterator it) {
    slots_[it.at_] = nullptr;
    --held_;
    return ++it;
  }
  void clear() {
    std::fill(slots_.begin(), slots_.end(), nullptr);
    held_ = 0;
  }
  // The table's own memory goes too (about 12 bytes a page up to the highest page held).
  void release_table() {
    std::vector<uint8_t *>().swap(slots_);
    std::vector<uint32_t>().swap(stamps_);
    held_ = 0;
  }
  // For a held page only.
  void touch(uint32_t page, uint32_t sweep) { stamps_[page] = sweep; }
  uint32_t stamp(uint32_t page) const { return stamps_[page]; }

 private:
  std::vector<uint8_t *> slots_;
  std::vector<uint32_t> stamps_;
  size_t held_ = 0;
};

struct File {
  dev_t dev = 0;
  ino_t ino = 0;
  char name[kNameMax] = {};
  int io = -1;            // a descriptor of the file for reading and writing
  bool own_io = false;    // io is the layer's own (else the handle that attached first)
  int refs = 0;           // handles on it
  bool shared = false;
  int held = 0;           // exclusive whole-file locks
  bool marked = false;    // to commit at the end of the call
  bool changed = false;   // written or cut since the last commit
  uint64_t size = 0;      // the handle's view of the file's length
  uint64_t floor = 0;     // bytes of the file at and past it read as zeros (a cut not spilled)
  uint64_t on_disk = 0;   // the file's length on disk
  uint64_t committed = 0; // its length at the last commit
  HeldPages pages;                      // dirty pages by number
  // Others cannot write the file (its enforced share mode denies them), so its settled bytes
  // may be read through a read-only mapping of [0, mapped) (map null: none yet).
  bool viewable = false;
  uint8_t *map = nullptr;
  uint64_t mapped = 0;
  uint32_t sweep = 0;     // sweeps of cold appended pages made (write_out_cold_appends)
  size_t swept_at = 0;    // pages held after the last one
  std::set<uint32_t> saved;             // pages with a before-image in the journal
  int journal = -1;
  uint32_t salt = 0;
  uint32_t entries = 0;
};

struct PendingUnlock {
  int fd;
  uint32_t offset, length;
};

std::vector<File *> g_files;
File *g_file_of[kSlots];
std::vector<int> g_closing;
std::vector<PendingUnlock> g_unlocks;
uint64_t g_cache_limit = kDefaultCacheLimit;
int g_sync_setting = -1;  // -1: not read yet from TAVRIN_JOURNAL_SYNC
int g_kill_countdown = 0;
uint32_t g_token_counter = 0;

bool sync_on() {
  if (g_sync_setting < 0) {
    const char *env = std::getenv("TAVRIN_JOURNAL_SYNC");
    g_sync_setting = env != nullptr && env[0] == '0' ? 0 : 1;
  }
  return g_sync_setting == 1;
}

int32_t fail(int32_t code) {
  os_set_last_error(code);
  return code;
}

int32_t fail_errno() { return fail(errno ? errno : EIO); }

int32_t durable(int fd) {
  kill_tick();
  if (!sync_on()) return 0;
  if (::fdatasync(fd) != 0) return fail_errno();
  if (os_power_recording()) power_detail::note_sync_file(fd);
  return 0;
}

void directory_of(const char *name, char *dir);

int32_t sync_directory_of(const char *name) {
  if (!sync_on()) return 0;
  char dir[kNameRoom];
  directory_of(name, dir);
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return fail_errno();
  if (os_power_recording()) power_detail::note_sync_dir();
  return 0;
}

int32_t pwrite_all(int fd, const void *buf, size_t count, uint64_t offset) {
  kill_tick();
  if (os_power_recording()) power_detail::note_write(fd, offset, buf, count);
  const char *p = static_cast<const char *>(buf);
  while (count > 0) {
    ssize_t n = ::pwrite(fd, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ENOSPC ? fail(XB_DISK_FULL) : fail_errno();
    if (n == 0) return fail(XB_DISK_FULL);
    p += n;
    offset += static_cast<uint64_t>(n);
    count -= static_cast<size_t>(n);
  }
  return 0;
}

// Reads up to count bytes; those past the end of the file are zeros.
int32_t pread_zero_filled(int fd, void *buf, uint32_t count, uint64_t offset) {
  char *p = static_cast<char *>(buf);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  std::memset(p + done, 0, count - done);
  return 0;
}

int32_t set_length(int fd, uint64_t length) {
  kill_tick();
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail_errno();
  if (os_power_recording()) power_detail::note_set_size(fd, length);
  return 0;
}

int remove_name(const char *name) {
  int rc = ::unlink(name);
  if (rc == 0 && os_power_recording()) power_detail::note_unlink(name);
  return rc;
}

uint32_t checksum(uint32_t seed, const uint8_t *bytes, size_t count) {
  uint32_t h = 2166136261u ^ seed;
  for (size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

void journal_name(const char *name, char *out) {
  std::snprintf(out, kNameRoom, "%s-journal", name);
}

// ---- Journal header and entries ----------------------------------------------------------

void build_header(uint8_t *h, uint64_t committed, uint32_t salt, const char *record) {
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h, kMagic, sizeof kMagic);
  put_u32le(h + 8, static_cast<uint32_t>(committed));
  put_u32le(h + 12, kPageSize);
  put_u32le(h + 16, salt);
  uint32_t len = record == nullptr ? 0 : static_cast<uint32_t>(std::strlen(record));
  put_u32le(h + 20, len);
  if (len != 0) std::memcpy(h + kRecordNameAt, record, len);
  put_u32le(h + kHeaderSumAt, checksum(0, h, kHeaderSumAt));
}

struct Header {
  uint32_t committed, salt;
  char record[kNameRoom];
};

bool parse_header(const uint8_t *h, Header *out) {
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return false;
  if (get_u32le(h + kHeaderSumAt) != checksum(0, h, kHeaderSumAt)) return false;
  if (get_u32le(h + 12) != kPageSize) return false;
  uint32_t len = get_u32le(h + 20);
  if (len >= kNameRoom || kRecordNameAt + len > kHeaderSumAt) return false;
  out->committed = get_u32le(h + 8);
  out->salt = get_u32le(h + 16);
  std::memcpy(out->record, h + kRecordNameAt, len);
  out->record[len] = 0;
  return true;
}

uint32_t entry_sum(uint32_t salt, const uint8_t *entry) {
  return checksum(salt ^ get_u32le(entry), entry + 8, kPageSize);
}

// Puts back the before-images of the journal's whole entries, then the committed length;
// the file is made durable.
int32_t apply_journal(int journal, int file, const Header &h) {
  uint8_t *entry = new (std::nothrow) uint8_t[kEntrySize];
  if (entry == nullptr) return fail(ENOMEM);
  int32_t rc = 0;
  for (uint64_t at = kHeaderSize;; at += kEntrySize) {
    ssize_t n = ::pread(journal, entry, kEntrySize, static_cast<off_t>(at));
    if (n != static_cast<ssize_t>(kEntrySize)) break;  // the end, or a torn tail
    if (get_u32le(entry + 4) != entry_sum(h.salt, entry)) break;
    uint64_t start = uint64_t{get_u32le(entry)} * kPageSize;
    if (start >= h.committed) continue;
    uint64_t len = h.committed - start < kPageSize ? h.committed - start : kPageSize;
    if ((rc = pwrite_all(file, entry + 8, len, start))) break;
  }
  delete[] entry;
  if (rc == 0) rc = set_length(file, h.committed);
  if (rc == 0) rc = durable(file);
  return rc;
}

// The header zeroed and made durable, then the journal deleted and its lock dropped.
int32_t retire(int journal, const char *jname) {
  uint8_t zeros[kHeaderSize] = {};
  if (int32_t rc = pwrite_all(journal, zeros, sizeof zeros, 0)) return rc;
  if (int32_t rc = durable(journal)) return rc;
  kill_tick();
  remove_name(jname);
  return 0;
}

bool exists(const char *name) {
  struct stat st;
  return ::stat(name, &st) == 0;
}

int lock_whole(int fd);
void directory_of(const char *name, char *dir);

// The journal at jname exists and its header names the record.
bool names_record(const char *jname, const char *record) {
  int fd = ::open(jname, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t raw[kHeaderSize];
  Header h{};
  bool named = ::pread(fd, raw, sizeof raw, 0) == static_cast<ssize_t>(kHeaderSize) &&
               parse_header(raw, &h) && std::strcmp(h.record, record) == 0;
  ::close(fd);
  return named;
}

// A commit record that no member journal names any more is deleted (a member that does not
// name it rolls back whatever the record says).
void drop_record_if_unused(const char *record) {
  int fd = ::open(record, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  FILE *in = lock_whole(fd) == 0 ? ::fdopen(fd, "r") : nullptr;  // locked: its writer lives
  if (in == nullptr) {
    ::close(fd);
    return;
  }
  char line[kNameRoom + 2];
  bool used = false;
  while (!used && std::fgets(line, sizeof line, in) != nullptr) {
    line[std::strcspn(line, "\n")] = 0;
    if (line[0] != 0 && names_record(line, record)) used = true;
  }
  if (!used) remove_name(record);
  std::fclose(in);
}

// The commit records named after the file (a group's first file names them): those that
// no journal names are left by a writer killed before it named them.
void drop_records_of(const char *name) {
  char dir[kNameRoom], prefix[kNameRoom], path[2 * kNameRoom];
  directory_of(name, dir);
  const char *slash = std::strrchr(name, '/');
  std::snprintf(prefix, sizeof prefix, "%s-commit-", slash == nullptr ? name : slash + 1);
  DIR *d = ::opendir(dir);
  if (d == nullptr) return;
  size_t len = std::strlen(prefix);
  while (dirent *e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix, len) != 0) continue;
    std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    drop_record_if_unused(path);
  }
  ::closedir(d);
}

int lock_whole(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

bool same_file(int fd, const char *name) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(name, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// ---- Files of this process ---------------------------------------------------------------

File *find_file(dev_t dev, ino_t ino) {
  for (File *f : g_files) {
    if (f->dev == dev && f->ino == ino) return f;
  }
  return nullptr;
}

// Settled bytes go by positional reads from now on.
void stop_viewing(File &f) {
  f.viewable = false;
  view::unmap_for_reading(&f.map, &f.mapped);
}

// Pages written out are kept for the next ones, up to a sweep's worth for the process: they
// are still in the caches and need no allocation. All of them go with the last file.
std::vector<uint8_t *> g_spare_pages;

uint8_t *new_page() {
  if (g_spare_pages.empty()) return new (std::nothrow) uint8_t[kPageSize];
  uint8_t *bytes = g_spare_pages.back();
  g_spare_pages.pop_back();
  return bytes;
}

size_t sweep_pages();

void retire_page(uint8_t *bytes) {
  if (g_spare_pages.size() < sweep_pages()) {
    try {
      g_spare_pages.push_back(bytes);
      return;
    } catch (const std::bad_alloc &) {
    }
  }
  delete[] bytes;
}

void drop_spare_pages() {
  for (uint8_t *bytes : g_spare_pages) delete[] bytes;
  std::vector<uint8_t *>().swap(g_spare_pages);
}

void release(File *f) {
  for (auto &page : f->pages) delete[] page.second;
  stop_viewing(*f);
  if (f->own_io) ::close(f->io);
  if (f->journal >= 0) ::close(f->journal);
  for (size_t i = 0; i < g_files.size(); ++i) {
    if (g_files[i] == f) {
      g_files.erase(g_files.begin() + static_cast<long>(i));
      break;
    }
  }
  delete f;
  if (g_files.empty()) drop_spare_pages();
}

uint64_t page_start(uint32_t page) { return uint64_t{page} * kPageSize; }

// A file with no changes of this process may have been changed by others: its length is
// looked up again. One that no other open may write (a viewable one) is looked up only when
// the layer is told it may have changed (refresh).
void look_up_if_clean(File &f) {
  if (f.changed || !f.pages.empty() || f.journal >= 0) return;
  struct stat st;
  if (::fstat(f.io, &st) != 0) return;
  f.size = f.floor = f.on_disk = f.committed = static_cast<uint64_t>(st.st_size);
}

void refresh_if_clean(File &f) {
  if (!f.viewable) look_up_if_clean(f);
}

// The handle fd closes while others of the file remain: io must outlive it.
void keep_io_past(File &f, int fd) {
  if (f.own_io || f.io != fd || f.refs <= 1) return;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0) {
    f.io = copy;
    f.own_io = true;
  }
}

// Copies bytes of the file from the read-only mapping when it can serve them: only bytes
// within the file's length on disk, as a mapped page past it would raise SIGBUS.
bool read_mapped(File &f, uint64_t offset, uint8_t *buf, uint32_t count) {
  uint64_t end = offset + count;
  if (!f.viewable || end > f.on_disk) return false;
  if (end > f.mapped && !view::map_for_reading(f.io, &f.map, &f.mapped, end)) return false;
  std::memcpy(buf, f.map + offset, count);
  return true;
}

// Bytes of the file as the handle sees them where no dirty page covers them.
int32_t read_settled(File &f, uint64_t offset, uint8_t *buf, uint32_t count) {
  uint32_t from_disk = 0;
  if (offset < f.floor) {
    uint64_t room = f.floor - offset;
    from_disk = room < count ? static_cast<uint32_t>(room) : count;
    if (!read_mapped(f, offset, buf, from_disk)) {
      if (int32_t rc = pread_zero_filled(f.io, buf, from_disk, offset)) return rc;
    }
  }
  std::memset(buf + from_disk, 0, count - from_disk);
  return 0;
}

int32_t page_of(File &f, uint32_t page, uint8_t **out) {
  if (uint8_t *held = f.pages.bytes_of(page)) {
    f.pages.touch(page, f.sweep);
    *out = held;
    return 0;
  }
  uint8_t *bytes = new_page();
  if (bytes == nullptr) return fail(ENOMEM);
  uint64_t start = page_start(page);
  uint32_t valid = 0;
  if (start < f.size) {
    valid = f.size - start < kPageSize ? static_cast<uint32_t>(f.size - start) : kPageSize;
  }
  if (int32_t rc = read_settled(f, start, bytes, valid)) {
    delete[] bytes;
    return rc;
  }
  std::memset(bytes + valid, 0, kPageSize - valid);
  if (!f.pages.put(page, bytes)) {
    delete[] bytes;
    return fail(ENOMEM);
  }
  f.pages.touch(page, f.sweep);
  *out = bytes;
  return 0;
}

void note_change(File &f) {
  f.changed = true;
  if (f.shared && f.held == 0) {
    f.marked = true;
    g_any_marked = true;
  }
}

void directory_of(const char *name, char *dir) {
  std::snprintf(dir, kNameRoom, "%s", name);
  char *slash = std::strrchr(dir, '/');
  if (slash == nullptr) std::snprintf(dir, kNameRoom, ".");
  else if (slash == dir) slash[1] = 0;
  else *slash = 0;
}

// The journal is made whole and locked before it gets its name, so that no recovery ever
// finds it unlocked or half-written: an unnamed file linked in at the end (a named one
// renamed where the file system has no unnamed files), never over an existing name.
int32_t publish_journal(int fd, const char *temp, const char *jname) {
  if (temp[0] == 0) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    kill_tick();
    if (::linkat(AT_FDCWD, link, AT_FDCWD, jname, AT_SYMLINK_FOLLOW) != 0) return fail_errno();
    if (os_power_recording()) power_detail::note_link(jname, fd);
    return 0;
  }
  return os_rename(temp, jname);
}

// The named file a journal is made in where the file system has no unnamed files: one name
// per journal, so that the recovery of the file finds what a killed writer left there.
void temp_journal_name(const char *jname, char *out, size_t room) {
  std::snprintf(out, room, "%s-new", jname);
}

// A journal-to-be whose writer is gone (no lock on it) is deleted.
void drop_stale_temp(const char *temp) {
  int fd = ::open(temp, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  if (lock_whole(fd) == 0 && same_file(fd, temp)) ::unlink(temp);
  ::close(fd);
}

int open_temp_journal(const char *temp) {
  int fd = ::open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0 || errno != EEXIST) return fd;
  drop_stale_temp(temp);  // left by a writer that was killed before it named it
  return ::open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

int32_t create_journal(File &f) {
  char jname[kNameRoom], temp[kNameRoom + 16] = {}, dir[kNameRoom];
  journal_name(f.name, jname);
  directory_of(f.name, dir);
  int fd = ::open(dir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd < 0) {
    temp_journal_name(jname, temp, sizeof temp);
    fd = open_temp_journal(temp);
    if (fd < 0 && errno == EEXIST) return fail(XB_SHARING_VIOLATION);  // another writer's
  }
  if (fd < 0) return fail_errno();
  if (os_power_recording()) power_detail::note_create(temp[0] == 0 ? nullptr : temp, fd);
  f.salt = static_cast<uint32_t>(::getpid()) * 2654435761u ^ ++g_token_counter ^
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&f));
  uint8_t h[kHeaderSize];
  build_header(h, f.committed, f.salt, nullptr);
  int32_t rc = lock_whole(fd) == 0 ? 0 : fail_errno();
  if (rc == 0) rc = pwrite_all(fd, h, sizeof h, 0);
  if (rc == 0) rc = durable(fd);
  if (rc == 0) {
    // A journal left at the name by a writer that is gone is rolled back first.
    if (exists(jname)) rc = recover(f.name);
    if (rc == 0 && publish_journal(fd, temp, jname) != 0) rc = fail(XB_SHARING_VIOLATION);
  }
  if (rc == 0) rc = sync_directory_of(jname);
  if (rc != 0) {
    if (temp[0] != 0) remove_name(temp);
    ::close(fd);
    return rc;
  }
  f.journal = fd;
  f.entries = 0;
  return 0;
}

int32_t save_before_image(File &f, uint32_t page, uint8_t *entry) {
  put_u32le(entry, page);
  uint64_t start = page_start(page);
  uint32_t valid = 0;
  if (start < f.committed) {
    uint64_t room = f.committed - start;
    valid = room < kPageSize ? static_cast<uint32_t>(room) : kPageSize;
  }
  if (int32_t rc = pread_zero_filled(f.io, entry + 8, valid, start)) return rc;
  std::memset(entry + 8 + valid, 0, kPageSize - valid);
  put_u32le(entry + 4, entry_sum(f.salt, entry));
  uint64_t at = kHeaderSize + uint64_t{f.entries} * kEntrySize;
  if (int32_t rc = pwrite_all(f.journal, entry, kEntrySize, at)) return rc;
  ++f.entries;
  f.saved.insert(page);
  return 0;
}

// The committed pages the spill overwrites or cuts, not yet in the journal.
std::vector<uint32_t> pages_to_save(const File &f) {
  std::vector<uint32_t> out;
  uint64_t committed_end = f.committed < f.on_disk ? f.committed : f.on_disk;
  for (const auto &page : f.pages) {
    if (page_start(page.first) < committed_end && f.saved.count(page.first) == 0) {
      out.push_back(page.first);
    }
  }
  if (f.floor < committed_end) {
    for (uint64_t p = f.floor / kPageSize; page_start(static_cast<uint32_t>(p)) < committed_end;
         ++p) {
      uint32_t page = static_cast<uint32_t>(p);
      if (f.saved.count(page) == 0 && f.pages.count(page) == 0) out.push_back(page);
    }
  }
  return out;
}

int32_t save_pages(File &f) {
  std::vector<uint32_t> pages = pages_to_save(f);
  if (pages.empty()) return 0;
  uint8_t *entry = new (std::nothrow) uint8_t[kEntrySize];
  if (entry == nullptr) return fail(ENOMEM);
  int32_t rc = 0;
  for (uint32_t page : pages) {
    if ((rc = save_before_image(f, page, entry))) break;
  }
  delete[] entry;
  if (rc == 0) rc = durable(f.journal);
  return rc;
}

// Writes all of count buffers at offset, one after the other, with as few system calls as
// the system allows (a short write is continued); the buffers' entries are used up.
int32_t pwritev_all(int fd, struct iovec *iov, int count, uint64_t offset) {
  kill_tick();
  if (os_power_recording()) {
    uint64_t at = offset;
    for (int i = 0; i < count; ++i) {
      power_detail::note_write(fd, at, iov[i].iov_base, iov[i].iov_len);
      at += iov[i].iov_len;
    }
  }
  while (count > 0) {
    ssize_t n = ::pwritev(fd, iov, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ENOSPC ? fail(XB_DISK_FULL) : fail_errno();
    if (n == 0) return fail(XB_DISK_FULL);
    offset += static_cast<uint64_t>(n);
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov[0].iov_len) {
      left -= iov[0].iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov[0].iov_base = static_cast<uint8_t *>(iov[0].iov_base) + left;
      iov[0].iov_len -= left;
    }
  }
  return 0;
}

// Writes the held pages that pick chooses to the file and lets them go: each run of
// consecutive pages with one system call (up to kRunPages pages), the last page of the file
// up to its length only. The file's length on disk follows the writes. On a failure the
// pages not yet written stay held.
template <typename Pick>
int32_t write_out_picked(File &f, Pick pick) {
  constexpr int kRunPages = 256;
  struct iovec iov[kRunPages];
  for (auto it = f.pages.begin(); it != f.pages.end();) {
    if (!pick(it->first)) {
      ++it;
      continue;
    }
    const uint32_t first = it->first;
    const uint64_t start = page_start(first);
    uint64_t bytes = 0;
    int n = 0;
    auto run_end = it;
    while (run_end != f.pages.end() && run_end->first == first + static_cast<uint32_t>(n) &&
           n < kRunPages && pick(run_end->first)) {
      uint64_t at = page_start(run_end->first);
      size_t len = f.size - at < kPageSize ? static_cast<size_t>(f.size - at) : kPageSize;
      iov[n++] = iovec{run_end->second, len};
      bytes += len;
      ++run_end;
      if (len < kPageSize) break;  // the file's last page
    }
    if (int32_t rc = pwritev_all(f.io, iov, n, start)) return rc;
    if (start + bytes > f.on_disk) f.on_disk = start + bytes;
    while (it != run_end) {
      retire_page(it->second);
      it = f.pages.erase(it);
    }
  }
  return 0;
}

// Writes all held pages out: for spills and for the commits' write-outs alike. A file that
// holds nothing afterwards keeps no table either.
int32_t write_out_pages(File &f) {
  int32_t rc = write_out_picked(f, [](uint32_t) { return true; });
  if (rc == 0) f.pages.release_table();
  return rc;
}

// Held pages past the length at the last commit that no write used since the last sweep
// (appends the writer has moved past: records, memo blocks, new nodes) are written out every
// sweep_pages() pages newly held, so that a bulk load's appends reach the file in large
// writes while they are still in the processor's caches, and the pages that keep being used
// (headers, tree nodes) stay held up to the bound. Those bytes need no before-image: putting
// the file back cuts them off. Not while a cut is held (the file is then longer than the
// handle's). A sweep comes every sixteenth of the bound (1,024 pages, 4 MiB, by default).
size_t sweep_pages() {
  uint64_t pages = g_cache_limit / kPageSize / 16;
  return pages == 0 ? 1 : static_cast<size_t>(pages);
}

bool sweep_due(File &f) {
  if (f.pages.size() < f.swept_at) f.swept_at = 0;  // a spill or commit let pages go
  return f.pages.size() >= f.swept_at + sweep_pages();
}

int32_t write_out_cold_appends(File &f) {
  const uint32_t current = f.sweep++;
  f.swept_at = f.pages.size();
  if (f.floor != f.on_disk) return 0;
  const uint64_t committed_end = f.committed < f.on_disk ? f.committed : f.on_disk;
  auto cold_append = [&f, current, committed_end](uint32_t page) {
    return page_start(page) >= committed_end && f.pages.stamp(page) != current;
  };
  uint64_t written_from = f.size;
  for (const auto &page : f.pages) {
    if (cold_append(page.first)) {
      written_from = page_start(page.first);
      break;
    }
  }
  if (written_from == f.size) return 0;
  if (f.journal < 0) {
    if (int32_t rc = create_journal(f)) return rc;  // a crash must cut the appends off
  }
  int32_t rc = write_out_picked(f, cold_append);
  f.floor = f.on_disk;  // the file's bytes up to it are the handle's (holes read as zeros)
  f.swept_at = f.pages.size();
  // The commit will make these bytes durable: their write-back starts now, beside the writer's
  // work, instead of all at the commit's sync. No wait, and no promise made by it.
  if (rc == 0 && sync_on() && f.on_disk > written_from) {
    ::sync_file_range(f.io, static_cast<off_t>(written_from),
                      static_cast<off_t>(f.on_disk - written_from), SYNC_FILE_RANGE_WRITE);
  }
  return rc;
}

int32_t spill_file(File &f) {
  bool writes = !f.pages.empty() || f.floor < f.on_disk || f.size != f.on_disk;
  if (!writes) return 0;
  if (f.journal < 0) {
    if (int32_t rc = create_journal(f)) return rc;
  }
  if (int32_t rc = save_pages(f)) return rc;
  if (f.floor < f.on_disk) {
    if (int32_t rc = set_length(f.io, f.floor)) return rc;
    f.on_disk = f.floor;
  }
  if (int32_t rc = write_out_pages(f)) return rc;
  if (f.on_disk != f.size) {
    if (int32_t rc = set_length(f.io, f.size)) return rc;
    f.on_disk = f.size;
  }
  f.floor = f.size;
  return 0;
}

uint64_t cached_bytes(const File &f) { return uint64_t{f.pages.size()} * kPageSize; }

// Puts the file back to its last commit from its own journal (a commit that failed).
void roll_back_own(File &f) {
  stop_viewing(f);  // a put-back that fails half-way leaves a length on disk not known here
  for (auto &page : f.pages) delete[] page.second;
  f.pages.clear();
  if (f.journal >= 0) {
    Header h{};
    h.committed = static_cast<uint32_t>(f.committed);
    h.salt = f.salt;
    char jname[kNameRoom];
    journal_name(f.name, jname);
    if (apply_journal(f.journal, f.io, h) == 0 && retire(f.journal, jname) == 0) {
      ::close(f.journal);
      f.journal = -1;
      f.on_disk = f.committed;
    }
  }
  f.size = f.floor = f.on_disk;
  f.saved.clear();
  f.changed = f.journal >= 0;
}

// Commit record of a group: its name, created durable, listing the member journals.
int32_t write_record(const std::vector<File *> &group, char *record, int *held) {
  uint32_t token = static_cast<uint32_t>(::getpid()) * 2654435761u ^ ++g_token_counter;
  std::snprintf(record, kNameRoom, "%s-commit-%08X%04X", group[0]->name, token,
                g_token_counter & 0xFFFF);
  int fd = ::open(record, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno();
  if (os_power_recording()) power_detail::note_create(record, fd);
  if (lock_whole(fd) != 0) {
    ::close(fd);
    remove_name(record);
    return fail_errno();
  }
  std::string list;
  for (File *f : group) {
    char jname[kNameRoom];
    journal_name(f->name, jname);
    list += jname;
    list += '\n';
  }
  int32_t rc = pwrite_all(fd, list.data(), list.size(), 0);
  if (rc == 0) rc = durable(fd);
  if (rc == 0) rc = sync_directory_of(record);
  *held = fd;  // locked while it exists, so that no recovery takes it for a dead writer's
  return rc;
}

int32_t name_record(File &f, const char *record) {
  uint8_t h[kHeaderSize];
  build_header(h, f.committed, f.salt, record);
  if (int32_t rc = pwrite_all(f.journal, h, sizeof h, 0)) return rc;
  return durable(f.journal);
}

int32_t commit_group(const std::vector<File *> &files) {
  std::vector<File *> journaled;
  for (File *f : files) {
    if (!f->changed) continue;
    if (int32_t rc = spill_file(*f)) return rc;
    if (int32_t rc = durable(f->io)) return rc;
    if (f->journal >= 0) journaled.push_back(f);
  }
  if (journaled.size() >= 2) {
    char record[kNameRoom];
    int held = -1;
    int32_t rc = write_record(journaled, record, &held);
    for (size_t i = 0; rc == 0 && i < journaled.size(); ++i) rc = name_record(*journaled[i], record);
    if (rc == 0) {
      kill_tick();
      if (remove_name(record) != 0) rc = fail_errno();  // the commit point
    }
    if (held >= 0) ::close(held);
    if (rc == 0) rc = sync_directory_of(record);
    if (rc != 0) return rc;
  }
  int32_t rc = 0;
  for (File *f : journaled) {
    char jname[kNameRoom];
    journal_name(f->name, jname);
    int32_t retired = retire(f->journal, jname);
    if (retired != 0) {
      if (rc == 0) rc = retired;
      continue;
    }
    ::close(f->journal);
    f->journal = -1;
  }
  for (File *f : files) {
    if (!f->changed || f->journal >= 0) continue;
    f->committed = f->size;
    f->saved.clear();
    f->changed = false;
  }
  return rc;
}

void finish_closes(int32_t rc) {
  for (int fd : g_closing) {
    File *f = g_file_of[fd];
    g_file_of[fd] = nullptr;
    if (f != nullptr) {
      if (rc != 0 && f->changed) roll_back_own(*f);
      keep_io_past(*f, fd);
      if (--f->refs == 0) release(f);
    }
    os_close_at_system(fd);
  }
  g_closing.clear();
}

}  // namespace

void kill_tick() {
  if (g_kill_countdown > 0 && --g_kill_countdown == 0) ::raise(SIGKILL);
}

int32_t recover(const char *name, bool *rolled_back) {
  char jname[kNameRoom];
  if (name == nullptr || std::strlen(name) >= kNameMax) return 0;
  journal_name(name, jname);
  char temp[kNameRoom + 16];
  temp_journal_name(jname, temp, sizeof temp);
  drop_stale_temp(temp);
  int jfd = ::open(jname, O_RDWR | O_CLOEXEC);
  if (jfd < 0) return 0;
  int32_t rc = 0;
  // A live writer holds the lock; a journal no longer at the name is another's business.
  if (lock_whole(jfd) == 0 && same_file(jfd, jname)) {
    uint8_t raw[kHeaderSize];
    Header h{};
    ssize_t n = ::pread(jfd, raw, sizeof raw, 0);
    bool whole = n == static_cast<ssize_t>(kHeaderSize) && parse_header(raw, &h);
    bool roll_back = whole && (h.record[0] == 0 || exists(h.record));
    if (roll_back) {
      int file = ::open(name, O_RDWR | O_CLOEXEC);
      if (file < 0) {
        rc = fail_errno();
      } else {
        rc = apply_journal(jfd, file, h);
        ::close(file);
      }
      if (rc == 0) rc = retire(jfd, jname);
      if (rc == 0 && rolled_back != nullptr) *rolled_back = true;
      if (rc == 0 && h.record[0] != 0) drop_record_if_unused(h.record);
    } else {
      remove_name(jname);  // retired, or its commit went through
      if (whole && h.record[0] != 0) drop_record_if_unused(h.record);
    }
    if (rc == 0) drop_records_of(name);
  }
  ::close(jfd);
  return rc;
}

bool attach(int fd, const char *name, bool shared, bool viewable) {
  if (fd < 0 || fd >= kSlots || std::strlen(name) >= kNameMax) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0xFFFFFFFFLL) return false;
  File *f = find_file(st.st_dev, st.st_ino);
  if (f == nullptr) {
    f = new (std::nothrow) File;
    if (f == nullptr) return false;
    // A handle for reading and writing serves; a write-only one needs a descriptor that reads.
    int access = ::fcntl(fd, F_GETFL);
    f->own_io = access < 0 || (access & O_ACCMODE) != O_RDWR;
    f->io = f->own_io ? ::open(name, O_RDWR | O_CLOEXEC) : fd;
    if (f->io < 0) {
      delete f;
      return false;
    }
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    std::snprintf(f->name, sizeof f->name, "%s", name);
    f->size = f->floor = f->on_disk = f->committed = static_cast<uint64_t>(st.st_size);
    f->viewable = viewable && view::reading_map_allowed(f->io);
    g_files.push_back(f);
  } else if (!viewable) {
    stop_viewing(*f);
  }
  f->shared = f->shared || shared;
  ++f->refs;
  g_file_of[fd] = f;
  g_journaled[fd] = 1;
  return true;
}

int32_t read(int fd, uint64_t offset, void *buf, uint32_t count, uint32_t *got) {
  File &f = *g_file_of[fd];
  // Nothing held (as after a commit) and the bytes mapped: a copy, as a view's read is.
  if (f.pages.empty() && offset + count <= f.floor && offset + count <= f.mapped) {
    std::memcpy(buf, f.map + offset, count);
    *got = count;
    return 0;
  }
  refresh_if_clean(f);
  uint8_t *out = static_cast<uint8_t *>(buf);
  uint32_t n = offset >= f.size ? 0
               : f.size - offset < count ? static_cast<uint32_t>(f.size - offset)
                                         : count;
  for (uint32_t done = 0; done < n;) {
    uint64_t at = offset + done;
    uint32_t page = static_cast<uint32_t>(at / kPageSize);
    uint32_t in = static_cast<uint32_t>(at % kPageSize);
    uint32_t len = kPageSize - in < n - done ? kPageSize - in : n - done;
    if (const uint8_t *held = f.pages.bytes_of(page)) std::memcpy(out + done, held + in, len);
    else if (int32_t rc = read_settled(f, at, out + done, len)) return rc;
    done += len;
  }
  *got = n;
  return 0;
}

int32_t write(int fd, uint64_t offset, const void *buf, uint32_t count) {
  File &f = *g_file_of[fd];
  kill_tick();
  refresh_if_clean(f);
  if (offset + count > 0xFFFFFFFFull) return fail(EFBIG);
  const uint8_t *in = static_cast<const uint8_t *>(buf);
  for (uint32_t done = 0; done < count;) {
    uint64_t at = offset + done;
    uint32_t page = static_cast<uint32_t>(at / kPageSize);
    uint32_t within = static_cast<uint32_t>(at % kPageSize);
    uint32_t len = kPageSize - within < count - done ? kPageSize - within : count - done;
    uint8_t *bytes = nullptr;
    if (int32_t rc = page_of(f, page, &bytes)) return rc;
    std::memcpy(bytes + within, in + done, len);
    done += len;
    if (at + len > f.size) f.size = at + len;
  }
  note_change(f);
  if (cached_bytes(f) > g_cache_limit) return spill_file(f);
  if (sweep_due(f)) return write_out_cold_appends(f);
  return 0;
}

int32_t set_size(int fd, uint64_t size) {
  File &f = *g_file_of[fd];
  refresh_if_clean(f);
  if (size < f.size) {
    uint32_t first_gone = static_cast<uint32_t>((size + kPageSize - 1) / kPageSize);
    for (auto it = f.pages.lower_bound(first_gone); it != f.pages.end();) {
      delete[] it->second;
      it = f.pages.erase(it);
    }
    if (size % kPageSize != 0) {
      uint8_t *bytes = nullptr;
      if (int32_t rc = page_of(f, static_cast<uint32_t>(size / kPageSize), &bytes)) return rc;
      uint32_t in = static_cast<uint32_t>(size % kPageSize);
      std::memset(bytes + in, 0, kPageSize - in);
    }
    if (size < f.floor) f.floor = size;
  }
  f.size = size;
  note_change(f);
  return 0;
}

void refresh(int fd) { look_up_if_clean(*g_file_of[fd]); }

uint64_t size(int fd) {
  refresh_if_clean(*g_file_of[fd]);
  return g_file_of[fd]->size;
}

int32_t spill(int fd) {
  return spill_file(*g_file_of[fd]);
}

bool close(int fd) {
  File *f = g_file_of[fd];
  g_journaled[fd] = 0;
  if (f->changed || f->journal >= 0) {
    f->marked = true;
    g_any_marked = true;
    g_closing.push_back(fd);
    return true;
  }
  keep_io_past(*f, fd);
  g_file_of[fd] = nullptr;
  if (--f->refs == 0) release(f);
  return false;
}

bool defer_unlock(int fd, uint32_t offset, uint32_t length) {
  File *f = g_file_of[fd];
  if (!f->marked) return false;
  g_unlocks.push_back(PendingUnlock{fd, offset, length});
  return true;
}

bool clean(int fd) {
  const File &f = *g_file_of[fd];
  return f.journal < 0 && !f.changed && f.pages.empty();
}

void mark(int fd) {
  if (!active(fd)) return;
  g_file_of[fd]->marked = true;
  g_any_marked = true;
}

void hold(int fd, bool held) {
  if (!active(fd)) return;
  File &f = *g_file_of[fd];
  if (held) {
    ++f.held;
    return;
  }
  if (f.held > 0) --f.held;
  f.marked = true;  // the last release of an exclusive whole-file lock is a commit point
  g_any_marked = true;
}

int32_t commit_marked() {
  std::vector<File *> group;
  for (File *f : g_files) {
    if (f->marked) group.push_back(f);
  }
  int32_t rc = group.empty() ? 0 : commit_group(group);
  for (File *f : group) f->marked = false;
  g_any_marked = false;
  finish_closes(rc);
  // The unlocks consulted the fault seam when they were asked for.
  for (const PendingUnlock &u : g_unlocks) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(u.offset);
    fl.l_len = static_cast<off_t>(u.length);
    ::fcntl(u.fd, F_OFD_SETLK, &fl);
  }
  g_unlocks.clear();
  return rc;
}

}  // namespace journal

void os_journal_set_cache_limit(uint64_t bytes) {
  journal::g_cache_limit = bytes == 0 ? journal::kDefaultCacheLimit : bytes;
}
namespace {
int g_default_setting = -1;  // -1: not read yet from TAVRIN_JOURNAL
}

bool os_journal_default() {
  if (g_default_setting < 0) {
    const char *env = std::getenv("TAVRIN_JOURNAL");
    g_default_setting = env != nullptr && env[0] != 0 && env[0] != '0' ? 1 : 0;
  }
  return g_default_setting == 1;
}
void os_set_journal_default(bool on) { g_default_setting = on ? 1 : 0; }
void os_set_journal_sync(bool on) { journal::g_sync_setting = on ? 1 : 0; }
void os_fault_arm_kill(int nth) { journal::g_kill_countdown = nth; }

void os_journal_mark(int32_t handle) { journal::mark(handle); }
void os_journal_hold(int32_t handle, bool held) { journal::hold(handle, held); }
bool os_journal_marked() { return journal::g_any_marked; }
int32_t os_journal_commit_marked() { return journal::commit_marked(); }
bool os_handle_journaled(int32_t handle) { return journal::active(handle); }

int32_t os_journal_recover(int32_t handle) {
  if (journal::active(handle) && !journal::clean(handle)) return 0;  // its changes are ours
  char link[32], path[XB_MAX_PATH + 40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", static_cast<int>(handle));
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path - 20) return 0;
  path[n] = 0;
  bool rolled_back = false;
  int32_t rc = journal::recover(path, &rolled_back);
  if (rolled_back) os_refresh(handle);  // its length may have changed
  return rc;
}

}  // namespace tavrin
