// The built-in compare routine: a table of key pairs for every sort function, the highest
// possible key of each code (and that it sorts at or above every key), the default collation
// table, the routine reached by handle, and the choice of routine for an index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine_state.h"
#include "core/upcase.h"
#include "index/index.h"
#include "index/key_blocks.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using namespace keytest;

namespace ix3 = tavrin::ix3;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDups = ix3::kDuplicatesBit;

Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Takes its first argument by value and appends to that copy. Keys are put together this way with
// the value in front and the enumerator behind.
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Low byte first, as integer keys are stored: -12 becomes F4 FF.
Bytes le16(int v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
// The 64-bit parameter takes both -2 and 0xFFFFFFFE, which give the same bytes FE FF FF FF. Only
// the sort code decides which of the two numbers they mean.
Bytes le32(int64_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// High byte first, unlike the integer values, so that plain byte order is also number order.
// Stored low byte first, 256 would be 00 01 and sort below 1 as 01 00 under code 1.
Bytes enumerator(int v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// An index of the sort field with the default collation table recorded.
class KeyCompare : public EngineTest {
 protected:
  // Needed before comparing under code 2, whose weights come from the table in the index header.
  static void record_default_collation(IndexBlock &index) {
    tavrin::build_default_collation(index.header() + ix3::kCollationAt);
    index.set_u32(ix3::kCollationLengthAt, 256);
  }
  static intptr_t compare(const IndexBlock &index, const Bytes &a, const Bytes &b) {
    // A single length, that of a, is passed for both keys, so b must be as long. It includes the
    // enumerator when there is one.
    EXPECT_EQ(a.size(), b.size());
    return tavrin::compare_builtin(index.get(), a.data(), b.data(),
                                   static_cast<int32_t>(a.size()));
  }
};

// Reduces a result to its direction, for the places where the size of a difference does not
// matter.
int sign(intptr_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Compares each pair both ways: the given order against the exact result, the swapped order by
// sign alone.
TEST_F(KeyCompare, OrdersKeysOfEverySortFunction) {
  struct Case {
    const char *name;
    uint32_t sort_field;
    Bytes a, b;
    intptr_t want;  // exact result where the routine gives a difference, else -1, 0 or 1
  };
  // The enumerator counts differently by code. For 1 against 65535, code 1 sees bytes 00 01 and FF
  // FF and returns the first difference, -255; code 2 subtracts whole numbers and returns -65534;
  // codes 3 to 6 return just -1. In "weights before the enumerator", 'B' against 'a' gives 66 - 65
  // = 1, although the enumerators 0 and 9 point the other way.
  const Case cases[] = {
      // Code 1: unsigned bytes over the whole key, the first difference as the result.
      {"1: equal", 1, str("SMIT0000"), str("SMIT0000"), 0},
      {"1: first difference", 1, str("SMIT0000"), str("SMIU0000"), 'T' - 'U'},
      {"1: bytes are unsigned", 1, Bytes{0x80}, Bytes{0x7F}, 1},
      {"1: difference past eight bytes", 1, str("ABCDEFGHIJKLMNOPQ"), str("ABCDEFGHIJKLMNOPA"),
       'Q' - 'A'},
      {"1: letter case counts", 1, str("smith"), str("SMITH"), 's' - 'S'},
      {"1: enumerator is part of the bytes", 1 | kDups, cat(str("AB"), enumerator(1)),
       cat(str("AB"), enumerator(65535)), 0 - 0xFF},
      // Code 2: collation weights, then the enumerator.
      {"2: case does not count", 2, str("smith"), str("SMITH"), 0},
      {"2: weights decide", 2, str("SMITH"), str("smiTT"), 'H' - 'T'},
      {"2: a with circumflex weighs as A", 2, str("\x83" "BC"), str("ABC"), 0},
      {"2: e with grave weighs as E", 2, str("\x8A" "T"), str("ET"), 0},
      {"2: a with diaeresis weighs as its capital", 2, str("\x84"), str("\x8E"), 0},
      {"2: capital A with diaeresis after Z", 2, str("\x84"), str("Z"), 0x8E - 'Z'},
      {"2: e with acute after Z, as its capital", 2, str("\x82"), str("z"), 0x90 - 'Z'},
      {"2: same weights up to the enumerator", 2 | kDups, cat(str("smith"), enumerator(1)),
       cat(str("SMITH"), enumerator(65535)), 1 - 65535},
      {"2: weights before the enumerator", 2 | kDups, cat(str("B"), enumerator(0)),
       cat(str("a"), enumerator(9)), 'B' - 'A'},
      // Codes 3 to 6: integers, then the enumerator; -1, 0 or 1.
      {"3: signed", 3, le16(-1), le16(1), -1},
      {"4: unsigned", 4, le16(0xFFFF), le16(1), 1},
      {"5: signed", 5, le32(-2), le32(7), -1},
      {"6: unsigned", 6, le32(0xFFFFFFFE), le32(7), 1},
      {"3: high byte decides", 3, le16(0x0100), le16(0x00FF), 1},
      {"5: equal", 5, le32(123456), le32(123456), 0},
      {"3: enumerator 1 below 65535", 3 | kDups, cat(le16(-12), enumerator(1)),
       cat(le16(-12), enumerator(65535)), -1},
      {"4: enumerator 1 below 65535", 4 | kDups, cat(le16(5), enumerator(1)),
       cat(le16(5), enumerator(65535)), -1},
      {"5: enumerator 1 below 65535", 5 | kDups, cat(le32(5), enumerator(1)),
       cat(le32(5), enumerator(65535)), -1},
      {"6: enumerator 1 below 65535", 6 | kDups, cat(le32(5), enumerator(1)),
       cat(le32(5), enumerator(65535)), -1},
      {"6: value before the enumerator", 6 | kDups, cat(le32(6), enumerator(0)),
       cat(le32(5), enumerator(9)), 1},
      {"3: enumerators equal", 3 | kDups, cat(le16(9), enumerator(4)), cat(le16(9), enumerator(4)),
       0},
      // Codes the built-in routine is not meant for order as bytes.
      {"12: bytes", 12, str("b"), str("a"), 1},
      {"0: bytes", 0, str("a"), str("c"), -2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // No data file and no registration are needed, because the routine is given the block itself
    // and not a handle.
    IndexBlock index(-1, c.sort_field);
    record_default_collation(index);
    EXPECT_EQ(c.want, compare(index, c.a, c.b));
    EXPECT_EQ(-sign(c.want), sign(compare(index, c.b, c.a)));
  }
}

// The pointers are not null, so this is a comparison and not a request for the highest key. Codes
// 3 and 5 must test the length before loading an integer: the literals have two bytes each, fewer
// than code 5 would load.
TEST_F(KeyCompare, KeyLengthZeroIsEqual) {
  for (uint32_t code : {1u, 2u, 3u, 5u}) {
    IndexBlock index(-1, code);
    EXPECT_EQ(0, tavrin::compare_builtin(index.get(), "a", "b", 0)) << code;
  }
}

TEST_F(KeyCompare, CollationTableIsUsedAsStored) {
  // A table that puts "B" before "A": the file's table decides, not the running system.
  IndexBlock index(-1, 2);
  uint8_t *t = index.header() + ix3::kCollationAt;
  // Every character weighs its own value at first, so letter case counts in this table. After the
  // swap 'A' weighs 66 and 'B' 65, which puts "AX" above "BX".
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  t['A'] = 'B';
  t['B'] = 'A';
  EXPECT_GT(compare(index, str("AX"), str("BX")), 0);
  EXPECT_EQ(0, compare(index, str("AB"), str("AB")));
  // 'a' still weighs 97 and 'A' now weighs 66, so the result is 31. Upper-casing by the system's
  // table would have made the two equal.
  EXPECT_EQ('a' - 'B', compare(index, str("a"), str("A")));
}

TEST_F(KeyCompare, HighestPossibleKeyOfEachCode) {
  Bytes ones(64, 0xFF);
  // A code-2 table in which 255 weighs 1 and characters 200 and 250 weigh the most.
  std::vector<uint8_t> low255(256);
  // Characters below 200 weigh their own value and the rest 100, before three entries are
  // replaced. The greatest weight, 254, is then shared by 200 and 250, and the expected key uses
  // the higher character, 250.
  for (int i = 0; i < 256; ++i) low255[i] = static_cast<uint8_t>(i < 200 ? i : 100);
  low255[200] = low255[250] = 254;
  low255[255] = 1;
  struct Case {
    const char *name;
    uint32_t sort_field;
    const std::vector<uint8_t> *table;  // null: the default table
    int32_t keylen;
    Bytes want;  // the first keylen bytes
  };
  // With duplicates the last two bytes are the highest enumerator, FF FF, whatever the code. For
  // signed codes the value in front is the largest positive one, low byte first: 0x7FFF gives FF
  // 7F. All ones would be -1 there and sort below 0.
  const Case cases[] = {
      {"1", 1, nullptr, 64, ones},
      {"2, default table: 255 weighs 255", 2 | kDups, nullptr, 10, Bytes(10, 0xFF)},
      {"2, 255 light, duplicates", 2 | kDups, &low255, 10, cat(Bytes(8, 250), {0xFF, 0xFF})},
      {"2, 255 light, no duplicates", 2, &low255, 5, Bytes(5, 250)},
      {"3", 3 | kDups, nullptr, 4, {0xFF, 0x7F, 0xFF, 0xFF}},
      {"3, no duplicates", 3, nullptr, 2, {0xFF, 0x7F}},
      {"4", 4 | kDups, nullptr, 4, Bytes(4, 0xFF)},
      {"5", 5 | kDups, nullptr, 6, {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF}},
      {"6", 6 | kDups, nullptr, 6, Bytes(6, 0xFF)},
      {"15", 15, nullptr, 64, ones},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    IndexBlock index(-1, c.sort_field);
    if (c.table != nullptr) {
      std::memcpy(index.header() + ix3::kCollationAt, c.table->data(), 256);
    } else {
      record_default_collation(index);
    }
    // With both key pointers null, the routine returns the address of its highest key in place of
    // a comparison result, hence the cast.
    const uint8_t *hk = reinterpret_cast<const uint8_t *>(
        tavrin::compare_builtin(index.get(), nullptr, nullptr, c.keylen));
    ASSERT_NE(nullptr, hk);
    EXPECT_EQ(c.want, Bytes(hk, hk + c.keylen));
    // Nothing the index can hold sorts above it.
    Bytes probe(static_cast<size_t>(c.keylen));
    // Each value fills the whole probe, enumerator included. 0x7F and 0x80 lie on either side of
    // the sign bit, and 0xC8 and 0xFA are the characters 200 and 250 that weigh the most in the
    // special table.
    for (int v : {0x00, 0x7F, 0x80, 0xC8, 0xFA, 0xFE, 0xFF}) {
      std::fill(probe.begin(), probe.end(), static_cast<uint8_t>(v));
      // Equal is allowed: without duplicates, a probe of 200s weighs the same as the key of 250s.
      EXPECT_GE(compare(index, Bytes(hk, hk + c.keylen), probe), 0) << "probe " << v;
    }
  }
}

TEST_F(KeyCompare, NationalHighestKeyNeverWritesPastItsArea) {
  IndexBlock index(-1, 2 | kDups);
  index.header()[ix3::kCollationAt + 255] = 0;  // all weights 0 but none is 255
  // Lengths below, at and above the two bytes of the enumerator, then the full 64-byte area and
  // one far beyond it. Subtracting 2 from the smaller ones gives a negative count of characters.
  for (int32_t keylen : {-5, 0, 1, 2, 64, 1000}) {
    SCOPED_TRACE(keylen);
    const uint8_t *hk = tavrin::highest_builtin_key(index.get(), keylen);
    ASSERT_NE(nullptr, hk);
    // Byte 63 is the last of the area. For short keys it lies past the key and must still be FF;
    // at length 64 it is the enumerator's low byte, FF as well.
    EXPECT_EQ(0xFF, hk[63]);
  }
}

TEST_F(KeyCompare, DefaultCollationIsTheUpperCasingTable) {
  uint8_t table[256];
  // The fill value makes the check of entry 0 count: a table left unwritten would show 0xAA there.
  std::memset(table, 0xAA, sizeof table);
  tavrin::build_default_collation(table);
  // Entry 0 is checked on its own because the loop below starts at 1.
  EXPECT_EQ(0, table[0]);
  for (int i = 1; i < 256; ++i) ASSERT_EQ(tavrin::kUpcaseTable[i], table[i]) << i;
  for (int c = 'a'; c <= 'z'; ++c) EXPECT_EQ(table[c - 'a' + 'A'], table[c]);
}

TEST_F(KeyCompare, RoutineReachedByHandle) {
  // Two sort codes behind one routine. The integer index gets no collation table, since code 3
  // compares numbers.
  IndexBlock national(-1, 2), integer(-1, 3);
  record_default_collation(national);
  Registered n(kIndexHandle, national.get()), i(kIndexHandle + 1, integer.get());
  // System variable 2 holds the routine for code 2, but the calls below also use it on the code 3
  // index: the order comes from the index the handle names, not from the variable the routine was
  // read from.
  auto via = reinterpret_cast<XbCompareRoutine>(query_sysvar(2));
  EXPECT_EQ(0, via("smith", "SMITH", 5, kIndexHandle));
  Bytes minus1 = le16(-1), plus1 = le16(1);
  EXPECT_EQ(-1, via(minus1.data(), plus1.data(), 2, kIndexHandle + 1));
  const uint8_t *hk =
      reinterpret_cast<const uint8_t *>(via(nullptr, nullptr, 2, kIndexHandle + 1));
  // The high byte of 0x7FFF, the largest code 3 value, stored second.
  EXPECT_EQ(0x7F, hk[1]);
  // A handle that names no index: bytes, and an all-ones highest key.
  EXPECT_EQ('s' - 'S', via("smith", "SMITH", 5, kIndexHandle + 9));
  // Asks for 8 bytes, yet all 64 are expected to be ones.
  hk = reinterpret_cast<const uint8_t *>(via(nullptr, nullptr, 8, kIndexHandle + 9));
  EXPECT_EQ(Bytes(64, 0xFF), Bytes(hk, hk + 64));
}

// Stands in for a routine installed by a caller. The null pair has to be caught before memcmp,
// which may not be given null pointers; the 0 returned for it turns up below as a null highest
// key.
intptr_t reversed(const void *a, const void *b, int32_t n, int32_t) {
  if (a == nullptr && b == nullptr) return 0;
  return -std::memcmp(a, b, static_cast<size_t>(n));
}

// Whether a comparer counts as built in depends on the routine installed and not on the code: code
// 2 with reversed does not, and code 12 with builtin_compare does.
TEST_F(KeyCompare, ComparerFollowsTheSystemVariableOfTheSortCode) {
  struct Case {
    uint32_t code;
    intptr_t installed;  // value put into system variable code, or -1 to leave it
    int32_t rc;
    bool builtin;
  };
  // Code 10 is refused while its variable is left alone and accepted once a routine is installed.
  // Code 4 shows the reverse: a code that normally works is refused when its variable is set to 0.
  const Case cases[] = {
      {1, -1, 0, true},
      {6, -1, 0, true},
      {0, -1, XB_BAD_SORT_FUNCTION, false},
      {10, -1, XB_BAD_SORT_FUNCTION, false},
      {10, reinterpret_cast<intptr_t>(reversed), 0, false},
      {2, reinterpret_cast<intptr_t>(reversed), 0, false},
      {4, 0, XB_BAD_SORT_FUNCTION, false},
      {12, reinterpret_cast<intptr_t>(tavrin::builtin_compare), 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    intptr_t old = 0;
    // set_sysvar returns the previous value, which is put back at the end of the round so that a
    // replaced routine does not reach later cases.
    if (c.installed != -1) old = set_sysvar(static_cast<int>(c.code), c.installed);
    // The duplicates bit is set in every case, so the choice of variable must rest on the code
    // without that bit.
    IndexBlock index(-1, c.code | kDups);
    tavrin::KeyComparer cmp{};
    EXPECT_EQ(c.rc, tavrin::key_comparer_for(index.get(), kIndexHandle, &cmp));
    if (c.rc == 0) {
      EXPECT_EQ(c.builtin, cmp.builtin);
      EXPECT_EQ(kIndexHandle, cmp.handle);
      if (c.builtin) {
        // Compares addresses, not bytes: both calls must give the same area.
        EXPECT_EQ(tavrin::highest_builtin_key(index.get(), 8), tavrin::highest_key(cmp, 8));
      } else {
        // memcmp puts "a" below "b" and reversed negates that, so a positive result proves that
        // the installed routine was called.
        EXPECT_GT(tavrin::compare_keys(cmp, "a", "b", 1), 0);  // the caller's order
        EXPECT_EQ(nullptr, tavrin::highest_key(cmp, 8));        // and its highest key
      }
    }
    if (c.installed != -1) set_sysvar(static_cast<int>(c.code), old);
  }
}

}  // namespace
}  // namespace tavrin_test
