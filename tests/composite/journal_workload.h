// The workload of the journal's crash tests: a mix of changing calls drawn from a seed on a
// data file with memos and an index, and a replay of it without the journal that gives each
// file's state at each of its commits.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavrin_test {
namespace journal_workload {

using Bytes = std::vector<uint8_t>;
constexpr int kSteps = 90;
constexpr uint32_t kRecordLen = 23;  // delete mark, NAME C 12, NOTES M 10
const char *const kFiles[] = {"D.DBF", "D.DBT", "K.IX3"};
enum FileBit { kData = 1, kMemo = 2, kIndex = 4, kAll = 7 };

// The files of one run and the calls that change them.
class Run {
 public:
  Run(std::string dir, uint32_t mode) : dir_(std::move(dir)), mode_(mode) {}

  bool set_up() {
    if (!start()) return false;
    uint8_t fields[64] = {};
    std::memcpy(fields, "NAME", 4);
    fields[11] = 'C';
    fields[16] = 12;
    std::memcpy(fields + 32, "NOTES", 5);
    fields[32 + 11] = 'M';
    fields[32 + 16] = 10;
    std::string d = path(kFiles[0]), k = path(kFiles[2]);
    CreateDataPack cd{CREATE_DATA_XB, 0, d.c_str(), 2, fields, 0x8B};
    if (engine_call(&cd) != 0 || !open_data()) return false;
    CreateIndexPack ci{CREATE_INDEX_XB, 0, k.c_str(), "NAME", data_, 1 | (1 << 16), 0, 0,
                       nullptr, 512};
    return engine_call(&ci) == 0 && open_index();
  }

  void shut_down() {
    XbPack exit_pack{EXIT_XB, 0};
    engine_call(&exit_pack);
  }

  // Step s draws its call from rng; the files it commits (FileBit), 0 for none.
  int step(std::mt19937 &rng) {
    int pick = static_cast<int>(rng() % 100);
    if (pick < 16) return add_record(rng);
    if (pick < 26) return add_memo(rng);
    if (pick < 34) return rewrite_record(rng);
    if (pick < 40) return mark_deleted(rng);
    if (pick < 54) return insert(rng);
    if (pick < 62) return update(rng);
    if (pick < 70) return handle_call(FLUSH_DATA_XB, data_, kData | kMemo);
    if (pick < 76) return handle_call(FLUSH_INDEX_XB, index_, kIndex);
    if (pick < 79) return access_call(PACK_RECORDS_XB, data_, 0, kData | kMemo);
    if (pick < 82) return access_call(REMOVE_LAST_RECORD_XB, data_, count_, kData | kMemo);
    if (pick < 86) return access_call(REINDEX_XB, index_, 0, kIndex);
    if (pick < 87) return handle_call(ZAP_DATA_XB, data_, kData | kMemo);
    if (pick < 88) return handle_call(ZAP_INDEX_XB, index_, kIndex);
    if (pick < 95) return locked_add(rng);
    return close_and_reopen() ? kAll : 0;
  }

  std::string path(const char *name) const { return dir_ + "/" + name; }

 private:
  bool open_data() {
    std::string d = path(kFiles[0]);
    OpenDataPack od{OPEN_DATA_XB, 0, 0, d.c_str(), static_cast<int32_t>(mode_)};
    if (engine_call(&od) != 0) return false;
    data_ = od.handle;
    return true;
  }
  bool open_index() {
    std::string k = path(kFiles[2]);
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, k.c_str(), static_cast<int32_t>(mode_), data_};
    if (engine_call(&oi) != 0) return false;
    index_ = oi.handle;
    return true;
  }
  // The work files of a reindex go beside the others (a killed child leaves them there).
  bool start() {
    InitPack init{INIT_XB, 0, 0, 0, 0, 0, nullptr};
    if (engine_call(&init) != 0) return false;
    set_sysvar(XB_SV_WORK_DIR, reinterpret_cast<intptr_t>(dir_.c_str()));
    return true;
  }
  // EXIT_XB closes every file: one commit of all of them.
  bool close_and_reopen() {
    shut_down();
    return start() && open_data() && open_index();
  }
  uint32_t record_count() {
    StatDataPack st{};
    st.func = STAT_DATA_XB;
    st.handle = data_;
    engine_call(&st);
    return static_cast<uint32_t>(st.record_count);
  }
  Bytes record(std::mt19937 &rng, int32_t memo_block = 0) {
    char text[32];
    std::snprintf(text, sizeof text, " %-12u%10d", static_cast<unsigned>(rng() % 5000),
                  memo_block);
    return Bytes(text, text + kRecordLen);
  }
  int handle_call(int32_t func, int32_t handle, int commits) {
    HandlePack p{func, 0, handle, 0};
    engine_call(&p);
    return commits;
  }
  int access_call(int32_t func, int32_t handle, int32_t recno, int commits) {
    AccessPack p{func, 0, handle, recno, nullptr, nullptr, nullptr};
    engine_call(&p);
    return commits;
  }
  int add_record(std::mt19937 &rng) {
    Bytes r = record(rng);
    AccessPack p{ADD_RECORD_XB, 0, data_, 0, r.data(), nullptr, nullptr};
    engine_call(&p);
    return 0;
  }
  int add_memo(std::mt19937 &rng) {
    Bytes memo(20 + rng() % 1500, static_cast<uint8_t>('a' + rng() % 26));
    MemoPack m{ADD_MEMO_XB, 0, data_, 0, memo.data(), 0, 0, static_cast<int32_t>(memo.size())};
    engine_call(&m);
    Bytes r = record(rng, m.block);
    AccessPack p{ADD_RECORD_XB, 0, data_, 0, r.data(), nullptr, nullptr};
    engine_call(&p);
    return 0;
  }
  int32_t some_record(std::mt19937 &rng) {
    count_ = static_cast<int32_t>(record_count());
    return count_ == 0 ? 1 : 1 + static_cast<int32_t>(rng() % count_);
  }
  int rewrite_record(std::mt19937 &rng) {
    int32_t recno = some_record(rng);
    Bytes r = record(rng);
    AccessPack p{UPDATE_RECORD_XB, 0, data_, recno, r.data(), nullptr, nullptr};
    engine_call(&p);
    return 0;
  }
  int mark_deleted(std::mt19937 &rng) {
    AccessPack p{DELETE_RECORD_XB, 0, data_, some_record(rng), nullptr, nullptr, nullptr};
    engine_call(&p);
    return 0;
  }
  // With system variable 37 the call is a commit point of every file.
  int with_write_through(std::mt19937 &rng, int32_t func, int32_t recno, bool may = true) {
    bool through = rng() % 2 == 0 && may;
    set_sysvar(XB_SV_WRITE_THROUGH, through ? 1 : 0);
    Bytes r = record(rng), key(64, 0);
    AccessPack p{func, 0, index_, recno, r.data(), key.data(), nullptr};
    engine_call(&p);
    set_sysvar(XB_SV_WRITE_THROUGH, 0);
    return through ? kAll : 0;
  }
  int insert(std::mt19937 &rng) { return with_write_through(rng, INSERT_XB, 0); }
  int update(std::mt19937 &rng) {
    int32_t recno = some_record(rng);
    return with_write_through(rng, UPDATE_XB, recno);
  }
  int locked_add(std::mt19937 &rng) {
    LockPack lock{LOCK_XB, 0, index_, 0, 0, 0, 0, nullptr};
    // A data file with unwritten header changes refuses the lock (8307): the index lock
    // taken before it is released again, a commit point of the index.
    if (int32_t failed = engine_call(&lock)) return failed < 0 ? kIndex : 0;
    with_write_through(rng, INSERT_XB, 0, false);  // one commit point: the release
    add_record(rng);
    LockPack unlock{UNLOCK_XB, 0, index_, 0, 0, 0, 0, nullptr};
    engine_call(&unlock);
    return kAll;  // the last release of the exclusive locks
  }

  std::string dir_;
  uint32_t mode_;
  int32_t data_ = 0, index_ = 0, count_ = 0;
};

// The states of each file at each of its commits, from a replay without the journal.
struct Replay {
  std::map<int, Bytes> states[3];  // by step
  const Bytes &at(int file, int step) const {
    auto it = states[file].upper_bound(step);
    return (--it)->second;
  }
};

inline Replay replay(const std::string &dir, uint32_t seed) {
  Replay r;
  ::mkdir(dir.c_str(), 0777);
  Run run(dir, XB_OPEN_EXCLUSIVE);
  EXPECT_TRUE(run.set_up());
  for (int f = 0; f < 3; ++f) r.states[f][0] = read_file(run.path(kFiles[f]));
  std::mt19937 rng(seed);
  for (int s = 1; s <= kSteps; ++s) {
    int commits = run.step(rng);
    for (int f = 0; f < 3; ++f) {
      if (commits & (1 << f)) r.states[f][s] = read_file(run.path(kFiles[f]));
    }
  }
  run.shut_down();
  return r;
}

}  // namespace journal_workload
}  // namespace tavrin_test
