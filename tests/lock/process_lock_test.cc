// Locks between real processes: a peer forked from the test holds or releases locks through
// its own engine while the test's engine asks for them. Refusals come at once with EAGAIN;
// shared holders coexist; what one process adds and releases exclusively the other sees at
// its first lock; a shared release writes nothing; a relock to shared writes first; a killed
// holder's locks go with it. The peers open the files through the second mount when the suites
// run on a shared file system, as another machine would.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "index/index.h"
#include "lock/lock_fixture.h"
#include "lock/peer.h"

namespace tavrin_test {
namespace {

class ProcessLock : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    t_ = table_in(dir_);
    ASSERT_EQ(0, create_table(&t_));
  }
  // The test's own handles, opened once the peers are forked.
  void open_own() { ASSERT_EQ(0, open_table(&t_)); }

  static int32_t list_of(int32_t func, std::vector<LockPack> packs) {
    return list_call(func, &packs);
  }

  // The steps of a peer that opens mine, locks it with both its indexes, adds records 1 to 3
  // with their keys and unlocks, one step a request.
  enum AdderStep { kOpen, kLock, kAddThree, kUnlock };
  static std::vector<Peer::Step> three_record_adder(Table &mine) {
    return {[&mine] { return open_table(&mine); },
            [&mine] { return list_of(LOCK_XB, {lock_pack(mine.ssn), lock_pack(mine.name)}); },
            [&mine] {
              for (int n = 1; n <= 3; ++n) {
                if (int32_t rc = add_with_keys(mine, n)) return rc;
              }
              return 0;
            },
            [&mine] { return list_of(UNLOCK_XB, {lock_pack(mine.ssn), lock_pack(mine.name)}); }};
  }
  static int32_t add_plain_record(int32_t data, int n) {
    std::vector<uint8_t> rec = demo_record(n);
    AccessPack add{ADD_RECORD_XB, 0, data, 0, rec.data(), nullptr, nullptr};
    return engine_call(&add);
  }

  Table t_;
};

TEST_F(ProcessLock, HeldRangesRefuseTheOtherProcessAtOnce) {
  Table mine = on_other_mount(t_);  // the peer's own copy after the fork
  enum { kOpen, kLockIndex, kLockData, kUnlockIndex, kUnlockData };
  Peer peer({[&] { return open_table(&mine); },
             [&] { return lock_call(LOCK_INDEX_XB, mine.ssn); },
             [&] { return lock_call(LOCK_DATA_XB, mine.data); },
             [&] { return lock_call(UNLOCK_INDEX_XB, mine.ssn); },
             [&] { return lock_call(UNLOCK_DATA_XB, mine.data); }});
  open_own();
  ASSERT_EQ(0, peer.run(kOpen));
  ASSERT_EQ(0, peer.run(kLockIndex));
  ASSERT_EQ(0, peer.run(kLockData));

  EXPECT_EQ(EAGAIN, lock_call(LOCK_INDEX_XB, t_.ssn));
  EXPECT_EQ(EAGAIN, lock_call(LOCK_INDEX_XB, t_.ssn, kShared));
  EXPECT_EQ(EAGAIN, lock_call(LOCK_DATA_XB, t_.data, kShared));
  std::vector<LockPack> packs = {lock_pack(t_.ssn)};
  EXPECT_EQ(1, list_call(LOCK_XB, &packs));
  EXPECT_EQ(EAGAIN, packs[0].stat);
  EXPECT_EQ((LockState{0, 0, 0}), index_state(t_.ssn));

  // With the index free, the list fails on the data file and lets the index go again.
  ASSERT_EQ(0, peer.run(kUnlockIndex));
  EXPECT_EQ(-1, list_call(LOCK_XB, &packs));
  EXPECT_EQ(EAGAIN, packs[0].stat);
  EXPECT_EQ((LockState{0, 0, 0}), index_state(t_.ssn));
  EXPECT_TRUE(whole_file_free(t_.ssn_path));

  ASSERT_EQ(0, peer.run(kUnlockData));
  EXPECT_EQ(0, list_call(LOCK_XB, &packs));
  EXPECT_EQ(EAGAIN, peer.run(kLockIndex));
  EXPECT_EQ(EAGAIN, peer.run(kLockData));
  EXPECT_EQ(0, list_call(UNLOCK_XB, &packs));
  EXPECT_EQ(0, peer.run(kLockIndex));
}

TEST_F(ProcessLock, SharedHoldersCoexist) {
  Table mine = on_other_mount(t_);
  enum { kOpen, kLockShared, kRelockExclusive, kUnlock };
  Peer peer({[&] { return open_table(&mine); },
             [&] { return list_of(LOCK_XB, {lock_pack(mine.ssn, kShared, kShared)}); },
             [&] { return list_of(RELOCK_XB, {lock_pack(mine.ssn)}); },
             [&] { return list_of(UNLOCK_XB, {lock_pack(mine.ssn)}); }});
  open_own();
  ASSERT_EQ(0, peer.run(kOpen));
  ASSERT_EQ(0, peer.run(kLockShared));

  std::vector<LockPack> packs = {lock_pack(t_.ssn, kShared, kShared)};
  ASSERT_EQ(0, list_call(LOCK_XB, &packs));
  EXPECT_EQ(XB_STATE_LOCKED | XB_STATE_SHARED, data_state(t_.data).state);
  // Neither may make its lock exclusive while the other shares the file; a refused relock
  // keeps the shared lock.
  EXPECT_EQ(EAGAIN, lock_call(RELOCK_DATA_XB, t_.data, kExclusive));
  EXPECT_EQ(XB_STATE_LOCKED | XB_STATE_SHARED, data_state(t_.data).state);
  EXPECT_EQ(1, peer.run(kRelockExclusive));

  ASSERT_EQ(0, list_call(UNLOCK_XB, &packs));
  EXPECT_EQ(0, peer.run(kRelockExclusive));
  EXPECT_EQ(EAGAIN, lock_call(LOCK_DATA_XB, t_.data, kShared));
  EXPECT_EQ(0, peer.run(kUnlock));
}

TEST_F(ProcessLock, RecordsAddedAndReleasedAreSeenAtTheOthersFirstLock) {
  Table mine = on_other_mount(t_);
  Peer peer(three_record_adder(mine));
  open_own();
  ASSERT_EQ(0, peer.run(kOpen));
  ASSERT_EQ(0, peer.run(kLock));
  ASSERT_EQ(0, peer.run(kAddThree));
  EXPECT_EQ(EAGAIN, lock_call(LOCK_DATA_XB, t_.data, kShared));
  ASSERT_EQ(0, peer.run(kUnlock));

  // The release wrote the header, the end-of-file byte and the cut.
  std::vector<uint8_t> bytes = read_file(t_.data_path);
  ASSERT_EQ(kDemoHeaderLength + 3 * kDemoRecordLength + 1, bytes.size());
  EXPECT_EQ(3u, u32_at(bytes, 4));
  EXPECT_EQ(0x1A, bytes.back());

  EXPECT_EQ(0, data_state(t_.data).records);  // nothing is read before the lock
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data, kShared));
  EXPECT_EQ(3, data_state(t_.data).records);
  std::vector<uint8_t> rec(kDemoRecordLength);
  AccessPack get{GET_RECORD_XB, 0, t_.data, 3, rec.data(), nullptr, nullptr};
  ASSERT_EQ(0, engine_call(&get));
  EXPECT_EQ(demo_record(3), rec);

  EXPECT_EQ(0, index_state(t_.name).records);
  ASSERT_EQ(0, lock_call(LOCK_INDEX_XB, t_.name, kShared));
  EXPECT_EQ(3, index_state(t_.name).records);
  uint8_t key[64] = {};
  AccessPack first{FIRST_KEY_XB, 0, t_.name, 0, nullptr, key, nullptr};
  ASSERT_EQ(0, engine_call(&first));
  EXPECT_EQ(0, std::memcmp(key, "LAST1           ", 16));
  EXPECT_EQ(1, first.recno);
  EXPECT_EQ(0, lock_call(UNLOCK_INDEX_XB, t_.name));
  EXPECT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));

  // The same through a list, on the other index.
  std::vector<LockPack> packs = {lock_pack(t_.ssn, kShared, kShared)};
  ASSERT_EQ(0, list_call(LOCK_XB, &packs));
  EXPECT_EQ(3, index_state(t_.ssn).records);
  EXPECT_EQ(0, list_call(UNLOCK_XB, &packs));
}

TEST_F(ProcessLock, SharedReleaseLeavesNothingForTheOtherToSee) {
  Table mine = on_other_mount(t_);
  enum { kOpen, kLockShared, kAdd, kUnlock, kLockExclusive, kFlush };
  Peer peer({[&] { return open_table(&mine); },
             [&] { return lock_call(LOCK_DATA_XB, mine.data, kShared); },
             [&] { return add_plain_record(mine.data, 1); },
             [&] { return lock_call(UNLOCK_DATA_XB, mine.data); },
             [&] { return lock_call(LOCK_DATA_XB, mine.data); },
             [&] { return close_file(FLUSH_DATA_XB, mine.data); }});
  open_own();
  ASSERT_EQ(0, peer.run(kOpen));
  ASSERT_EQ(0, peer.run(kLockShared));
  ASSERT_EQ(0, peer.run(kAdd));
  // Read where the peer wrote: another client need not see writes made under no lock.
  std::vector<uint8_t> before = read_file(mine.data_path);
  ASSERT_EQ(0, peer.run(kUnlock));
  EXPECT_EQ(before, read_file(mine.data_path));
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data));
  EXPECT_EQ(0, data_state(t_.data).records);
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
  // The peer's own header still has the change, so its next first lock is refused.
  EXPECT_EQ(XB_HEADER_CHANGED, peer.run(kLockExclusive));
  ASSERT_EQ(0, peer.run(kFlush));
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data, kShared));
  EXPECT_EQ(1, data_state(t_.data).records);
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
}

TEST_F(ProcessLock, RelockToSharedWritesFirstSoTheOtherReadsIt) {
  Table mine = on_other_mount(t_);
  enum { kOpen, kLock, kAddTwo, kRelockShared, kUnlock };
  Peer peer({[&] { return open_table(&mine); },
             [&] { return lock_call(LOCK_DATA_XB, mine.data); },
             [&] {
               int32_t rc = add_plain_record(mine.data, 1);
               return rc != 0 ? rc : add_plain_record(mine.data, 2);
             },
             [&] { return lock_call(RELOCK_DATA_XB, mine.data, kShared); },
             [&] { return lock_call(UNLOCK_DATA_XB, mine.data); }});
  open_own();
  ASSERT_EQ(0, peer.run(kOpen));
  ASSERT_EQ(0, peer.run(kLock));
  ASSERT_EQ(0, peer.run(kAddTwo));
  EXPECT_EQ(EAGAIN, lock_call(LOCK_DATA_XB, t_.data, kShared));
  ASSERT_EQ(0, peer.run(kRelockShared));
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data, kShared));
  EXPECT_EQ(2, data_state(t_.data).records);
  EXPECT_EQ(EAGAIN, lock_call(RELOCK_DATA_XB, t_.data, kExclusive));
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
  EXPECT_EQ(0, peer.run(kUnlock));
}

TEST_F(ProcessLock, AKilledHolderLosesItsLocksAndKeepsWhatItReleased) {
  Table mine = on_other_mount(t_);
  Peer peer(three_record_adder(mine));
  open_own();
  ASSERT_EQ(0, peer.run(kOpen));
  ASSERT_EQ(0, peer.run(kLock));
  ASSERT_EQ(0, peer.run(kAddThree));
  ASSERT_EQ(0, peer.run(kUnlock));
  ASSERT_EQ(0, peer.run(kLock));
  std::vector<LockPack> packs = {lock_pack(t_.ssn), lock_pack(t_.name)};
  EXPECT_EQ(1, list_call(LOCK_XB, &packs));
  peer.kill_now();

  // The locks go with the process; a network client tells its server a moment later, so
  // the lock is tried a bounded number of times.
  int32_t position = list_call(LOCK_XB, &packs);
  for (int tries = 0; position != 0 && tries < 300; ++tries) {
    ASSERT_EQ(EAGAIN, packs[std::abs(position) - 1].stat);
    usleep(10000);
    position = list_call(LOCK_XB, &packs);
  }
  ASSERT_EQ(0, position) << "the killed holder's locks stayed";
  EXPECT_EQ(3, data_state(t_.data).records);
  for (int n = 4; n <= 5; ++n) ASSERT_EQ(0, add_with_keys(t_, n));
  ASSERT_EQ(0, list_call(UNLOCK_XB, &packs));

  ASSERT_EQ(0, close_table(&t_));
  ASSERT_EQ(0, open_table(&t_));
  std::vector<LockPack> shared = {lock_pack(t_.ssn, kShared, kShared),
                                  lock_pack(t_.name, kShared, kShared)};
  ASSERT_EQ(0, list_call(LOCK_XB, &shared));
  ASSERT_EQ(5, data_state(t_.data).records);
  for (int32_t r = 1; r <= 5; ++r) {
    std::vector<uint8_t> rec(kDemoRecordLength);
    AccessPack get{GET_RECORD_XB, 0, t_.data, r, rec.data(), nullptr, nullptr};
    ASSERT_EQ(0, engine_call(&get));
    EXPECT_EQ(demo_record(r), rec) << "record " << r;
  }
  for (int32_t index : {t_.ssn, t_.name}) {
    EXPECT_EQ(5, index_state(index).records);
    tavrin::IndexCheckReport report{};
    EXPECT_EQ(0, tavrin::check_index_file(index, &report))
        << report.problem << " at node " << report.bad_node;
  }
  EXPECT_EQ(0, list_call(UNLOCK_XB, &shared));
}

TEST_F(ProcessLock, RecordRangesConflictOnlyWhereTheyOverlap) {
  ASSERT_EQ(0, open_table(&t_));
  for (int n = 1; n <= 6; ++n) ASSERT_EQ(0, add_with_keys(t_, n));
  ASSERT_EQ(0, close_table(&t_));
  Table mine = on_other_mount(t_);
  enum { kOpen, kLockThreeAndFour, kUnlockThreeAndFour, kShareThreeAndFour };
  Peer peer({[&] { return open_table(&mine); },
             [&] { return lock_call(LOCK_DATA_XB, mine.data, kExclusive, 3, 2); },
             [&] { return lock_call(UNLOCK_DATA_XB, mine.data, kExclusive, 3, 2); },
             [&] { return lock_call(LOCK_DATA_XB, mine.data, kShared, 3, 2); }});
  open_own();
  ASSERT_EQ(0, peer.run(kOpen));
  ASSERT_EQ(0, peer.run(kLockThreeAndFour));

  struct Case {
    const char *what;
    int32_t first, count, rc;
  };
  const Case cases[] = {{"records 4 and 5", 4, 2, EAGAIN},
                        {"records 5 and 6", 5, 2, 0},
                        {"records 1 and 2", 1, 2, 0},
                        {"record 2 to past the end", 2, 100, EAGAIN}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rc, lock_call(LOCK_DATA_XB, t_.data, kShared, c.first, c.count));
    if (c.rc == 0) {
      EXPECT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data, kShared, c.first, c.count));
    }
  }
  EXPECT_EQ(EAGAIN, lock_call(LOCK_DATA_XB, t_.data));
  std::vector<LockPack> packs = {lock_pack(t_.ssn, kExclusive, kExclusive, 4, 1)};
  EXPECT_EQ(-1, list_call(LOCK_XB, &packs));
  EXPECT_EQ(EAGAIN, packs[0].stat);

  ASSERT_EQ(0, peer.run(kUnlockThreeAndFour));
  ASSERT_EQ(0, peer.run(kShareThreeAndFour));
  EXPECT_EQ(0, lock_call(LOCK_DATA_XB, t_.data, kShared, 4, 2));
  EXPECT_EQ(EAGAIN, lock_call(RELOCK_DATA_XB, t_.data, kExclusive, 4, 2));
  EXPECT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data, kShared, 4, 2));
}

}  // namespace
}  // namespace tavrin_test
