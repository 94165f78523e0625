// Tables with memos in the dBASE III, DBT (dBASE IV) and FoxPro layouts, across programs:
// those that Debian's python3-dbf and the Perl XBase module (libdbd-xbase-perl) write are
// read, indexed and added to here, and memos added here are read back by python3-dbf,
// python3-dbfread and the Perl module. Each test skips with a message when its program is
// missing.
#include <cstdio>
#include <string>
#include <vector>

#include "data/interop_fixture.h"

namespace tavrin_test {
namespace {

// The memos every writer stores, in record order: a short text, one of several blocks, and
// one long enough to run through a FoxPro block of 64 bytes several times.
const std::vector<std::string> &written_memos() {
  static const std::vector<std::string> memos = {"text one", std::string(600, 'x') + "end",
                                                 "line 1\r\nline 2"};
  return memos;
}

class MemoInterop : public InteropTest {
 protected:
  // Opens a table another program wrote and checks that its memos are written_memos().
  void expect_written_memos(const std::string &name, uint32_t field_len) {
    int32_t handle = 0;
    ASSERT_EQ(0, open(name, &handle));
    ASSERT_EQ(written_memos().size(), stat(handle).record_count);
    for (size_t i = 0; i < written_memos().size(); ++i) {
      SCOPED_TRACE(i);
      int32_t block = memo_block(handle, static_cast<int32_t>(i + 1), field_len);
      EXPECT_EQ(written_memos()[i], memo_text(handle, block));
    }
    EXPECT_EQ(0, close(handle));
  }

  // A table written here: NAME C 10, NOTES M 10, one record per memo of written_memos(),
  // the second memo written short first and then grown past its blocks by an update.
  void write_table(const std::string &name, int32_t file_id) {
    std::vector<uint8_t> fields =
        field_list({descriptor("NAME", 'C', 10), descriptor("NOTES", 'M', 10)});
    ASSERT_EQ(0, create(name, fields, file_id));
    int32_t handle = 0;
    ASSERT_EQ(0, open(name, &handle));
    for (size_t i = 0; i < written_memos().size(); ++i) {
      std::string text = written_memos()[i];
      std::string first = i == 1 ? text.substr(0, 10) : text;
      MemoPack m{ADD_MEMO_XB, 0, handle, 0, first.data(), 0, 0,
                 static_cast<int32_t>(first.size())};
      ASSERT_EQ(0, engine_call(&m));
      int32_t block = m.block;
      if (i == 1) {
        MemoPack grow{UPDATE_MEMO_XB, 0, handle, 0, text.data() + 10, block, 10,
                      static_cast<int32_t>(text.size() - 10)};
        ASSERT_EQ(0, engine_call(&grow));
        EXPECT_NE(block, grow.block);  // moved to the end
        block = grow.block;
      }
      char rec[32];
      std::snprintf(rec, sizeof rec, " %-10s%10d", ("N" + std::to_string(i)).c_str(),
                    static_cast<int>(block));
      ASSERT_EQ(0, add(handle, std::vector<uint8_t>(rec, rec + 21)));
    }
    ASSERT_EQ(0, close(handle));
  }
  // What the readers below print for write_table's file.
  std::string expected_listing() {
    std::string out;
    for (size_t i = 0; i < written_memos().size(); ++i) {
      out += "N" + std::to_string(i) + "|" + written_memos()[i] + "|\n";
    }
    return out;
  }
};

// What a reader prints as NAME|memo| per record for a writer's table after the record
// added_record() added here.
std::string listing_with_added_record() {
  std::string out;
  for (size_t i = 0; i < written_memos().size(); ++i) {
    out += "n" + std::to_string(i) + "|" + written_memos()[i] + "|\n";
  }
  return out + "n3|added here|\n";
}

// Each layout of python3-dbf, Clipper's included: its fields and memos read here, an index
// built here finds every record, and a record with a memo added here reads back in it.
TEST_F(MemoInterop, TablesPythonDbfWritesWithMemosReadHereAndTakeRecordsAddedHere) {
  if (!system_python_has("dbf")) GTEST_SKIP() << "python3-dbf is not installed";
  struct Case {
    const char *kind;
    uint32_t field_len;
  };
  for (const Case &c : {Case{"db3", 10}, Case{"fp", 10}, Case{"vfp", 4}, Case{"clp", 10}}) {
    SCOPED_TRACE(c.kind);
    std::string name = dir_.file(std::string("w_") + c.kind + ".dbf"), out;
    python("import sys, dbf\n"
           "t = dbf.Table(sys.argv[1], \"name C(10); note M\", dbf_type=\"" +
               std::string(c.kind) + "\")\n"
               "t.open(dbf.READ_WRITE)\n"
               "t.append((\"n0\", \"text one\"))\n"
               "t.append((\"n1\", 600 * \"x\" + \"end\"))\n"
               "t.append((\"n2\", \"line 1\\r\\nline 2\"))\n"
               "t.close()\n",
           name, &out);
    expect_written_memos(name, c.field_len);
    expect_index_finds_every_record(name, "NAME");
    add_record_with_memo(name, "n3", "added here", c.field_len);
    python("import sys, dbf\n"
           "t = dbf.Table(sys.argv[1])\n"
           "t.open()\n"
           "for r in t: print(r.name.strip() + \"|\" + r.note + \"|\")\n"
           "t.close()\n",
           name, &out);
    EXPECT_EQ(listing_with_added_record(), out);
  }
}

// The Perl module's dBASE III, dBASE IV (id 0x8B, the DBT layout) and FoxPro tables, the
// same way.
TEST_F(MemoInterop, TablesThePerlXBaseModuleWritesWithMemosReadHereAndTakeRecordsAddedHere) {
  if (!perl_has_xbase()) GTEST_SKIP() << "the Perl XBase module (libdbd-xbase-perl) is missing";
  struct Case {
    const char *stem;
    const char *options;
  };
  const Case cases[] = {{"p3", ""},
                        {"p4", "\"version\" => 0x8B,"},
                        {"pf", "\"memofile\" => \"$n.fpt\", \"version\" => 0xF5,"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stem);
    std::string stem = dir_.file(c.stem), out;
    perl("my $n = $ARGV[0];\n"
         "my $t = XBase->create(\"name\" => \"$n.dbf\", \"field_names\" => [\"NAME\", "
         "\"NOTE\"], \"field_types\" => [\"C\", \"M\"], \"field_lengths\" => [10, 10], "
         "\"field_decimals\" => [0, 0], " + std::string(c.options) + ") or die XBase->errstr;\n"
         "$t->set_record(0, \"n0\", \"text one\") or die $t->errstr;\n"
         "$t->set_record(1, \"n1\", \"x\" x 600 . \"end\") or die $t->errstr;\n"
         "$t->set_record(2, \"n2\", \"line 1\\r\\nline 2\") or die $t->errstr;\n"
         "$t->close;\n",
         stem, &out);
    std::string name = stem + ".dbf";
    expect_written_memos(name, 10);
    expect_index_finds_every_record(name, "NAME");
    add_record_with_memo(name, "n3", "added here", 10);
    perl("my $t = XBase->new($ARGV[0]) or die XBase->errstr;\n"
         "for my $i (0 .. $t->last_record) {\n"
         "  my ($deleted, $n, $m) = $t->get_record($i, \"NAME\", \"NOTE\");\n"
         "  print \"$n|$m|\\n\";\n"
         "}\n",
         name, &out);
    EXPECT_EQ(listing_with_added_record(), out);
  }
}

TEST_F(MemoInterop, MemosAddedHereReadBackInPythonDbfAndDbfread) {
  bool have_dbf = system_python_has("dbf"), have_dbfread = system_python_has("dbfread");
  if (!have_dbf && !have_dbfread) GTEST_SKIP() << "python3-dbf and python3-dbfread are missing";
  for (int32_t id : {XB_FILE_ID_MEMO, XB_FILE_ID_DBASE3_MEMO, XB_FILE_ID_FOXPRO_MEMO}) {
    SCOPED_TRACE(id);
    std::string name = dir_.file("e" + std::to_string(id) + ".dbf"), out;
    write_table(name, id);
    // python3-dbf does not open dBASE IV tables (id 0x8B) at all.
    if (have_dbf && id != XB_FILE_ID_MEMO) {
      python("import sys, dbf\n"
             "t = dbf.Table(sys.argv[1])\n"
             "t.open()\n"
             "for r in t: print(r.name.strip() + \"|\" + r.notes + \"|\")\n"
             "t.close()\n",
             name, &out);
      EXPECT_EQ(expected_listing(), out);
    }
    if (have_dbfread) {
      python("import sys, dbfread\n"
             "for r in dbfread.DBF(sys.argv[1]):\n"
             "  n = r[\"NOTES\"]\n"
             "  n = n if isinstance(n, str) else n.decode()\n"
             // dbfread takes the 8 bytes of a DBT memo's block header for data: it shows
             // the zeros behind the memo.
             "  print(r[\"NAME\"] + \"|\" + n.rstrip(\"\\0\") + \"|\")\n",
             name, &out);
      EXPECT_EQ(expected_listing(), out);
    }
  }
}

TEST_F(MemoInterop, MemosAddedHereReadBackInThePerlXBaseModule) {
  if (!perl_has_xbase()) GTEST_SKIP() << "the Perl XBase module (libdbd-xbase-perl) is missing";
  for (int32_t id : {XB_FILE_ID_MEMO, XB_FILE_ID_DBASE3_MEMO, XB_FILE_ID_FOXPRO_MEMO}) {
    SCOPED_TRACE(id);
    std::string name = dir_.file("e" + std::to_string(id) + ".dbf"), out;
    write_table(name, id);
    perl("my $t = XBase->new($ARGV[0]) or die XBase->errstr;\n"
         "for my $i (0 .. $t->last_record) {\n"
         "  my ($deleted, $n, $m) = $t->get_record($i, \"NAME\", \"NOTES\");\n"
         "  print \"$n|$m|\\n\";\n"
         "}\n",
         name, &out);
    EXPECT_EQ(expected_listing(), out);
  }
}

// A Visual FoxPro table made here (id 0x30, the memo reference a 4-byte number): its header
// as Visual FoxPro writers lay it out, each descriptor holding its field's place in the
// record and the 263 bytes behind the terminator, so that python3-dbf reads it as well as
// python3-dbfread and the Perl module.
TEST_F(MemoInterop, VisualFoxProTablesMadeHereReadInEveryReaderOfThem) {
  std::string name = dir_.file("v.dbf"), out;
  std::vector<uint8_t> fields = field_list({descriptor("NAME", 'C', 10),
                                            descriptor("NOTE", 'M', 4), descriptor("N", 'C', 2)});
  ASSERT_EQ(0, create(name, fields, XB_FILE_ID_VISUAL_FOXPRO));
  std::vector<uint8_t> file = read_file(name);
  const uint32_t header_len = 32 + 3 * 32 + 1 + 263;
  ASSERT_EQ(header_len + 1, file.size());
  EXPECT_EQ(header_len, u16_at(file, 8));
  EXPECT_EQ(0x0D, file[32 + 3 * 32]);
  EXPECT_EQ(std::vector<uint8_t>(263, 0),
            std::vector<uint8_t>(file.begin() + 32 + 3 * 32 + 1, file.end() - 1));
  const uint32_t places[] = {1, 11, 15};
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(places[i], u32_at(file, 32 + 32 * i + 12));
  std::string want;
  for (size_t i = 0; i < written_memos().size(); ++i) {
    add_record_with_memo(name, "n" + std::to_string(i), written_memos()[i], 4);
    want += "n" + std::to_string(i) + "|" + written_memos()[i] + "|\n";
  }
  expect_written_memos(name, 4);
  if (system_python_has("dbf")) {
    python("import sys, dbf\n"
           "t = dbf.Table(sys.argv[1])\n"
           "t.open()\n"
           "for r in t: print(r.name.strip() + \"|\" + r.note + \"|\")\n"
           "t.close()\n",
           name, &out);
    EXPECT_EQ(want, out);
  }
  if (system_python_has("dbfread")) {
    python("import sys, dbfread\n"
           "for r in dbfread.DBF(sys.argv[1]): print(r[\"NAME\"] + \"|\" + r[\"NOTE\"] + \"|\")\n",
           name, &out);
    EXPECT_EQ(want, out);
  }
  if (perl_has_xbase()) {
    perl("my $t = XBase->new($ARGV[0]) or die XBase->errstr;\n"
         "for my $i (0 .. $t->last_record) {\n"
         "  my ($deleted, $n, $m) = $t->get_record($i, \"NAME\", \"NOTE\");\n"
         "  print \"$n|$m|\\n\";\n"
         "}\n",
         name, &out);
    EXPECT_EQ(want, out);
  }
}

}  // namespace
}  // namespace tavrin_test
