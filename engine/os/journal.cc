// The rollback journal and the page cache of journaled handles (journal.h). Everything here
// runs under the engine mutex, as the rest of the file layer does.
#include "os/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

constexpr char kMagic[8] = {'T', 'V', 'J', 'O', 'U', 'R', 'N', '4'};
constexpr char kRecordMagic[8] = {'T', 'V', 'R', 'E', 'C', 'R', 'D', '3'};
constexpr uint32_t kNameMax = XB_MAX_PATH + 8;   // a journaled file's name
constexpr uint32_t kNameRoom = kNameMax + 40;    // a name made from one
constexpr uint32_t kRecordNameAt = 32;
constexpr uint32_t kActive = 1;   // header states
constexpr uint32_t kRetired = 2;
constexpr off_t kActiveByte = 0;  // journal lock bytes
constexpr off_t kUserByte = 1;
constexpr int kActiveTries = 50;
constexpr uint32_t kEntriesKept = 256;  // a retired journal longer than this is cut back
constexpr long kMaxParallelSyncs = 64;  // a group syncs its files this many at a time
constexpr uint32_t kHeaderSumAt = 508;
constexpr uint64_t kDefaultCacheLimit = uint64_t{256} << 20;
constexpr uint64_t kSweepBytes = uint64_t{4} << 20;  // cold appends go out this often at most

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
  char path[kNameMax] = {};  // the file's path from the root, once looked up (for records)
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
  bool local = false;  // on a local file system: large appends reserve their blocks first
  uint8_t *map = nullptr;
  uint64_t mapped = 0;
  uint32_t sweep = 0;     // sweeps of cold appended pages made (write_out_cold_appends)
  size_t swept_at = 0;    // pages held after the last one
  size_t sweep_every = 0; // pages newly held between sweeps (0: sweep_pages())
  size_t reheld = 0;      // appended pages written out by a sweep and held again since
  std::set<uint32_t> saved;             // pages with a before-image in the journal
  int journal = -1;        // NAME-journal, kept open between commits
  bool live = false;       // the journal holds this process's entries (its active byte held)
  bool journal_unsynced = false;  // written since its last sync
  uint32_t salt = 0;
  uint32_t entries = 0;
  uint32_t sequence = 0;   // the group commit the journal names (0: commits alone)
  // The last first lock's recovery looked at the journal (it is skipped while the file holds
  // changes of this process), and the hold that followed it: until the commit that ends it,
  // no other process can have left an active journal, so an activation needs not read the
  // header again.
  bool recovery_looked = false;
  bool checked = false;
  bool header_unwritten = false;  // activated, the header to go out with the first entry
  // Redo commits: this process's log is listed in the journal's redo state; versions of the
  // file are in the log since its last start and may be past the file's durable one.
  bool redo_listed = false;
  bool redo_written = false;
  uint64_t redo_id = 0;       // the journal's redo id
  uint64_t redo_version = 0;  // the version the running redo commit writes
};

struct Header {
  uint32_t committed, salt, state, sequence;
  char record[kNameRoom];
};

struct PendingUnlock {
  int fd;
  uint32_t offset, length;
};

std::vector<File *> g_files;
File *g_file_of[kSlots];

// Redo commits (below the rollback journal's commits).
int32_t settle_redo_locked(int journal, int file);
bool redo_needs_recovery(int journal);
int32_t recover_redo_locked(int journal, int file);
int32_t checkpoint_file(File &f);
void keep_own_log();
void drop_own_log();
void forget_log_after_fork();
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

// The journal's checksum: four independent multiply-rotate lanes over 64-bit little-endian
// words (a page costs a few hundred cycles, not a dependent multiply a byte), the lanes
// folded, the tail mixed in and the result avalanched down to 32 bits.
constexpr uint64_t kMixA = 0x9E3779B185EBCA87ull;
constexpr uint64_t kMixB = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kMixC = 0x165667B19E3779F9ull;

inline uint64_t rotate_left(uint64_t v, int by) { return (v << by) | (v >> (64 - by)); }

inline uint64_t mix_word(uint64_t lane, uint64_t word) {
  return rotate_left(lane + word * kMixB, 31) * kMixA;
}

uint32_t checksum(uint32_t seed, const uint8_t *bytes, size_t count) {
  uint64_t lane[4] = {seed + kMixA + kMixB, seed + kMixB, seed, seed - kMixA};
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    for (int k = 0; k < 4; ++k) lane[k] = mix_word(lane[k], get_u64le(bytes + i + 8 * k));
  }
  uint64_t h = rotate_left(lane[0], 1) + rotate_left(lane[1], 7) + rotate_left(lane[2], 12) +
               rotate_left(lane[3], 18) + count;
  for (; i + 8 <= count; i += 8) {
    h = rotate_left(h ^ mix_word(0, get_u64le(bytes + i)), 27) * kMixA + kMixC;
  }
  for (; i < count; ++i) h = rotate_left(h ^ (bytes[i] * kMixC), 11) * kMixA;
  h ^= h >> 33;
  h *= kMixB;
  h ^= h >> 29;
  h *= kMixC;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

void journal_name(const char *name, char *out) {
  std::snprintf(out, kNameRoom, "%s-journal", name);
}

// ---- Locks on journals and commit records --------------------------------------------------

int lock_range(int fd, off_t start, off_t length, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

int lock_whole(int fd) { return lock_range(fd, 0, 0, F_WRLCK); }

// The active byte of a journal is held for writing by the writer whose entries it holds,
// from its first entry to its retirement: a recovery that gets it knows that writer is gone.
int lock_active(int fd) { return lock_range(fd, kActiveByte, 1, F_WRLCK); }
void unlock_active(int fd) { lock_range(fd, kActiveByte, 1, F_UNLCK); }

// The journal is in use by a writer that keeps it between commits (a sharer, for as long as
// the process has the file open): a retired journal is deleted only by one who can hold the
// user byte for writing, so never from under another user.
int share_journal(int fd) { return lock_range(fd, kUserByte, 1, F_RDLCK); }
int own_journal_alone(int fd) { return lock_range(fd, kUserByte, 1, F_WRLCK); }

// The active byte of a journal another writer of the same file may be handing back (its
// commit ends as this process takes the file's lock): a few milliseconds at most.
int wait_for_active(int fd) {
  for (int attempt = 0; attempt < kActiveTries; ++attempt) {
    if (lock_active(fd) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return -1;
    ::usleep(1000);
  }
  return -1;
}

bool same_file(int fd, const char *name) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(name, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// ---- Journal header and entries ----------------------------------------------------------

void build_header(uint8_t *h, const Header &in) {
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h, kMagic, sizeof kMagic);
  put_u32le(h + 8, in.committed);
  put_u32le(h + 12, kPageSize);
  put_u32le(h + 16, in.salt);
  put_u32le(h + 20, in.state);
  put_u32le(h + 24, in.sequence);
  uint32_t len = static_cast<uint32_t>(std::strlen(in.record));
  put_u32le(h + 28, len);
  std::memcpy(h + kRecordNameAt, in.record, len);
  put_u32le(h + kHeaderSumAt, checksum(0, h, kHeaderSumAt));
}

bool parse_header(const uint8_t *h, Header *out) {
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return false;
  if (get_u32le(h + kHeaderSumAt) != checksum(0, h, kHeaderSumAt)) return false;
  if (get_u32le(h + 12) != kPageSize) return false;
  uint32_t len = get_u32le(h + 28);
  if (len >= kNameRoom || kRecordNameAt + len > kHeaderSumAt) return false;
  out->committed = get_u32le(h + 8);
  out->salt = get_u32le(h + 16);
  out->state = get_u32le(h + 20);
  out->sequence = get_u32le(h + 24);
  std::memcpy(out->record, h + kRecordNameAt, len);
  out->record[len] = 0;
  return true;
}

bool read_header(int journal, Header *out) {
  uint8_t raw[kHeaderSize];
  return ::pread(journal, raw, sizeof raw, 0) == static_cast<ssize_t>(kHeaderSize) &&
         parse_header(raw, out);
}

int32_t write_header(int journal, const Header &h) {
  uint8_t raw[kHeaderSize];
  build_header(raw, h);
  return pwrite_all(journal, raw, sizeof raw, 0);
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
  for (uint64_t at = kEntriesAt;; at += kEntrySize) {
    ssize_t n = ::pread(journal, entry, kEntrySize, static_cast<off_t>(at));
    if (n != static_cast<ssize_t>(kEntrySize)) break;  // the end, or a torn tail
    if (get_u32le(entry + 4) != entry_sum(h.salt, entry)) break;  // or an older commit's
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

// A number of this process for salts (a fork child draws its own).
uint32_t g_seed = 0;
uint32_t process_seed() {
  if (g_seed == 0) g_seed = static_cast<uint32_t>(::getpid()) * 2654435761u | 1u;
  return g_seed;
}

// ---- Commit records ------------------------------------------------------------------------
//
// One per writing process and directory of its first group commit, made once and kept until
// the process has no journaled file open: NAME-commit-TOKEN (NAME the path of that commit's
// first file). Its sequence number is the last group commit that went through.
//   record  0  8  magic "TVRECRD3"
//           8  4  sequence number of the last group commit that went through
//          12  4  checksum of bytes 0 to 11
//         512 ..  the names of the journals that ever named it, one a line

int g_record = -1;
char g_record_name[kNameRoom];
uint32_t g_record_sequence = 0;
std::set<std::string> g_record_members;

int32_t write_record_sequence(uint32_t sequence) {
  uint8_t raw[16];
  std::memcpy(raw, kRecordMagic, sizeof kRecordMagic);
  put_u32le(raw + 8, sequence);
  put_u32le(raw + 12, checksum(0, raw, 12));
  return pwrite_all(g_record, raw, sizeof raw, 0);
}

// The group commit a journal names went through: its record is gone (deleted only once no
// journal names it) or counts it in.
bool group_went_through(const Header &h) {
  if (h.sequence == 0 || h.record[0] == 0) return false;
  int fd = ::open(h.record, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  uint8_t raw[16];
  bool whole = ::pread(fd, raw, sizeof raw, 0) == static_cast<ssize_t>(sizeof raw) &&
               std::memcmp(raw, kRecordMagic, sizeof kRecordMagic) == 0 &&
               get_u32le(raw + 12) == checksum(0, raw, 12);
  ::close(fd);
  return whole && get_u32le(raw + 8) >= h.sequence;
}

// The path of the file behind a descriptor, as another process finds it whatever its working
// directory.
bool path_of(int fd, char *out, size_t room) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, out, room - 1);
  if (n <= 0 || static_cast<size_t>(n) >= room - 1) return false;
  out[n] = 0;
  return true;
}

// The file's path from the root, looked up once.
const char *path_of_file(File &f) {
  if (f.path[0] == 0 && !path_of(f.io, f.path, sizeof f.path)) f.path[0] = 0;
  return f.path[0] != 0 ? f.path : nullptr;
}

// A file of this process beside the leader: NAME-KIND-TOKEN, made new and locked while this
// process lives, so that no one takes it for a dead writer's.
int32_t create_own_file(File &leader, const char *kind, char *name, size_t longest, int *out) {
  const char *path = path_of_file(leader);
  if (path == nullptr) return fail(ENAMETOOLONG);
  uint32_t token = static_cast<uint32_t>(::getpid()) * 2654435761u ^ ++g_token_counter;
  std::snprintf(name, kNameRoom, "%s-%s-%08X%04X", path, kind, token, g_token_counter & 0xFFFF);
  if (std::strlen(name) >= longest) return fail(ENAMETOOLONG);
  int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno();
  if (os_power_recording()) power_detail::note_create(name, fd);
  if (lock_whole(fd) != 0) {
    int32_t rc = fail_errno();
    remove_name(name);
    ::close(fd);
    return rc;
  }
  *out = fd;
  return 0;
}

// The new file's first bytes (rc: their writing) and its name made durable; else it goes.
int32_t finish_own_file(int fd, const char *name, int32_t rc) {
  if (rc == 0) rc = durable(fd);
  if (rc == 0) rc = sync_directory_of(name);
  if (rc != 0) {
    remove_name(name);
    ::close(fd);
  }
  return rc;
}

int32_t make_record(File &leader) {
  int fd = -1;
  if (int32_t rc = create_own_file(leader, "commit", g_record_name,
                                   kHeaderSumAt - kRecordNameAt, &fd)) {
    return rc;
  }
  g_record = fd;
  g_record_sequence = 0;
  g_record_members.clear();
  int32_t rc = finish_own_file(fd, g_record_name, write_record_sequence(0));
  if (rc != 0) g_record = -1;
  return rc;
}

// The record lists the member's journal (so that it is deleted only once none names it);
// *grew when that took a write to make durable.
int32_t list_in_record(File &f, bool *grew) {
  const char *path = path_of_file(f);
  if (path == nullptr) return fail(ENAMETOOLONG);
  char jname[kNameRoom];
  journal_name(path, jname);
  if (!g_record_members.insert(jname).second) return 0;
  std::string list;
  for (const std::string &name : g_record_members) list += name + '\n';
  *grew = true;
  return pwrite_all(g_record, list.data(), list.size(), kHeaderSize);
}

void drop_own_record() {
  if (g_record < 0) return;
  remove_name(g_record_name);
  ::close(g_record);
  g_record = -1;
  g_record_members.clear();
}

// The journal at jname exists and, still active, names the record.
bool names_record(const char *jname, const char *record) {
  int fd = ::open(jname, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Header h{};
  bool named = read_header(fd, &h) && h.state == kActive && std::strcmp(h.record, record) == 0;
  ::close(fd);
  return named;
}

// A commit record of a writer that is gone and that no active journal names is deleted.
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
  std::fseek(in, kHeaderSize, SEEK_SET);
  while (!used && std::fgets(line, sizeof line, in) != nullptr) {
    line[std::strcspn(line, "\n")] = 0;
    if (line[0] != 0 && names_record(line, record)) used = true;
  }
  if (!used) remove_name(record);
  std::fclose(in);
}

// The commit records named after the file: those of writers that are gone, named by no
// journal, are left by a writer killed before or after its journals named them.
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

// ---- Files of this process ---------------------------------------------------------------

File *find_file(dev_t dev, ino_t ino) {
  for (File *f : g_files) {
    if (f->dev == dev && f->ino == ino) return f;
  }
  return nullptr;
}

// A retired journal no other process uses is deleted with the last handle of its file.
void drop_journal(File &f) {
  if (f.journal < 0) return;
  char jname[kNameRoom];
  journal_name(f.name, jname);
  if (!f.live && own_journal_alone(f.journal) == 0 && same_file(f.journal, jname) &&
      lock_active(f.journal) == 0) {
    // Deleted only with every redo version of the file durable in it.
    if (settle_redo_locked(f.journal, f.io) == 0) remove_name(jname);
    unlock_active(f.journal);
  }
  ::close(f.journal);
  f.journal = -1;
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
  // Its redo versions made durable before the log that holds them may go.
  if (checkpoint_file(*f) != 0) keep_own_log();
  for (auto &page : f->pages) delete[] page.second;
  stop_viewing(*f);
  if (f->own_io) ::close(f->io);
  drop_journal(*f);
  for (size_t i = 0; i < g_files.size(); ++i) {
    if (g_files[i] == f) {
      g_files.erase(g_files.begin() + static_cast<long>(i));
      break;
    }
  }
  delete f;
  if (g_files.empty()) {
    drop_own_record();
    drop_own_log();
    drop_spare_pages();
  }
}

// A child of fork shares its parent's open file descriptions, and with them the locks on
// journals and on the commit record: it makes its own when it needs them.
void forget_after_fork() {
  for (File *f : g_files) {
    if (f->journal >= 0) ::close(f->journal);
    f->journal = -1;
    f->live = false;
    f->redo_listed = false;
    f->redo_written = false;
  }
  if (g_record >= 0) ::close(g_record);
  g_record = -1;
  g_record_members.clear();
  forget_log_after_fork();
  g_seed = 0;
}
uint64_t page_start(uint32_t page) { return uint64_t{page} * kPageSize; }

// A file with no changes of this process may have been changed by others: its length is
// looked up again. One that no other open may write (a viewable one) is looked up only when
// the layer is told it may have changed (refresh), and so is one under this process's
// exclusive whole-file lock (its first lock looks once, before the hold).
void look_up_if_clean(File &f) {
  if (f.changed || !f.pages.empty() || f.live) return;
  struct stat st;
  if (::fstat(f.io, &st) != 0) return;
  f.size = f.floor = f.on_disk = f.committed = static_cast<uint64_t>(st.st_size);
}

void refresh_if_clean(File &f) {
  if (!f.viewable && f.held == 0) look_up_if_clean(f);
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
  if (start >= f.committed && start < f.on_disk) ++f.reheld;  // a sweep wrote it out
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

// ---- The journal of a file ---------------------------------------------------------------

// Opens NAME-journal for this process's use, making it when there is none (its name made
// durable before anything relies on it); the journal stays open, and at its name, between
// commits, so that a commit creates and deletes no file.
int32_t open_journal(File &f) {
  // Kept at its name while this process holds its user byte: nobody deletes it meanwhile.
  if (f.journal >= 0) return 0;
  char jname[kNameRoom];
  journal_name(f.name, jname);
  for (int attempt = 0; attempt < kActiveTries; ++attempt) {
    bool made = true;
    int fd = ::open(jname, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = ::open(jname, O_RDWR | O_CLOEXEC);
    }
    if (fd < 0 && errno == ENOENT) continue;  // deleted between the two opens
    if (fd < 0) return fail_errno();
    if (made && os_power_recording()) power_detail::note_create(jname, fd);
    // A user's lock refused: another process is deleting it; gone from its name: deleted.
    if (share_journal(fd) != 0 || !same_file(fd, jname)) {
      ::close(fd);
      ::usleep(1000);
      continue;
    }
    if (made) {
      if (int32_t rc = sync_directory_of(jname)) {
        ::close(fd);
        return rc;
      }
    }
    f.journal = fd;
    return 0;
  }
  return fail(XB_SHARING_VIOLATION);
}

Header header_of(const File &f, uint32_t state) {
  Header h{};
  h.committed = static_cast<uint32_t>(f.committed);
  h.salt = f.salt;
  h.state = state;
  h.sequence = f.sequence;
  if (f.sequence != 0) std::snprintf(h.record, sizeof h.record, "%s", g_record_name);
  return h;
}

// The journal takes this process's entries from now until the commit retires it. With
// defer_header the active header is written with the first entry (or by the caller).
int32_t activate(File &f, uint32_t sequence, bool defer_header = false) {
  if (int32_t rc = open_journal(f)) return rc;
  if (wait_for_active(f.journal) != 0) return fail(XB_SHARING_VIOLATION);  // a live writer's
  Header old{};
  // Under an exclusive whole-file lock whose first lock looked (or in the commit after its
  // release) there is nothing new to find.
  const bool checked = f.checked;
  f.checked = false;
  if (!checked && read_header(f.journal, &old) && old.state == kActive) {
    // A writer that is gone left it: the recovery at the next open or first lock rolls it
    // back, before anything this process could add to the file.
    unlock_active(f.journal);
    return fail(XB_SHARING_VIOLATION);
  }
  // Redo versions still unsynced in the file become durable before its before-images are
  // taken (a roll-back then leaves the file with them).
  if (int32_t rc = settle_redo_locked(f.journal, f.io)) {
    unlock_active(f.journal);
    return rc;
  }
  f.redo_written = false;
  f.salt = process_seed() ^ ++g_token_counter * 2654435761u ^
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&f));
  f.entries = 0;
  f.sequence = sequence;
  f.saved.clear();
  f.live = true;
  f.journal_unsynced = true;
  if (defer_header) {
    f.header_unwritten = true;
    return 0;
  }
  int32_t rc = write_header(f.journal, header_of(f, kActive));
  if (rc != 0) {
    unlock_active(f.journal);
    f.live = false;
    return rc;
  }
  return 0;
}

// A group commit running: its journals name its sequence, which its record counts in once
// it went through.
bool g_group_committing = false;

// A live journal still naming the sequence of a group commit that failed would be taken for
// one that went through once a later group raises the record's count: before anything more
// of the file is written outside a group, its journal commits alone again.
int32_t leave_failed_group(File &f) {
  if (!f.live || f.sequence == 0 || g_group_committing) return 0;
  f.sequence = 0;
  if (f.header_unwritten) return 0;  // it goes out with the first entry
  if (int32_t rc = write_header(f.journal, header_of(f, kActive))) return rc;
  f.journal_unsynced = true;
  return 0;
}

// The active header an activation deferred, alone (no entry took it along).
int32_t write_deferred_header(File &f) {
  if (!f.header_unwritten) return 0;
  if (int32_t rc = write_header(f.journal, header_of(f, kActive))) return rc;
  f.header_unwritten = false;
  return 0;
}

// The journal says there is nothing to roll back; the writer lets go of its active byte.
int32_t retire_journal(File &f, bool make_durable) {
  int32_t rc = write_header(f.journal, header_of(f, kRetired));
  if (rc == 0) f.header_unwritten = false;
  if (rc == 0 && make_durable) rc = durable(f.journal);
  if (rc != 0) return rc;
  unlock_active(f.journal);
  f.live = false;
  // A large journal is cut back once its retirement is durable (its entries no longer count).
  if (make_durable && f.entries > kEntriesKept) set_length(f.journal, kEntriesAt);
  f.entries = 0;
  return 0;
}

int32_t pwritev_all(int fd, struct iovec *iov, int count, uint64_t offset);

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
  uint64_t at = kEntriesAt + uint64_t{f.entries} * kEntrySize;
  if (int32_t rc = pwrite_all(f.journal, entry, kEntrySize, at)) return rc;
  if (int32_t rc = write_deferred_header(f)) return rc;
  ++f.entries;
  f.saved.insert(page);
  return 0;
}

// The committed pages the spill overwrites or cuts, not yet in the journal.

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

// Appends the before-images the held pages need to the journal (made durable by the caller).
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
  f.journal_unsynced = true;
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

// A large run past the file's end gets its blocks in one allocation before it is written:
// the file system then maps each page of the write to a block it has, instead of reserving
// one a page (a third of a buffered append's time). The length stays; a failure here is
// left to the write to report.
void reserve_append(const File &f, uint64_t start, uint64_t bytes) {
  constexpr uint64_t kReservedRunMin = 64 * 1024;
  if (!f.local || start < f.on_disk || bytes < kReservedRunMin) return;
  (void)::fallocate(f.io, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                    static_cast<off_t>(bytes));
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
    reserve_append(f, start, bytes);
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
// handle's). A sweep comes every 4 MiB of pages newly held (1,024 pages, or a sixteenth of a
// smaller bound). New tree nodes of a large index keep being changed for a while after they
// were appended: when a sweep finds many of the pages it wrote out held again, the file's
// sweeps come half as often, down to one every half of the bound.
size_t sweep_pages() {
  uint64_t pages = std::min(kSweepBytes, g_cache_limit / 16) / kPageSize;
  return pages == 0 ? 1 : static_cast<size_t>(pages);
}

size_t sweep_interval(const File &f) { return f.sweep_every != 0 ? f.sweep_every : sweep_pages(); }

void adapt_sweep_interval(File &f) {
  const size_t every = sweep_interval(f);
  const size_t most = static_cast<size_t>(g_cache_limit / kPageSize / 2);
  if (f.reheld > every / 8 && every * 2 <= most) f.sweep_every = every * 2;
  f.reheld = 0;
}

bool sweep_due(File &f) {
  if (f.pages.size() < f.swept_at) f.swept_at = 0;  // a spill or commit let pages go
  return f.pages.size() >= f.swept_at + sweep_interval(f);
}

int32_t write_out_cold_appends(File &f) {
  adapt_sweep_interval(f);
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
  if (!f.live) {
    if (int32_t rc = activate(f, 0)) return rc;  // a crash must cut the appends off
  }
  if (int32_t rc = leave_failed_group(f)) return rc;
  if (int32_t rc = write_deferred_header(f)) return rc;
  if (f.journal_unsynced) {  // the committed length durable before the file grows
    if (int32_t rc = durable(f.journal)) return rc;
    f.journal_unsynced = false;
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

int32_t write_in_place(File &f);

int32_t spill_file(File &f) {
  bool writes = !f.pages.empty() || f.floor < f.on_disk || f.size != f.on_disk;
  if (!writes) return 0;
  if (!f.live) {
    if (int32_t rc = activate(f, 0)) return rc;
  }
  if (int32_t rc = leave_failed_group(f)) return rc;
  if (int32_t rc = save_pages(f)) return rc;
  if (int32_t rc = write_deferred_header(f)) return rc;
  // Nothing reaches the file before the journal that undoes it is durable.
  if (f.journal_unsynced) {
    if (int32_t rc = durable(f.journal)) return rc;
    f.journal_unsynced = false;
  }
  return write_in_place(f);
}

// The held pages and the handle's length to the file, a held cut first.
int32_t write_in_place(File &f) {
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
  if (f.live && apply_journal(f.journal, f.io, header_of(f, kActive)) == 0 &&
      retire_journal(f, true) == 0) {
    f.on_disk = f.committed;
  }
  f.size = f.floor = f.on_disk;
  f.saved.clear();
  f.changed = f.live;
}

// Linux's native asynchronous I/O runs a sync of each file in flight at once.
aio_context_t g_aio = 0;
pid_t g_aio_owner = 0;  // a context serves only the process that made it (not a fork child)

bool aio_ready() {
  pid_t me = ::getpid();
  if (g_aio != 0 && g_aio_owner == me) return true;
  g_aio = 0;
  if (::syscall(SYS_io_setup, kMaxParallelSyncs, &g_aio) != 0) {
    g_aio = 0;
    return false;
  }
  g_aio_owner = me;
  return true;
}

// Syncs the descriptors' data all at once; *done false when the system could not take them
// (the caller then syncs them one by one).
int32_t parallel_sync(const std::vector<int> &fds, bool *done) {
  *done = false;
  if (fds.size() > kMaxParallelSyncs || !aio_ready()) return 0;
  std::vector<iocb> blocks(fds.size());
  std::vector<iocb *> list(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    std::memset(&blocks[i], 0, sizeof blocks[i]);
    blocks[i].aio_lio_opcode = IOCB_CMD_FDSYNC;
    blocks[i].aio_fildes = static_cast<uint32_t>(fds[i]);
    list[i] = &blocks[i];
  }
  long submitted = ::syscall(SYS_io_submit, g_aio, static_cast<long>(fds.size()), list.data());
  if (submitted <= 0) return 0;  // not offered for these files: one by one
  std::vector<io_event> events(static_cast<size_t>(submitted));
  long reaped = 0;
  while (reaped < submitted) {
    long n = ::syscall(SYS_io_getevents, g_aio, submitted - reaped, submitted - reaped,
                       events.data() + reaped, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_errno();
    reaped += n;
  }
  for (long i = 0; i < reaped; ++i) {
    if (events[static_cast<size_t>(i)].res < 0) {
      return fail(static_cast<int32_t>(-events[static_cast<size_t>(i)].res));
    }
  }
  if (submitted < static_cast<long>(fds.size())) {
    for (size_t i = static_cast<size_t>(submitted); i < fds.size(); ++i) {
      if (::fdatasync(fds[i]) != 0) return fail_errno();
    }
  }
  *done = true;
  return 0;
}
// ---- Commits -------------------------------------------------------------------------------

// Makes the files durable together: where the system can, all syncs are in flight at once
// (one wait for the device instead of one a file); else one after the other.
int32_t durable_all(const std::vector<int> &fds) {
  if (fds.size() == 1 || !sync_on()) {
    for (int fd : fds) {
      if (int32_t rc = durable(fd)) return rc;
    }
    return 0;
  }
  for (size_t i = 0; i < fds.size(); ++i) kill_tick();
  for (size_t from = 0; from < fds.size(); from += kMaxParallelSyncs) {
    size_t to = std::min(fds.size(), from + static_cast<size_t>(kMaxParallelSyncs));
    std::vector<int> part(fds.begin() + static_cast<long>(from),
                          fds.begin() + static_cast<long>(to));
    bool done = false;
    if (int32_t rc = parallel_sync(part, &done)) return rc;
    for (int fd : part) {
      if (!done && ::fdatasync(fd) != 0) return fail_errno();
      if (os_power_recording()) power_detail::note_sync_file(fd);
    }
  }
  return 0;
}

// ---- Redo: a commit made durable by one sync of the process's log ----------------------------
//
// With the redo setting a group commit whose files hold no journaled bytes yet (nothing was
// spilled or swept) and that fits kRedoMaxPages pages goes another way: the after-images of
// its held pages are appended to the process's redo log NAME-redo-TOKEN as one record, the
// log alone is synced (the commit point), and then the pages are written in place without a
// sync. Other processes read the commit in the files at once; a power loss may take the
// unsynced pages, and the next open or first whole-file lock puts them back from the logs.
//
// Each journal keeps, past its header, the file's redo state: a version number counted up by
// each redo commit of the file (under the journal's active byte, so that writers of the file
// take turns), the version whose in-place writes completed, the version the file has made
// durable, and the logs that may hold versions past it. A recovery is needed after a power
// loss (the marks name another boot) or when a writer died between its commit point and the
// end of its in-place writes (a version started but not applied); it replays the logs'
// versions past the durable one in order, syncs the file and raises the durable version. A
// checkpoint (the file synced, then its durable version raised and synced) comes before
// anything else reaches the file (a spill, a rollback commit), before the journal is deleted,
// before a process lets go of a file it wrote by redo, and before a log passes its limit and
// starts over.
//
// Journal pages of the redo state (little-endian):
//   state (4096 and 8192, the one with the higher generation that is whole; written with a
//   sync only)   0  8  magic "TVRDSTA1"     8  8  generation     16  8  the journal's redo id
//               24  8  durable version      32  4  count of logs  36 ..  each: 2 length, name
//             4092  4  checksum of bytes 0 to 4091
//   marks (12288; written at every redo commit, never synced alone)
//                0  8  magic "TVRDMRK1"     8  8  redo id         16  8  version started
//               24  8  version applied      32 16  boot id        48  4  checksum of 0 to 47
// Redo log: 0 8 magic "TVREDOL1", 8 4 salt, 12 4 checksum of 0 to 11; records from 512:
//   0 4 "TVRR"  4 4 salt  8 4 record length  12 4 members, then for each member: 8 redo id,
//   8 version, 8 length the file is cut to first, 8 length after, 4 pages, 4 name length,
//   the journal's name, 4 each page number; then the pages (kPageSize bytes each, members in
//   order); last 4 the checksum of the rest, chained over the head and each page.

constexpr char kStateMagic[8] = {'T', 'V', 'R', 'D', 'S', 'T', 'A', '1'};
constexpr char kMarksMagic[8] = {'T', 'V', 'R', 'D', 'M', 'R', 'K', '1'};
constexpr char kLogMagic[8] = {'T', 'V', 'R', 'E', 'D', 'O', 'L', '1'};
constexpr uint32_t kRecordWord = 0x52525654;  // "TVRR"
constexpr uint64_t kStateAt[2] = {4096, 8192};
constexpr uint64_t kMarksAt = 12288;
constexpr uint32_t kMarksSize = 52;
constexpr uint64_t kLogRecordsAt = 512;
constexpr size_t kRedoLogsListed = 8;
constexpr size_t kRedoMaxPages = 1024;           // a larger group goes by the rollback journal
constexpr uint64_t kRecordMax = uint64_t{64} << 20;
constexpr uint64_t kDefaultLogLimit = uint64_t{8} << 20;

int g_redo_setting = -1;  // -1: not read yet from TAVRIN_JOURNAL_REDO
uint64_t g_log_limit = kDefaultLogLimit;

bool redo_on() {
  if (g_redo_setting < 0) {
    const char *env = std::getenv("TAVRIN_JOURNAL_REDO");
    g_redo_setting = env != nullptr && env[0] != 0 && env[0] != '0' ? 1 : 0;
  }
  return g_redo_setting == 1;
}

struct RedoState {
  uint64_t generation = 0, id = 0, durable = 0;
  std::vector<std::string> logs;
};

struct RedoMarks {
  uint64_t id = 0, version = 0, applied = 0;
  uint8_t boot[16] = {};
};

// The boot this process runs in: a power loss in between shows as another.
uint8_t g_boot[16];
bool g_boot_known = false;

const uint8_t *this_boot() {
  if (g_boot_known) return g_boot;
  std::memset(g_boot, 0, sizeof g_boot);
  char text[64] = {};
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) ::close(fd);
  int nibbles = 0;
  for (ssize_t i = 0; i < n && nibbles < 32; ++i) {
    char c = text[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    g_boot[nibbles / 2] = static_cast<uint8_t>(g_boot[nibbles / 2] << 4 | v);
    ++nibbles;
  }
  if (nibbles < 32) {  // unknown: every process counts as a boot of its own
    uint64_t a = uint64_t{process_seed()} * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(::time(nullptr));
    put_u64le(g_boot, a);
    put_u64le(g_boot + 8, a * 0xC2B2AE3D27D4EB4Full);
  }
  g_boot_known = true;
  return g_boot;
}

uint64_t fresh_id() {
  uint64_t t = static_cast<uint64_t>(::time(nullptr));
  uint64_t v = (uint64_t{process_seed()} << 32 | ++g_token_counter) * 0x9E3779B97F4A7C15ull ^ t;
  return v == 0 ? 1 : v;
}

bool parse_state(const uint8_t *p, RedoState *out) {
  if (std::memcmp(p, kStateMagic, 8) != 0) return false;
  if (get_u32le(p + kPageSize - 4) != checksum(0, p, kPageSize - 4)) return false;
  out->generation = get_u64le(p + 8);
  out->id = get_u64le(p + 16);
  out->durable = get_u64le(p + 24);
  uint32_t count = get_u32le(p + 32);
  if (count > kRedoLogsListed) return false;
  out->logs.clear();
  size_t at = 36;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 2 > kPageSize - 4) return false;
    uint32_t len = p[at] | uint32_t{p[at + 1]} << 8;
    at += 2;
    if (len == 0 || len >= kNameRoom || at + len > kPageSize - 4) return false;
    out->logs.emplace_back(reinterpret_cast<const char *>(p + at), len);
    at += len;
  }
  return true;
}

// The redo state of the journal: false when it has none (never written by a redo commit).
bool read_state(int journal, RedoState *out) {
  uint8_t *p = new (std::nothrow) uint8_t[2 * kPageSize];
  if (p == nullptr) return false;
  bool found = false;
  if (::pread(journal, p, 2 * kPageSize, static_cast<off_t>(kStateAt[0])) ==
      static_cast<ssize_t>(2 * kPageSize)) {
    RedoState copy;
    for (int i = 0; i < 2; ++i) {
      if (parse_state(p + i * kPageSize, &copy) && (!found || copy.generation > out->generation)) {
        *out = copy;
        found = true;
      }
    }
  }
  delete[] p;
  return found;
}

// The next generation of the state over the older copy (the caller syncs the journal).
int32_t write_state(int journal, RedoState &s) {
  size_t at = 36;
  for (const std::string &log : s.logs) at += 2 + log.size();
  if (s.logs.size() > kRedoLogsListed || at > kPageSize - 4) return fail(ENAMETOOLONG);
  uint8_t *p = new (std::nothrow) uint8_t[kPageSize];
  if (p == nullptr) return fail(ENOMEM);
  std::memset(p, 0, kPageSize);
  ++s.generation;
  std::memcpy(p, kStateMagic, 8);
  put_u64le(p + 8, s.generation);
  put_u64le(p + 16, s.id);
  put_u64le(p + 24, s.durable);
  put_u32le(p + 32, static_cast<uint32_t>(s.logs.size()));
  at = 36;
  for (const std::string &log : s.logs) {
    p[at] = static_cast<uint8_t>(log.size());
    p[at + 1] = static_cast<uint8_t>(log.size() >> 8);
    std::memcpy(p + at + 2, log.data(), log.size());
    at += 2 + log.size();
  }
  put_u32le(p + kPageSize - 4, checksum(0, p, kPageSize - 4));
  int32_t rc = pwrite_all(journal, p, kPageSize, kStateAt[s.generation % 2]);
  delete[] p;
  return rc;
}

bool read_marks(int journal, RedoMarks *out) {
  uint8_t p[kMarksSize];
  if (::pread(journal, p, kMarksSize, static_cast<off_t>(kMarksAt)) !=
      static_cast<ssize_t>(kMarksSize)) {
    return false;
  }
  if (std::memcmp(p, kMarksMagic, 8) != 0 || get_u32le(p + 48) != checksum(0, p, 48)) return false;
  out->id = get_u64le(p + 8);
  out->version = get_u64le(p + 16);
  out->applied = get_u64le(p + 24);
  std::memcpy(out->boot, p + 32, 16);
  return true;
}

int32_t write_marks(int journal, const RedoMarks &m) {
  uint8_t p[kMarksSize];
  std::memcpy(p, kMarksMagic, 8);
  put_u64le(p + 8, m.id);
  put_u64le(p + 16, m.version);
  put_u64le(p + 24, m.applied);
  std::memcpy(p + 32, m.boot, 16);
  put_u32le(p + 48, checksum(0, p, 48));
  return pwrite_all(journal, p, kMarksSize, kMarksAt);
}

bool this_boot_marked(const RedoMarks &m) { return std::memcmp(m.boot, this_boot(), 16) == 0; }

// The journal's redo state says the file may lack committed versions: a power loss since,
// or a writer that died before its in-place writes were done.
bool redo_needs_recovery(int journal) {
  RedoMarks m;
  if (read_marks(journal, &m)) return !this_boot_marked(m) || m.version != m.applied;
  RedoState s;
  return read_state(journal, &s);  // marks torn or lost with a state to go by
}

// ---- The redo log of this process ----

int g_log = -1;
char g_log_name[kNameRoom];
uint32_t g_log_salt = 0;
uint64_t g_log_end = 0;
uint64_t g_log_filled = 0;  // bytes of the log written (zeros past the records) and synced
bool g_log_kept = false;  // a file it wrote could not be checkpointed: the log stays

// The log's blocks are written once before records go there: a record then overwrites bytes
// the file system has, and the commit's sync waits for the data alone, not for a change of
// the file's length and blocks as well (a second wait for the device on ext4).
constexpr uint64_t kLogFillFirst = uint64_t{256} << 10;
int32_t fill_log_to(uint64_t end) {
  if (end <= g_log_filled) return 0;
  uint64_t to = std::max(end, std::max(kLogFillFirst, g_log_filled * 2));
  to = (to + kPageSize - 1) / kPageSize * kPageSize;
  static const uint8_t kZeros[64 * 1024] = {};
  for (uint64_t at = g_log_filled; at < to;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, to - at));
    if (int32_t rc = pwrite_all(g_log, kZeros, n, at)) return rc;
    at += n;
  }
  g_log_filled = to;  // synced with the record that needed it
  return 0;
}

int32_t start_log_epoch() {
  g_log_salt = process_seed() ^ ++g_token_counter * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
  uint8_t raw[16];
  std::memcpy(raw, kLogMagic, 8);
  put_u32le(raw + 8, g_log_salt);
  put_u32le(raw + 12, checksum(0, raw, 12));
  g_log_end = kLogRecordsAt;
  return pwrite_all(g_log, raw, sizeof raw, 0);
}

int32_t make_log(File &leader) {
  int fd = -1;
  if (int32_t rc = create_own_file(leader, "redo", g_log_name, kNameRoom - 40, &fd)) return rc;
  g_log = fd;
  g_log_kept = false;
  g_log_filled = 0;
  int32_t rc = fill_log_to(kLogFillFirst);
  if (rc == 0) rc = start_log_epoch();
  rc = finish_own_file(fd, g_log_name, rc);
  if (rc != 0) g_log = -1;
  return rc;
}

void keep_own_log() { g_log_kept = true; }

void forget_log_after_fork() {
  if (g_log >= 0) ::close(g_log);
  g_log = -1;
  g_log_name[0] = 0;
}

void drop_own_log() {
  if (g_log < 0) return;
  if (!g_log_kept) remove_name(g_log_name);
  ::close(g_log);
  g_log = -1;
}

// One file's part of a record read back from a log.
struct RedoEntry {
  uint64_t version = 0, cut = 0, size = 0;
  std::vector<uint32_t> pages;
  std::vector<uint8_t> bytes;
};

// Calls take(name, entry-less member head...) for each whole record of the log at name, in
// order; stops at the first record that is not whole (a torn tail, or an older epoch's).
template <typename Take>
void scan_log(const char *name, Take take) {
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  uint8_t head[16];
  if (::fstat(fd, &st) != 0 || ::pread(fd, head, 16, 0) != 16 ||
      std::memcmp(head, kLogMagic, 8) != 0 || get_u32le(head + 12) != checksum(0, head, 12)) {
    ::close(fd);
    return;
  }
  const uint32_t salt = get_u32le(head + 8);
  const uint64_t end = static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> rec;
  for (uint64_t at = kLogRecordsAt; at + 20 <= end;) {
    uint8_t first[16];
    if (::pread(fd, first, 16, static_cast<off_t>(at)) != 16) break;
    uint64_t len = get_u32le(first + 8);
    if (get_u32le(first) != kRecordWord || get_u32le(first + 4) != salt || len < 20 ||
        len > kRecordMax || at + len > end) {
      break;
    }
    try {
      rec.resize(static_cast<size_t>(len));
    } catch (const std::bad_alloc &) {
      break;
    }
    if (::pread(fd, rec.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) break;
    // The head: the members' descriptions, up to the first page.
    uint32_t members = get_u32le(rec.data() + 12);
    size_t pos = 16;
    uint64_t pages_total = 0;  // 64 bits: a damaged count must not wrap on a 32-bit build
    bool sound = members > 0 && members <= 4096;
    for (uint32_t i = 0; sound && i < members; ++i) {
      if (pos + 40 > len) {
        sound = false;
        break;
      }
      uint32_t pages = get_u32le(rec.data() + pos + 32), name_len = get_u32le(rec.data() + pos + 36);
      uint64_t need = 40 + uint64_t{name_len} + 4 * uint64_t{pages};
      if (name_len >= kNameRoom || pages > kRecordMax / kPageSize || pos + need > len) sound = false;
      else {
        pos += static_cast<size_t>(need);
        pages_total += pages;
      }
    }
    if (!sound || pages_total > (len - pos) / kPageSize || pos + pages_total * kPageSize + 4 != len) {
      break;
    }
    uint32_t sum = checksum(salt, rec.data(), pos);
    for (size_t p = 0; p < pages_total; ++p) sum = checksum(sum, rec.data() + pos + p * kPageSize, kPageSize);
    if (sum != get_u32le(rec.data() + len - 4)) break;
    size_t desc = 16, page_bytes = pos;
    for (uint32_t i = 0; i < members; ++i) {
      const uint8_t *d = rec.data() + desc;
      uint32_t pages = get_u32le(d + 32), name_len = get_u32le(d + 36);
      std::string journal(reinterpret_cast<const char *>(d + 40), name_len);
      take(journal, get_u64le(d), get_u64le(d + 8), get_u64le(d + 16), get_u64le(d + 24),
           pages, d + 40 + name_len, rec.data() + page_bytes);
      desc += 40 + name_len + 4 * size_t{pages};
      page_bytes += size_t{pages} * kPageSize;
    }
    at += len;
  }
  ::close(fd);
}

// The log's owner is gone (it holds a lock on the log while it lives).
bool log_owner_gone(const std::string &log) {
  int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  bool gone = lock_whole(fd) == 0;
  ::close(fd);  // an open-file-description lock goes with the descriptor
  return gone;
}

// A dead writer's log that no journal lists any more is deleted.
void drop_log_if_unused(const std::string &log) {
  if (!log_owner_gone(log)) return;
  std::set<std::string> journals;
  scan_log(log.c_str(), [&](const std::string &journal, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint32_t, const uint8_t *, const uint8_t *) { journals.insert(journal); });
  for (const std::string &journal : journals) {
    int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    RedoState s;
    bool listed = read_state(fd, &s) && std::find(s.logs.begin(), s.logs.end(), log) != s.logs.end();
    ::close(fd);
    if (listed) return;
  }
  remove_name(log.c_str());
}

// The versions of the journal's file past from in the logs, in order (the run stops at the
// first version missing: no later one can have reached the file).
std::vector<RedoEntry> versions_past(const RedoState &s, uint64_t from) {
  std::vector<RedoEntry> found;
  for (const std::string &log : s.logs) {
    scan_log(log.c_str(), [&](const std::string &, uint64_t id, uint64_t version, uint64_t cut,
                              uint64_t size, uint32_t pages, const uint8_t *numbers,
                              const uint8_t *bytes) {
      if (id != s.id || version <= from) return;
      RedoEntry e;
      e.version = version;
      e.cut = cut;
      e.size = size;
      try {
        for (uint32_t i = 0; i < pages; ++i) e.pages.push_back(get_u32le(numbers + 4 * i));
        e.bytes.assign(bytes, bytes + size_t{pages} * kPageSize);
        found.push_back(std::move(e));
      } catch (const std::bad_alloc &) {
      }
    });
  }
  std::sort(found.begin(), found.end(),
            [](const RedoEntry &a, const RedoEntry &b) { return a.version < b.version; });
  std::vector<RedoEntry> run;
  for (RedoEntry &e : found) {
    if (e.version == from + 1 + run.size()) run.push_back(std::move(e));
    else if (e.version > from + run.size()) break;
  }
  return run;
}

int32_t apply_version(int file, const RedoEntry &e) {
  struct stat st;
  if (::fstat(file, &st) != 0) return fail_errno();
  if (e.cut < static_cast<uint64_t>(st.st_size)) {
    if (int32_t rc = set_length(file, e.cut)) return rc;
  }
  for (size_t i = 0; i < e.pages.size(); ++i) {
    uint64_t start = page_start(e.pages[i]);
    if (start >= e.size) continue;
    size_t len = e.size - start < kPageSize ? static_cast<size_t>(e.size - start) : kPageSize;
    if (int32_t rc = pwrite_all(file, e.bytes.data() + i * kPageSize, len, start)) return rc;
  }
  return set_length(file, e.size);
}

// Under the journal's active byte, the file synced: its durable version raised to `to` and
// made durable, the logs of writers that are gone no longer listed (their versions are in the
// file now) and deleted once no journal lists them.
int32_t raise_durable(int journal, RedoState &s, uint64_t to) {
  if (to > s.durable) s.durable = to;
  std::vector<std::string> gone;
  for (auto it = s.logs.begin(); it != s.logs.end();) {
    if (*it != g_log_name && log_owner_gone(*it)) {
      gone.push_back(*it);
      it = s.logs.erase(it);
    } else {
      ++it;
    }
  }
  if (int32_t rc = write_state(journal, s)) return rc;
  if (int32_t rc = durable(journal)) return rc;
  for (const std::string &log : gone) drop_log_if_unused(log);
  return 0;
}

// Under the journal's active byte: the file synced, then its durable version raised to the
// last applied one. force: also when nothing is past it (to let go of dead writers' logs).
int32_t checkpoint_locked(int journal, int file, RedoState &s, const RedoMarks &m, bool force) {
  if (m.applied <= s.durable && !force) return 0;
  if (int32_t rc = durable(file)) return rc;
  return raise_durable(journal, s, m.applied);
}

// Under the journal's active byte: the versions the file may lack put back from the logs and
// made durable. In the same boot the file already holds every version applied.
int32_t recover_redo_locked(int journal, int file) {
  RedoState s;
  RedoMarks m;
  bool have_marks = read_marks(journal, &m);
  RedoMarks now;
  std::memcpy(now.boot, this_boot(), 16);
  if (!read_state(journal, &s)) {  // never made durable: no version was written in place
    if (!have_marks) return 0;
    now.id = m.id;
    return write_marks(journal, now);
  }
  if (have_marks && m.id != s.id) have_marks = false;
  uint64_t from =
      have_marks && this_boot_marked(m) && m.applied >= s.durable ? m.applied : s.durable;
  std::vector<RedoEntry> run = versions_past(s, from);
  for (const RedoEntry &e : run) {
    if (int32_t rc = apply_version(file, e)) return rc;
  }
  now.id = s.id;
  now.version = now.applied = run.empty() ? from : run.back().version;
  if (int32_t rc = durable(file)) return rc;
  if (int32_t rc = write_marks(journal, now)) return rc;
  return raise_durable(journal, s, now.applied);
}

// Under the journal's active byte: a file about to take bytes by other ways than a redo
// commit first has every redo version durable.
int32_t settle_redo_locked(int journal, int file) {
  RedoMarks m;
  if (!read_marks(journal, &m)) return 0;
  if (!this_boot_marked(m) || m.version != m.applied) return fail(XB_SHARING_VIOLATION);
  RedoState s;
  if (!read_state(journal, &s)) return 0;
  return checkpoint_locked(journal, file, s, m, false);
}

// ---- Redo commits ----

// A group commit by redo: the setting on, syncs on, local files, none with journaled bytes
// yet, and the after-images within kRedoMaxPages.
bool redo_fits(const std::vector<File *> &group) {
  if (!redo_on() || !sync_on()) return false;
  size_t pages = 0;
  for (const File *f : group) {
    if (f->live || !f->local) return false;
    pages += f->pages.size();
  }
  return pages <= kRedoMaxPages;
}

// Takes the file's journal for a redo commit (its active byte, so that the file's writers
// take turns) and reads the marks; lists this process's log in the state when it is not yet
// (*listing: a write the caller syncs before the record). *full: the state lists as many
// logs as it can, of live writers: the commit goes by the rollback journal.
int32_t take_for_redo(File &f, RedoMarks *m, bool *listing, bool *full) {
  if (int32_t rc = open_journal(f)) return rc;
  if (wait_for_active(f.journal) != 0) return fail(XB_SHARING_VIOLATION);  // a live writer's
  const bool checked = f.checked;
  f.checked = false;
  Header old{};
  bool have_marks = read_marks(f.journal, m);
  RedoState s;
  bool have_state = (!f.redo_listed || !have_marks) && read_state(f.journal, &s);
  bool dead_writer = (!checked && read_header(f.journal, &old) && old.state == kActive) ||
                     (have_marks && (!this_boot_marked(*m) || m->version != m->applied)) ||
                     (have_state && (!have_marks || m->id != s.id));
  if (!f.redo_listed && !have_state) s.id = have_marks ? m->id : fresh_id();
  if (dead_writer) {  // the recovery at the next open or first lock puts it right
    unlock_active(f.journal);
    return fail(XB_SHARING_VIOLATION);
  }
  if (!f.redo_listed) {
    f.redo_id = s.id;
    if (std::find(s.logs.begin(), s.logs.end(), g_log_name) == s.logs.end()) {
      if (s.logs.size() >= kRedoLogsListed && have_marks) {
        if (int32_t rc = checkpoint_locked(f.journal, f.io, s, *m, true)) {
          unlock_active(f.journal);
          return rc;
        }
      }
      if (s.logs.size() >= kRedoLogsListed) {
        unlock_active(f.journal);
        *full = true;
        return 0;
      }
      s.logs.push_back(g_log_name);
      if (int32_t rc = write_state(f.journal, s)) {
        unlock_active(f.journal);
        return rc;
      }
      *listing = true;
    }
  }
  if (!have_marks) {
    *m = RedoMarks{};
    m->id = f.redo_id;
    m->version = m->applied = s.durable;
    std::memcpy(m->boot, this_boot(), 16);
  }
  return 0;
}

// The record of the group's after-images: its head (the members' descriptions) built here,
// the pages' bytes taken from the held pages where they are.
struct RedoRecord {
  std::vector<uint8_t> head;
  std::vector<struct iovec> pieces;
  uint8_t trailer[4];
};

void put_bytes(std::vector<uint8_t> &out, const void *bytes, size_t count) {
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  out.insert(out.end(), b, b + count);
}

void put_u32(std::vector<uint8_t> &out, uint32_t v) {
  uint8_t raw[4];
  put_u32le(raw, v);
  put_bytes(out, raw, 4);
}

void put_u64(std::vector<uint8_t> &out, uint64_t v) {
  uint8_t raw[8];
  put_u64le(raw, v);
  put_bytes(out, raw, 8);
}

int32_t build_record(const std::vector<File *> &group, RedoRecord *r) {
  try {
    r->head.clear();
    put_u32(r->head, kRecordWord);
    put_u32(r->head, g_log_salt);
    put_u32(r->head, 0);  // the length, below
    put_u32(r->head, static_cast<uint32_t>(group.size()));
    size_t pages = 0;
    for (File *f : group) {
      char jname[kNameRoom];
      journal_name(path_of_file(*f) != nullptr ? f->path : f->name, jname);
      put_u64(r->head, f->redo_id);
      put_u64(r->head, f->redo_version);
      put_u64(r->head, f->floor < f->on_disk ? f->floor : f->on_disk);
      put_u64(r->head, f->size);
      put_u32(r->head, static_cast<uint32_t>(f->pages.size()));
      put_u32(r->head, static_cast<uint32_t>(std::strlen(jname)));
      put_bytes(r->head, jname, std::strlen(jname));
      for (const auto &page : f->pages) put_u32(r->head, page.first);
      pages += f->pages.size();
    }
    uint64_t len = r->head.size() + pages * kPageSize + 4;
    put_u32le(r->head.data() + 8, static_cast<uint32_t>(len));
    uint32_t sum = checksum(g_log_salt, r->head.data(), r->head.size());
    r->pieces.clear();
    r->pieces.push_back(iovec{r->head.data(), r->head.size()});
    for (File *f : group) {
      for (const auto &page : f->pages) {
        sum = checksum(sum, page.second, kPageSize);
        r->pieces.push_back(iovec{page.second, kPageSize});
      }
    }
    put_u32le(r->trailer, sum);
    r->pieces.push_back(iovec{r->trailer, 4});
  } catch (const std::bad_alloc &) {
    return fail(ENOMEM);
  }
  return 0;
}

// Blocks for the bytes the files grow by, reserved before the commit point: a full disk
// then fails the commit instead of the in-place writes after it.
int32_t reserve_growth(const File &f) {
  if (f.size <= f.on_disk) return 0;
  if (::fallocate(f.io, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(f.on_disk),
                  static_cast<off_t>(f.size - f.on_disk)) == 0) {
    return 0;
  }
  return errno == ENOSPC ? fail(XB_DISK_FULL) : 0;
}

int32_t write_in_place(File &f);
int32_t checkpoint_own_and_restart_log();

// The commit failed before its commit point: the marks go back and the record, if written,
// is spoiled, so that no recovery takes it for a commit.
void undo_redo_start(const std::vector<File *> &taken, const std::vector<RedoMarks> &marks,
                     bool record_written) {
  if (record_written) {
    // Made durable where the device still takes it: a later commit reuses the version.
    uint8_t zero[4] = {};
    if (pwrite_all(g_log, zero, 4, g_log_end) == 0) (void)durable(g_log);
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i < marks.size()) {
      RedoMarks back = marks[i];
      back.version = back.applied;
      (void)write_marks(taken[i]->journal, back);
    }
    unlock_active(taken[i]->journal);
  }
}

// A group commit by redo (commit_group_changes' other way). *other_way: the group goes by
// the rollback journal after all (a state with no room for this process's log).
int32_t commit_by_redo(const std::vector<File *> &group, bool *other_way) {
  *other_way = false;
  if (g_log < 0) {
    if (int32_t rc = make_log(*group[0])) return rc;
  }
  std::vector<File *> taken;
  std::vector<RedoMarks> marks(group.size());
  std::vector<int> syncs;
  for (size_t i = 0; i < group.size(); ++i) {
    File &f = *group[i];
    bool listing = false, full = false;
    int32_t rc = take_for_redo(f, &marks[i], &listing, &full);
    if (rc == 0 && !full) rc = reserve_growth(f);
    if (rc != 0 || full) {
      for (File *t : taken) unlock_active(t->journal);
      if (full) *other_way = true;
      return rc;
    }
    taken.push_back(&f);
    if (listing) syncs.push_back(f.journal);
  }
  // A file lists the log durably before the log holds a version of it.
  int32_t rc = durable_all(syncs);
  for (int fd : syncs) {
    for (File *f : group) {
      if (f->journal == fd && rc == 0) f->redo_listed = true;
    }
  }
  for (size_t i = 0; rc == 0 && i < group.size(); ++i) {
    File &f = *group[i];
    f.redo_listed = true;
    f.redo_version = marks[i].version + 1;
    RedoMarks started = marks[i];
    started.version = f.redo_version;
    rc = write_marks(f.journal, started);
  }
  RedoRecord record;
  if (rc == 0) rc = build_record(group, &record);
  if (rc == 0) rc = fill_log_to(g_log_end + get_u32le(record.head.data() + 8));
  bool written = false;
  if (rc == 0) {
    rc = pwritev_all(g_log, record.pieces.data(), static_cast<int>(record.pieces.size()),
                     g_log_end);
    written = true;
  }
  if (rc == 0) rc = durable(g_log);  // the commit point
  if (rc != 0) {
    undo_redo_start(taken, marks, written);
    return rc;
  }
  g_log_end += get_u32le(record.head.data() + 8);
  kill_tick();
  for (size_t i = 0; i < group.size(); ++i) {
    File &f = *group[i];
    int32_t wrote = write_in_place(f);
    if (wrote == 0) {
      RedoMarks applied = marks[i];
      applied.version = applied.applied = f.redo_version;
      wrote = write_marks(f.journal, applied);
    }
    // Past the commit point the commit stands: a file whose in-place writes failed keeps
    // its marks started, and the next open or first lock puts the version in from the log.
    if (wrote != 0) keep_own_log();
    f.redo_written = true;
    unlock_active(f.journal);
  }
  if (g_log_end > g_log_limit) (void)checkpoint_own_and_restart_log();
  return 0;
}

// A file this process wrote by redo, checkpointed (under the journal's active byte).
int32_t checkpoint_file(File &f) {
  if (!f.redo_written || f.journal < 0) return 0;
  if (f.live) return 0;  // its activation checkpointed it
  if (wait_for_active(f.journal) != 0) return fail(XB_SHARING_VIOLATION);
  int32_t rc = settle_redo_locked(f.journal, f.io);
  unlock_active(f.journal);
  if (rc == 0) f.redo_written = false;
  return rc;
}

// Every file the log holds versions of checkpointed, the log starts over.
int32_t checkpoint_own_and_restart_log() {
  if (g_log_kept) return 0;
  for (File *f : g_files) {
    if (int32_t rc = checkpoint_file(*f)) return rc;
  }
  // The records past the new start keep the old salt: a scan stops at the first of them.
  if (int32_t rc = start_log_epoch()) return rc;
  return durable(g_log);
}

// A commit of the changed files of a group. Alone, a file's journal takes its before-images
// (durable), then the file its changes (durable), then the journal's retirement (durable) is
// the commit point. Together, every journal also names the process's commit record and the
// group's sequence number, and the record counting the sequence in (durable) is the commit
// point; the journals are retired after it without waiting for the device.
int32_t commit_group_changes(const std::vector<File *> &group);

int32_t commit_changes(const std::vector<File *> &group) {
  if (redo_fits(group)) {
    bool other_way = false;
    int32_t rc = commit_by_redo(group, &other_way);
    if (!other_way) return rc;
  }
  if (group.size() < 2) return commit_group_changes(group);
  g_group_committing = true;
  int32_t rc = commit_group_changes(group);
  g_group_committing = false;
  return rc;
}

int32_t commit_group_changes(const std::vector<File *> &group) {
  bool together = group.size() >= 2;
  uint32_t sequence = 0;
  if (together) {
    if (g_record < 0) {
      if (int32_t rc = make_record(*group[0])) return rc;
    }
    sequence = ++g_record_sequence;
  }
  std::vector<int> syncs;
  bool record_grew = false;
  for (File *f : group) {
    if (together) {
      if (int32_t rc = list_in_record(*f, &record_grew)) return rc;
    }
    if (!f->live) {
      if (int32_t rc = activate(*f, sequence, true)) return rc;
    } else if (together) {  // a spill made it active: now it names the group
      f->sequence = sequence;
      if (int32_t rc = write_header(f->journal, header_of(*f, kActive))) return rc;
      f->journal_unsynced = true;
    } else if (int32_t rc = leave_failed_group(*f)) {
      return rc;
    }
    if (int32_t rc = save_pages(*f)) return rc;
    if (int32_t rc = write_deferred_header(*f)) return rc;
    if (f->journal_unsynced) syncs.push_back(f->journal);
  }
  if (record_grew) syncs.push_back(g_record);
  if (int32_t rc = durable_all(syncs)) return rc;
  syncs.clear();
  for (File *f : group) {
    f->journal_unsynced = false;
    if (int32_t rc = spill_file(*f)) return rc;
    syncs.push_back(f->io);
  }
  if (int32_t rc = durable_all(syncs)) return rc;
  if (!together) return retire_journal(*group[0], true);
  if (int32_t rc = write_record_sequence(sequence)) return rc;
  if (int32_t rc = durable(g_record)) return rc;
  kill_tick();
  for (File *f : group) {
    // Past the commit point: a journal left active names a sequence its record counts in.
    if (retire_journal(*f, false) != 0) {
      unlock_active(f->journal);
      f->live = false;
    }
  }
  return 0;
}

int32_t commit_group(const std::vector<File *> &files) {
  std::vector<File *> changed;
  for (File *f : files) {
    if (f->changed) changed.push_back(f);
  }
  if (changed.empty()) return 0;
  // A failed commit keeps what it could not commit (and its journals) for the next try; a
  // close that it fails rolls its file back.
  if (int32_t rc = commit_changes(changed)) return rc;
  for (File *f : changed) {
    f->committed = f->size;
    f->saved.clear();
    f->changed = false;
  }
  return 0;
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

// A retired journal (or one whose writer died before its first entry) that nobody else uses.
// With its active byte held; the redo versions of the file (name) made durable first.
bool drop_if_unused(int journal, const char *jname, const char *name) {
  if (own_journal_alone(journal) != 0 || !same_file(journal, jname)) return false;
  RedoMarks m;
  RedoState s;
  if (read_marks(journal, &m) && read_state(journal, &s) && m.applied > s.durable) {
    int file = ::open(name, O_RDWR | O_CLOEXEC);
    int32_t rc = file < 0 ? -1 : checkpoint_locked(journal, file, s, m, false);
    if (file >= 0) ::close(file);
    if (rc != 0) return false;
  }
  return remove_name(jname) == 0;
}

}  // namespace

void kill_tick() {
  if (g_kill_countdown > 0 && --g_kill_countdown == 0) ::raise(SIGKILL);
}

namespace {
// The redo versions the file may lack put back (the journal's active byte held).
int32_t recover_redo_of(int jfd, const char *name, bool *changed) {
  int file = ::open(name, O_RDWR | O_CLOEXEC);
  if (file < 0) return fail_errno();
  int32_t rc = recover_redo_locked(jfd, file);
  ::close(file);
  if (rc == 0 && changed != nullptr) *changed = true;
  return rc;
}
}  // namespace

int32_t recover(const char *name, bool *rolled_back, bool *busy) {
  char jname[kNameRoom];
  bool changed_here = false;
  if (rolled_back == nullptr) rolled_back = &changed_here;
  *rolled_back = false;
  if (busy != nullptr) *busy = false;
  if (name == nullptr || std::strlen(name) >= kNameMax) return 0;
  journal_name(name, jname);
  int jfd = ::open(jname, O_RDWR | O_CLOEXEC);
  if (jfd < 0) return 0;
  // A live writer holds the active byte; a journal no longer at the name is another's business.
  if (lock_active(jfd) != 0) {
    if (busy != nullptr) *busy = true;
    ::close(jfd);
    return 0;
  }
  if (!same_file(jfd, jname)) {
    ::close(jfd);
    return 0;
  }
  Header h{};
  if (!read_header(jfd, &h) || h.state != kActive) {
    int32_t rc = redo_needs_recovery(jfd) ? recover_redo_of(jfd, name, rolled_back) : 0;
    // Left by a writer that ended without closing: its commit record may be left too.
    if (rc == 0 && drop_if_unused(jfd, jname, name)) drop_records_of(name);
    ::close(jfd);
    return rc;
  }
  int32_t rc = 0;
  bool roll_back = !group_went_through(h);
  if (roll_back) {
    int file = ::open(name, O_RDWR | O_CLOEXEC);
    if (file < 0) {
      rc = fail_errno();
    } else {
      rc = apply_journal(jfd, file, h);
      ::close(file);
    }
  }
  if (rc == 0) {
    h.state = kRetired;
    rc = write_header(jfd, h);
    if (rc == 0) rc = durable(jfd);
  }
  if (rc == 0 && redo_needs_recovery(jfd)) rc = recover_redo_of(jfd, name, rolled_back);
  if (rc == 0) {
    if (rolled_back != nullptr) *rolled_back = *rolled_back || roll_back;
    drop_if_unused(jfd, jname, name);
    if (h.record[0] != 0) drop_record_if_unused(h.record);
    drop_records_of(name);
  }
  ::close(jfd);
  return rc;
}

bool attach(int fd, const char *name, bool shared, bool viewable) {
  if (fd < 0 || fd >= kSlots || std::strlen(name) >= kNameMax) return false;
  static const bool fork_handled = ::pthread_atfork(nullptr, nullptr, forget_after_fork) == 0;
  (void)fork_handled;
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
    f->local = os_handle_is_remote(f->io) == 0;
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

void refresh(int fd, bool even_held) {
  File &f = *g_file_of[fd];
  if (even_held || f.held == 0) look_up_if_clean(f);
}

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
  if (f->changed || f->live) {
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

bool path_of_handle(int fd, char *out, size_t room) { return path_of(fd, out, room); }

void note_recovery_looked(int fd, bool looked) {
  if (active(fd)) g_file_of[fd]->recovery_looked = looked;
}

bool may_need_recovery(int fd, char *path, size_t room) {
  File &f = *g_file_of[fd];
  refresh_if_clean(f);
  Header h{};
  // The journal this process keeps open stays at its name: its header tells at once.
  if (f.journal >= 0 && (!read_header(f.journal, &h) || h.state != kActive) &&
      !redo_needs_recovery(f.journal)) {
    return false;
  }
  const char *known = path_of_file(f);
  if (known != nullptr) std::snprintf(path, room, "%s", known);
  return true;
}

bool clean(int fd) {
  const File &f = *g_file_of[fd];
  return !f.live && !f.changed && f.pages.empty();
}

void mark(int fd) {
  if (!active(fd)) return;
  g_file_of[fd]->marked = true;
  g_any_marked = true;
}

void drop_hold(int fd) {
  if (!active(fd)) return;
  File &f = *g_file_of[fd];
  if (f.held > 0) --f.held;
  if (f.held == 0) f.checked = false;
}

void hold(int fd, bool held) {
  if (!active(fd)) return;
  File &f = *g_file_of[fd];
  if (held) {
    if (f.held++ == 0) f.checked = f.recovery_looked;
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
  for (File *f : group) {
    f->marked = false;
    f->checked = false;
  }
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
void os_set_journal_redo(bool on) { journal::g_redo_setting = on ? 1 : 0; }
void os_journal_set_redo_log_limit(uint64_t bytes) {
  journal::g_log_limit = bytes == 0 ? journal::kDefaultLogLimit : bytes;
}
void os_journal_pretend_new_boot() {
  journal::this_boot();
  put_u64le(journal::g_boot + 8, get_u64le(journal::g_boot + 8) + 1);
}
void os_fault_arm_kill(int nth) { journal::g_kill_countdown = nth; }

void os_journal_mark(int32_t handle) { journal::mark(handle); }
void os_journal_hold(int32_t handle, bool held) { journal::hold(handle, held); }
void os_journal_drop_hold(int32_t handle) { journal::drop_hold(handle); }
bool os_journal_marked() { return journal::g_any_marked; }
int32_t os_journal_commit_marked() { return journal::commit_marked(); }
bool os_handle_journaled(int32_t handle) { return journal::active(handle); }

int32_t os_journal_recover(int32_t handle, bool *busy) {
  char path[XB_MAX_PATH + 40] = {};
  if (busy != nullptr) *busy = false;
  journal::note_recovery_looked(handle, false);
  if (journal::active(handle)) {
    if (!journal::clean(handle)) return 0;  // its changes are ours
    if (!journal::may_need_recovery(handle, path, sizeof path)) {
      journal::note_recovery_looked(handle, true);
      return 0;
    }
  }
  // Room left for the journal's suffix.
  if (path[0] == 0 && !journal::path_of_handle(handle, path, sizeof path - 19)) return 0;
  bool rolled_back = false;
  bool held_by_other = false;
  int32_t rc = journal::recover(path, &rolled_back, &held_by_other);
  if (busy != nullptr) *busy = held_by_other;
  if (rc == 0 && !held_by_other) journal::note_recovery_looked(handle, true);
  if (rolled_back) os_refresh(handle);  // its length may have changed
  return rc;
}

}  // namespace tavrin
