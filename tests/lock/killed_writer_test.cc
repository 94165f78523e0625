// A journaled writer killed under its exclusive whole-file locks, and a process that opened
// the same table through the other mount (another machine, when the suites run on a shared
// file system) carrying on. The writer adds records with their keys in batches, each batch
// under one lock list whose release commits it, and reports through a pipe what it committed;
// a small cache makes every batch spill into the files, so the journals are on disk when the
// kill comes. The survivor's first lock list rolls the journals back: the table must then hold
// exactly the records of the last commit, in order, one key per record in each index, indexes
// sound, and take the survivor's own records, which the writer's mount sees as well.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "index/index.h"
#include "lock/lock_fixture.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

constexpr int32_t kBatch = 60;  // records a lock list holds; about 3.4 KB of records alone
constexpr int32_t kBatches = 1000;

// What the writer tells after each record added and after each commit.
struct Report {
  int32_t committed;  // records in the table at its last commit
  int32_t pending;    // records added since, under the lock
};

int32_t open_journaled(Table *t) {
  const int32_t mode = XB_OPEN_SHARED | XB_OPEN_JOURNAL;
  OpenDataPack od{OPEN_DATA_XB, 0, 0, t->data_path.c_str(), mode};
  if (int32_t rc = engine_call(&od)) return rc;
  t->data = od.handle;
  for (auto [path, handle] : {std::pair{&t->ssn_path, &t->ssn}, {&t->name_path, &t->name}}) {
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, path->c_str(), mode, t->data};
    if (int32_t rc = engine_call(&oi)) return rc;
    *handle = oi.handle;
  }
  return 0;
}

// The writer process. It waits for one byte on `go` before its first lock; with pause_at > 0
// it stops, still holding its locks, after adding that many records of its third batch (and
// reports that first), so that the kill finds it in the middle of its changes.
[[noreturn]] void run_writer(Table t, int report, int go, int32_t pause_at) {
  XbPack exit_pack{EXIT_XB, 0};
  engine_call(&exit_pack);  // the engine state copied from the test is started anew
  InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
  if (engine_call(&init) != 0) ::_exit(3);
  tavrin::os_journal_set_cache_limit(4096);
  if (open_journaled(&t) != 0) ::_exit(4);
  Report r{0, 0};
  char byte = 0;
  if (::write(report, &r, sizeof r) != sizeof r || ::read(go, &byte, 1) != 1) ::_exit(5);
  for (int32_t batch = 1; batch <= kBatches; ++batch) {
    std::vector<LockPack> packs = {lock_pack(t.ssn), lock_pack(t.name)};
    if (list_call(LOCK_XB, &packs) != 0) ::_exit(6);
    for (r.pending = 1; r.pending <= kBatch; ++r.pending) {
      if (add_with_keys(t, r.committed + r.pending) != 0) ::_exit(7);
      if (::write(report, &r, sizeof r) != sizeof r) ::_exit(5);
      if (batch == 3 && r.pending == pause_at) ::pause();  // until killed
    }
    if (list_call(UNLOCK_XB, &packs) != 0) ::_exit(8);
    r.committed += kBatch;
    r.pending = 0;
    if (::write(report, &r, sizeof r) != sizeof r) ::_exit(5);
  }
  ::_exit(0);
}

// The writer, forked; its reports read one at a time.
class Writer {
 public:
  Writer(const Table &t, int32_t pause_at) {
    int up[2], down[2];
    if (::pipe(up) != 0) return;
    if (::pipe(down) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      run_writer(t, up[1], down[0], pause_at);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
  }
  ~Writer() {
    kill_now();
    if (from_ >= 0) ::close(from_);
    if (to_ >= 0) ::close(to_);
  }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  bool started() const { return pid_ > 0; }
  bool next(Report *r) {  // false when the writer is gone or silent for 30 s
    struct pollfd pfd = {from_, POLLIN, 0};
    return ::poll(&pfd, 1, 30000) == 1 && ::read(from_, r, sizeof *r) == sizeof *r;
  }
  bool go() { return ::write(to_, "g", 1) == 1; }
  // SIGKILL, then the reports it made before it died; gives whether it died of the kill.
  bool kill_now(Report *last = nullptr) {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    Report r{};
    while (last != nullptr && ::read(from_, &r, sizeof r) == sizeof r) *last = r;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1, to_ = -1;
};

bool any_journal(const Table &t) {
  for (const std::string *p : {&t.data_path, &t.ssn_path, &t.name_path}) {
    if (file_exists(*p + "-journal")) return true;
  }
  return false;
}

// Under the caller's locks: records 1..count are demo records 1..count, and each index holds
// one key per record, pointing at the record it was built from, and is sound.
void expect_table_holds(const Table &t, int32_t count) {
  EXPECT_EQ(count, data_state(t.data).records);
  for (int32_t r = 1; r <= count; ++r) {
    std::vector<uint8_t> rec(kDemoRecordLength);
    AccessPack get{GET_RECORD_XB, 0, t.data, r, rec.data(), nullptr, nullptr};
    ASSERT_EQ(0, engine_call(&get)) << "record " << r;
    ASSERT_EQ(demo_record(r), rec) << "record " << r;
  }
  for (int32_t index : {t.ssn, t.name}) {
    SCOPED_TRACE(index);
    std::vector<bool> seen(static_cast<size_t>(count) + 1, false);
    int32_t keys = 0;
    uint8_t key[64] = {};
    AccessPack step{FIRST_KEY_XB, 0, index, 0, nullptr, key, nullptr};
    for (int32_t rc = engine_call(&step); rc == 0; rc = engine_call(&step), ++keys) {
      ASSERT_TRUE(step.recno >= 1 && step.recno <= count) << "key of record " << step.recno;
      EXPECT_FALSE(seen[static_cast<size_t>(step.recno)]) << "record " << step.recno << " twice";
      seen[static_cast<size_t>(step.recno)] = true;
      step.func = NEXT_KEY_XB;
    }
    EXPECT_EQ(count, keys);
    EXPECT_EQ(count, index_state(index).records);
    tavrin::IndexCheckReport report{};
    EXPECT_EQ(0, tavrin::check_index_file(index, &report))
        << report.problem << " at node " << report.bad_node;
  }
}

class KilledJournalWriter : public EngineTest {};

// Killed while it stands in the middle of its third batch (its changes spilled, its journals
// on disk), and killed at whatever point a run of batches reached: there the kill may fall
// after a release committed but before the writer reported it, so one batch more may stand.
TEST_F(KilledJournalWriter, TheOtherMountRecoversTheLastCommitAndCarriesOn) {
  struct Case {
    const char *what;
    int32_t pause_at;        // records into the third batch; 0: no pause
    int32_t kill_after;      // reports read before the kill, when not paused
  };
  for (const Case &c : {Case{"paused in its third batch", 25, 0},
                        Case{"in full flight", 0, 4 * kBatch + 37}}) {
    SCOPED_TRACE(c.what);
    Table mine = table_in(dir_, c.pause_at ? "P" : "F");
    ASSERT_EQ(0, create_table(&mine));
    Writer writer(mine, c.pause_at);  // forked while this process has no file open
    ASSERT_TRUE(writer.started());
    Report r{};
    ASSERT_TRUE(writer.next(&r));  // its files are open
    Table there = on_other_mount(mine);
    ASSERT_EQ(0, open_table(&there));  // shared, journal off, before the writer locks
    ASSERT_TRUE(writer.go());
    int32_t reports = 0;
    bool paused = false;
    while (!paused && (c.pause_at != 0 || reports < c.kill_after)) {
      ASSERT_TRUE(writer.next(&r)) << "the writer stopped after " << reports << " reports";
      ++reports;
      paused = c.pause_at != 0 && r.committed == 2 * kBatch && r.pending == c.pause_at;
    }
    if (paused) {
      EXPECT_TRUE(any_journal(mine)) << "the batch did not spill";
    }
    Report last = r;
    ASSERT_TRUE(writer.kill_now(&last));
    int32_t committed = last.committed;

    std::vector<LockPack> packs = {lock_pack(there.ssn), lock_pack(there.name)};
    // The locks go with the process; a network client tells its server a moment later, so
    // the lock is tried a bounded number of times. The first one granted rolls back.
    int32_t position = list_call(LOCK_XB, &packs);
    for (int tries = 0; position != 0 && tries < 300; ++tries) {
      ASSERT_EQ(EAGAIN, packs[std::abs(position) - 1].stat);
      usleep(10000);
      position = list_call(LOCK_XB, &packs);
    }
    ASSERT_EQ(0, position) << "the killed writer's locks stayed";
    EXPECT_FALSE(any_journal(there));
    int32_t found = data_state(there.data).records;
    if (!paused && found == committed + kBatch) committed = found;  // committed, not reported
    EXPECT_EQ(committed, found);
    expect_table_holds(there, committed);
    for (int32_t n = committed + 1; n <= committed + 5; ++n) {
      ASSERT_EQ(0, add_with_keys(there, n));
    }
    ASSERT_EQ(0, list_call(UNLOCK_XB, &packs));
    ASSERT_EQ(0, close_table(&there));

    // The writer's mount sees the survivor's records.
    ASSERT_EQ(0, open_table(&mine));
    std::vector<LockPack> shared = {lock_pack(mine.ssn, kShared, kShared),
                                    lock_pack(mine.name, kShared, kShared)};
    ASSERT_EQ(0, list_call(LOCK_XB, &shared));
    expect_table_holds(mine, committed + 5);
    EXPECT_EQ(0, list_call(UNLOCK_XB, &shared));
    ASSERT_EQ(0, close_table(&mine));
  }
}

// A journal whose writer's lock on it has not gone yet, while this process holds the whole
// file: the writer was killed (no live process writes under another's whole-file lock), and
// a network client tells its server of a dead process's locks a moment later, not always the
// journal's last. Granting the lock then would hand out the half-written file; it is refused
// as a held range is, and taken once the journal's lock is gone (on a remote file after a
// bounded wait for it). Here the lag is stood in for by a lock of this process's own.
class JournalStillLocked : public LockTest {};

TEST_F(JournalStillLocked, AFirstWholeFileLockIsRefusedUntilTheJournalLockGoes) {
  struct Case {
    const char *what;
    int32_t func;
    int32_t kind;
  };
  for (const Case &c : {Case{"data, exclusive", LOCK_DATA_XB, kExclusive},
                        Case{"data, shared", LOCK_DATA_XB, kShared},
                        Case{"index, exclusive", LOCK_INDEX_XB, kExclusive}}) {
    SCOPED_TRACE(c.what);
    bool index = c.func == LOCK_INDEX_XB;
    int32_t handle = index ? t_.ssn : t_.data;
    std::string journal = (index ? t_.ssn_path : t_.data_path) + "-journal";
    write_file(journal, {});  // no header: removed as retired once its lock is gone
    int fd = ::open(journal.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(0, ::fcntl(fd, F_OFD_SETLK, &fl));

    EXPECT_EQ(EAGAIN, lock_call(c.func, handle, c.kind));
    EXPECT_EQ(0, index ? index_state(handle).lock_count : data_state(handle).lock_count);
    EXPECT_TRUE(whole_file_free(index ? t_.ssn_path : t_.data_path));  // nothing left held
    EXPECT_TRUE(file_exists(journal));
    ::close(fd);
    ASSERT_EQ(0, lock_call(c.func, handle, c.kind));
    EXPECT_FALSE(file_exists(journal));
    ASSERT_EQ(0, lock_call(index ? UNLOCK_INDEX_XB : UNLOCK_DATA_XB, handle));
  }
}

}  // namespace
}  // namespace tavrin_test
