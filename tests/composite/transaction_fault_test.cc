// Nothing lost and nothing half done under faults: INSERT_XB and UPDATE_XB over three indexes
// on two data files, with the k-th read, write, set-end, commit or allocation failing, or the
// k-th write torn (part of its bytes written, then a failure), for every k until the call
// succeeds; once for that call alone and once for every call from the k-th on, so that the
// roll-back meets the fault too. After each failed call the result names a pack and a side; a
// roll-back that succeeded leaves every data file as it was byte for byte and every index with
// its former keys and enumerators, sound; a roll-back that failed returns +1 or -1 with its
// code in the first pack. And a file that refuses every write (opened read-only) leaves all
// files as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "composite/transaction_fixture.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;

constexpr const char *kSceneFiles[] = {"P.DBF", "S.DBF", "SSN.IX3", "LNAME.IX3", "NAME.IX3"};

// The sign a roll-back code comes back with.
int32_t rollback_result(int32_t code) {
  switch (code) {
    case XB_INSERT_KEY_ROLLBACK: case XB_UPDATE_NEW_KEY_ROLLBACK: case XB_UPDATE_OLD_KEY_ROLLBACK:
      return 1;
    case XB_INSERT_DATA_ROLLBACK: case XB_UPDATE_RECORD_ROLLBACK:
      return -1;
    default:
      return 0;
  }
}

// How the seam breaks the k-th call of an operation: outright, or, for a write, torn after
// torn_len bytes.
struct SeamMode {
  const char *name;
  OsOp op;
  int32_t torn_len;  // -1: no byte of the call reaches the file
};

constexpr SeamMode kSeamModes[] = {
    {"read", OsOp::kRead, -1},
    {"write", OsOp::kWrite, -1},
    {"write torn after 3 bytes", OsOp::kWrite, 3},      // within a record and a node
    {"write torn after 300 bytes", OsOp::kWrite, 300},  // a whole record, part of a node
    {"set end", OsOp::kSetEnd, -1},
    {"commit", OsOp::kCommit, -1},
    {"allocation", OsOp::kAlloc, -1},
};

void arm(const SeamMode &mode, int nth, int32_t code, bool sticky) {
  if (mode.torn_len >= 0) tavrin::os_fault_arm_torn_write(nth, code, mode.torn_len, sticky);
  else tavrin::os_fault_arm(mode.op, nth, code, -1, sticky);
}

struct Sweep {
  int32_t func;
  SeamMode mode;
  bool sticky;
  bool write_through;
};

class TransactionFaults : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    fill_scene();
    close_all();
    for (const char *name : kSceneFiles) scene_[name] = read_file(path(name));
    open_all();
    before_ = capture();
    close_quietly();
  }

  void restore_scene() {
    for (const char *name : kSceneFiles) write_file(path(name), scene_[name]);
    open_all();
  }
  void close_quietly() {
    for (int32_t h : {ssn_, lname_, name_}) by_handle(CLOSE_INDEX_XB, h);
    for (int32_t h : {people_, stock_}) by_handle(CLOSE_DATA_XB, h);
  }

  // A new person with keys in both of its indexes, splitting the full leaf of SSN.IX3 and
  // enumerated in LNAME.IX3, and a stock item enumerated in the full root of NAME.IX3.
  void build_insert(PackList &l) {
    l.add(ssn_, 0, person(455, "SMITH"));
    l.add(lname_, XB_SAME_RECORD, person(455, "SMITH"));
    l.add(name_, 0, stock("C26", "BOLT"));
  }
  // Person 1 moves from the left leaf of SSN.IX3 into the full right one and from SMITH to
  // ADAMS; stock item 4 moves from BOLT to a new name.
  void build_update(PackList &l) {
    l.add(ssn_, 1, person(455, "ADAMS"));
    l.add(lname_, 1, person(455, "ADAMS"));
    l.add(name_, 4, stock("C4", "NUT99"));
  }

  void expect_success(int32_t func) {
    int added = func == INSERT_XB ? 1 : 0;
    EXPECT_EQ(before_.people_count + added, record_count(people_));
    EXPECT_EQ(before_.stock_count + added, record_count(stock_));
    EXPECT_EQ(before_.ssn_keys.size() + added, keys_of(ssn_).size());
    EXPECT_EQ(before_.lname_keys.size() + added, keys_of(lname_).size());
    EXPECT_EQ(before_.name_keys.size() + added, keys_of(name_).size());
    if (func == UPDATE_XB) {
      EXPECT_EQ(person(455, "ADAMS"), get_record(people_, 1, kPersonLength));
    }
    expect_all_sound();
  }

  // Runs the call once for every k until it succeeds; gives the roll-back codes met.
  std::set<int32_t> sweep(const Sweep &s) {
    std::set<int32_t> rollback_codes;
    const int32_t injected = s.mode.op == OsOp::kAlloc ? ENOMEM : EIO;
    for (int k = 1; k < 500; ++k) {
      SCOPED_TRACE("fault at call " + std::to_string(k));
      restore_scene();
      set_sysvar(XB_SV_WRITE_THROUGH, s.write_through ? 1 : 0);
      PackList list(s.func);
      if (s.func == INSERT_XB) build_insert(list);
      else build_update(list);
      int balance = alloc_balance();
      arm(s.mode, k, injected, s.sticky);
      int32_t result = list.call();
      bool fired = tavrin::os_fault_hits() > 0;
      tavrin::os_fault_disarm();
      set_sysvar(XB_SV_WRITE_THROUGH, 0);
      EXPECT_EQ(balance, alloc_balance()) << "the call kept engine memory";
      if (result == 0) {
        EXPECT_FALSE(fired) << "a failure was reported as success";
        expect_success(s.func);
        close_quietly();
        return rollback_codes;
      }
      EXPECT_TRUE(fired) << "failed without a fault: " << result << " " << list[0].stat;
      int32_t sign = rollback_result(list[0].stat);
      if (sign != 0) {
        EXPECT_EQ(sign, result);
        rollback_codes.insert(list[0].stat);
      } else {
        int32_t pack = result < 0 ? -result : result;
        EXPECT_GE(pack, 1);
        EXPECT_LE(pack, static_cast<int32_t>(list.size()));
        if (pack >= 1 && pack <= static_cast<int32_t>(list.size())) {
          EXPECT_EQ(injected, list[pack - 1].stat) << "pack " << pack;
        }
        expect_state(before_);
      }
      close_quietly();
      if (::testing::Test::HasFailure()) break;
    }
    ADD_FAILURE() << "the call never succeeded";
    return rollback_codes;
  }

  std::map<std::string, Bytes> scene_;
  SceneState before_;
};

// One fault at a time: every roll-back succeeds.
TEST_F(TransactionFaults, EveryFailureIsUndone) {
  for (int32_t func : {INSERT_XB, UPDATE_XB}) {
    for (bool through : {false, true}) {
      for (const SeamMode &mode : kSeamModes) {
        SCOPED_TRACE(std::string(func == INSERT_XB ? "INSERT_XB" : "UPDATE_XB") + ", " +
                     mode.name + (through ? ", item 37 set" : ""));
        std::set<int32_t> codes = sweep({func, mode, false, through});
        EXPECT_TRUE(codes.empty());
        if (HasFailure()) return;
      }
    }
  }
}

// Faults from the k-th call on: a roll-back that meets them fails with its own code and sign,
// and every roll-back step is seen failing somewhere in the sweep.
TEST_F(TransactionFaults, FailingRollBacksReturnPlusOrMinusOne) {
  const std::set<int32_t> expected[] = {
      {XB_INSERT_KEY_ROLLBACK, XB_INSERT_DATA_ROLLBACK},
      {XB_UPDATE_RECORD_ROLLBACK, XB_UPDATE_NEW_KEY_ROLLBACK, XB_UPDATE_OLD_KEY_ROLLBACK}};
  int n = 0;
  for (int32_t func : {INSERT_XB, UPDATE_XB}) {
    std::set<int32_t> seen;
    for (bool through : {false, true}) {
      for (const SeamMode &mode : kSeamModes) {
        SCOPED_TRACE(std::string(func == INSERT_XB ? "INSERT_XB" : "UPDATE_XB") + ", " +
                     mode.name + (through ? ", item 37 set" : "") + ", sticky");
        std::set<int32_t> codes = sweep({func, mode, true, through});
        seen.insert(codes.begin(), codes.end());
        if (HasFailure()) return;
      }
    }
    EXPECT_EQ(expected[n++], seen);
  }
}

// A file that refuses every write, as one opened read-only does: the failure lasts through the
// roll-back, which must still leave every file as it was, byte for byte.
class LastingFaults : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    add_record(people_, person(10, "SMITH"), {ssn_, lname_});
    add_record(people_, person(20, "JONES"), {ssn_, lname_});
    add_record(people_, person(30, "BROWN"), {ssn_, lname_});
    close_all();
    for (const char *name : kSceneFiles) before_[name] = read_file(path(name));
  }

  void close_quietly() {
    for (int32_t h : {ssn_, lname_, name_}) by_handle(CLOSE_INDEX_XB, h);
    for (int32_t h : {people_, stock_}) by_handle(CLOSE_DATA_XB, h);
  }

  std::map<std::string, Bytes> before_;
};

struct LastingCase {
  const char *what;
  int32_t func;
  int32_t people_mode;  // open modes of P.DBF and SSN.IX3
  int32_t ssn_mode;
  std::function<void(PackList &, int32_t ssn, int32_t lname)> build;
  int32_t result;       // the failing pack's position; its field 1 holds EBADF
};

TEST_F(LastingFaults, RollBackThroughAFileThatRefusesWritesLeavesEveryFileAsItWas) {
  constexpr int32_t kReadOnly = 0x40;
  const LastingCase cases[] = {
      // The key pass moves both keys of record 2, then its rewrite fails, and so does the
      // rewrite of its saved copy: nothing of the record was changed, the keys go back.
      {"UPDATE_XB, data file read-only", UPDATE_XB, kReadOnly, 66,
       [](PackList &l, int32_t ssn, int32_t lname) {
         l.add(ssn, 2, person(25, "ADAMS"));
         l.add(lname, 2, person(25, "ADAMS"));
       },
       -1},
      // The first delete of a key fails, its node write-back too: the node never changed.
      {"UPDATE_XB, index read-only", UPDATE_XB, 66, kReadOnly,
       [](PackList &l, int32_t ssn, int32_t) { l.add(ssn, 2, person(25, "JONES")); }, 1},
      {"UPDATE_XB, second index read-only", UPDATE_XB, 66, kReadOnly,
       [](PackList &l, int32_t ssn, int32_t lname) {
         l.add(lname, 2, person(25, "ADAMS"));
         l.add(ssn, 2, person(25, "ADAMS"));
       },
       2},
      // The record is appended, its key store fails, and so does the write-back of the nodes
      // it would have changed: none of them changed, the appended record is cut off.
      {"INSERT_XB, index read-only", INSERT_XB, 66, kReadOnly,
       [](PackList &l, int32_t ssn, int32_t) { l.add(ssn, 0, person(40, "GREEN")); }, 1},
      {"INSERT_XB, second index read-only", INSERT_XB, 66, kReadOnly,
       [](PackList &l, int32_t ssn, int32_t lname) {
         l.add(lname, 0, person(40, "GREEN"));
         l.add(ssn, XB_SAME_RECORD, person(40, "GREEN"));
       },
       2},
  };
  for (const LastingCase &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *name : kSceneFiles) write_file(path(name), before_[name]);
    people_ = open_data("P.DBF", c.people_mode);
    stock_ = open_data("S.DBF");
    ssn_ = open_index("SSN.IX3", people_, c.ssn_mode);
    lname_ = open_index("LNAME.IX3", people_);
    name_ = open_index("NAME.IX3", stock_);
    PackList list(c.func);
    c.build(list, ssn_, lname_);
    EXPECT_EQ(c.result, list.call());
    int32_t pack = c.result < 0 ? -c.result : c.result;
    EXPECT_EQ(EBADF, list[pack - 1].stat);
    expect_all_sound();
    EXPECT_EQ(3u, record_count(people_));
    close_all();
    for (const char *name : kSceneFiles) EXPECT_EQ(before_[name], read_file(path(name))) << name;
  }
}

// A write torn part-way and every later write to the same file failing: what the roll-back
// cannot put back is reported, and what it can is back.
TEST_F(LastingFaults, ATornWriteThatCannotBeUndoneIsReported) {
  constexpr int32_t kTorn = 12;  // into the SSN and LNAME fields, past the node count
  for (int32_t func : {UPDATE_XB, INSERT_XB}) {
    SCOPED_TRACE(func == UPDATE_XB ? "UPDATE_XB, P.DBF torn" : "INSERT_XB, SSN.IX3 torn");
    for (const char *name : kSceneFiles) write_file(path(name), before_[name]);
    open_all();
    std::vector<KeyEntry> ssn_before = keys_of(ssn_), lname_before = keys_of(lname_);
    PackList list(func);
    Bytes changed = person(25, "ADAMS");
    if (func == UPDATE_XB) {
      list.add(ssn_, 2, changed);
      list.add(lname_, 2, changed);
    } else {
      list.add(ssn_, 0, person(40, "GREEN"));
    }
    tavrin::os_fault_arm_torn_write(1, EIO, kTorn, true, func == UPDATE_XB ? people_ : ssn_);
    int32_t result = list.call();
    tavrin::os_fault_disarm();
    if (func == UPDATE_XB) {
      // Both keys go back; the record, neither old nor new, is what the roll-back reports.
      EXPECT_EQ(-1, result);
      EXPECT_EQ(XB_UPDATE_RECORD_ROLLBACK, list[0].stat);
      EXPECT_TRUE(ssn_before == keys_of(ssn_));
      EXPECT_TRUE(lname_before == keys_of(lname_));
      Bytes torn = get_record(people_, 2, kPersonLength);
      Bytes expected = person(20, "JONES");
      std::copy(changed.begin(), changed.begin() + kTorn, expected.begin());
      EXPECT_EQ(expected, torn);
      close_all();
      for (const char *name : {"SSN.IX3", "LNAME.IX3", "S.DBF", "NAME.IX3"}) {
        EXPECT_EQ(before_[name], read_file(path(name))) << name;
      }
    } else {
      // The node the store tore cannot be put back: the key roll-back failed.
      EXPECT_EQ(1, result);
      EXPECT_EQ(XB_INSERT_KEY_ROLLBACK, list[0].stat);
      close_quietly();
    }
  }
}

}  // namespace
}  // namespace tavrin_test
