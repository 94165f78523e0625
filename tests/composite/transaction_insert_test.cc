// INSERT_XB: records and keys added over pack lists, the record-number rule with the
// same-record marker, duplicate enumeration, the result by pack position and side, the
// refusals that leave every file as it was, and headers written through with item 37.
#include <gtest/gtest.h>

#include <functional>

#include "composite/transaction_fixture.h"

namespace tavrin_test {
namespace {

class InsertList : public TransactionTest {};

TEST_F(InsertList, OnePackAddsTheRecordAndItsKey) {
  PackList list(INSERT_XB);
  Bytes r = person(5, "ADAMS");
  list.add(ssn_, 0, r);
  ASSERT_EQ(0, list.call());
  EXPECT_EQ(0, list[0].stat);
  EXPECT_EQ(1, list[0].recno);
  EXPECT_EQ(key_of("000000005", 9), list.key(0, 9));
  EXPECT_EQ(1u, record_count(people_));
  EXPECT_EQ(r, get_record(people_, 1, kPersonLength));
  EXPECT_EQ((std::vector<KeyEntry>{{key_of("000000005", 9), 1}}), keys_of(ssn_));
}

TEST_F(InsertList, SameRecordMarkerStoresTheKeysOfOneRecordInTwoIndexes) {
  add_record(people_, person(1, "ADAMS"), {ssn_, lname_});
  PackList list(INSERT_XB);
  Bytes r = person(7, "BAKER");
  list.add(ssn_, 0, r);
  list.add(lname_, XB_SAME_RECORD, r);
  ASSERT_EQ(0, list.call());
  EXPECT_EQ(2, list[0].recno);
  EXPECT_EQ(-2, list[1].recno);
  EXPECT_EQ(2u, record_count(people_));
  EXPECT_EQ((KeyEntry{key_of("000000007", 9), 2}), keys_of(ssn_).back());
  EXPECT_EQ((KeyEntry{key_of("BAKER", 16, 0), 2}), keys_of(lname_).back());
  EXPECT_EQ(key_of("BAKER", 16, 0), list.key(1, 18));
}

TEST_F(InsertList, NamedRecordGetsOnlyItsKey) {
  add_record(people_, person(3, "CLARK"), {ssn_});
  PackList list(INSERT_XB);
  list.add(lname_, -1, person(3, "CLARK"));
  ASSERT_EQ(0, list.call());
  EXPECT_EQ(-1, list[0].recno);
  EXPECT_EQ(1u, record_count(people_));
  EXPECT_EQ((std::vector<KeyEntry>{{key_of("CLARK", 16, 0), 1}}), keys_of(lname_));
}

TEST_F(InsertList, EqualValuesTakeTheEnumeratorAfterTheHighest) {
  for (int i = 1; i <= 3; ++i) {
    PackList list(INSERT_XB);
    list.add(lname_, 0, person(i, "SAME"));
    ASSERT_EQ(0, list.call()) << i;
    EXPECT_EQ(key_of("SAME", 16, i - 1), list.key(0, 18));
  }
  EXPECT_EQ((std::vector<KeyEntry>{{key_of("SAME", 16, 0), 1},
                                   {key_of("SAME", 16, 1), 2},
                                   {key_of("SAME", 16, 2), 3}}),
            keys_of(lname_));
  // A gap below the highest enumerator is not filled.
  AccessPack store{STORE_KEY_XB, 0, lname_, 3, nullptr, nullptr, nullptr};
  Bytes high = key_of("SAME", 16, 40);
  store.key = high.data();
  ASSERT_EQ(0, engine_call(&store));
  PackList list(INSERT_XB);
  list.add(lname_, 0, person(4, "SAME"));
  ASSERT_EQ(0, list.call());
  EXPECT_EQ(key_of("SAME", 16, 41), list.key(0, 18));
}

// Under the national sort "Smith" and "SMITH" are equal keys: the second takes the next
// enumerator (it used to fail with 8502, the values compared byte for byte) and keeps its own
// bytes.
TEST_F(InsertList, KeysEqualUnderTheNationalSortTakeTheNextEnumerator) {
  ASSERT_EQ(0, create_index(path("NAT.IX3"), "LNAME", people_, 2 | kDuplicates));
  int32_t national = open_index("NAT.IX3", people_);
  const char *names[] = {"Smith", "SMITH", "smith"};
  for (int i = 0; i < 3; ++i) {
    PackList list(INSERT_XB);
    list.add(national, 0, person(i + 1, names[i]));
    ASSERT_EQ(0, list.call()) << names[i];
    EXPECT_EQ(key_of(names[i], 16, i), list.key(0, 18));
  }
  EXPECT_EQ((std::vector<KeyEntry>{{key_of("Smith", 16, 0), 1},
                                   {key_of("SMITH", 16, 1), 2},
                                   {key_of("smith", 16, 2), 3}}),
            keys_of(national));
  HandlePack close{CLOSE_INDEX_XB, 0, national, 0};
  EXPECT_EQ(0, engine_call(&close));
}

// A data file opened read-only refuses the append; the roll-back has nothing to cut there
// and reports the append's own failure (it used to report 8565, its header write refused).
TEST_F(InsertList, AppendToAReadOnlyDataFileFailsWithoutARollBackFailure) {
  int32_t read_only = open_data("S.DBF", XB_OPEN_READ | XB_SHARE_READ_WRITE);
  int32_t name = open_index("NAME.IX3", read_only);
  PackList list(INSERT_XB);
  list.add(ssn_, 0, person(7, "KEPT"));
  list.add(name, 0, stock("C1", "NAIL"));
  EXPECT_EQ(-2, list.call());
  EXPECT_EQ(0, list[0].stat);
  EXPECT_EQ(EBADF, list[1].stat);
  EXPECT_EQ(std::vector<KeyEntry>{}, keys_of(ssn_));
  EXPECT_EQ(0, by_handle(CLOSE_INDEX_XB, name));
  EXPECT_EQ(0, by_handle(CLOSE_DATA_XB, read_only));
}

TEST_F(InsertList, NoEnumeratorLeftFailsWith8554) {
  add_record(people_, person(1, "FULL"), {lname_});
  AccessPack store{STORE_KEY_XB, 0, lname_, 1, nullptr, nullptr, nullptr};
  Bytes last = key_of("FULL", 16, 65535);
  store.key = last.data();
  ASSERT_EQ(0, engine_call(&store));
  flush_all();
  SceneState before = capture();
  PackList list(INSERT_XB);
  list.add(lname_, 0, person(2, "FULL"));
  EXPECT_EQ(1, list.call());
  EXPECT_EQ(XB_DUPLICATES_EXHAUSTED, list[0].stat);
  expect_state(before);
}

// Lists that fail: the call returns the failing pack by position and side with its code in
// its field 1, every pack before it has 0 there and the packs after it keep what the caller
// set; no file changes and no field 3 is written.
TEST_F(InsertList, FailingListsLeaveEveryFileAsItWas) {
  fill_scene();
  CreateIndexPack unbound{CREATE_INDEX_XB, 0, nullptr, "X", -1, 1 | (8 << 8), 0, 0, nullptr, 512};
  std::string unbound_name = path("FREE.IX3");
  unbound.name = unbound_name.c_str();
  ASSERT_EQ(0, engine_call(&unbound));
  int32_t free_index = open_index("FREE.IX3", -1);
  flush_all();
  Bytes fresh = person(999, "NEW");
  const FailingList cases[] = {
      {"same-record marker first",
       [&](PackList &l) { l.add(ssn_, XB_SAME_RECORD, fresh); }, -1, XB_INSERT_OTHER_DATA_FILE},
      {"same-record marker after a record of the other data file",
       [&](PackList &l) {
         l.add(name_, 0, stock("C99", "WASHER"));
         l.add(ssn_, XB_SAME_RECORD, fresh);
       },
       -2, XB_INSERT_OTHER_DATA_FILE},
      {"positive record number", [&](PackList &l) { l.add(ssn_, 5, fresh); }, -1,
       XB_INSERT_POSITIVE_RECNO},
      {"named record above the count", [&](PackList &l) { l.add(lname_, -50, fresh); }, -1,
       XB_BAD_RECORD_NUMBER},
      {"index handle not open", [&](PackList &l) { l.add(12345, 0, fresh); }, 1, XB_NOT_OPEN},
      {"data file handle for an index",
       [&](PackList &l) {
         l.add(ssn_, 0, fresh);
         l.add(people_, XB_SAME_RECORD, fresh);
       },
       2, XB_WRONG_KIND},
      {"index without a data file", [&](PackList &l) { l.add(free_index, 0, fresh); }, -1,
       XB_NOT_OPEN},
      {"unique key present after keys in three indexes",
       [&](PackList &l) {
         l.add(ssn_, 0, fresh);
         l.add(lname_, XB_SAME_RECORD, fresh);
         l.add(name_, 0, stock("C99", "BOLT"));
         l.add(ssn_, 0, person(10, "SMITH"));
         l.add(lname_, XB_SAME_RECORD, person(10, "SMITH"));
       },
       4, XB_KEY_EXISTS},
  };
  for (const FailingList &c : cases) {
    SCOPED_TRACE(c.what);
    SceneState before = capture();
    PackList list(INSERT_XB);
    c.build(list);
    for (size_t i = 0; i < list.size(); ++i) list[i].stat = 77;
    std::vector<int32_t> recnos;
    for (size_t i = 0; i < list.size(); ++i) recnos.push_back(list[i].recno);
    ASSERT_EQ(c.result, list.call());
    size_t failed = static_cast<size_t>(c.result < 0 ? -c.result : c.result) - 1;
    for (size_t i = 0; i < list.size(); ++i) {
      int32_t want = i < failed ? 0 : i == failed ? c.code : 77;
      EXPECT_EQ(want, list[i].stat) << "pack " << i + 1;
      EXPECT_EQ(recnos[i], list[i].recno) << "pack " << i + 1;
    }
    expect_state(before);
  }
}

TEST_F(InsertList, WithoutKeyBuilderTheFirstPackGets8532) {
  intptr_t builder = set_sysvar(XB_SV_KEY_BUILDER, 0);
  PackList list(INSERT_XB);
  list.add(ssn_, 0, person(1, "A"));
  EXPECT_EQ(1, list.call());
  EXPECT_EQ(XB_NO_KEY_BUILDER, list[0].stat);
  set_sysvar(XB_SV_KEY_BUILDER, builder);
  EXPECT_EQ(0u, record_count(people_));
}

TEST_F(InsertList, ListOf257PacksFailsAtTheLastAndAddsNothing) {
  flush_all();
  SceneState before = capture();
  PackList list(INSERT_XB);
  for (int i = 1; i <= 257; ++i) list.add(ssn_, 0, person(i, "MANY"));
  EXPECT_EQ(257, list.call());
  EXPECT_EQ(XB_LIST_TOO_LONG, list[256].stat);
  EXPECT_EQ(0, list[255].stat);
  expect_state(before);
}

// With item 37 set the headers on disk carry the new counts as soon as the call returns.
TEST_F(InsertList, WriteThroughPutsTheNewCountsOnDisk) {
  for (bool through : {false, true}) {
    SCOPED_TRACE(through ? "item 37 set" : "item 37 clear");
    set_sysvar(XB_SV_WRITE_THROUGH, through ? 1 : 0);
    PackList list(INSERT_XB);
    Bytes r = person(through ? 2 : 1, "WRITE");
    list.add(ssn_, 0, r);
    list.add(lname_, XB_SAME_RECORD, r);
    list.add(name_, 0, stock("C1", "PIN"));
    ASSERT_EQ(0, list.call());
    // Without item 37 the disk still shows the empty files; with it, both calls' records.
    uint32_t want = through ? 2 : 0;
    Bytes people = read_file(path("P.DBF"));
    EXPECT_EQ(want, u32_at(people, 4));
    EXPECT_EQ(want, u32_at(read_file(path("SSN.IX3")), 12));
    EXPECT_EQ(want, u32_at(read_file(path("LNAME.IX3")), 12));
    EXPECT_EQ(want, u32_at(read_file(path("S.DBF")), 4));
    EXPECT_EQ(want, u32_at(read_file(path("NAME.IX3")), 12));
    if (through) {
      EXPECT_EQ(people.size(), 1u + u16_at(people, 8) + 2u * kPersonLength);
      EXPECT_EQ(0x1A, people.back());
      EXPECT_EQ(0, stat_index(ssn_).state_low & XB_STATE_CHANGED);
    }
    flush_all();
  }
  set_sysvar(XB_SV_WRITE_THROUGH, 0);
}

}  // namespace
}  // namespace tavrin_test
