// The workloads on SQLite: one transaction per phase, prepared statements, the record fields
// as text columns of the same bytes. fast_settings: synchronous=OFF and journal_mode=OFF;
// otherwise SQLite's defaults.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "peer_workloads.h"

namespace peers {

namespace {

using tavrin_bench::Clock;
using tavrin_bench::seconds_since;

class Db {
 public:
  explicit Db(const std::string &path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      // A failed sqlite3_open usually still hands back a connection, which has to be closed;
      // closing a null one does nothing.
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~Db() {
    if (db_ != nullptr) sqlite3_close(db_);
  }
  bool ok() const { return db_ != nullptr; }
  const char *error() const { return sqlite3_errmsg(db_); }
  void busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }
  bool exec(const char *sql) {
    // SQLite allocates the message, so it is released with sqlite3_free; it can be null, hence the
    // "?" in the output.
    char *err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err != nullptr ? err : "?");
    sqlite3_free(err);
    return false;
  }
  // Gives null after printing the reason. The caller owns the statement and must finalize it
  // before the connection closes, which Stmt does.
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", sql, sqlite3_errmsg(db_));
      return nullptr;
    }
    return s;
  }

 private:
  sqlite3 *db_ = nullptr;
};

// A statement finalized at scope end.
struct Stmt {
  sqlite3_stmt *s;
  // Finalizing null is a no-op, so a failed prepare needs no special case.
  ~Stmt() { sqlite3_finalize(s); }
};

// Statements are prepared and finalized inside the phase, so both costs are part of its time. A
// phase that returns false leaves seconds at -1.
template <typename Phase>
void timed(RunResult *r, int w, Phase phase) {
  if (!runs(w)) return;
  Timing *t = &r->t[w];
  auto start = Clock::now();
  bool ok = phase();
  double s = seconds_since(start);
  if (ok) t->seconds = s;
  else t->failed = true;
}

// Binds KEY, ALT, NAME and QTY to four parameters from first on, leaving out the delete mark at
// byte 0. SQLITE_STATIC makes SQLite keep the pointers, so rec must not change until the statement
// has been stepped.
bool bind_record(sqlite3_stmt *s, const uint8_t *rec, int first) {
  const char *c = reinterpret_cast<const char *>(rec);
  return sqlite3_bind_text(s, first, c + 1, 16, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_text(s, first + 1, c + 17, 16, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_text(s, first + 2, c + 33, 20, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_text(s, first + 3, c + 53, 11, SQLITE_STATIC) == SQLITE_OK;
}

bool step_done(sqlite3_stmt *s) {
  bool ok = sqlite3_step(s) == SQLITE_DONE;
  // Reset after success and failure alike, so the statement can run again; the bindings stay. The
  // result is taken from the step, before the reset.
  sqlite3_reset(s);
  return ok;
}

// Copies the record columns of the current row into rec, as a record read would.
void copy_row(sqlite3_stmt *s, int first, uint8_t *rec) {
  // Offsets and lengths mirror make_record: 1 + 16 = 17, 17 + 16 = 33, 33 + 20 = 53, and 53 + 11 =
  // 64, the record length.
  static const int at[4] = {1, 17, 33, 53};
  static const int len[4] = {16, 16, 20, 11};
  rec[0] = ' ';
  for (int k = 0; k < 4; ++k) {
    const void *v = sqlite3_column_text(s, first + k);
    int n = sqlite3_column_bytes(s, first + k);
    // The smaller length is copied, so an overlong column cannot run into the next field. The
    // column pointer is valid only until the next step or reset.
    std::memcpy(rec + at[k], v, size_t(n < len[k] ? n : len[k]));
  }
}

}  // namespace

bool run_sqlite(const std::string &dir, uint32_t n, bool fast, RunResult *r) {
  Db db(dir + "/peer.sqlite");
  if (!db.ok()) return false;
  // Both settings come before any BEGIN, since SQLite does not change them inside a transaction.
  if (fast && !(db.exec("PRAGMA synchronous=OFF") && db.exec("PRAGMA journal_mode=OFF"))) {
    return false;
  }
  // An INTEGER PRIMARY KEY is the rowid itself and needs no separate index. WITHOUT ROWID keeps
  // the keys in a single b-tree, and the two UNIQUE columns of ins give it two indexes. rec starts
  // without one, as the reindex phase builds it.
  if (!db.exec("CREATE TABLE rec(id INTEGER PRIMARY KEY, key TEXT, alt TEXT, name TEXT, "
               "qty TEXT)") ||
      !db.exec("CREATE TABLE keys(k BLOB PRIMARY KEY, r INTEGER) WITHOUT ROWID") ||
      !db.exec("CREATE TABLE ins(id INTEGER PRIMARY KEY, key TEXT UNIQUE, alt TEXT UNIQUE, "
               "name TEXT, qty TEXT)") ||
      !db.exec("CREATE TABLE memo(id INTEGER PRIMARY KEY, body BLOB)")) {
    return false;
  }
  std::vector<uint32_t> order = lookup_order(n);
  const Data data(n);
  uint8_t rec[kRecordLength];
  uint8_t key[8];

  timed(r, kAddRecords, [&] {
    Stmt s{db.prepare("INSERT INTO rec VALUES(?1, ?2, ?3, ?4, ?5)")};
    // Without BEGIN each insert would be a transaction of its own, with its own commit.
    if (s.s == nullptr || !db.exec("BEGIN")) return false;
    for (uint32_t i = 0; i < n; ++i) {
      data.record(i, rec);
      sqlite3_bind_int64(s.s, 1, i + 1);
      if (!bind_record(s.s, rec, 2) || !step_done(s.s)) return false;
    }
    return db.exec("COMMIT");
  });
  timed(r, kStoreKeys, [&] {
    Stmt s{db.prepare("INSERT INTO keys VALUES(?1, ?2)")};
    if (s.s == nullptr || !db.exec("BEGIN")) return false;
    for (uint32_t i = 0; i < n; ++i) {
      data.key(i, key);
      sqlite3_bind_blob(s.s, 1, key, 8, SQLITE_STATIC);
      sqlite3_bind_int64(s.s, 2, i + 1);
      if (!step_done(s.s)) return false;
    }
    return db.exec("COMMIT");
  });
  timed(r, kEqualKeys, [&] {
    Stmt s{db.prepare("SELECT r FROM keys WHERE k = ?1")};
    // The surrounding transaction keeps one read lock for the whole phase instead of taking and
    // dropping it for every SELECT.
    if (s.s == nullptr || !db.exec("BEGIN")) return false;
    for (uint32_t i = 0; i < n; ++i) {
      data.key(order[i], key);
      sqlite3_bind_blob(s.s, 1, key, 8, SQLITE_STATIC);
      bool found = sqlite3_step(s.s) == SQLITE_ROW && sqlite3_column_int64(s.s, 0) == order[i] + 1;
      sqlite3_reset(s.s);
      if (!found) return false;
    }
    return db.exec("COMMIT");
  });
  timed(r, kWalkKeys, [&] {
    Stmt s{db.prepare("SELECT k, r FROM keys ORDER BY k")};
    if (s.s == nullptr || !db.exec("BEGIN")) return false;
    uint32_t walked = 0;
    uint8_t k[8];
    while (sqlite3_step(s.s) == SQLITE_ROW) {
      std::memcpy(k, sqlite3_column_blob(s.s, 0), 8);
      ++walked;
    }
    // A step error ends the loop just as the last row does, so the count is what proves the walk
    // complete.
    return db.exec("COMMIT") && walked == n;
  });
  // A cursor walk is already one call per key with nothing to batch: the same row twice.
  r->t[kWalkKeysBatched] = r->t[kWalkKeys];
  // Runs in its own implicit transaction, so its commit is timed too. The two phases that follow
  // read through this index.
  timed(r, kReindex, [&] { return db.exec("CREATE INDEX rec_key ON rec(key)"); });
  timed(r, kGetEqual, [&] {
    Stmt s{db.prepare("SELECT id, key, alt, name, qty FROM rec WHERE key = ?1")};
    if (s.s == nullptr || !db.exec("BEGIN")) return false;
    uint8_t wanted[kRecordLength];
    for (uint32_t i = 0; i < n; ++i) {
      data.record(order[i], wanted);
      sqlite3_bind_text(s.s, 1, reinterpret_cast<const char *>(wanted + 1), 16, SQLITE_STATIC);
      bool found = sqlite3_step(s.s) == SQLITE_ROW;
      if (found) copy_row(s.s, 1, rec);
      found = found && sqlite3_column_int64(s.s, 0) == order[i] + 1;
      sqlite3_reset(s.s);
      if (!found) return false;
    }
    return db.exec("COMMIT");
  });
  timed(r, kWalkRecords, [&] {
    // INDEXED BY makes the prepare fail if rec_key is missing, where SQLite might otherwise scan
    // the table and sort.
    Stmt s{db.prepare("SELECT id, key, alt, name, qty FROM rec INDEXED BY rec_key ORDER BY key")};
    if (s.s == nullptr || !db.exec("BEGIN")) return false;
    uint32_t walked = 0;
    while (sqlite3_step(s.s) == SQLITE_ROW) {
      copy_row(s.s, 1, rec);
      ++walked;
    }
    return db.exec("COMMIT") && walked == n;
  });
  timed(r, kInsertTwoIndexes, [&] {
    // A NULL id lets SQLite assign the next rowid, so the empty table gets 1, 2, 3 and so on.
    Stmt s{db.prepare("INSERT INTO ins VALUES(NULL, ?1, ?2, ?3, ?4)")};
    if (s.s == nullptr || !db.exec("BEGIN")) return false;
    for (uint32_t i = 0; i < n; ++i) {
      data.record(i, rec);
      if (!bind_record(s.s, rec, 1) || !step_done(s.s)) return false;
    }
    return db.exec("COMMIT");
  });
  timed(r, kAddMemos, [&] {
    Stmt s{db.prepare("INSERT INTO memo VALUES(?1, ?2)")};
    if (s.s == nullptr || !db.exec("BEGIN")) return false;
    for (uint32_t i = 0; i < n; ++i) {
      sqlite3_bind_int64(s.s, 1, i + 1);
      // Lengths vary with i: memo 0 has 20 bytes, and memo 1 has 20 + 7919 % 181 = 156.
      sqlite3_bind_blob(s.s, 2, memo_bytes(), int(memo_length(i)), SQLITE_STATIC);
      if (!step_done(s.s)) return false;
    }
    return db.exec("COMMIT");
  });
  timed(r, kReadMemos, [&] {
    Stmt s{db.prepare("SELECT body FROM memo WHERE id = ?1")};
    if (s.s == nullptr || !db.exec("BEGIN")) return false;
    uint8_t out[200];
    for (uint32_t i = 0; i < n; ++i) {
      sqlite3_bind_int64(s.s, 1, i + 1);
      bool found = sqlite3_step(s.s) == SQLITE_ROW;
      int len = found ? sqlite3_column_bytes(s.s, 0) : 0;
      // Copied before the reset, which invalidates the blob pointer.
      if (found) std::memcpy(out, sqlite3_column_blob(s.s, 0), size_t(len));
      sqlite3_reset(s.s);
      if (!found || uint32_t(len) != memo_length(i)) return false;
    }
    return db.exec("COMMIT");
  });
  return true;
}

// ---- Lock cycles ------------------------------------------------------------------------------

namespace {

const char *const kCycleTable =
    "CREATE TABLE cyc(id INTEGER PRIMARY KEY, key TEXT UNIQUE, alt TEXT UNIQUE, name TEXT, "
    "qty TEXT)";

// A process's side of the cycles: BEGIN IMMEDIATE; INSERT; COMMIT, with the busy timeout for
// waiting on the other process. Rollback journal with synchronous=FULL, or WAL with NORMAL.
class SqliteCycles : public CycleWorker {
 public:
  SqliteCycles(const std::string &dir, bool wal) : db_(dir + "/cycles.sqlite") {
    if (!db_.ok()) return;
    // synchronous belongs to the connection and is not stored in the file, so each worker sets it.
    // WAL mode is stored in the file and comes from the setup.
    if (!db_.exec(wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL")) return;
    begin_.s = db_.prepare("BEGIN IMMEDIATE");
    // The id is assigned while the write lock is held, so two processes cannot pick the same one.
    insert_.s = db_.prepare("INSERT INTO cyc VALUES(NULL, ?1, ?2, ?3, ?4)");
    commit_.s = db_.prepare("COMMIT");
    open_ = begin_.s != nullptr && insert_.s != nullptr && commit_.s != nullptr;
  }
  bool ok() const { return open_; }
  void set_busy_timeout(int ms) { db_.busy_timeout(ms); }

  bool cycle(uint64_t record) override {
    // IMMEDIATE takes the write lock at once, so waiting for the other process happens here and
    // not halfway through the insert.
    if (!step_done(begin_.s)) return report("BEGIN IMMEDIATE");
    make_record(record, rec_);
    bool inserted = bind_record(insert_.s, rec_, 1) && step_done(insert_.s);
    // The commit also runs after a failed insert, so the lock is released before the failure is
    // returned.
    if (!step_done(commit_.s)) return report("COMMIT");
    return inserted || report("INSERT");
  }

 private:
  bool report(const char *what) {
    std::fprintf(stderr, "sqlite cycles: %s failed: %s\n", what, db_.error());
    return false;
  }
  // Declared before the statements so that it is destroyed after them; sqlite3_close refuses a
  // connection that still has unfinalized statements.
  Db db_;
  Stmt begin_{nullptr}, insert_{nullptr}, commit_{nullptr};
  bool open_ = false;
  uint8_t rec_[kRecordLength];
};

}  // namespace

bool setup_sqlite_cycles(const std::string &dir, bool wal) {
  Db db(dir + "/cycles.sqlite");
  // WAL is chosen before the table is created, and the destructor closes this connection when the
  // function returns.
  return db.ok() && (!wal || db.exec("PRAGMA journal_mode=WAL")) && db.exec(kCycleTable);
}

CycleWorker *open_sqlite_cycles(const std::string &dir, bool wal) {
  auto *worker = new SqliteCycles(dir, wal);
  if (worker->ok()) {
    // In milliseconds: a worker waits up to about a minute for the lock before its cycle fails.
    worker->set_busy_timeout(60000);
    return worker;
  }
  delete worker;
  return nullptr;
}

}  // namespace peers
