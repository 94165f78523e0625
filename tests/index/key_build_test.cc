// The built-in key builder: keys built from records of the demo's table through the index
// handle (character and upper-cased components, integer keys from numeric text, the
// enumerator, the record mark), the numeric text conversion, and the refusals of bad calls and
// of headers whose components do not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine_state.h"
#include "index/index.h"
#include "index/key_blocks.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using namespace keytest;

namespace ix3 = tavrin::ix3;

// The demo's fields, RATE F 8 and AMOUNT N 10 after them (record length 74).
std::vector<FieldDef> build_fields() {
  // The demo's five fields come first, so the byte positions the demo key relies on stay put. With
  // the delete mark at byte 0, SSN starts at 1, LNAME at 10, FNAME at 26, HIRED at 42, DEPT at 50,
  // RATE at 56 and AMOUNT at 64.
  std::vector<FieldDef> f = demo_fields();
  f.push_back({"RATE", 'F', 8});
  // AMOUNT has to stay last: it fills bytes 64 to 73 of the 74, and
  // IntegerKeyTextStaysInsideTheRecord needs a numeric field that ends exactly where the record
  // ends.
  f.push_back({"AMOUNT", 'N', 10});
  return f;
}

using Bytes = std::vector<uint8_t>;

// Taking a std::string keeps NUL bytes in an expected key, but only if the caller builds the
// string with a length; a bare literal would stop at its first NUL.
Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// An index over the test table, registered with it so the builder can be called by handle.
class KeyBuild : public EngineTest {
 protected:
  // One layout serves both the data block and the records written by put_field, so field positions
  // agree between the two.
  std::vector<FieldDef> fields_ = build_fields();

  // keylen and sortfield start at -1 in build, so a value the builder did not report is told apart
  // from a real 0.
  struct Built {
    int32_t rc;
    Bytes key;
    int32_t keylen;
    int32_t sortfield;
  };

  // Builds the key of record under expression and sort field; the key buffer is prefilled so
  // that bytes the builder leaves alone show.
  Built build(const char *expression, uint32_t sort_field, const Bytes &record) {
    // Declaration order matters here: the blocks come before their registrations, so on return the
    // handles are cleared first and the blocks freed after. The other way round, the registry
    // would hold pointers to freed memory for a moment.
    DataBlock data(fields_);
    IndexBlock index(kDataHandle, sort_field, expression);
    // Writes the components and the key length into the index header. With the duplicates bit, two
    // bytes are added for the enumerator, so the eight-byte demo key is recorded as 10.
    EXPECT_EQ(0, index.compile(data));
    Registered d(kDataHandle, data.get()), i(kIndexHandle, index.get());
    Built out{0, Bytes(64, 0xEE), -1, -1};
    out.rc = tavrin::builtin_key_builder(kIndexHandle, record.data(), out.key.data(),
                                         &out.keylen, &out.sortfield);
    // Cuts the 64-byte buffer to the length reported. If no length was reported, all 64 bytes stay
    // and the comparison with the expected key fails.
    if (out.keylen >= 0) out.key.resize(static_cast<size_t>(out.keylen));
    return out;
  }

  // Fields not named stay blank, and byte 0, the delete mark, is a blank as well. Text longer than
  // its field is cut.
  Bytes record_with(std::initializer_list<std::pair<const char *, std::string>> values) {
    Bytes r = blank_record(fields_);
    for (const auto &[name, text] : values) put_field(r, fields_, name, text);
    return r;
  }
};

// Each case compiles its own index and compares the whole key, its length and the sort field
// handed back.
TEST_F(KeyBuild, BuildsKeysFromRecords) {
  const uint32_t kDups = ix3::kDuplicatesBit;
  struct Case {
    const char *name;
    const char *expression;
    uint32_t sort_field;
    std::vector<std::pair<const char *, std::string>> values;
    Bytes key;
  };
  // Integer keys are stored low byte first. For example, " -12.75" gives -12, which is 0xFFF4 and
  // so F4 FF; 70000 less 65536 is 4464, or 0x1170, and so 70 11; 9999999999 modulo 2^32 is
  // 0x540BE3FF. In the demo key, SUBSTR(SSN,6,4) takes the last four digits of "465990000". A
  // duplicates case ends in two zero bytes, because the builder leaves the enumerator at 0.
  const Case cases[] = {
      {"demo key", "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)", 1,
       {{"LNAME", "SMITHSON"}, {"SSN", "465990000"}}, text_bytes("SMIT0000")},
      {"demo key, duplicates", "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)", 1 | kDups,
       {{"LNAME", "SMITHSON"}, {"SSN", "465990000"}}, text_bytes(std::string("SMIT0000\0\0", 10))},
      {"plain field keeps its case and blanks", "DEPT+SUBSTR(FNAME,2,2)", 2,
       {{"DEPT", "dev"}, {"FNAME", "ann"}}, text_bytes("dev   nn")},
      {"upper-cased field", "UPPER(LNAME)", 2, {{"LNAME", "smith-\x84t\x83"}},
       text_bytes("SMITH-\x8ET\x41       ")},
      {"upper-casing ends at a NUL in the field", "UPPER(SUBSTR(LNAME,1,6))", 1,
       {{"LNAME", std::string("ab\0cd", 5)}}, Bytes{'A', 'B', 0, 0, 0, 0}},
      {"numeric text sorts as text outside codes 3 to 6", "AMOUNT", 1, {{"AMOUNT", "  -12.75"}},
       text_bytes("  -12.75  ")},
      {"code 3: fraction dropped", "AMOUNT", 3, {{"AMOUNT", " -12.75"}}, Bytes{0xF4, 0xFF}},
      {"code 3: blank field", "AMOUNT", 3, {}, Bytes{0, 0}},
      {"code 3: no digits", "AMOUNT", 3, {{"AMOUNT", "n/a"}}, Bytes{0, 0}},
      {"code 3: wraps at 16 bits", "AMOUNT", 3, {{"AMOUNT", "70000"}}, Bytes{0x70, 0x11}},
      {"code 4: 65535, enumerator 0", "AMOUNT", 4 | kDups, {{"AMOUNT", "+65535"}},
       Bytes{0xFF, 0xFF, 0, 0}},
      {"code 5: all ten characters", "AMOUNT", 5, {{"AMOUNT", "1234567890"}},
       Bytes{0xD2, 0x02, 0x96, 0x49}},
      {"code 5: wraps at 32 bits", "AMOUNT", 5, {{"AMOUNT", "9999999999"}},
       Bytes{0xFF, 0xE3, 0x0B, 0x54}},
      {"code 6: negative", "AMOUNT", 6 | kDups, {{"AMOUNT", "    -1"}},
       Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
      {"code 5: a floating field is numeric text too", "RATE", 5, {{"RATE", "  -3.5"}},
       Bytes{0xFD, 0xFF, 0xFF, 0xFF}},
      {"code 3 over a character field copies its bytes", "DEPT", 3, {{"DEPT", "12"}},
       Bytes{'1', '2'}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record = blank_record(fields_);
    for (const auto &[name, text] : c.values) put_field(record, fields_, name, text);
    Built b = build(c.expression, c.sort_field, record);
    EXPECT_EQ(0, b.rc);
    EXPECT_EQ(c.key, b.key);
    EXPECT_EQ(static_cast<int32_t>(c.key.size()), b.keylen);
    // The sort field comes back whole, with the duplicates bit still in it, not just the code.
    EXPECT_EQ(static_cast<int32_t>(c.sort_field), b.sortfield);
  }
}

// The mark is a result code and not a refusal: the caller still gets a complete key and its length
// along with it.
TEST_F(KeyBuild, MarkedRecordGivesItsKeyAndCode8610) {
  set_sysvar(XB_SV_RECORD_MARK, 0x100 | '*');  // only the low byte counts
  Bytes record = record_with({{"LNAME", "SMITHSON"}, {"SSN", "465990000"}});
  const char *expr = "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)";
  EXPECT_EQ(0, build(expr, 1, record).rc);
  // Byte 0 of the record is the delete mark, which is compared with the system variable.
  record[0] = '*';
  Built marked = build(expr, 1, record);
  EXPECT_EQ(XB_RECORD_MARKED, marked.rc);
  EXPECT_EQ(text_bytes("SMIT0000"), marked.key);
  EXPECT_EQ(8, marked.keylen);
  // The record still carries '*' here, so the 0 expected next shows that a zero variable turns the
  // check off.
  set_sysvar(XB_SV_RECORD_MARK, 0);
  EXPECT_EQ(0, build(expr, 1, record).rc);
}

TEST_F(KeyBuild, BadCallsAreRefusedBeforeAnyByteIsWritten) {
  DataBlock data(fields_);
  IndexBlock index(kDataHandle, 1, "LNAME");
  // Data handle -1 binds no data file. This index is never compiled either, yet the answer
  // expected is XB_NO_DATA_FILE.
  IndexBlock unbound(-1, 1, "LNAME");
  ASSERT_EQ(0, index.compile(data));
  Registered d(kDataHandle, data.get()), i(kIndexHandle, index.get()),
      u(kIndexHandle + 1, unbound.get());
  Bytes record = blank_record(fields_);
  uint8_t key[64];
  int32_t len = 0, sf = 0;
  struct Case {
    int32_t handle;
    const void *record;
    void *key;
    int32_t rc;
  };
  // The row with both buffers null fixes the order of the checks: the key buffer is looked at
  // before the record. kIndexHandle + 7 is never registered, while kDataHandle is registered but
  // names a data block.
  const Case cases[] = {
      {kIndexHandle, record.data(), nullptr, XB_NO_KEY_BUFFER},
      {kIndexHandle, nullptr, key, XB_NO_RECORD_BUFFER},
      {kIndexHandle, nullptr, nullptr, XB_NO_KEY_BUFFER},
      {kIndexHandle + 7, record.data(), key, XB_NOT_OPEN},
      {kDataHandle, record.data(), key, XB_WRONG_KIND},
      {kIndexHandle + 1, record.data(), key, XB_NO_DATA_FILE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rc);
    // Refilled for each case, so a changed first byte can only come from the call just made.
    std::memset(key, 0xEE, sizeof key);
    EXPECT_EQ(c.rc, tavrin::builtin_key_builder(c.handle, c.record, c.key, &len, &sf));
    EXPECT_EQ(0xEE, key[0]);
  }
}

TEST_F(KeyBuild, ComponentsThatDoNotFitAreRefused) {
  // A damaged header, or a data file bound at open that the key was not compiled for, must
  // not make the builder read past the record or write past the key.
  struct Case {
    const char *name;
    std::vector<FieldDef> bound;  // the data file bound to the index
    // Runs after the expression is compiled, so it overwrites a header that was valid until then.
    void (*damage)(IndexBlock &);
  };
  // The compiled key is 4 + 4 = 8 bytes, so lengths 7 and 9 miss it by one on either side. In the
  // first case nothing in the header is changed: the bound records have 1 + 9 + 3 = 13 bytes, but
  // the LNAME part covers bytes 10 to 13, one more than there are.
  const Case cases[] = {
      {"shorter records", {{"SSN", 'C', 9}, {"X", 'C', 3}}, [](IndexBlock &) {}},
      {"key length below the components", build_fields(),
       [](IndexBlock &i) { i.set_u32(ix3::kKeyLengthAt, 7); }},
      {"key length above the components", build_fields(),
       [](IndexBlock &i) { i.set_u32(ix3::kKeyLengthAt, 9); }},
      {"key length above 64", build_fields(),
       [](IndexBlock &i) { i.set_u32(ix3::kKeyLengthAt, 200); }},
      {"component count above 16", build_fields(),
       [](IndexBlock &i) { i.set_u32(ix3::kComponentCountAt, 17); }},
      {"offset past the record", build_fields(),
       [](IndexBlock &i) {
         ix3::set_component_at(i.header(), 1, ix3::encode_component({'C', 4, 70}));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Only bound is registered under the handle the index names; compiled_for serves the compile
    // alone. That is how an index comes to meet a data file with another layout.
    DataBlock compiled_for(fields_), bound(c.bound);
    IndexBlock index(kDataHandle, 1, "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)");
    ASSERT_EQ(0, index.compile(compiled_for));
    c.damage(index);
    Registered d(kDataHandle, bound.get()), i(kIndexHandle, index.get());
    // Sized to the bound file's record length, not to the layout the key was compiled for.
    Bytes record(bound.record_length(), ' ');
    uint8_t key[64];
    int32_t len = -1, sf = -1;
    EXPECT_EQ(XB_BAD_KEY_LENGTH,
              tavrin::builtin_key_builder(kIndexHandle, record.data(), key, &len, &sf));
    // The length must be untouched, so the refusal has to come before any result is stored.
    EXPECT_EQ(-1, len);
  }
}

TEST_F(KeyBuild, IntegerKeyTextStaysInsideTheRecord) {
  // Descriptor 1 of 0 means 15 characters; at the end of a record fewer are read, and a
  // length that runs past it is refused.
  DataBlock data(fields_);
  IndexBlock index(kDataHandle, 5, "AMOUNT");
  ASSERT_EQ(0, index.compile(data));
  Registered d(kDataHandle, data.get()), i(kIndexHandle, index.get());
  Bytes record = record_with({{"AMOUNT", "      4321"}});
  // Exactly the size of a code 5 key without an enumerator; setting the duplicates bit in this
  // test would need two more bytes.
  uint8_t key[4];
  int32_t len = 0, sf = 0;
  // Fifteen characters from byte 64 would run to byte 78, but the record ends at byte 73, so the
  // ten characters of AMOUNT are what is read.
  ix3::set_component_at(index.header(), 1, 0);
  ASSERT_EQ(0, tavrin::builtin_key_builder(kIndexHandle, record.data(), key, &len, &sf));
  EXPECT_EQ(4321u, tavrin::get_u32le(key));
  // Eleven characters from byte 64 need byte 74, one past the end. An explicit length is refused,
  // where the default of 15 is shortened.
  ix3::set_component_at(index.header(), 1, 11);
  EXPECT_EQ(XB_BAD_KEY_LENGTH,
            tavrin::builtin_key_builder(kIndexHandle, record.data(), key, &len, &sf));
}

// Calls the conversion directly, without an engine or an index.
TEST(KeyNumericText, ConvertsLikeTheKeyBuilder) {
  struct Case {
    std::string text;
    uint32_t chars;
    int32_t value;
    uint32_t used;
  };
  // The used count covers leading blanks, one sign and the digits, so " -12.75" uses 1 + 1 + 2 = 4
  // characters and stops at the point. After a sign only digits go on: both "--3" and "- 3" end
  // after one character with value 0. Values wrap at 32 bits, so 4294967297 gives 1.
  const Case cases[] = {
      {" -12.75", 7, -12, 4},
      {"   -5", 5, -5, 5},
      {"   -5", 4, 0, 4},  // blanks and the sign count against the characters
      {"+17x", 4, 17, 3},
      {"--3", 3, 0, 1},
      {"- 3", 3, 0, 1},
      {"", 0, 0, 0},
      {"12 34", 5, 12, 2},
      {"2147483648", 10, INT32_MIN, 10},
      {"4294967297", 10, 1, 10},
      {"123456789012345678", 15, static_cast<int32_t>(123456789012345ULL % 4294967296ULL), 15},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" over " + std::to_string(c.chars));
    // Preset to a count no case expects, so a call that leaves it alone fails, even for the empty
    // text.
    uint32_t used = 99;
    uint32_t v = tavrin::numeric_text_value(reinterpret_cast<const uint8_t *>(c.text.data()),
                                            c.chars, &used);
    // The routine returns an unsigned value; the cast reads 4294967284 back as -12.
    EXPECT_EQ(c.value, static_cast<int32_t>(v));
    EXPECT_EQ(c.used, used);
  }
}

}  // namespace
}  // namespace tavrin_test
