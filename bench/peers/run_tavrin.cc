// The workloads on Tavrin: files opened read-write without sharing, as a program that loads
// or updates in bulk opens them (so the file layer serves them through views, unless plain
// positional I/O is asked for); each phase ends with the header writes that make it durable
// as far as the engine goes (the flush functions), the counterpart of a peer's commit.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "os/os.h"
#include "peer_workloads.h"
#include "tavrin.h"

namespace peers {

namespace {

using tavrin_bench::Clock;
using tavrin_bench::seconds_since;

// Puts the engine through timed load, lookup, walk, insert and memo phases, and separately through
// lock, insert and unlock cycles. Each operation is a pack struct passed to engine_call, which
// gives 0 on success; handles, record numbers and counts are read back from the pack. The phases
// of run_tavrin build on each other: the loaded records feed the bound index, that index feeds the
// keyed reads, and the stored memo blocks feed the memo reads. g_open_mode is shared by both
// halves and must be set before a file is opened. setup_tavrin_cycles makes the files that the
// cycle workers later open.
constexpr int32_t kExclusive = 18;  // read-write, no sharing
constexpr int32_t kNodeSize = 512;

// The open mode of the run's files: without sharing, with the rollback journal when asked.
int32_t g_open_mode = kExclusive;

// Each descriptor takes 32 bytes: the name from byte 0, the type at byte 11, the length at byte
// 16. QTY is entry 3, so its name starts at 96, its type is at 107 and its length at 112.
std::vector<uint8_t> record_fields() {
  const struct {
    const char *name;
    char type;
    uint8_t length;
  } table[] = {{"KEY", 'C', 16}, {"ALT", 'C', 16}, {"NAME", 'C', 20}, {"QTY", 'N', 11}};
  // The zero fill also ends each name, since the copy below leaves out the terminator.
  std::vector<uint8_t> out(4 * 32, 0);
  for (int i = 0; i < 4; ++i) {
    std::memcpy(&out[32 * i], table[i].name, std::strlen(table[i].name));
    out[32 * i + 11] = uint8_t(table[i].type);
    out[32 * i + 16] = table[i].length;
  }
  return out;
}

// Makes the file, then opens it in g_open_mode. A result of 0 means that either step failed, so
// callers test for it before using the handle.
int32_t create_data(const std::string &name, bool memo) {
  std::vector<uint8_t> fields;
  int32_t count = 4;
  int32_t file_id = 3;
  if (memo) {
    fields.assign(32, 0);
    std::memcpy(fields.data(), "NOTES", 5);
    fields[11] = 'M';
    fields[16] = 10;
    count = 1;
    file_id = 0x8B;
  } else {
    fields = record_fields();
  }
  CreateDataPack c{CREATE_DATA_XB, 0, name.c_str(), count, fields.data(), file_id};
  if (engine_call(&c) != 0) return 0;
  OpenDataPack o{OPEN_DATA_XB, 0, 0, name.c_str(), g_open_mode};
  if (engine_call(&o) != 0) return 0;
  return o.handle;
}

// expression null: 8-byte keys bound to no data file.
int32_t create_index(const std::string &name, const char *expression, int32_t data) {
  // The low byte is the sort function, 1 in both cases; the unbound index also has 8 in the next
  // byte, in line with its 8-byte keys.
  int32_t sort_field = expression == nullptr ? 0x0801 : 1;
  CreateIndexPack c{CREATE_INDEX_XB, 0, name.c_str(), expression != nullptr ? expression : "K",
                    expression != nullptr ? data : -1, sort_field, 0, 0, nullptr, kNodeSize};
  if (engine_call(&c) != 0) return 0;
  OpenIndexPack o{OPEN_INDEX_XB, 0, 0, name.c_str(), g_open_mode,
                  expression != nullptr ? data : -1};
  if (engine_call(&o) != 0) return 0;
  return o.handle;
}

// Phases return this result directly, so a failed flush fails the phase and its time is not
// recorded.
int32_t flush(int32_t func, int32_t handle) {
  HandlePack p{func, 0, handle, 0};
  return engine_call(&p);
}

// Times one phase; a phase gives 0, the engine's code, or -1 for a failure of its own.
template <typename Phase>
void timed(RunResult *r, int w, Phase phase) {
  // A workload that was not chosen leaves its Timing untouched and its body does not run.
  if (!runs(w)) return;
  Timing *t = &r->t[w];
  auto start = Clock::now();
  int32_t rc = phase();
  double s = seconds_since(start);
  // A function the engine does not offer counts as skipped, not failed; run_tavrin reads this mark
  // after the reindex phase to choose its fallback.
  if (rc == XB_BAD_FUNCTION) {
    t->skipped = rc;
  } else if (rc != 0) {
    t->failed = true;
    std::fprintf(stderr, "tavrin: a phase failed with %d\n", rc);
  } else {
    t->seconds = s;
  }
}

// Fills a bound index by building and storing each record's key, for when the reindex
// function is not there.
int32_t fill_bound_index(int32_t data, int32_t index, uint32_t n) {
  uint8_t rec[kRecordLength];
  uint8_t key[64];
  for (uint32_t i = 0; i < n; ++i) {
    make_record(i, rec);
    AccessPack b{BUILD_KEY_XB, 0, index, 0, rec, key, nullptr};
    if (engine_call(&b) != 0) return b.stat;
    // Record numbers start at 1, so the record made from i is number i + 1.
    AccessPack s{STORE_KEY_XB, 0, index, int32_t(i + 1), nullptr, key, nullptr};
    if (engine_call(&s) != 0) return s.stat;
  }
  (void)data;
  return flush(FLUSH_INDEX_XB, index);
}

}  // namespace

// Returns false when a step outside the timed phases fails, such as creating a file. A phase that
// fails is only marked in r, and the run goes on.
bool run_tavrin(const std::string &dir, uint32_t n, bool plain_io, bool journal,
                RunResult *r) {
  // Chosen before any file is opened, since it decides how the file layer serves them.
  tavrin::os_set_plain_io(plain_io);
  g_open_mode = kExclusive | (journal ? XB_OPEN_JOURNAL : 0);
  InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
  if (engine_call(&init) != 0) return false;
  std::vector<uint32_t> order = lookup_order(n);
  const Data made(n);
  // The phases share these buffers by reference. A pack holds only their addresses, so refilling a
  // buffer is enough to ready the next call.
  uint8_t rec[kRecordLength];
  uint8_t key[64];

  int32_t data = create_data(dir + "/REC.DBF", false);
  if (data == 0) return false;
  timed(r, kAddRecords, [&] {
    AccessPack p{ADD_RECORD_XB, 0, data, 0, rec, nullptr, nullptr};
    for (uint32_t i = 0; i < n; ++i) {
      made.record(i, rec);
      if (engine_call(&p) != 0) return p.stat;
    }
    return flush(FLUSH_DATA_XB, data);
  });

  int32_t keys = create_index(dir + "/KEYS.IX3", nullptr, -1);
  if (keys == 0) return false;
  timed(r, kStoreKeys, [&] {
    AccessPack p{STORE_KEY_XB, 0, keys, 0, nullptr, key, nullptr};
    for (uint32_t i = 0; i < n; ++i) {
      made.key(i, key);
      p.recno = int32_t(i + 1);
      if (engine_call(&p) != 0) return p.stat;
    }
    return flush(FLUSH_INDEX_XB, keys);
  });
  timed(r, kEqualKeys, [&] {
    AccessPack p{EQUAL_KEY_XB, 0, keys, 0, nullptr, key, nullptr};
    for (uint32_t i = 0; i < n; ++i) {
      made.key(order[i], key);
      if (engine_call(&p) != 0) return p.stat;
      // The store phase gave key i the number i + 1, so looking up order[i] = 7 must give record
      // 8; anything else is a failure of the phase's own.
      if (p.recno != int32_t(order[i] + 1)) return int32_t(-1);
    }
    return int32_t(0);
  });
  timed(r, kWalkKeys, [&] {
    AccessPack p{FIRST_KEY_XB, 0, keys, 0, nullptr, key, nullptr};
    uint32_t walked = 0;
    int32_t rc = engine_call(&p);
    // The pack starts with the first-key function and is switched to the next-key one after the
    // first success. With three keys, three calls succeed and the fourth ends the loop; only the
    // end-of-index code is a normal end.
    for (; rc == 0; rc = engine_call(&p)) {
      ++walked;
      p.func = NEXT_KEY_XB;
    }
    if (rc != XB_END_OF_INDEX) return rc;
    return walked == n ? 0 : int32_t(-1);
  });

  timed(r, kWalkKeysBatched, [&] {
    // Entries of a record number and the 8-byte key, 12 bytes each; each key is read out.
    std::vector<uint8_t> entries(12 * 256);
    KeysPack p{NEXT_KEYS_XB, 0, keys, 1, entries.data(), int32_t(entries.size()), 0, 0};
    uint32_t walked = 0;
    int32_t rc = engine_call(&p);
    for (; rc == 0; rc = engine_call(&p)) {
      // Entry 2 starts at byte 24 and its key at byte 28, after the 4-byte record number.
      for (int32_t i = 0; i < p.count; ++i) std::memcpy(key, &entries[size_t(i) * 12 + 4], 8);
      walked += uint32_t(p.count);
      // Set for the opening call alone, so that later batches carry on from where the last one
      // stopped.
      p.from_first = 0;
    }
    if (rc != XB_END_OF_INDEX) return rc;
    return walked == n ? 0 : int32_t(-1);
  });

  // Made after the records are loaded, so filling it is left to the reindex phase or its fallback.
  int32_t by_key = create_index(dir + "/REC_KEY.IX3", "KEY", data);
  if (by_key == 0) return false;
  timed(r, kReindex, [&] {
    AccessPack p{REINDEX_XB, 0, by_key, 0, nullptr, nullptr, nullptr};
    return engine_call(&p);
  });
  // The fallback runs outside timed, so its cost is charged to no workload; the keyed reads below
  // need the index filled either way.
  if (r->t[kReindex].skipped != 0 && fill_bound_index(data, by_key, n) != 0) return false;
  timed(r, kGetEqual, [&] {
    uint8_t found[kRecordLength];
    AccessPack p{GET_EQUAL_XB, 0, by_key, 0, found, key, nullptr};
    for (uint32_t i = 0; i < n; ++i) {
      made.record(order[i], rec);
      // Byte 0 of a record is its delete mark, so KEY, the first field, starts at byte 1.
      std::memcpy(key, rec + 1, kKeyField);
      if (engine_call(&p) != 0) return p.stat;
      if (p.recno != int32_t(order[i] + 1)) return int32_t(-1);
    }
    return int32_t(0);
  });
  timed(r, kWalkRecords, [&] {
    AccessPack p{GET_FIRST_XB, 0, by_key, 0, rec, key, nullptr};
    uint32_t walked = 0;
    int32_t rc = engine_call(&p);
    for (; rc == 0; rc = engine_call(&p)) {
      ++walked;
      p.func = GET_NEXT_XB;
    }
    if (rc != XB_END_OF_INDEX) return rc;
    return walked == n ? 0 : int32_t(-1);
  });

  int32_t ins = create_data(dir + "/INS.DBF", false);
  int32_t ins_key = ins != 0 ? create_index(dir + "/INS_KEY.IX3", "KEY", ins) : 0;
  int32_t ins_alt = ins != 0 ? create_index(dir + "/INS_ALT.IX3", "ALT", ins) : 0;
  // A data file that failed leaves both index handles 0, so this test covers all three files.
  if (ins_alt == 0 || ins_key == 0) return false;
  timed(r, kInsertTwoIndexes, [&] {
    uint8_t key2[64];
    for (uint32_t i = 0; i < n; ++i) {
      made.record(i, rec);
      // Declared ahead of first, which points to it. XB_SAME_RECORD ties this key to the record
      // that first inserts, so one call stores the record and both keys.
      AccessPack second{0, 0, ins_alt, XB_SAME_RECORD, rec, key2, nullptr};
      AccessPack first{INSERT_XB, 0, ins_key, 0, rec, key, &second};
      int32_t rc = engine_call(&first);
      // Either pack of the chain can hold the error, so the second one's code is used when the
      // first one's is 0.
      if (rc != 0) return first.stat != 0 ? first.stat : second.stat;
    }
    if (int32_t rc = flush(FLUSH_INDEX_XB, ins_key)) return rc;
    if (int32_t rc = flush(FLUSH_INDEX_XB, ins_alt)) return rc;
    return flush(FLUSH_DATA_XB, ins);
  });

  int32_t memo = create_data(dir + "/MEMO.DBF", true);
  if (memo == 0) return false;
  // Links the two memo phases: the add phase notes where memo i was put, and the read phase
  // fetches it from there.
  std::vector<int32_t> blocks(n);
  timed(r, kAddMemos, [&] {
    // The pack has one data pointer for adding and for reading, where it is the output buffer,
    // hence the cast.
    MemoPack p{ADD_MEMO_XB, 0, memo, 0, const_cast<uint8_t *>(memo_bytes()), 0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
      p.count = int32_t(memo_length(i));
      if (engine_call(&p) != 0) return p.stat;
      blocks[i] = p.block;
    }
    return flush(FLUSH_DATA_XB, memo);
  });
  timed(r, kReadMemos, [&] {
    // memo_length must not exceed 200, as it is passed as the count to read into this buffer.
    uint8_t out[200];
    MemoPack p{GET_MEMO_XB, 0, memo, 0, out, 0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
      p.block = blocks[i];
      p.offset = 0;
      // The call hands back the length it read in count, so the request is set afresh for each
      // memo.
      p.count = int32_t(memo_length(i));
      if (engine_call(&p) != 0) return p.stat;
      if (uint32_t(p.count) != memo_length(i)) return int32_t(-1);
    }
    return int32_t(0);
  });

  // Taken before the exit call, while the run's files are still open.
  r->mapped_bytes = tavrin::os_view_bytes();
  XbPack exit_pack{EXIT_XB, 0};
  engine_call(&exit_pack);
  return true;
}

// ---- Lock cycles ------------------------------------------------------------------------------

namespace {

// A process's side of the cycles: the data file and its two unique indexes opened for sharing
// (mode 66, with the journal when asked), locked together through one LOCK_XB list.
class TavrinCycles : public CycleWorker {
 public:
  // A step that fails is reported and leaves open_ false, which the caller must check through
  // ok(). The data file is opened first because both indexes are bound to its handle.
  TavrinCycles(const std::string &dir, bool journal) {
    xb_set_lock_wait(60000);
    InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
    if (engine_call(&init) != 0) {
      report("INIT_XB", init.stat);
      return;
    }
    g_open_mode = XB_OPEN_SHARED | (journal ? XB_OPEN_JOURNAL : 0);
    const std::string data_name = dir + "/CYC.DBF";
    OpenDataPack d{OPEN_DATA_XB, 0, 0, data_name.c_str(), g_open_mode};
    if (engine_call(&d) != 0) {
      report("OPEN_DATA_XB", d.stat);
      return;
    }
    data_ = d.handle;
    const std::string names[2] = {dir + "/CYC_KEY.IX3", dir + "/CYC_ALT.IX3"};
    for (int k = 0; k < 2; ++k) {
      OpenIndexPack o{OPEN_INDEX_XB, 0, 0, names[k].c_str(), g_open_mode, data_};
      if (engine_call(&o) != 0) {
        report("OPEN_INDEX_XB", o.stat);
        return;
      }
      index_[k] = o.handle;
    }
    open_ = true;
  }
  ~TavrinCycles() override {
    XbPack exit_pack{EXIT_XB, 0};
    engine_call(&exit_pack);
  }
  bool ok() const { return open_; }

  bool cycle(uint64_t record) override {
    LockPack second{LOCK_XB, 0, index_[1], 0, 0, 0, 0, nullptr};
    LockPack first{LOCK_XB, 0, index_[0], 0, 0, 0, 0, &second};
    if (int32_t rc = engine_call(&first)) return report("LOCK_XB", rc);
    make_record(record, rec_);
    AccessPack alt{0, 0, index_[1], XB_SAME_RECORD, rec_, key2_, nullptr};
    AccessPack key{INSERT_XB, 0, index_[0], 0, rec_, key1_, &alt};
    int32_t inserted = engine_call(&key);
    // The same two-pack list is reused, with only the head's function changed. Unlocking comes
    // before the insert's result is looked at, so a failed insert does not leave other processes
    // waiting.
    first.func = UNLOCK_XB;
    int32_t unlocked = engine_call(&first);
    if (inserted != 0) return report("INSERT_XB", key.stat != 0 ? key.stat : alt.stat);
    return unlocked == 0 || report("UNLOCK_XB", unlocked);
  }

 private:
  // Gives false in every case, so a caller can report and fail in one return.
  static bool report(const char *what, int32_t rc) {
    std::fprintf(stderr, "tavrin cycles: %s failed with %d\n", what, rc);
    return false;
  }
  int32_t data_ = 0;
  int32_t index_[2] = {0, 0};
  bool open_ = false;
  uint8_t rec_[kRecordLength];
  uint8_t key1_[64];
  uint8_t key2_[64];
};

}  // namespace

bool setup_tavrin_cycles(const std::string &dir) {
  InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
  if (engine_call(&init) != 0) return false;
  g_open_mode = kExclusive;
  int32_t data = create_data(dir + "/CYC.DBF", false);
  bool ok = data != 0 && create_index(dir + "/CYC_KEY.IX3", "KEY", data) != 0 &&
            create_index(dir + "/CYC_ALT.IX3", "ALT", data) != 0;
  XbPack exit_pack{EXIT_XB, 0};
  // The exit call stands first in the test so that it runs even when a file could not be made.
  return engine_call(&exit_pack) == 0 && ok;
}

// The caller owns the worker returned. On failure it is deleted here, which also runs the engine's
// exit call, and the result is null.
CycleWorker *open_tavrin_cycles(const std::string &dir, bool journal) {
  auto *worker = new TavrinCycles(dir, journal);
  if (worker->ok()) return worker;
  delete worker;
  return nullptr;
}

}  // namespace peers
