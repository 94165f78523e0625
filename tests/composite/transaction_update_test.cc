// UPDATE_XB: records rewritten and their keys moved over pack lists, packs that change
// nothing or no key, several packs on one record, duplicate values, and the failures that
// leave every file as it was.
#include <gtest/gtest.h>

#include <functional>

#include "composite/transaction_fixture.h"

namespace tavrin_test {
namespace {

// Exercises UPDATE_XB lists against three people records and one stock record. SetUp stores the
// people as records 1 to 3 under two indexes, one on the number and one on the name, so the two
// BAKERs hold enumerators 0 and 1 there. Each test builds a pack list, calls it, then checks the
// return value, the packs' result fields, and the records and keys. Tests that expect no change
// capture the state before the call and compare it afterwards.
class UpdateList : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    add_record(people_, person(10, "ADAMS"), {ssn_, lname_});
    add_record(people_, person(20, "BAKER"), {ssn_, lname_});
    add_record(people_, person(30, "BAKER"), {ssn_, lname_});
    add_record(stock_, stock("C1", "BOLT"), {name_});
    // Several tests read the index file straight from disk, so the starting records and keys must
    // be there before a test takes its first copy.
    flush_all();
  }
};

TEST_F(UpdateList, SameContentsChangeNothing) {
  SceneState before = capture();
  Bytes index_file = read_file(path("SSN.IX3"));
  PackList list(UPDATE_XB);
  list.add(ssn_, 2, person(20, "BAKER"));
  list.add(lname_, 2, person(20, "BAKER"));
  EXPECT_EQ(0, list.call());
  expect_state(before);
  // Flushing first pushes out any pending index change, so a key rewritten only in memory would
  // still show up in the file comparison.
  flush_all();
  EXPECT_EQ(index_file, read_file(path("SSN.IX3")));
}

TEST_F(UpdateList, ChangeOutsideTheKeyRewritesTheRecordOnly) {
  SceneState before = capture();
  Bytes index_file = read_file(path("SSN.IX3"));
  PackList list(UPDATE_XB);
  Bytes changed = person(20, "BAKERSFIELD");
  // Only the number index is named. The name changes but the number stays 20, so the record is
  // rewritten while its key stays put.
  list.add(ssn_, 2, changed);
  EXPECT_EQ(0, list.call());
  EXPECT_EQ(changed, get_record(people_, 2, kPersonLength));
  EXPECT_TRUE(before.ssn_keys == keys_of(ssn_));
  EXPECT_EQ(key_of("000000020", 9), list.key(0, 9));
  flush_all();
  EXPECT_EQ(index_file, read_file(path("SSN.IX3")));
}

TEST_F(UpdateList, KeysOfOneRecordMoveInEveryIndexNamed) {
  PackList list(UPDATE_XB);
  Bytes changed = person(25, "ADAMS");
  list.add(ssn_, 2, changed);
  list.add(lname_, 2, changed);
  // Record number 0 skips this pack; the call still succeeds because the other packs name a
  // record.
  list.add(name_, 0, stock("C1", "BOLT"));  // left out
  ASSERT_EQ(0, list.call());
  EXPECT_EQ(changed, get_record(people_, 2, kPersonLength));
  EXPECT_EQ((std::vector<KeyEntry>{{key_of("000000010", 9), 1},
                                   {key_of("000000025", 9), 2},
                                   {key_of("000000030", 9), 3}}),
            keys_of(ssn_));
  // BAKER of record 3 keeps its enumerator 1; record 2 follows ADAMS of record 1.
  EXPECT_EQ((std::vector<KeyEntry>{{key_of("ADAMS", 16, 0), 1},
                                   {key_of("ADAMS", 16, 1), 2},
                                   {key_of("BAKER", 16, 1), 3}}),
            keys_of(lname_));
  // The 18 bytes are the 16 of the name followed by the enumerator, here 1 because record 1
  // already holds ADAMS with 0.
  EXPECT_EQ(key_of("ADAMS", 16, 1), list.key(1, 18));
  expect_all_sound();
}

TEST_F(UpdateList, RecordsOfTwoDataFilesInOneCall) {
  PackList list(UPDATE_XB);
  list.add(name_, 1, stock("C1", "WASHER"));
  list.add(ssn_, 3, person(35, "BAKER"));
  ASSERT_EQ(0, list.call());
  EXPECT_EQ(stock("C1", "WASHER"), get_record(stock_, 1, kStockLength));
  EXPECT_EQ((std::vector<KeyEntry>{{key_of("WASHER", 10, 0), 1}}), keys_of(name_));
  EXPECT_EQ((KeyEntry{key_of("000000035", 9), 3}), keys_of(ssn_).back());
}

// Lists that fail: the failing pack by position and side with its code, the other packs'
// field 1 as the caller set it, every file as before.
TEST_F(UpdateList, FailingListsLeaveEveryFileAsItWas) {
  // The expected result is the failing pack's position counted from 1: positive when the index
  // side is at fault, negative when the record side is.
  const FailingList cases[] = {
      {"key moved into a present unique key",
       [&](PackList &l) {
         // This pack is valid by itself; the next one fails because number 10 belongs to record 1.
         // Neither the new name key nor the rewritten record may remain.
         l.add(lname_, 2, person(10, "CLARK"));
         l.add(ssn_, 2, person(10, "CLARK"));
       },
       2, XB_KEY_EXISTS},
      {"every record number 0",
       [&](PackList &l) {
         // With no record named by any pack, the failure is reported at the last one, hence -2 for
         // two packs.
         l.add(ssn_, 0, person(1, "X"));
         l.add(lname_, 0, person(1, "X"));
       },
       -2, XB_UPDATE_NO_RECORD},
      {"negative record number", [&](PackList &l) { l.add(ssn_, -2, person(1, "X")); }, -1,
       XB_BAD_RECORD_NUMBER},
      {"same-record marker", [&](PackList &l) {
         l.add(ssn_, 1, person(11, "ADAMS"));
         // The marker is refused here even though the pack before it names a valid record.
         l.add(lname_, XB_SAME_RECORD, person(11, "ADAMS"));
       }, -2, XB_BAD_RECORD_NUMBER},
      {"record above the count, named by the second pack",
       [&](PackList &l) {
         l.add(ssn_, 0, person(1, "X"));
         l.add(ssn_, 4, person(1, "X"));
       },
       -2, XB_BAD_RECORD_NUMBER},
      {"index handle not open",
       [&](PackList &l) {
         l.add(ssn_, 1, person(11, "ADAMS"));
         l.add(4321, 1, person(11, "ADAMS"));
       },
       2, XB_NOT_OPEN},
      {"data file handle for an index", [&](PackList &l) { l.add(stock_, 1, stock("C", "N")); },
       1, XB_WRONG_KIND},
      {"null record", [&](PackList &l) { l.add(ssn_, 1, {}).record = nullptr; }, -1,
       XB_NO_RECORD_BUFFER},
  };
  for (const FailingList &c : cases) {
    SCOPED_TRACE(c.what);
    SceneState before = capture();
    PackList list(UPDATE_XB);
    c.build(list);
    // 77 is a filler that shows which result fields the call wrote.
    for (size_t i = 0; i < list.size(); ++i) list[i].stat = 77;
    ASSERT_EQ(c.result, list.call());
    size_t failed = static_cast<size_t>(c.result < 0 ? -c.result : c.result) - 1;
    for (size_t i = 0; i < list.size(); ++i) {
      // For result -2, failed is 1: pack 1 must read 0 and pack 2 the code. Packs after the first
      // that did not fail keep 77.
      int32_t want = i == failed ? c.code : i == 0 ? 0 : 77;
      EXPECT_EQ(want, list[i].stat) << "pack " << i + 1;
    }
    expect_state(before);
  }
}

TEST_F(UpdateList, SuccessLeavesTheOtherPacksResultFields) {
  PackList list(UPDATE_XB);
  list.add(ssn_, 1, person(12, "ADAMS"));
  list.add(lname_, 1, person(12, "ADAMS"));
  list[0].stat = 77;
  list[1].stat = 77;
  ASSERT_EQ(0, list.call());
  EXPECT_EQ(0, list[0].stat);
  EXPECT_EQ(77, list[1].stat);
}

TEST_F(UpdateList, WithoutKeyBuilderTheFirstPackGets8532) {
  SceneState before = capture();
  // The call returns the previous builder, which is put back below once the failure has been
  // checked.
  intptr_t builder = set_sysvar(XB_SV_KEY_BUILDER, 0);
  PackList list(UPDATE_XB);
  list.add(ssn_, 1, person(11, "ADAMS"));
  EXPECT_EQ(1, list.call());
  EXPECT_EQ(XB_NO_KEY_BUILDER, list[0].stat);
  set_sysvar(XB_SV_KEY_BUILDER, builder);
  expect_state(before);
}

TEST_F(UpdateList, ListOf257PacksFailsAtTheLast) {
  SceneState before = capture();
  PackList list(UPDATE_XB);
  for (int i = 0; i < 257; ++i) list.add(ssn_, 1, person(11, "ADAMS"));
  // The result counts from 1, so position 257 is list[256].
  EXPECT_EQ(257, list.call());
  EXPECT_EQ(XB_LIST_TOO_LONG, list[256].stat);
  expect_state(before);
}

TEST_F(UpdateList, WriteThroughLeavesTheIndexHeadersWritten) {
  set_sysvar(XB_SV_WRITE_THROUGH, 1);
  PackList list(UPDATE_XB);
  list.add(ssn_, 1, person(40, "ADAMS"));
  ASSERT_EQ(0, list.call());
  set_sysvar(XB_SV_WRITE_THROUGH, 0);
  EXPECT_EQ(0, stat_index(ssn_).state_low & XB_STATE_CHANGED);
  StatIndexPack s = stat_index(ssn_);
  // No flush_all comes before this read: the header on disk must already match the one in memory
  // through the update alone.
  Bytes on_disk = read_file(path("SSN.IX3"));
  EXPECT_EQ(0, std::memcmp(on_disk.data(), s.block->header, 112));
}

}  // namespace
}  // namespace tavrin_test
