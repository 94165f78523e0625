// LOCK_XB, UNLOCK_XB and RELOCK_XB over pack lists: counts when packs share a data file, the
// undo after a failing step in either phase with the signed position of the failing pack,
// the early stops of UNLOCK_XB, relocks over a list, and the list length limit.
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lock/lock_fixture.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;

constexpr int32_t kUntouched = 77;

class LockList : public LockTest {
 protected:
  // Tables A, B and C beside the fixture's table; A holds one record, written.
  void open_three() {
    for (int i = 0; i < 3; ++i) {
      abc_[i] = table_in(dir_, std::string(1, static_cast<char>('A' + i)));
      ASSERT_EQ(0, create_table(&abc_[i]));
      ASSERT_EQ(0, open_table(&abc_[i]));
    }
    ASSERT_EQ(0, add_with_keys(abc_[0], 1));
    ASSERT_EQ(0, close_table(&abc_[0]));
    ASSERT_EQ(0, open_table(&abc_[0]));
  }
  // One pack per table on its SSN index; pack 1 asks for record 1 of A only.
  std::vector<LockPack> three_packs() {
    std::vector<LockPack> packs = {lock_pack(abc_[0].ssn, kExclusive, kExclusive, 1, 1),
                                   lock_pack(abc_[1].ssn), lock_pack(abc_[2].ssn)};
    for (LockPack &p : packs) p.stat = kUntouched;
    return packs;
  }
  void expect_nothing_locked_but(const std::string &held_path = "") {
    for (const Table &t : abc_) {
      for (const std::string *path : {&t.data_path, &t.ssn_path}) {
        if (*path != held_path) {
          EXPECT_TRUE(whole_file_free(*path)) << *path;
        }
      }
      EXPECT_EQ(0, index_state(t.ssn).lock_count) << t.ssn_path;
      EXPECT_EQ(0, data_state(t.data).lock_count) << t.data_path;
    }
  }
  Table abc_[3];
};

TEST_F(LockList, PacksSharingADataFileCountItOncePerPack) {
  std::vector<LockPack> both = {lock_pack(t_.ssn), lock_pack(t_.name)};
  ASSERT_EQ(0, list_call(LOCK_XB, &both));
  EXPECT_EQ(1, index_state(t_.ssn).lock_count);
  EXPECT_EQ(1, index_state(t_.name).lock_count);
  EXPECT_EQ(2, data_state(t_.data).lock_count);
  ASSERT_EQ(0, add_with_keys(t_, 1));

  // The data file is released, and its header written, at the second pack.
  std::vector<LockPack> first = {lock_pack(t_.ssn)};
  ASSERT_EQ(0, list_call(UNLOCK_XB, &first));
  EXPECT_EQ(1, data_state(t_.data).lock_count);
  EXPECT_FALSE(whole_file_free(t_.data_path));
  EXPECT_EQ(0u, u32_at(read_file(t_.data_path), 4));
  std::vector<LockPack> second = {lock_pack(t_.name)};
  ASSERT_EQ(0, list_call(UNLOCK_XB, &second));
  EXPECT_EQ((LockState{0, 0, 1}), data_state(t_.data));
  EXPECT_EQ(1u, u32_at(read_file(t_.data_path), 4));

  // The same over the whole list in one call.
  ASSERT_EQ(0, list_call(LOCK_XB, &both));
  ASSERT_EQ(0, list_call(UNLOCK_XB, &both));
  for (const std::string *path : {&t_.data_path, &t_.ssn_path, &t_.name_path}) {
    EXPECT_TRUE(whole_file_free(*path)) << *path;
  }
  EXPECT_EQ((LockState{0, 0, 1}), data_state(t_.data));
  EXPECT_EQ((LockState{0, 0, 1}), index_state(t_.ssn));
  EXPECT_EQ((LockState{0, 0, 1}), index_state(t_.name));
}

TEST_F(LockList, DataPhaseFailureAtPackTwoUndoesEverything) {
  open_three();
  int32_t unbound = 0;
  CreateIndexPack c{CREATE_INDEX_XB, 0, nullptr, "num", -1, 1 | (8 << 8), 0, 0, nullptr, 512};
  std::string unbound_path = dir_.file("U.IX3");
  c.name = unbound_path.c_str();
  ASSERT_EQ(0, engine_call(&c));
  ASSERT_EQ(0, open_index_file(unbound_path, -1, &unbound));
  int32_t other_b = 0;
  ASSERT_EQ(0, open_data_file(abc_[1].data_path, &other_b));

  struct Case {
    const char *what;
    int32_t rc;
    void (*prepare)(Table *, std::vector<LockPack> *, int32_t unbound, int32_t other_b);
    void (*restore)(Table *, int32_t other_b);
  };
  const Case cases[] = {
      {"B's data file held through another handle", EAGAIN,
       [](Table *, std::vector<LockPack> *, int32_t, int32_t other) {
         ASSERT_EQ(0, lock_call(LOCK_DATA_XB, other));
       },
       [](Table *, int32_t other) { ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, other)); }},
      {"B's data file with a record not yet written", XB_HEADER_CHANGED,
       [](Table *b, std::vector<LockPack> *, int32_t, int32_t) {
         std::vector<uint8_t> rec = demo_record(5);
         AccessPack add{ADD_RECORD_XB, 0, b->data, 0, rec.data(), nullptr, nullptr};
         ASSERT_EQ(0, engine_call(&add));
       },
       [](Table *b, int32_t) {
         AccessPack remove{REMOVE_LAST_RECORD_XB, 0, b->data, 1, nullptr, nullptr,
                           nullptr};
         ASSERT_EQ(0, close_file(FLUSH_DATA_XB, b->data));
         ASSERT_EQ(0, engine_call(&remove));
       }},
      {"a record range of B above its record count", XB_BAD_RECORD_NUMBER,
       [](Table *, std::vector<LockPack> *packs, int32_t, int32_t) {
         (*packs)[1].first_record = 1;
         (*packs)[1].record_count = 1;
       },
       [](Table *, int32_t) {}},
      {"an index bound to no data file", XB_NOT_OPEN,
       [](Table *, std::vector<LockPack> *packs, int32_t unbound, int32_t) {
         (*packs)[1].handle = unbound;
       },
       [](Table *, int32_t) {}},
      {"a lock the system refuses", ENOLCK,
       [](Table *, std::vector<LockPack> *, int32_t, int32_t) {
         tavrin::os_fault_arm(OsOp::kLock, 5, ENOLCK);  // three index locks, A's range, B
       },
       [](Table *, int32_t) {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LockPack> packs = three_packs();
    c.prepare(&abc_[1], &packs, unbound, other_b);
    EXPECT_EQ(-2, list_call(LOCK_XB, &packs));
    tavrin::os_fault_disarm();
    EXPECT_EQ(c.rc, packs[1].stat);
    EXPECT_EQ(0, packs[0].stat);
    EXPECT_EQ(0, packs[2].stat);
    expect_nothing_locked_but(c.rc == EAGAIN ? abc_[1].data_path : "");
    EXPECT_EQ(0, index_state(unbound).lock_count);
    c.restore(&abc_[1], other_b);
  }
  EXPECT_EQ(0, close_file(CLOSE_DATA_XB, other_b));
  EXPECT_EQ(0, close_file(CLOSE_INDEX_XB, unbound));
}

TEST_F(LockList, IndexPhaseFailureReleasesTheIndexesBeforeIt) {
  open_three();
  int32_t other_b = 0;
  ASSERT_EQ(0, open_index_file(abc_[1].ssn_path, abc_[1].data, &other_b));
  ASSERT_EQ(0, lock_call(LOCK_INDEX_XB, other_b, kShared));
  std::vector<LockPack> packs = three_packs();
  EXPECT_EQ(2, list_call(LOCK_XB, &packs));
  EXPECT_EQ(0, packs[0].stat);
  EXPECT_EQ(EAGAIN, packs[1].stat);
  EXPECT_EQ(kUntouched, packs[2].stat);
  expect_nothing_locked_but(abc_[1].ssn_path);
  EXPECT_EQ(0, close_file(CLOSE_INDEX_XB, other_b));

  // A handle that is not an index, and one that is not open.
  packs = three_packs();
  packs[0].handle = abc_[0].data;
  EXPECT_EQ(1, list_call(LOCK_XB, &packs));
  EXPECT_EQ(XB_WRONG_KIND, packs[0].stat);
  packs = three_packs();
  packs[2].handle = 999;
  EXPECT_EQ(3, list_call(LOCK_XB, &packs));
  EXPECT_EQ(XB_NOT_OPEN, packs[2].stat);
  expect_nothing_locked_but();
}

TEST_F(LockList, UnlockStopsAtTheFirstFailingPack) {
  open_three();
  std::vector<LockPack> packs = three_packs();
  packs[0].first_record = 0;  // whole files everywhere
  ASSERT_EQ(0, list_call(LOCK_XB, &packs));

  // Index phase: pack 2 names no open file; pack 3 and every data file stay locked.
  std::vector<LockPack> unlock = packs;
  unlock[1].handle = 999;
  EXPECT_EQ(2, list_call(UNLOCK_XB, &unlock));
  EXPECT_EQ(XB_NOT_OPEN, unlock[1].stat);
  EXPECT_EQ(0, index_state(abc_[0].ssn).lock_count);
  EXPECT_EQ(1, index_state(abc_[1].ssn).lock_count);
  EXPECT_EQ(1, index_state(abc_[2].ssn).lock_count);
  for (const Table &t : abc_) EXPECT_EQ(1, data_state(t.data).lock_count);

  // Data phase: pack 2 asks to release a range of B that has no records; B's and C's data
  // files stay locked.
  ASSERT_EQ(0, list_call(UNLOCK_XB, &packs));
  ASSERT_EQ(0, list_call(LOCK_XB, &packs));
  unlock = packs;
  unlock[1].first_record = 5;
  unlock[1].record_count = 1;
  EXPECT_EQ(-2, list_call(UNLOCK_XB, &unlock));
  EXPECT_EQ(XB_BAD_RECORD_NUMBER, unlock[1].stat);
  for (const Table &t : abc_) EXPECT_EQ(0, index_state(t.ssn).lock_count);
  EXPECT_EQ(0, data_state(abc_[0].data).lock_count);
  EXPECT_EQ(1, data_state(abc_[1].data).lock_count);
  EXPECT_EQ(1, data_state(abc_[2].data).lock_count);
}

TEST_F(LockList, RelockChangesTheKindOfEveryFileAndWritesFirst) {
  open_three();
  std::vector<LockPack> packs = {lock_pack(abc_[1].ssn), lock_pack(abc_[2].ssn)};
  ASSERT_EQ(0, list_call(LOCK_XB, &packs));
  ASSERT_EQ(0, add_with_keys(abc_[1], 1));
  for (LockPack &p : packs) p.index_kind = p.data_kind = kShared;
  ASSERT_EQ(0, list_call(RELOCK_XB, &packs));
  EXPECT_EQ(1u, u32_at(read_file(abc_[1].data_path), 4));
  EXPECT_EQ(1u, u32_at(read_file(abc_[1].ssn_path), 12));
  for (int i : {1, 2}) {
    EXPECT_EQ(XB_STATE_LOCKED | XB_STATE_SHARED, data_state(abc_[i].data).state);
    EXPECT_EQ(XB_STATE_LOCKED | XB_STATE_SHARED, index_state(abc_[i].ssn).state);
    EXPECT_EQ(1, data_state(abc_[i].data).lock_count);
    EXPECT_EQ(F_RDLCK, probe(abc_[i].data_path, 0, 1).l_type);
  }
  // A relock of a list with an unlocked index fails there, and releases the indexes before it.
  std::vector<LockPack> with_unlocked = {lock_pack(abc_[1].ssn), lock_pack(abc_[0].ssn)};
  EXPECT_EQ(2, list_call(RELOCK_XB, &with_unlocked));
  EXPECT_EQ(XB_NOT_LOCKED, with_unlocked[1].stat);
  EXPECT_EQ(0, index_state(abc_[1].ssn).lock_count);
  EXPECT_EQ(1, data_state(abc_[1].data).lock_count);
}

TEST_F(LockList, MoreThan256PacksChangeNothing) {
  std::vector<LockPack> packs(257, lock_pack(t_.ssn));
  for (int32_t func : {LOCK_XB, RELOCK_XB, UNLOCK_XB}) {
    SCOPED_TRACE(func);
    for (LockPack &p : packs) p.stat = kUntouched;
    EXPECT_EQ(257, list_call(func, &packs));
    EXPECT_EQ(XB_LIST_TOO_LONG, packs[256].stat);
    EXPECT_EQ(kUntouched, packs[1].stat);
    EXPECT_EQ((LockState{0, 0, 0}), index_state(t_.ssn));
  }
  packs.resize(256);
  EXPECT_EQ(0, list_call(LOCK_XB, &packs));
  EXPECT_EQ(256, index_state(t_.ssn).lock_count);
  EXPECT_EQ(256, data_state(t_.data).lock_count);
  EXPECT_EQ(0, list_call(UNLOCK_XB, &packs));
  EXPECT_TRUE(whole_file_free(t_.data_path));
}

// Every system call a LOCK_XB makes, failed in turn: the list either succeeds or names the
// pack whose step got the code, and what it took before is given back.
TEST_F(LockList, AnyFailingCallOfALockLeavesNothingLocked) {
  open_three();
  for (OsOp op : {OsOp::kLock, OsOp::kRead}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << "operation " << static_cast<int>(op) << " call " << nth);
      std::vector<LockPack> packs = three_packs();
      tavrin::os_fault_arm(op, nth, EIO);
      int32_t position = list_call(LOCK_XB, &packs);
      bool fired = tavrin::os_fault_hits() != 0;
      tavrin::os_fault_disarm();
      if (!fired) {
        ASSERT_EQ(0, position);
        ASSERT_EQ(0, list_call(UNLOCK_XB, &packs));
        break;
      }
      ASSERT_NE(0, position);
      EXPECT_EQ(EIO, packs[std::abs(position) - 1].stat);
      expect_nothing_locked_but();
    }
  }
}

// Every system call of an UNLOCK_XB that writes headers, failed in turn: whatever it left
// held, the same call made again writes the headers and frees every file.
TEST_F(LockList, ReleasingAgainAfterAnyFailingCallWritesEverything) {
  std::vector<LockPack> packs = {lock_pack(t_.ssn), lock_pack(t_.name)};
  int n = 0;
  for (OsOp op : {OsOp::kWrite, OsOp::kSetEnd, OsOp::kCommit, OsOp::kLock}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << "operation " << static_cast<int>(op) << " call " << nth);
      ASSERT_EQ(0, list_call(LOCK_XB, &packs));
      ASSERT_EQ(0, add_with_keys(t_, ++n));
      tavrin::os_fault_arm(op, nth, EIO);
      int32_t position = list_call(UNLOCK_XB, &packs);
      bool fired = tavrin::os_fault_hits() != 0;
      tavrin::os_fault_disarm();
      if (fired) {
        ASSERT_NE(0, position);
        EXPECT_EQ(EIO, packs[std::abs(position) - 1].stat);
        EXPECT_EQ(0, list_call(UNLOCK_XB, &packs));
      } else {
        EXPECT_EQ(0, position);
      }
      std::vector<uint8_t> data = read_file(t_.data_path);
      EXPECT_EQ(static_cast<uint32_t>(n), u32_at(data, 4));
      EXPECT_EQ(kDemoHeaderLength + n * kDemoRecordLength + 1, data.size());
      EXPECT_EQ(static_cast<uint32_t>(n), u32_at(read_file(t_.ssn_path), 12));
      EXPECT_EQ(static_cast<uint32_t>(n), u32_at(read_file(t_.name_path), 12));
      EXPECT_EQ((LockState{0, 0, n}), data_state(t_.data));
      for (const std::string *path : {&t_.data_path, &t_.ssn_path, &t_.name_path}) {
        EXPECT_TRUE(whole_file_free(*path)) << *path;
      }
      if (!fired) break;
    }
  }
}

}  // namespace
}  // namespace tavrin_test
