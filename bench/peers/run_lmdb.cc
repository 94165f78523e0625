// The workloads on LMDB with MDB_NOSYNC: one write transaction per writing phase, one read
// transaction per reading phase. Records and memos are keyed by their number (4 bytes, high
// byte first, added with MDB_APPEND); the indexes are databases of key to record number.
#include <lmdb.h>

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

// A skipped phase leaves the default -1 seconds; one that returns false keeps -1 and is marked
// failed. Phases create their Txn inside the lambda, so begin, commit and abort all count in the
// measured time.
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

// LMDB compares keys byte by byte by default, so this layout makes key order equal number order:
// 255 is 00 00 00 FF and 256 is 00 00 01 00, which sorts after it. Low byte first would sort 256
// before 255, and MDB_APPEND would refuse it.
void put_be32(uint32_t v, uint8_t *out) {
  for (int b = 0; b < 4; ++b) out[b] = uint8_t(v >> (24 - 8 * b));
}

// Reads single bytes, so a pointer into the memory map needs no particular alignment.
uint32_t get_be32(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

bool check(int rc, const char *what) {
  if (rc == MDB_SUCCESS) return true;
  std::fprintf(stderr, "lmdb: %s: %s\n", what, mdb_strerror(rc));
  return false;
}

// One transaction: write (flags 0) or read-only; aborted unless committed.
class Txn {
 public:
  Txn(MDB_env *env, unsigned flags) {
    if (!check(mdb_txn_begin(env, nullptr, flags, &txn_), "begin")) txn_ = nullptr;
  }
  ~Txn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  MDB_txn *get() const { return txn_; }
  bool commit() {
    MDB_txn *t = txn_;
    // Cleared before the commit because mdb_txn_commit frees the handle even when it fails; the
    // destructor would otherwise abort a freed transaction.
    txn_ = nullptr;
    return t != nullptr && check(mdb_txn_commit(t), "commit");
  }

 private:
  MDB_txn *txn_ = nullptr;
};

// Wraps the caller's bytes without copying them, so the buffer must stay unchanged until the LMDB
// call returns. The cast is there because MDB_val holds a non-const pointer for input and output
// alike.
MDB_val val(const void *p, size_t n) { return MDB_val{n, const_cast<void *>(p)}; }

}  // namespace

bool run_lmdb(const std::string &dir, uint32_t n, RunResult *r) {
  MDB_env *env = nullptr;
  if (!check(mdb_env_create(&env), "create")) return false;
  // The map size is the upper limit of the whole database: 16 << 30 is 17,179,869,184 bytes, more
  // than a 32-bit size_t can hold, hence 1 GiB there.
  size_t map = sizeof(void *) == 8 ? (size_t{16} << 30) : (size_t{1} << 30);
  if (!check(mdb_env_set_mapsize(env, map), "mapsize") ||
      !check(mdb_env_set_maxdbs(env, 8), "maxdbs") ||
      !check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0664), "open")) {
    mdb_env_close(env);
    return false;
  }
  MDB_dbi rec_db, keys_db, key_index, ins_db, ins_key, ins_alt, memo_db;
  {
    // Database handles opened in a transaction become usable by later ones once it commits, so all
    // seven are opened and committed here, ahead of the timed phases.
    Txn t(env, 0);
    if (t.get() == nullptr ||
        !check(mdb_dbi_open(t.get(), "rec", MDB_CREATE, &rec_db), "dbi") ||
        !check(mdb_dbi_open(t.get(), "keys", MDB_CREATE, &keys_db), "dbi") ||
        !check(mdb_dbi_open(t.get(), "rec_key", MDB_CREATE, &key_index), "dbi") ||
        !check(mdb_dbi_open(t.get(), "ins", MDB_CREATE, &ins_db), "dbi") ||
        !check(mdb_dbi_open(t.get(), "ins_key", MDB_CREATE, &ins_key), "dbi") ||
        !check(mdb_dbi_open(t.get(), "ins_alt", MDB_CREATE, &ins_alt), "dbi") ||
        !check(mdb_dbi_open(t.get(), "memo", MDB_CREATE, &memo_db), "dbi") || !t.commit()) {
      mdb_env_close(env);
      return false;
    }
  }
  std::vector<uint32_t> order = lookup_order(n);
  const Data data(n);
  uint8_t rec[kRecordLength];
  uint8_t key[8];
  uint8_t num[4];

  timed(r, kAddRecords, [&] {
    Txn t(env, 0);
    for (uint32_t i = 0; i < n; ++i) {
      data.record(i, rec);
      put_be32(i + 1, num);
      MDB_val k = val(num, 4), v = val(rec, kRecordLength);
      // MDB_APPEND skips the search for the place and fails unless the key sorts after the last
      // one; i + 1 rises by one each time, so it does.
      if (!check(mdb_put(t.get(), rec_db, &k, &v, MDB_APPEND), "put")) return false;
    }
    return t.commit();
  });
  timed(r, kStoreKeys, [&] {
    Txn t(env, 0);
    for (uint32_t i = 0; i < n; ++i) {
      data.key(i, key);
      put_be32(i + 1, num);
      MDB_val k = val(key, 8), v = val(num, 4);
      // The keys arrive in random order, so no append here. MDB_NOOVERWRITE turns a duplicate into
      // an error that fails the phase instead of silently replacing a number.
      if (!check(mdb_put(t.get(), keys_db, &k, &v, MDB_NOOVERWRITE), "put")) return false;
    }
    return t.commit();
  });
  timed(r, kEqualKeys, [&] {
    Txn t(env, MDB_RDONLY);
    for (uint32_t i = 0; i < n; ++i) {
      data.key(order[i], key);
      MDB_val k = val(key, 8), v;
      if (!check(mdb_get(t.get(), keys_db, &k, &v), "get")) return false;
      // Key i was stored with number i + 1, so a look-up of order[i] = 7 must give 8.
      if (get_be32(v.mv_data) != order[i] + 1) return false;
    }
    return true;
  });
  timed(r, kWalkKeys, [&] {
    Txn t(env, MDB_RDONLY);
    MDB_cursor *c = nullptr;
    if (!check(mdb_cursor_open(t.get(), keys_db, &c), "cursor")) return false;
    MDB_val k, v;
    uint32_t walked = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      std::memcpy(key, k.mv_data, 8);
      ++walked;
    }
    mdb_cursor_close(c);
    // The loop stops at the end of the database and on an error alike; the count tells a full walk
    // from one cut short.
    return walked == n;
  });
  // A cursor walk is already one call per key with nothing to batch: the same row twice.
  r->t[kWalkKeysBatched] = r->t[kWalkKeys];
  timed(r, kReindex, [&] {
    Txn t(env, 0);
    MDB_cursor *c = nullptr;
    if (!check(mdb_cursor_open(t.get(), rec_db, &c), "cursor")) return false;
    MDB_val k, v;
    bool ok = true;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0 && ok;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      // The index key is the KEY field, which starts at byte 1 after the delete mark. The value is
      // the record's own 4-byte key, reused as it stands, so it can later look up the record
      // directly.
      MDB_val ik = val(static_cast<uint8_t *>(v.mv_data) + 1, kKeyField);
      MDB_val iv = val(k.mv_data, 4);
      ok = check(mdb_put(t.get(), key_index, &ik, &iv, MDB_NOOVERWRITE), "put");
    }
    // Closed before the commit, because ending a write transaction frees its cursors. After a
    // failed put the commit is skipped and the destructor aborts.
    mdb_cursor_close(c);
    return ok && t.commit();
  });
  timed(r, kGetEqual, [&] {
    Txn t(env, MDB_RDONLY);
    uint8_t wanted[kRecordLength];
    for (uint32_t i = 0; i < n; ++i) {
      data.record(order[i], wanted);
      MDB_val k = val(wanted + 1, kKeyField), v;
      if (!check(mdb_get(t.get(), key_index, &k, &v), "get")) return false;
      // The number found in the index is already in key form, so it serves unchanged for the
      // second look-up.
      MDB_val rk = val(v.mv_data, 4), rv;
      if (!check(mdb_get(t.get(), rec_db, &rk, &rv), "get")) return false;
      std::memcpy(rec, rv.mv_data, kRecordLength);
      if (get_be32(v.mv_data) != order[i] + 1) return false;
    }
    return true;
  });
  timed(r, kWalkRecords, [&] {
    Txn t(env, MDB_RDONLY);
    MDB_cursor *c = nullptr;
    if (!check(mdb_cursor_open(t.get(), key_index, &c), "cursor")) return false;
    MDB_val k, v;
    uint32_t walked = 0;
    bool ok = true;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0 && ok;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      MDB_val rk = val(v.mv_data, 4), rv;
      ok = check(mdb_get(t.get(), rec_db, &rk, &rv), "get");
      if (ok) std::memcpy(rec, rv.mv_data, kRecordLength);
      ++walked;
    }
    mdb_cursor_close(c);
    return ok && walked == n;
  });
  timed(r, kInsertTwoIndexes, [&] {
    Txn t(env, 0);
    for (uint32_t i = 0; i < n; ++i) {
      data.record(i, rec);
      put_be32(i + 1, num);
      MDB_val k = val(num, 4), v = val(rec, kRecordLength);
      // The two keys sit at bytes 1 and 17 of the record; both index entries carry the same record
      // number.
      MDB_val k1 = val(rec + 1, 16), k2 = val(rec + 17, 16), rn = val(num, 4);
      if (!check(mdb_put(t.get(), ins_db, &k, &v, MDB_APPEND), "put") ||
          !check(mdb_put(t.get(), ins_key, &k1, &rn, MDB_NOOVERWRITE), "put") ||
          !check(mdb_put(t.get(), ins_alt, &k2, &rn, MDB_NOOVERWRITE), "put")) {
        return false;
      }
    }
    return t.commit();
  });
  timed(r, kAddMemos, [&] {
    Txn t(env, 0);
    for (uint32_t i = 0; i < n; ++i) {
      put_be32(i + 1, num);
      MDB_val k = val(num, 4), v = val(memo_bytes(), memo_length(i));
      if (!check(mdb_put(t.get(), memo_db, &k, &v, MDB_APPEND), "put")) return false;
    }
    return t.commit();
  });
  timed(r, kReadMemos, [&] {
    Txn t(env, MDB_RDONLY);
    uint8_t out[200];
    for (uint32_t i = 0; i < n; ++i) {
      put_be32(i + 1, num);
      MDB_val k = val(num, 4), v;
      if (!check(mdb_get(t.get(), memo_db, &k, &v), "get")) return false;
      // Checked before the copy: memo_length never exceeds 200, so a matching size is sure to fit
      // in out.
      if (v.mv_size != memo_length(i)) return false;
      std::memcpy(out, v.mv_data, v.mv_size);
    }
    return true;
  });
  // Each phase's Txn has ended with its lambda, as LMDB requires before the environment closes. A
  // failed phase shows in its Timing, not in the return value.
  mdb_env_close(env);
  return true;
}

}  // namespace peers
