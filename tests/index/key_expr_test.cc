// The built-in key-expression parser: one table of expressions over the demo's table (with a
// few extra fields) and the components, length or result code each compiles to; the copy of
// a caller's expression into the header; limits that need a table of their own.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/key_blocks.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using namespace keytest;

namespace ix3 = tavrin::ix3;

// Demo fields at 0 (SSN 9), 9 (LNAME 16), 25 (FNAME 16), 41 (HIRED 8), 49 (DEPT 6), then
// TENCHARSXY C 3 at 55, SALARY N 10 at 58, BIG C 65 at 68, WIDE C 64 at 133.
std::vector<FieldDef> parser_fields() {
  std::vector<FieldDef> f = demo_fields();
  f.push_back({"TENCHARSXY", 'C', 3});
  f.push_back({"SALARY", 'N', 10});
  f.push_back({"BIG", 'C', 65});
  f.push_back({"WIDE", 'C', 64});
  return f;
}

struct Comp {
  uint8_t type;
  uint8_t length;
  uint16_t offset;
};

struct ExprCase {
  std::string expr;
  uint32_t sort_code;
  int32_t rc;
  std::vector<Comp> comps;  // also what a failure leaves behind
  int32_t keylen;           // checked when rc is 0
  uint32_t text_len = 0;    // descriptor 1 of an integer key: the field's length
  bool unbound = false;     // the index is bound to no data file
};

constexpr uint8_t U = ix3::kUpperCharType;

const std::vector<ExprCase> &expression_cases() {
  static const std::vector<ExprCase> cases = {
      // The demo's key and its spellings.
      {"SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)", 1, 0, {{'C', 4, 9}, {'C', 4, 5}}, 8},
      {"substr(lname,1,4)+substr(ssn,6,4)", 1, 0, {{'C', 4, 9}, {'C', 4, 5}}, 8},
      {"SUBSTR(LNAME , 1 , 4)", 1, 0, {{'C', 4, 9}}, 4},
      {"SUBSTR( LNAME,+2,3)", 1, 0, {{'C', 3, 10}}, 3},
      {"SUBSTR(LNAME,13,4)", 1, 0, {{'C', 4, 21}}, 4},
      {"SUBSTR(LNAME    ,1,4)", 1, 0, {{'C', 4, 9}}, 4},
      {"SUBSTR(LNAME,1,4)SSN", 1, 0, {{'C', 4, 9}}, 4},
      {"SUBSTR (LNAME,1,4)", 1, XB_EXPR_BAD_SUBSTR, {}, 0},
      {"SUBSTR(LNAME     ,1,4)", 1, XB_EXPR_BAD_SUBSTR, {}, 0},
      {"SUBSTR(LNAME,0,4)", 1, XB_EXPR_BAD_SUBSTR, {}, 0},
      {"SUBSTR(LNAME,-1,4)", 1, XB_EXPR_BAD_SUBSTR, {}, 0},
      {"SUBSTR(LNAME,1,0)", 1, XB_EXPR_BAD_SUBSTR, {}, 0},
      {"SUBSTR(LNAME,1)", 1, XB_EXPR_BAD_SUBSTR, {}, 0},
      {"SUBSTR(LNAME,1,4", 1, XB_EXPR_BAD_SUBSTR, {}, 0},
      {"SUBSTR", 1, XB_EXPR_BAD_SUBSTR, {}, 0},
      {"SUBSTR(LNAME,15,4)", 1, XB_EXPR_SUBSTR_RANGE, {}, 0},
      {"SUBSTR(LNAME,1,4294967313)", 1, XB_EXPR_SUBSTR_RANGE, {}, 0},
      {"SUBSTR(UPPER,1,4)", 1, XB_EXPR_SUBSTR_RANGE, {}, 0},
      {"SUBSTR(NOFIELD,1,4)", 1, XB_EXPR_BAD_NAME, {}, 0},
      // Plain fields, several terms, what ends an expression.
      {"LNAME", 1, 0, {{'C', 16, 9}}, 16},
      {"LNAME SSN", 1, 0, {{'C', 16, 9}}, 16},
      {"LNAME)", 1, 0, {{'C', 16, 9}}, 16},
      {"(LNAME+SSN)+DEPT", 1, 0, {{'C', 16, 9}, {'C', 9, 0}, {'C', 6, 49}}, 31},
      {"((SSN))", 1, 0, {{'C', 9, 0}}, 9},
      {"LNAME+LNAME", 1, 0, {{'C', 16, 9}, {'C', 16, 9}}, 32},
      {"TENCHARSXY", 1, 0, {{'C', 3, 55}}, 3},
      {"WIDE", 1, 0, {{'C', 64, 133}}, 64},
      {"SUBSTR(BIG,2,64)", 1, 0, {{'C', 64, 69}}, 64},
      {"BIG", 1, XB_BAD_KEY_LENGTH, {}, 0},
      {"SSN+BIG", 1, XB_BAD_KEY_LENGTH, {{'C', 9, 0}}, 0},
      // UPPER marks character components only.
      {"UPPER(LNAME)", 1, 0, {{U, 16, 9}}, 16},
      {"UPPER LNAME", 1, 0, {{U, 16, 9}}, 16},
      {"UPPER UPPER LNAME", 1, 0, {{U, 16, 9}}, 16},
      {"UPPER(LNAME+HIRED)+FNAME", 1, 0, {{U, 16, 9}, {'D', 8, 41}, {'C', 16, 25}}, 40},
      {"UPPER(SUBSTR(FNAME,1,2))", 1, 0, {{U, 2, 25}}, 2},
      {"LNAME UPPER SSN", 1, 0, {{'C', 16, 9}}, 16},
      // Token rules.
      {"", 1, XB_EXPR_EMPTY, {}, 0},
      {std::string(159, ' '), 1, XB_EXPR_EMPTY, {}, 0},
      {std::string(160, ' '), 1, XB_EXPR_UNTERMINATED, {}, 0},
      {std::string(154, ' ') + "LNAME", 1, 0, {{'C', 16, 9}}, 16},
      {"  \t ", 1, XB_EXPR_EMPTY, {}, 0},
      {"ABCDEFGHIJK", 1, XB_EXPR_NAME_TOO_LONG, {}, 0},
      {"ABCDEFGHIJ", 1, XB_EXPR_BAD_NAME, {}, 0},
      {"LNAME ABCDEFGHIJK", 1, XB_EXPR_NAME_TOO_LONG, {{'C', 16, 9}}, 0},
      {"LNAME XYZ", 1, XB_EXPR_BAD_NAME, {{'C', 16, 9}}, 0},
      {"LNAME-SSN", 1, XB_EXPR_BAD_NAME, {{'C', 16, 9}}, 0},
      {"LNAME,SSN", 1, XB_EXPR_BAD_NAME, {{'C', 16, 9}}, 0},
      {"LNAME+", 1, XB_EXPR_BAD_NAME, {{'C', 16, 9}}, 0},
      {"LNAME++SSN", 1, XB_EXPR_BAD_NAME, {{'C', 16, 9}}, 0},
      {"+LNAME", 1, XB_EXPR_BAD_NAME, {}, 0},
      {")LNAME", 1, XB_EXPR_BAD_NAME, {}, 0},
      {"UPPER", 1, XB_EXPR_BAD_NAME, {}, 0},
      {"(LNAME", 1, XB_EXPR_UNCLOSED, {{'C', 16, 9}}, 0},
      {"(LNAME SSN)", 1, XB_EXPR_UNCLOSED, {{'C', 16, 9}}, 0},
      // Integer keys: one field, 2 or 4 bytes.
      {"SALARY", 3, 0, {{'N', 2, 58}}, 2, 10},
      {"SALARY", 4, 0, {{'N', 2, 58}}, 2, 10},
      {"SALARY", 5, 0, {{'N', 4, 58}}, 4, 10},
      {"UPPER(SALARY)", 6, 0, {{'N', 4, 58}}, 4, 10},
      {"UPPER(DEPT)", 3, 0, {{U, 2, 49}}, 2, 6},
      {"SSN+LNAME", 3, XB_EXPR_TOO_MANY, {{'C', 2, 0}}, 0, 9},
      {"SUBSTR(SALARY,1,4)", 5, XB_EXPR_BAD_SUBSTR, {}, 0},
      // Sort codes without integer keys compile like code 1.
      {"UPPER(SUBSTR(LNAME,1,4))+SSN", 2, 0, {{U, 4, 9}, {'C', 9, 0}}, 13},
      {"SALARY", 12, 0, {{'N', 10, 58}}, 10},
      // An index bound to no data file compiles nothing.
      {"LNAME", 1, XB_NO_DATA_FILE, {}, 0, 0, true},
  };
  return cases;
}

class KeyExpression : public EngineTest {};

TEST_F(KeyExpression, CompilesEachExpressionToItsComponentsOrCode) {
  std::vector<FieldDef> fields = parser_fields();
  DataBlock data(fields);
  for (const ExprCase &c : expression_cases()) {
    SCOPED_TRACE("\"" + c.expr + "\" under code " + std::to_string(c.sort_code));
    IndexBlock index(c.unbound ? -1 : kDataHandle, c.sort_code);
    // As CREATE_INDEX_XB does: the copy into the header, then the parser.
    int32_t keylen = -1;
    int32_t rc = tavrin::copy_key_expression(index.header(), c.expr.c_str());
    if (rc == 0) rc = tavrin::builtin_key_parser(data.get(), index.get(), &keylen);
    EXPECT_EQ(c.rc, rc);
    if (c.rc == 0) {
      EXPECT_EQ(c.keylen, keylen);
    }
    ASSERT_EQ(c.comps.size(), index.u32(ix3::kComponentCountAt));
    for (size_t i = 0; i < c.comps.size(); ++i) {
      SCOPED_TRACE(i);
      ix3::KeyComponent got = index.component(static_cast<uint32_t>(i));
      EXPECT_EQ(c.comps[i].type, got.type);
      EXPECT_EQ(c.comps[i].length, got.length);
      EXPECT_EQ(c.comps[i].offset, got.offset);
    }
    // Descriptors past the count stay 0, except descriptor 1 of an integer key.
    bool integer = c.text_len != 0;
    if (integer) {
      EXPECT_EQ(c.text_len, ix3::component_at(index.header(), 1));
    }
    for (uint32_t i = static_cast<uint32_t>(c.comps.size()) + (integer ? 1 : 0);
         i < ix3::kMaxComponents; ++i) {
      EXPECT_EQ(0u, ix3::component_at(index.header(), i)) << "descriptor " << i;
    }
  }
}

TEST_F(KeyExpression, ComponentsAndDistinctNamesStopAtSixteen) {
  std::vector<FieldDef> fields;
  for (int i = 0; i < 17; ++i) fields.push_back({"F" + std::to_string(i), 'C', 2});
  DataBlock data(fields);
  auto joined = [](int from, int to, const char *sep) {
    std::string s;
    for (int i = from; i < to; ++i) s += (i > from ? sep : "") + ("F" + std::to_string(i));
    return s;
  };
  struct Case {
    std::string expr;
    int32_t rc;
    uint32_t count;
  };
  const Case cases[] = {
      {joined(0, 16, "+"), 0, 16},
      {joined(0, 16, "+") + "+F0", XB_EXPR_TOO_MANY, 16},
      {joined(0, 16, "+") + " F16", XB_EXPR_TOO_MANY, 16},  // a 17th distinct name
      {joined(0, 16, "+") + " F15", 0, 16},                 // a name met before
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    IndexBlock index(kDataHandle, 1, c.expr.c_str());
    int32_t keylen = 0;
    EXPECT_EQ(c.rc, tavrin::compile_key_expression(data.get(), index.get(), &keylen));
    EXPECT_EQ(c.count, index.u32(ix3::kComponentCountAt));
    if (c.rc == 0) {
      EXPECT_EQ(32, keylen);
    }
  }
}

TEST_F(KeyExpression, ExpressionIsStoredUpperCasedAndZeroFilled) {
  IndexBlock index(-1, 1);
  std::memset(index.header() + ix3::kExpressionAt, 0xAA, ix3::kExpressionSize);
  ASSERT_EQ(0, tavrin::copy_key_expression(index.header(), "substr(lname,1,4)+\x84t"));
  const char want[] = "SUBSTR(LNAME,1,4)+\x8ET";
  const uint8_t *field = index.header() + ix3::kExpressionAt;
  EXPECT_EQ(0, std::memcmp(field, want, sizeof want));  // terminator included
  for (size_t i = sizeof want; i < ix3::kExpressionSize; ++i) ASSERT_EQ(0, field[i]) << i;
}

TEST_F(KeyExpression, CopyStopsAtTheTerminatorWithinOneHundredSixtyBytes) {
  IndexBlock index(-1, 1);
  // 159 characters fit with their NUL; 160 do not, and leave the field as it was.
  std::string fits(159, 'a');
  ASSERT_EQ(0, tavrin::copy_key_expression(index.header(), fits.c_str()));
  EXPECT_EQ(std::string(159, 'A'),
            std::string(reinterpret_cast<const char *>(index.header() + ix3::kExpressionAt)));
  std::string too_long(160, 'b');
  EXPECT_EQ(XB_EXPR_UNTERMINATED, tavrin::copy_key_expression(index.header(), too_long.c_str()));
  EXPECT_EQ('A', index.header()[ix3::kExpressionAt]);
  // A caller's buffer that ends right after its text: the sanitizer build catches any read
  // past it.
  std::unique_ptr<char[]> tight(new char[4]{'s', 's', 'n', '\0'});
  ASSERT_EQ(0, tavrin::copy_key_expression(index.header(), tight.get()));
  EXPECT_STREQ("SSN", reinterpret_cast<const char *>(index.header() + ix3::kExpressionAt));
  // The field copied onto itself, as when a header's own text is given again.
  const char *own = reinterpret_cast<const char *>(index.header() + ix3::kExpressionAt);
  ASSERT_EQ(0, tavrin::copy_key_expression(index.header(), own));
  EXPECT_STREQ("SSN", own);
  ASSERT_EQ(0, tavrin::copy_key_expression(index.header(), nullptr));
  EXPECT_EQ(0, index.header()[ix3::kExpressionAt]);
}

TEST_F(KeyExpression, HeaderFieldWithoutTerminatorIsReadNoFurther) {
  // Caller-written or damaged: the parser reads the 160 bytes and no more.
  DataBlock data(demo_fields());
  IndexBlock index(kDataHandle, 1);
  uint8_t *field = index.header() + ix3::kExpressionAt;
  std::memset(field, ' ', ix3::kExpressionSize);
  std::memcpy(field, "SSN+", 4);
  std::memcpy(field + ix3::kExpressionSize - 6, "SUBSTR", 6);
  int32_t keylen = 0;
  EXPECT_EQ(XB_EXPR_BAD_SUBSTR, tavrin::compile_key_expression(data.get(), index.get(), &keylen));
  EXPECT_EQ(1u, index.u32(ix3::kComponentCountAt));
}

TEST_F(KeyExpression, ArbitraryTextCompilesInsideTheRecordOrFailsWithAParserCode) {
  // Random texts of expression fragments: every outcome is a parser code, and a compiled key
  // never reaches outside the record. The sanitizer build checks that no scan leaves the text.
  const char *const pieces[] = {"SUBSTR", "UPPER", "LNAME", "SSN",   "WIDE", "(",  ")",
                                "+",      ",",     "1",     "4",     "16",   " ",  "\t",
                                "-",      "0",     "99999999999",    "ABCDEFGHIJKL", ""};
  const int kDataLength = 197;  // the record of parser_fields() after its delete mark
  DataBlock data(parser_fields());
  std::mt19937 rng(2024);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    if (text.size() > 159) text.resize(159);
    SCOPED_TRACE(text);
    IndexBlock index(kDataHandle, 1 + rng() % 6, text.c_str());
    int32_t keylen = 0;
    int32_t rc = tavrin::compile_key_expression(data.get(), index.get(), &keylen);
    bool parser_code = rc >= XB_EXPR_EMPTY && rc <= XB_EXPR_UNCLOSED;
    ASSERT_TRUE(rc == 0 || rc == XB_BAD_KEY_LENGTH || parser_code) << rc;
    uint32_t count = index.u32(ix3::kComponentCountAt);
    ASSERT_LE(count, 16u);
    int32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
      ix3::KeyComponent c = index.component(i);
      sum += c.length;
      ASSERT_LE(c.offset + c.length, kDataLength) << "component " << i;
    }
    if (rc == 0) {
      ASSERT_EQ(sum, keylen);
    }
  }
}

}  // namespace
}  // namespace tavrin_test
