// Keys through the engine's functions over a real data file: the compiled key as
// CREATE_INDEX_XB writes it to the file's header, parser codes as CREATE_INDEX_XB reports
// them, keys from BUILD_KEY_XB, national-language order in a stored index, and the parser,
// key builder and compare routine reached only through their system variables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/upcase.h"
#include "index/ix3_format.h"
#include "index/key_blocks.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using namespace keytest;
using Bytes = std::vector<uint8_t>;

// Or'ed into the sort field. It adds a two-byte enumerator to the end of the key, so LNAME takes
// 16 bytes without it and 18 with it.
constexpr uint32_t kDups = 1u << 16;

// The demo's table with AMOUNT N 10 after it: SSN at 0, LNAME 9, FNAME 25, HIRED 41, DEPT 49,
// AMOUNT 55 (record length 66).
std::vector<FieldDef> table_fields() {
  std::vector<FieldDef> f = demo_fields();
  f.push_back({"AMOUNT", 'N', 10});
  return f;
}

class KeyCreate : public EngineTest {
 protected:
  // Builds one 32-byte descriptor per field, with the name at byte 0, the type at 11 and the
  // length at 16. Names must therefore stay within 11 bytes, or the type would overwrite their
  // end. The open passes 66: a delete mark plus 9+16+16+8+6+10 bytes of fields.
  void SetUp() override {
    EngineTest::SetUp();
    Bytes list;
    for (const FieldDef &f : fields_) {
      Bytes d(32, 0);
      std::memcpy(d.data(), f.name.data(), f.name.size());
      d[11] = static_cast<uint8_t>(f.type);
      d[16] = static_cast<uint8_t>(f.length);
      list.insert(list.end(), d.begin(), d.end());
    }
    std::string name = dir_.file("T.DBF");
    CreateDataPack c{CREATE_DATA_XB, 0, name.c_str(), static_cast<int32_t>(fields_.size()),
                     list.data(), 3};
    ASSERT_EQ(0, engine_call(&c));
    OpenDataPack o{OPEN_DATA_XB, 0, 0, name.c_str(), 66};
    ASSERT_EQ(0, engine_call(&o));
    data_ = o.handle;
  }

  // Returns the engine's code unasserted, so tests can expect failures. A null collation under
  // sort code 2 puts the default table in the header.
  int32_t create_index(const std::string &file, const char *expr, uint32_t sort_field,
                       const void *collation = nullptr) {
    std::string name = dir_.file(file);
    CreateIndexPack p{CREATE_INDEX_XB, 0, name.c_str(), expr, data_,
                      static_cast<int32_t>(sort_field), 0, -1, collation, 512};
    return engine_call(&p);
  }
  int32_t open_index(const std::string &file, int32_t *handle) {
    // The pack holds only a pointer to the text, so the string needs a name that lives through the
    // call.
    std::string name = dir_.file(file);
    OpenIndexPack p{OPEN_INDEX_XB, 0, 0, name.c_str(), 66, data_};
    int32_t rc = engine_call(&p);
    *handle = p.handle;
    return rc;
  }
  // Fields not named in the list keep what blank_record gave them.
  Bytes record_with(std::initializer_list<std::pair<const char *, std::string>> values) {
    Bytes r = blank_record(fields_);
    for (const auto &[name, text] : values) put_field(r, fields_, name, text);
    return r;
  }
  // The key buffer must already have the index's full key length, enumerator bytes included.
  int32_t build_key(int32_t index, Bytes &record, Bytes &key) {
    AccessPack p{BUILD_KEY_XB, 0, index, 0, record.data(), key.data(), nullptr};
    return engine_call(&p);
  }

  std::vector<FieldDef> fields_ = table_fields();
  int32_t data_ = 0;
};

TEST_F(KeyCreate, HeaderOnDiskHoldsTheCompiledKey) {
  Bytes default_table(256);
  tavrin::build_default_collation(default_table.data());
  struct Case {
    const char *expr;
    uint32_t sort_field;
    uint32_t keylen;
    uint32_t count;
    // Four bytes per component: type, length, then the offset with its low byte first.
    // SUBSTR(SSN,6,4) starts at 0+6-1, hence 'C', 4, 5, 0.
    Bytes descriptors;  // header bytes 48 on; the rest up to 111 must be 0
    const char *stored;
    bool collation;
  };
  // Lengths add up by component: 4+4 plus 2 enumerator bytes is 10, and 16+10 is 26. Integer keys
  // take 4 bytes under code 5, or 6 with duplicates, and 2 under code 3. The type 0xC3 is 'C' with
  // its high bit set, the mark UPPER leaves.
  const Case cases[] = {
      {"substr(lname,1,4)+substr(ssn,6,4)", 2 | kDups, 10, 2,
       {'C', 4, 9, 0, 'C', 4, 5, 0}, "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)", true},
      {"Upper(lname)+amount", 1, 26, 2, {0xC3, 16, 9, 0, 'N', 10, 55, 0},
       "UPPER(LNAME)+AMOUNT", false},
      // Integer keys: one component, the field's text length in descriptor 1.
      {"AMOUNT", 5 | kDups, 6, 1, {'N', 4, 55, 0, 10, 0, 0, 0}, "AMOUNT", false},
      {"amount", 3, 2, 1, {'N', 2, 55, 0, 10, 0, 0, 0}, "AMOUNT", false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    std::string file = "K" + std::to_string(n++) + ".IX3";
    ASSERT_EQ(0, create_index(file, c.expr, c.sort_field));
    Bytes h = read_file(dir_.file(file));
    // A new index is the 1024-byte header and one 512-byte node.
    ASSERT_EQ(1024u + 512u, h.size());
    EXPECT_EQ(c.keylen, u32_at(h, 24));
    EXPECT_EQ(c.sort_field, u32_at(h, 40));
    EXPECT_EQ(c.count, u32_at(h, 44));
    // Room for sixteen descriptors of four bytes; padding the expected bytes with zeros also
    // checks that the unused ones are empty.
    Bytes desc(h.begin() + 48, h.begin() + 112);
    Bytes want = c.descriptors;
    want.resize(64, 0);
    EXPECT_EQ(want, desc);
    std::string stored(reinterpret_cast<const char *>(h.data() + 348));
    EXPECT_EQ(c.stored, stored);
    // The expression field is 160 bytes, 348 to 507, and must be zero behind the text so that
    // nothing stale reaches the disk.
    for (size_t i = 348 + stored.size(); i < 508; ++i) ASSERT_EQ(0, h[i]) << i;
    // The length word is 256 when a table follows at 512 and 0 when none does; without one the
    // table area must be zero too.
    EXPECT_EQ(c.collation ? 256u : 0u, u32_at(h, 508));
    Bytes table(h.begin() + 512, h.begin() + 768);
    EXPECT_EQ(c.collation ? default_table : Bytes(256, 0), table);
  }
}

TEST_F(KeyCreate, CreateReportsTheParserCodeAndWritesNoFile) {
  struct Case {
    std::string expr;
    uint32_t sort_field;
    int32_t rc;
  };
  // Four LNAMEs make 64 bytes and pass; the enumerator takes them to 66, and a further SSN to 73,
  // and both are refused. SUBSTR(LNAME,15,4) would end at character 18 of 16. Without a plus sign,
  // LNAME SSN ends after its first term and still succeeds.
  const Case cases[] = {
      {"SUBSTR(LNAME , 1 , 4)", 1, 0},
      {"LNAME SSN", 1, 0},
      {"LNAME+LNAME+LNAME+LNAME", 1, 0},
      {"SUBSTR (LNAME,1,4)", 1, XB_EXPR_BAD_SUBSTR},
      {"SUBSTR(LNAME,15,4)", 1, XB_EXPR_SUBSTR_RANGE},
      {"", 1, XB_EXPR_EMPTY},
      {std::string(160, 'A'), 1, XB_EXPR_UNTERMINATED},
      {"LNAMES", 1, XB_EXPR_BAD_NAME},
      {"SSN+LNAME", 3, XB_EXPR_TOO_MANY},
      {"LNAME+LNAME+LNAME+LNAME", 1 | kDups, XB_BAD_KEY_LENGTH},
      {"LNAME+LNAME+LNAME+LNAME+SSN", 1, XB_BAD_KEY_LENGTH},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    // A new name for each case, so a file left by an earlier success can't hide a failure that
    // wrote one.
    std::string file = "E" + std::to_string(n++) + ".IX3";
    EXPECT_EQ(c.rc, create_index(file, c.expr.c_str(), c.sort_field));
    EXPECT_EQ(c.rc == 0, file_exists(dir_.file(file)));
  }
}

TEST_F(KeyCreate, BuildKeyGivesTheKeyOfARecord) {
  ASSERT_EQ(0, create_index("D.IX3", "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)", 1 | kDups));
  int32_t index = 0;
  ASSERT_EQ(0, open_index("D.IX3", &index));
  Bytes record = record_with({{"LNAME", "SMITHSON"}, {"SSN", "465990000"}});
  // Filled with a value the key can't contain, so the two closing zeros prove that the engine
  // wrote the enumerator bytes.
  Bytes key(10, 0xEE);
  ASSERT_EQ(0, build_key(index, record, key));
  EXPECT_EQ(Bytes({'S', 'M', 'I', 'T', '0', '0', '0', '0', 0, 0}), key);
  set_sysvar(XB_SV_RECORD_MARK, '*');
  // Byte 0 of a record is its mark. When it equals the system variable's character the call
  // returns XB_RECORD_MARKED, yet still builds the key.
  record[0] = '*';
  // Filled again, or the key left by the first call would satisfy the second check.
  std::fill(key.begin(), key.end(), 0xEE);
  EXPECT_EQ(XB_RECORD_MARKED, build_key(index, record, key));
  EXPECT_EQ(Bytes({'S', 'M', 'I', 'T', '0', '0', '0', '0', 0, 0}), key);
}

TEST_F(KeyCreate, NationalOrderHoldsInAStoredIndex) {
  // smith and SMITH are one key without duplicates; with duplicates the enumerator orders.
  ASSERT_EQ(0, create_index("N.IX3", "LNAME", 2));
  ASSERT_EQ(0, create_index("ND.IX3", "LNAME", 2 | kDups));
  int32_t plain = 0, dups = 0;
  ASSERT_EQ(0, open_index("N.IX3", &plain));
  ASSERT_EQ(0, open_index("ND.IX3", &dups));
  Bytes lower = record_with({{"LNAME", "smith"}}), upper = record_with({{"LNAME", "SMITH"}});
  Bytes key(16), key2(18);
  ASSERT_EQ(0, build_key(plain, lower, key));
  AccessPack store{STORE_KEY_XB, 0, plain, 1, nullptr, key.data(), nullptr};
  ASSERT_EQ(0, engine_call(&store));
  ASSERT_EQ(0, build_key(plain, upper, key));
  // The pack still points at key, which now holds the upper-case spelling; only the record number
  // has to change.
  store.recno = 2;
  EXPECT_EQ(XB_KEY_EXISTS, engine_call(&store));

  ASSERT_EQ(0, build_key(dups, upper, key2));
  // Stored in descending order, so insertion order can't give the expected answer. Read as a
  // signed 16-bit number, 65535 would be -1 and come first. The enumerator doubles as the record
  // number, which tells the two entries apart.
  for (int e : {65535, 1}) {
    key2[16] = static_cast<uint8_t>(e >> 8);
    key2[17] = static_cast<uint8_t>(e);
    AccessPack s{STORE_KEY_XB, 0, dups, e, nullptr, key2.data(), nullptr};
    ASSERT_EQ(0, engine_call(&s)) << e;
  }
  AccessPack first{FIRST_KEY_XB, 0, dups, 0, nullptr, key2.data(), nullptr};
  ASSERT_EQ(0, engine_call(&first));
  EXPECT_EQ(1, first.recno);
}

// Caller hooks: a parser that takes the first 3 bytes of DEPT, a builder that writes "XYZ",
// and a compare routine that orders bytes backwards.
int32_t g_parser_saw_handle = 0;
// A string of its own, so the name can be compared after the engine call has returned.
std::string g_parser_saw_name;
// Ignores the expression text and does what the engine expects of a parser: descriptor 0, the
// component count and the key length. DEPT starts at 49, so the component is 'C', 3, 49.
int32_t dept_parser(DataControlBlock *, IndexControlBlock *index, int32_t *keylen) {
  g_parser_saw_handle = index->data_handle;
  g_parser_saw_name = index->file_name;
  tavrin::ix3::set_component_at(index->header, 0, tavrin::ix3::encode_component({'C', 3, 49}));
  tavrin::ix3::set_header_u32(index->header, tavrin::ix3::kComponentCountAt, 1);
  *keylen = 3;
  return 0;
}
// Ignores the record and writes exactly three bytes, which fits the three-byte key buffer of the
// test.
int32_t xyz_builder(int32_t, const void *, void *key, int32_t *keylen, int32_t *sortfield) {
  std::memcpy(key, "XYZ", 3);
  *keylen = 3;
  *sortfield = 1;
  return 0;
}
// Swapping the arguments of memcmp reverses the order. Two null pointers are a different request,
// answered with the address of 64 zero bytes; the array is static so that the address outlives the
// call, and intptr_t is wide enough to carry it.
intptr_t backwards(const void *a, const void *b, int32_t n, int32_t) {
  static const uint8_t low[64] = {};
  if (a == nullptr && b == nullptr) return reinterpret_cast<intptr_t>(low);
  return std::memcmp(b, a, static_cast<size_t>(n));
}

TEST_F(KeyCreate, RoutinesAreReachedOnlyThroughTheirSystemVariables) {
  // set_sysvar returns the previous value, kept here to put the built-in parser back below.
  intptr_t parser = set_sysvar(XB_SV_KEY_PARSER, reinterpret_cast<intptr_t>(dept_parser));
  ASSERT_EQ(0, create_index("H.IX3", "whatever the caller's parser reads", 10));
  Bytes h = read_file(dir_.file("H.IX3"));
  EXPECT_EQ(3u, u32_at(h, 24));
  EXPECT_EQ(1u, u32_at(h, 44));
  EXPECT_EQ(Bytes({'C', 3, 49, 0}), Bytes(h.begin() + 48, h.begin() + 52));
  // The block being built names its data file and its file as an opened one does.
  EXPECT_EQ(data_, g_parser_saw_handle);
  EXPECT_EQ(dir_.file("H.IX3"), g_parser_saw_name);
  // With the variable at zero there is no fallback: creation fails even for a plain field name.
  set_sysvar(XB_SV_KEY_PARSER, 0);
  EXPECT_EQ(XB_NO_KEY_PARSER, create_index("H0.IX3", "LNAME", 1));
  set_sysvar(XB_SV_KEY_PARSER, parser);

  // Code 10 with the caller's routine: the stored keys come back in its order.
  int32_t index = 0;
  ASSERT_EQ(0, open_index("H.IX3", &index));
  // Set before the first store, because every key in the tree must be placed by the same order.
  set_sysvar(10, reinterpret_cast<intptr_t>(backwards));
  Bytes record = blank_record(fields_), key(3);
  // CCC is neither the first nor the last key stored, so finding it first shows the reversed order
  // at work; plain byte order would give AAA. The first letter serves as the record number.
  for (const char *dept : {"AAA", "CCC", "BBB"}) {
    put_field(record, fields_, "DEPT", dept);
    ASSERT_EQ(0, build_key(index, record, key));
    AccessPack s{STORE_KEY_XB, 0, index, dept[0], nullptr, key.data(), nullptr};
    ASSERT_EQ(0, engine_call(&s)) << dept;
  }
  // The call writes the key it finds into key, which held BBB from the last round.
  AccessPack first{FIRST_KEY_XB, 0, index, 0, nullptr, key.data(), nullptr};
  ASSERT_EQ(0, engine_call(&first));
  EXPECT_EQ(Bytes({'C', 'C', 'C'}), key);

  // The index stays open while the builder changes, so the variable is consulted at each build and
  // not fixed at open.
  intptr_t builder = set_sysvar(XB_SV_KEY_BUILDER, reinterpret_cast<intptr_t>(xyz_builder));
  ASSERT_EQ(0, build_key(index, record, key));
  EXPECT_EQ(Bytes({'X', 'Y', 'Z'}), key);
  set_sysvar(XB_SV_KEY_BUILDER, 0);
  EXPECT_EQ(XB_NO_KEY_BUILDER, build_key(index, record, key));
  // Restored for whatever uses the engine next.
  set_sysvar(XB_SV_KEY_BUILDER, builder);
}

}  // namespace
}  // namespace tavrin_test
