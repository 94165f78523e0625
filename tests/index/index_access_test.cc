// Key functions 60 to 69 over the tree: pack checks, the highest-possible-key search of
// LAST_KEY_XB, the header-changed bit of stores and deletes, record number 0, key building,
// and the duplicate walk of GET_KEY_FOR_RECORD_XB on an index bound to a data file.
#include <gtest/gtest.h>

#include <cstring>

#include "index_fixture.h"

namespace tavrin_test {
namespace {

// Drives the engine's key functions through packs and pins down which result code wins when
// several faults are present at once. Tests on an unbound index mix the fixture's number-key
// wrappers with access(), which also passes a record buffer, a chosen handle or a null key.
// BoundIndexTest extends this with a data file, so that keys come from records and carry a
// two-byte duplicate number. System variables are engine-wide state: a test that swaps the compare
// routine or key builder keeps the old value and puts it back before it ends.
class IndexAccessTest : public IndexTest {
 protected:
  int32_t access(int32_t func, int32_t handle, void *record, void *key, int32_t *recno) {
    AccessPack p{func, 0, handle, *recno, record, key, nullptr};
    int32_t rc = engine_call(&p);
    *recno = p.recno;
    return rc;
  }
};

TEST_F(IndexAccessTest, PackChecksComeFirst) {
  open_new();
  ASSERT_EQ(0, store(1, 1));
  uint8_t key[64] = {};
  // Handle 999 with a null key reports the missing buffer, so that check runs before the handle
  // lookup. The record number must come back as 77: access() copies the pack's field back even on
  // failure, so a change made by the engine would show.
  for (int32_t func : {FIRST_KEY_XB, EQUAL_KEY_XB, NEXT_KEY_XB, PREV_KEY_XB, LAST_KEY_XB,
                       STORE_KEY_XB, DELETE_KEY_XB, CURRENT_KEY_XB, GET_KEY_FOR_RECORD_XB}) {
    SCOPED_TRACE(func);
    int32_t recno = 77;
    EXPECT_EQ(XB_NO_KEY_BUFFER, access(func, 999, key, nullptr, &recno));
    EXPECT_EQ(XB_NOT_OPEN, access(func, 999, key, key, &recno));
    EXPECT_EQ(XB_NOT_OPEN, access(func, 0, key, key, &recno));
    EXPECT_EQ(77, recno);
  }
}

TEST_F(IndexAccessTest, CurrentKeyAfterOpenIsZeros) {
  open_new();
  ASSERT_EQ(0, store(9, 90));
  ASSERT_EQ(0, close());
  // The stored key 9 is in the file, but the current key belongs to the open index and starts as
  // zeros with record number 0.
  ASSERT_EQ(0, open(path(), &h_));
  uint32_t recno = 5;
  EXPECT_EQ(0u, current(&recno));
  EXPECT_EQ(0u, recno);
}

TEST_F(IndexAccessTest, StoreOfAPresentKeyFailsYetMarksTheHeader) {
  open_new();
  for (uint64_t n : {10, 20, 30}) ASSERT_EQ(0, store(n, static_cast<uint32_t>(n)));
  // The flush clears the changed bit, so the bit seen after the refused store can only come from
  // that store. The file still equals its earlier bytes because the mark is made in memory alone.
  ASSERT_EQ(0, flush());
  auto before = read_file(path());
  EXPECT_EQ(XB_KEY_EXISTS, store(20, 99));
  EXPECT_EQ(1, stat().state_low & 1);
  EXPECT_EQ(before, read_file(path()));
  EXPECT_EQ(3, stat().key_count);
  uint32_t recno = 0;
  EXPECT_EQ(30u, current(&recno));  // the current key keeps the last stored one
  uint64_t got = 0;
  ASSERT_EQ(0, step(NEXT_KEY_XB, &got));  // the position is on the equal key
  EXPECT_EQ(30u, got);
  // Cleared once more, so that the failed delete has to set the bit by itself.
  ASSERT_EQ(0, flush());
  EXPECT_EQ(XB_KEY_NOT_FOUND, remove(25));
  EXPECT_EQ(1, stat().state_low & 1);
}

TEST_F(IndexAccessTest, RecordNumberZeroIsKeptInAnUnboundIndex) {
  open_new();
  ASSERT_EQ(0, store(4, 0));
  uint32_t recno = 1;
  ASSERT_EQ(0, equal(4, &recno));
  EXPECT_EQ(0u, recno);
}

TEST_F(IndexAccessTest, LastKeyNeedsACompareRoutine) {
  ASSERT_EQ(0, create(path(), 8, 512, 0));
  // Sort code 0: accepted at creation, but no routine compares its keys. Its first key needs
  // no comparison and is taken; everything that compares fails.
  CreateIndexPack p{CREATE_INDEX_XB, 0, nullptr, "x", -1, 0x0800, 0, 0, nullptr, 512};
  // Held in a named string because the pack keeps only a pointer to its characters.
  std::string zero = path("Z.IX3");
  p.name = zero.c_str();
  ASSERT_EQ(0, engine_call(&p));
  ASSERT_EQ(0, open(zero, &h_));
  uint64_t got = 0;
  uint32_t recno = 0;
  // LAST_KEY_XB needs the routine even on an empty index, since it asks it for the highest
  // possible key before searching. Equal and delete notice the empty tree first and report that
  // instead.
  EXPECT_EQ(XB_BAD_SORT_FUNCTION, step(LAST_KEY_XB, &got));
  EXPECT_EQ(XB_INDEX_EMPTY, equal(1, &recno));
  EXPECT_EQ(XB_INDEX_EMPTY, remove(1));
  ASSERT_EQ(0, store(1, 1));
  // First and next follow the tree's links without comparing keys, so they work here.
  ASSERT_EQ(0, step(FIRST_KEY_XB, &got, &recno));
  EXPECT_EQ(1u, got);
  EXPECT_EQ(1u, recno);
  EXPECT_EQ(XB_END_OF_INDEX, step(NEXT_KEY_XB, &got));
  EXPECT_EQ(XB_BAD_SORT_FUNCTION, store(2, 2));
  EXPECT_EQ(XB_BAD_SORT_FUNCTION, equal(1, &recno));
  EXPECT_EQ(XB_BAD_SORT_FUNCTION, remove(1));
  EXPECT_EQ(XB_BAD_SORT_FUNCTION, step(LAST_KEY_XB, &got));
  EXPECT_EQ(1, stat().key_count);
  ASSERT_EQ(0, close());
  ASSERT_EQ(0, open(path(), &h_));
  // Same failure by another way: this index has sort code 1, and emptying system variable 1 takes
  // its routine away while the index is already open.
  intptr_t old = set_sysvar(1, 0);
  EXPECT_EQ(XB_BAD_SORT_FUNCTION, step(LAST_KEY_XB, &got));
  set_sysvar(1, old);
}

TEST_F(IndexAccessTest, LastKeyFindsAKeyEqualToTheHighestPossible) {
  open_new();
  ASSERT_EQ(0, store(5, 5));
  // Eight 0xFF bytes are the highest possible 8-byte key in byte order, so the search hits an
  // entry exactly instead of running off the end. Record number 7 proves that this entry was
  // returned and not key 5.
  ASSERT_EQ(0, store(~0ull, 7));
  uint64_t got = 0;
  uint32_t recno = 0;
  ASSERT_EQ(0, step(LAST_KEY_XB, &got, &recno));
  EXPECT_EQ(~0ull, got);
  EXPECT_EQ(7u, recno);
  EXPECT_EQ(XB_END_OF_INDEX, step(NEXT_KEY_XB, &got));
}

// A caller's routine whose highest possible key is all zeros: every key is at or above it.
uint8_t g_zero_key[64];
// Two null pointers are the engine's request for the highest possible key, answered with its
// address; otherwise this is a plain byte comparison. The buffer is static because the address is
// used after the return, and its 64 bytes cover the longest key length accepted.
intptr_t zero_highest(const void *a, const void *b, int32_t len, int32_t) {
  if (a == nullptr && b == nullptr) return reinterpret_cast<intptr_t>(g_zero_key);
  return std::memcmp(a, b, static_cast<size_t>(len));
}

TEST_F(IndexAccessTest, LastKeyStepsOverAtMost512KeysAboveTheHighest) {
  open_new();
  intptr_t old = set_sysvar(1, reinterpret_cast<intptr_t>(&zero_highest));
  // Keys 0 to 512 make 513 entries. The search for the zero key lands on key 0 and then has 512
  // keys to step over, one too many. Removing 512 leaves 511 steps, which end on key 511.
  for (uint64_t n = 0; n <= 512; ++n) ASSERT_EQ(0, store(n, static_cast<uint32_t>(n + 1)));
  uint64_t got = 0;
  EXPECT_EQ(XB_LAST_KEY_OVERFLOW, step(LAST_KEY_XB, &got));  // key 0 and 512 more after it
  ASSERT_EQ(0, remove(512));
  ASSERT_EQ(0, step(LAST_KEY_XB, &got));
  EXPECT_EQ(511u, got);
  set_sysvar(1, old);
}

TEST_F(IndexAccessTest, BuildKeyChecks) {
  open_new();
  uint8_t record[32] = {};
  uint8_t key[64] = {};
  int32_t recno = 0;
  EXPECT_EQ(XB_NO_DATA_FILE, access(BUILD_KEY_XB, h_, record, key, &recno));
  EXPECT_EQ(XB_NOT_OPEN, access(BUILD_KEY_XB, 0, record, key, &recno));
  intptr_t old = set_sysvar(XB_SV_KEY_BUILDER, 0);
  // Handle 0 gave XB_NOT_OPEN a moment ago; without a builder the same call reports the builder,
  // so that check comes before the handle.
  EXPECT_EQ(XB_NO_KEY_BUILDER, access(BUILD_KEY_XB, 0, record, key, &recno));
  EXPECT_EQ(XB_NO_KEY_BUILDER, access(GET_KEY_FOR_RECORD_XB, h_, record, key, &recno));
  set_sysvar(XB_SV_KEY_BUILDER, old);
  EXPECT_EQ(XB_NO_DATA_FILE, access(GET_KEY_FOR_RECORD_XB, h_, record, key, &recno));
  // The index still has no data file, yet the null record is what gets reported: the buffer check
  // comes first.
  EXPECT_EQ(XB_NO_RECORD_BUFFER, access(GET_KEY_FOR_RECORD_XB, h_, nullptr, key, &recno));
}

// An index of LNAME with duplicates over a data file of LNAME C 16 and SSN C 9.
class BoundIndexTest : public IndexAccessTest {
 protected:
  // Each field descriptor takes 32 bytes, with the name at 0, the type at 11 and the length at 16.
  // The data file must be open before the index is created, because the key expression is compiled
  // against it.
  void SetUp() override {
    IndexAccessTest::SetUp();
    std::vector<uint8_t> fields(64, 0);
    std::memcpy(fields.data(), "LNAME", 5);
    fields[11] = 'C';
    fields[16] = 16;
    std::memcpy(fields.data() + 32, "SSN", 3);
    fields[32 + 11] = 'C';
    fields[32 + 16] = 9;
    std::string data = path("T.DBF");
    CreateDataPack c{CREATE_DATA_XB, 0, data.c_str(), 2, fields.data(), 3};
    ASSERT_EQ(0, engine_call(&c));
    OpenDataPack o{OPEN_DATA_XB, 0, 0, data.c_str(), 66};
    ASSERT_EQ(0, engine_call(&o));
    data_ = o.handle;
    // 0x10001 is the duplicates flag plus sort code 1. The key length bits are 0, which is refused
    // without a data file; here the length follows from the expression.
    CreateIndexPack p{CREATE_INDEX_XB, 0, nullptr, "lname", data_, 0x10001, 0, 0, nullptr, 512};
    std::string name = path();
    p.name = name.c_str();
    ASSERT_EQ(0, engine_call(&p));
    ASSERT_EQ(0, open(path(), &h_, data_));
    // 16 bytes of LNAME plus 2 for the duplicate number.
    k_ = 18;
  }
  // A record is 26 bytes: the delete flag at 0, LNAME at 1 to 16 and SSN at 17 to 25, padded with
  // blanks. Longer arguments would run into the next field or past the end.
  std::vector<uint8_t> record(const char *lname, const char *ssn) {
    std::vector<uint8_t> r(26, ' ');
    std::memcpy(&r[1], lname, std::strlen(lname));
    std::memcpy(&r[17], ssn, std::strlen(ssn));
    return r;
  }
  std::vector<uint8_t> built(std::vector<uint8_t> rec) {
    std::vector<uint8_t> key(64, 0xEE);
    int32_t recno = 0;
    EXPECT_EQ(0, access(BUILD_KEY_XB, h_, rec.data(), key.data(), &recno));
    return key;
  }
  // The duplicate number goes in high byte first, so byte order sorts equal names by it: 1 is
  // stored as 00 01, 258 as 01 02. The key is taken by value, so the caller can reuse its own
  // copy.
  int32_t store_with(std::vector<uint8_t> key, uint16_t enumerator, int32_t recno) {
    key[16] = static_cast<uint8_t>(enumerator >> 8);
    key[17] = static_cast<uint8_t>(enumerator);
    return access(STORE_KEY_XB, h_, nullptr, key.data(), &recno);
  }
  int32_t data_ = 0;
};

TEST_F(BoundIndexTest, KeyForRecordWalksTheDuplicates) {
  auto smith = record("SMITH", "1");
  auto key = built(smith);
  EXPECT_EQ(0, std::memcmp(key.data(), "SMITH           \0\0", 18));
  ASSERT_EQ(0, store_with(key, 0, 7));
  ASSERT_EQ(0, store_with(key, 1, 9));
  ASSERT_EQ(0, store_with(key, 2, 12));
  // SMYTHE sorts right after the SMITH entries, so the walk for record 13 stops at a different
  // name and not at the end of the index. Record 3 exists, but under SMYTHE, so it is not found
  // either.
  ASSERT_EQ(0, store_with(built(record("SMYTHE", "")), 0, 3));
  ASSERT_EQ(0, store_with(built(record("ADAMS", "")), 0, 4));
  struct Case {
    int32_t recno;
    int32_t rc;
    uint16_t enumerator;
  } cases[] = {
      {7, 0, 0}, {9, 0, 1}, {12, 0, 2}, {13, XB_KEY_NOT_FOUND, 0}, {3, XB_KEY_NOT_FOUND, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.recno);
    std::vector<uint8_t> out(64, 0xEE);
    int32_t recno = c.recno;
    ASSERT_EQ(c.rc, access(GET_KEY_FOR_RECORD_XB, h_, smith.data(), out.data(), &recno));
    EXPECT_EQ(0, std::memcmp(out.data(), "SMITH", 5));
    EXPECT_EQ(c.enumerator >> 8, out[16]);
    EXPECT_EQ(c.enumerator & 0xFF, out[17]);
    if (c.rc == 0) {
      uint32_t cur = 0;
      current(&cur);
      EXPECT_EQ(static_cast<uint32_t>(c.recno), cur);  // the position is on that entry
    }
  }
  // From there DELETE_KEY_XB takes exactly that entry.
  std::vector<uint8_t> out(64, 0);
  int32_t recno = 9;
  ASSERT_EQ(0, access(GET_KEY_FOR_RECORD_XB, h_, smith.data(), out.data(), &recno));
  ASSERT_EQ(0, access(DELETE_KEY_XB, h_, nullptr, out.data(), &recno));
  recno = 9;
  EXPECT_EQ(XB_KEY_NOT_FOUND, access(GET_KEY_FOR_RECORD_XB, h_, smith.data(), out.data(), &recno));
  // Duplicate number 1 is now a gap; the walk must pass from 0 to 2 and still find record 12.
  recno = 12;
  EXPECT_EQ(0, access(GET_KEY_FOR_RECORD_XB, h_, smith.data(), out.data(), &recno));
  expect_sound();
}

TEST_F(BoundIndexTest, KeyForRecordAtTheEndOfTheIndexReports8503) {
  auto zed = record("ZED", "");
  auto key = built(zed);
  ASSERT_EQ(0, store_with(key, 0, 1));
  std::vector<uint8_t> out(64, 0);
  int32_t recno = 2;
  // The only ZED entry is for record 1, and nothing follows it, so the walk runs off the index and
  // returns that code instead of XB_KEY_NOT_FOUND.
  EXPECT_EQ(XB_END_OF_INDEX, access(GET_KEY_FOR_RECORD_XB, h_, zed.data(), out.data(), &recno));
}

TEST_F(BoundIndexTest, CopyHeaderCompilesTheExpressionAgainstTheDataFile) {
  std::string copy = path("C.IX3");
  HandleNamePack p{COPY_INDEX_HEADER_XB, 0, h_, copy.c_str()};
  ASSERT_EQ(0, engine_call(&p));
  auto a = read_file(path());
  auto b = read_file(copy);
  ASSERT_EQ(a.size(), b.size());
  // The first 112 bytes can match in full only because the source index is empty too; its root and
  // key count are zero like the copy's.
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 112));
  EXPECT_EQ(0, std::memcmp(&a[348], &b[348], 1024 - 348));
  // Once the data file is closed, the copy has nothing to compile against.
  HandlePack close_data{CLOSE_DATA_XB, 0, data_, 0};
  ASSERT_EQ(0, engine_call(&close_data));
  std::string second = path("D.IX3");
  HandleNamePack q{COPY_INDEX_HEADER_XB, 0, h_, second.c_str()};
  EXPECT_EQ(XB_NOT_OPEN, engine_call(&q));
  EXPECT_FALSE(file_exists(second));
}

TEST_F(BoundIndexTest, RecordNumberZeroIsRefusedInABoundIndex) {
  auto key = built(record("A", ""));
  EXPECT_EQ(XB_BAD_RECORD_NUMBER, store_with(key, 0, 0));
  EXPECT_EQ(0, stat().key_count);
  // The record number is refused before any key is compared.
  ASSERT_EQ(0, store_with(key, 0, 1));
  // With one key present a store has to compare, so removing the routine shows the order: record
  // number 0 is refused first, while record number 2 gets as far as the missing routine.
  intptr_t old = set_sysvar(1, 0);
  EXPECT_EQ(XB_BAD_RECORD_NUMBER, store_with(key, 1, 0));
  EXPECT_EQ(XB_BAD_SORT_FUNCTION, store_with(key, 1, 2));
  set_sysvar(1, old);
  int32_t recno = 0;
  // The data file's handle is open but of the other kind, which has its own code apart from
  // XB_NOT_OPEN.
  EXPECT_EQ(XB_WRONG_KIND, access(FIRST_KEY_XB, data_, nullptr, key.data(), &recno));
}

}  // namespace
}  // namespace tavrin_test
