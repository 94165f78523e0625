// Locks that wait (xb_set_lock_wait) between real processes: a peer is refused at once
// without a wait, tells the test so, and then waits; the test releases and the peer's waiting
// call gets the range. With a short wait and a holder that keeps its range the call fails
// with EAGAIN and changes nothing. Order and outcome only: no assertion rests on a time.
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "lock/lock_fixture.h"
#include "lock/peer.h"

namespace tavrin_test {
namespace {

// Long enough that no run of the suites, however loaded the machine, comes near it.
constexpr int32_t kLongWaitMs = 120000;
constexpr int32_t kShortWaitMs = 20;

class WaitingLock : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    t_ = table_in(dir_);
    ASSERT_EQ(0, create_table(&t_));
    ASSERT_EQ(0, open_table(&t_));
    for (int n = 1; n <= 4; ++n) ASSERT_EQ(0, add_with_keys(t_, n));
    ASSERT_EQ(0, close_table(&t_));
    ASSERT_EQ(0, pipe(ready_));
  }
  void TearDown() override {
    ::close(ready_[0]);
    ::close(ready_[1]);
    xb_set_lock_wait(0);
    EngineTest::TearDown();
  }

  // In the peer: the plain call must be refused, the test is told, then the same call waits.
  int32_t refused_then_waited(const std::function<int32_t()> &call, int32_t wait_ms) {
    xb_set_lock_wait(0);
    int32_t at_once = call();
    char byte = 1;
    if (write(ready_[1], &byte, 1) != 1) return -2;
    if (at_once != EAGAIN) return 1000 + at_once;
    xb_set_lock_wait(wait_ms);
    return call();
  }
  void await_refusal() {
    char byte = 0;
    ASSERT_EQ(1, read(ready_[0], &byte, 1));
  }

  Table t_;
  int ready_[2] = {-1, -1};
};

// What the test holds and what the peer asks for while it does.
struct WaitCase {
  const char *what;
  std::function<int32_t(const Table &)> hold, release;
  std::function<int32_t(const Table &)> peer_before;  // null: nothing
  std::function<int32_t(const Table &)> ask;
};

std::vector<WaitCase> wait_cases() {
  auto lock_data = [](const Table &t) { return lock_call(LOCK_DATA_XB, t.data); };
  auto unlock_data = [](const Table &t) { return lock_call(UNLOCK_DATA_XB, t.data); };
  return {
      {"whole data file", lock_data, unlock_data, nullptr, lock_data},
      {"whole index file", [](const Table &t) { return lock_call(LOCK_INDEX_XB, t.ssn); },
       [](const Table &t) { return lock_call(UNLOCK_INDEX_XB, t.ssn); }, nullptr,
       [](const Table &t) { return lock_call(LOCK_INDEX_XB, t.ssn, kShared); }},
      {"records 2 and 3 against record 3",
       [](const Table &t) { return lock_call(LOCK_DATA_XB, t.data, kExclusive, 2, 2); },
       [](const Table &t) { return lock_call(UNLOCK_DATA_XB, t.data, kExclusive, 2, 2); },
       nullptr,
       [](const Table &t) { return lock_call(LOCK_DATA_XB, t.data, kExclusive, 3, 1); }},
      {"a list whose data file is held", lock_data, unlock_data, nullptr,
       [](const Table &t) {
         std::vector<LockPack> packs = {lock_pack(t.ssn), lock_pack(t.name)};
         int32_t k = list_call(LOCK_XB, &packs);  // the failing pack's code, not its place
         return k == 0 ? 0 : packs[size_t(k < 0 ? -k : k) - 1].stat;
       }},
      {"relock from shared to exclusive beside a shared holder",
       [](const Table &t) { return lock_call(LOCK_DATA_XB, t.data, kShared); }, unlock_data,
       [](const Table &t) { return lock_call(LOCK_DATA_XB, t.data, kShared); },
       [](const Table &t) { return lock_call(RELOCK_DATA_XB, t.data, kExclusive); }},
  };
}

TEST_F(WaitingLock, AWaiterGetsTheRangeTheHolderReleases) {
  for (const WaitCase &c : wait_cases()) {
    SCOPED_TRACE(c.what);
    Table mine = on_other_mount(t_);
    enum { kOpen, kBefore, kAsk };
    Peer peer({[&] { return open_table(&mine); },
               [&] { return c.peer_before ? c.peer_before(mine) : 0; },
               [&] { return refused_then_waited([&] { return c.ask(mine); }, kLongWaitMs); }});
    ASSERT_EQ(0, open_table(&t_));
    ASSERT_EQ(0, peer.run(kOpen));
    ASSERT_EQ(0, c.hold(t_));
    ASSERT_EQ(0, peer.run(kBefore));

    peer.start(kAsk);
    await_refusal();
    EXPECT_EQ(0, c.release(t_));
    EXPECT_EQ(0, peer.result());
    // The peer holds the range now: the test cannot take its lock again.
    EXPECT_EQ(EAGAIN, c.hold(t_));
    ASSERT_EQ(0, close_table(&t_));
  }
}

TEST_F(WaitingLock, AWaitThatPassesFailsWithEagainAndChangesNothing) {
  Table mine = on_other_mount(t_);
  enum { kOpen, kAsk, kState, kAskAgain };
  Peer peer({[&] { return open_table(&mine); },
             [&] {
               return refused_then_waited([&] { return lock_call(LOCK_DATA_XB, mine.data); },
                                          kShortWaitMs);
             },
             [&] {
               LockState s = data_state(mine.data);
               return s.lock_count * 10 + (s.state & (XB_STATE_LOCKED | XB_STATE_SHARED));
             },
             [&] { return lock_call(LOCK_DATA_XB, mine.data); }});
  ASSERT_EQ(0, open_table(&t_));
  ASSERT_EQ(0, peer.run(kOpen));
  ASSERT_EQ(0, lock_call(LOCK_DATA_XB, t_.data));

  peer.start(kAsk);
  await_refusal();
  EXPECT_EQ(EAGAIN, peer.result());
  EXPECT_EQ(0, peer.run(kState));
  EXPECT_EQ(XB_STATE_LOCKED, data_state(t_.data).state & (XB_STATE_LOCKED | XB_STATE_SHARED));
  EXPECT_EQ(1, data_state(t_.data).lock_count);

  // Once the range is free the same waiting call is granted.
  ASSERT_EQ(0, lock_call(UNLOCK_DATA_XB, t_.data));
  EXPECT_EQ(0, peer.run(kAskAgain));
  ASSERT_EQ(0, close_table(&t_));
}

TEST(LockWait, SettingGivesThePreviousWaitAndNegativeMeansNone) {
  EXPECT_EQ(0, xb_set_lock_wait(250));
  EXPECT_EQ(250, xb_set_lock_wait(-7));
  EXPECT_EQ(0, xb_set_lock_wait(0));
}

}  // namespace
}  // namespace tavrin_test
