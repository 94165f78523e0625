// GET_FIRST_XB to GET_LAST_XB: the key step and the record read in one call, the key step's
// effects kept when the read fails, and the checks in their order.
#include <algorithm>

#include "composite/composite_fixture.h"

namespace tavrin_test {
namespace {

class KeyRecordTest : public CompositeTest {
 protected:
  // Records 1 to n whose SSN keys run in the opposite order of the record numbers.
  void make_reversed(int n) {
    std::vector<std::vector<uint8_t>> records;
    for (int i = 1; i <= n; ++i) {
      char ssn[16];
      std::snprintf(ssn, sizeof ssn, "%09d", 1000 - i);
      records.push_back(record_with_ssn(i, ssn));
    }
    make_data(records);
    ASSERT_EQ(0, make_index("SSN"));
    ASSERT_EQ(0, reindex());
  }
  // One call of func on pack p (handle index_ unless set); record and key buffers as given.
  int32_t get(int32_t func, AccessPack *p) {
    p->func = func;
    if (p->handle == 0) p->handle = index_;
    return engine_call(p);
  }
  std::vector<uint8_t> record_ = std::vector<uint8_t>(kDemoRecordLength, 0);
  std::vector<uint8_t> key_ = std::vector<uint8_t>(9, 0);
};

TEST_F(KeyRecordTest, WalksGiveEveryKeyOnceWithItsRecord) {
  make_reversed(300);  // several leaves and two levels with 512-byte nodes
  AccessPack p{0, 0, 0, 0, record_.data(), key_.data(), nullptr};
  std::vector<int32_t> forward;
  for (int32_t rc = get(GET_FIRST_XB, &p); rc == 0; rc = get(GET_NEXT_XB, &p)) {
    EXPECT_EQ(demo_record(p.recno).size(), record_.size());
    char ssn[16];
    std::snprintf(ssn, sizeof ssn, "%09d", 1000 - p.recno);
    EXPECT_EQ(record_with_ssn(p.recno, ssn), record_);
    EXPECT_EQ(std::string(ssn), std::string(key_.begin(), key_.end()));
    forward.push_back(p.recno);
  }
  EXPECT_EQ(XB_END_OF_INDEX, p.stat);
  EXPECT_EQ(300u, forward.size());
  EXPECT_EQ(stat_index().key_count, static_cast<int32_t>(forward.size()));
  EXPECT_TRUE(std::is_sorted(forward.rbegin(), forward.rend()));

  std::vector<int32_t> backward;
  for (int32_t rc = get(GET_LAST_XB, &p); rc == 0; rc = get(GET_PREV_XB, &p)) {
    backward.push_back(p.recno);
  }
  EXPECT_EQ(XB_START_OF_INDEX, p.stat);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward);
}

TEST_F(KeyRecordTest, EqualFindsThePresentKeyAndLeavesAllAloneForAnAbsentOne) {
  make_reversed(20);
  AccessPack p{0, 0, 0, 0, record_.data(), key_.data(), nullptr};
  std::memcpy(key_.data(), "000000990", 9);  // record 10
  ASSERT_EQ(0, get(GET_EQUAL_XB, &p));
  EXPECT_EQ(10, p.recno);
  EXPECT_EQ(record_with_ssn(10, "000000990"), record_);
  EXPECT_EQ(0, std::memcmp(key_.data(), "000000990", 9));

  std::fill(record_.begin(), record_.end(), 0xEE);
  std::memcpy(key_.data(), "00000098A", 9);  // between records 11 and 10
  p.recno = 4242;
  EXPECT_EQ(XB_KEY_NOT_FOUND, get(GET_EQUAL_XB, &p));
  EXPECT_EQ(4242, p.recno);
  EXPECT_EQ(std::vector<uint8_t>(kDemoRecordLength, 0xEE), record_);
  ASSERT_EQ(0, get(GET_NEXT_XB, &p));  // the smallest key above the absent one
  EXPECT_EQ(10, p.recno);
}

TEST_F(KeyRecordTest, EndsOfTheIndexAndAnEmptyIndex) {
  make_reversed(5);
  AccessPack p{0, 0, 0, 0, record_.data(), key_.data(), nullptr};
  ASSERT_EQ(0, get(GET_FIRST_XB, &p));
  EXPECT_EQ(XB_START_OF_INDEX, get(GET_PREV_XB, &p));
  ASSERT_EQ(0, get(GET_LAST_XB, &p));
  EXPECT_EQ(1, p.recno);
  EXPECT_EQ(XB_END_OF_INDEX, get(GET_NEXT_XB, &p));

  ASSERT_EQ(0, by_handle(ZAP_INDEX_XB, index_));
  for (int32_t func : {GET_FIRST_XB, GET_EQUAL_XB, GET_NEXT_XB, GET_PREV_XB, GET_LAST_XB}) {
    SCOPED_TRACE(func);
    p.recno = 77;
    EXPECT_EQ(XB_INDEX_EMPTY, get(func, &p));
    EXPECT_EQ(XB_INDEX_EMPTY, p.stat);
    EXPECT_EQ(77, p.recno);
  }
}

TEST_F(KeyRecordTest, AFailedRecordReadKeepsTheKeyStep) {
  make_reversed(5);
  AccessPack p{0, 0, 0, 0, nullptr, key_.data(), nullptr};
  ASSERT_EQ(XB_NO_RECORD_BUFFER, get(GET_FIRST_XB, &p));
  EXPECT_EQ(5, p.recno);
  EXPECT_EQ(0, std::memcmp(key_.data(), "000000995", 9));
  p.record = record_.data();
  ASSERT_EQ(0, get(GET_NEXT_XB, &p));  // goes on after the key whose read failed
  EXPECT_EQ(4, p.recno);

  // A key naming a record past the end of the data file: 8609 after the step.
  std::vector<uint8_t> high(9, '9');
  AccessPack store{STORE_KEY_XB, 0, index_, 99, nullptr, high.data(), nullptr};
  ASSERT_EQ(0, engine_call(&store));
  EXPECT_EQ(XB_BAD_RECORD_NUMBER, get(GET_LAST_XB, &p));
  EXPECT_EQ(99, p.recno);
  EXPECT_EQ(high, key_);
  ASSERT_EQ(0, get(GET_PREV_XB, &p));
  EXPECT_EQ(1, p.recno);
}

TEST_F(KeyRecordTest, ChecksComeInTheirOrder) {
  make_reversed(3);
  AccessPack p{0, 0, 0, 0, record_.data(), nullptr, nullptr};
  p.handle = 4095;  // not open: the key buffer is tested first
  EXPECT_EQ(XB_NO_KEY_BUFFER, get(GET_FIRST_XB, &p));
  p.key = key_.data();
  EXPECT_EQ(XB_NOT_OPEN, get(GET_FIRST_XB, &p));
  p.handle = data_;
  EXPECT_EQ(XB_WRONG_KIND, get(GET_NEXT_XB, &p));

  // Bound to no data file: every key step succeeds, then 8306; the key functions succeed.
  // Field 6 may hold anything.
  std::string unbound = path("T.IX3");
  OpenIndexPack o{OPEN_INDEX_XB, 0, 0, unbound.c_str(), 66, -1};
  ASSERT_EQ(0, engine_call(&o));
  AccessPack q{0, 0, o.handle, 0, record_.data(), key_.data(),
               reinterpret_cast<AccessPack *>(uintptr_t{0xDEADBEEF})};
  std::memcpy(key_.data(), "000000998", 9);
  for (int32_t func : {GET_FIRST_XB, GET_NEXT_XB, GET_PREV_XB, GET_LAST_XB, GET_EQUAL_XB}) {
    SCOPED_TRACE(func);
    q.recno = 0;
    EXPECT_EQ(XB_NOT_OPEN, get(func, &q));
    EXPECT_NE(0, q.recno);
  }
  AccessPack k{FIRST_KEY_XB, 0, o.handle, 0, nullptr, key_.data(), nullptr};
  EXPECT_EQ(0, engine_call(&k));
  EXPECT_EQ(0, by_handle(CLOSE_INDEX_XB, o.handle));
}

}  // namespace
}  // namespace tavrin_test
