// Files the engine writes, read back by the usual third-party DBF readers (Debian's
// python3-dbfread, python3-dbf and dbview) when they are installed; each test skips with a
// message when its reader is missing.
#include <cstdio>
#include <string>
#include <vector>

#include "data/data_fixture.h"

namespace tavrin_test {
namespace {

class ThirdPartyReaders : public DataTest {
 protected:
  // The demo table with three records, the second deleted, closed and flushed.
  void write_demo_file() {
    int32_t handle = 0;
    ASSERT_EQ(0, open_demo(&handle));
    ASSERT_EQ(0, add(handle, demo_record(1)));
    ASSERT_EQ(0, add(handle, demo_record(2, 0x2A)));
    ASSERT_EQ(0, add(handle, demo_record(3)));
    ASSERT_EQ(0, close(handle));
  }
  std::string python(const std::string &script) {
    std::string out;
    std::string command = std::string(kSystemPython) + " -c '" + script + "' '" + path() + "' 2>&1";
    EXPECT_EQ(0, run_command(command, &out)) << out;
    return out;
  }
};

TEST_F(ThirdPartyReaders, DbfreadReadsAPlainFile) {
  if (!system_python_has("dbfread")) GTEST_SKIP() << "python3-dbfread is not installed";
  write_demo_file();
  std::string out = python(
      "import sys, dbfread\n"
      "t = dbfread.DBF(sys.argv[1], load=True)\n"
      "print(t.dbversion)\n"
      "print([f.name + f.type + str(f.length) for f in t.fields])\n"
      "for r in t.records:\n"
      "  print(r[\"SSN\"], r[\"LNAME\"], r[\"FNAME\"], r[\"HIRED\"], r[\"DEPT\"])\n"
      "for r in t.deleted: print(\"deleted\", r[\"SSN\"])\n");
  EXPECT_EQ(
      "FoxBASE+/Dbase III plus, no memory\n"
      "['SSNC9', 'LNAMEC16', 'FNAMEC16', 'HIREDD8', 'DEPTC6']\n"
      "000000001 LAST1 FIRST1 2024-01-01 D1\n"
      "000000003 LAST3 FIRST3 2024-01-01 D1\n"
      "deleted 000000002\n",
      out);
}

TEST_F(ThirdPartyReaders, DbfreadReadsMemoDataOfAFileWithId8B) {
  if (!system_python_has("dbfread")) GTEST_SKIP() << "python3-dbfread is not installed";
  std::vector<uint8_t> fields =
      field_list({descriptor("NAME", 'C', 10), descriptor("NOTES", 'M', 10)});
  ASSERT_EQ(0, create(path(), fields, 0x8B));
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  const std::vector<std::string> memos = {"first memo", std::string(700, 'x') + "end"};
  for (size_t i = 0; i < memos.size(); ++i) {
    MemoPack m{ADD_MEMO_XB, 0, handle, 0, const_cast<char *>(memos[i].data()), 0, 0,
               static_cast<int32_t>(memos[i].size())};
    ASSERT_EQ(0, engine_call(&m));
    char rec[32];
    std::snprintf(rec, sizeof rec, " %-10s%010d", ("N" + std::to_string(i)).c_str(), m.block);
    std::vector<uint8_t> bytes(rec, rec + 21);
    ASSERT_EQ(0, add(handle, bytes));
  }
  ASSERT_EQ(0, close(handle));
  std::string out = python(
      "import sys, dbfread\n"
      "t = dbfread.DBF(sys.argv[1])\n"
      "print(t.dbversion)\n"
      "for r in t: print(r[\"NAME\"], r[\"NOTES\"].rstrip(\"\\0\"))\n");
  EXPECT_EQ("dBASE IV with memo\nN0 first memo\nN1 " + memos[1] + "\n", out);
}

TEST_F(ThirdPartyReaders, PythonDbfReadsAPlainFile) {
  if (!system_python_has("dbf")) GTEST_SKIP() << "python3-dbf is not installed";
  write_demo_file();
  std::string out = python(
      "import sys, dbf\n"
      "t = dbf.Table(sys.argv[1])\n"
      "t.open()\n"
      "print(len(t), t.field_names)\n"
      "for r in t: print(dbf.is_deleted(r), r.ssn.strip(), r.lname.strip(), r.hired)\n"
      "t.close()\n");
  EXPECT_EQ(
      "3 ['ssn', 'lname', 'fname', 'hired', 'dept']\n"
      "False 000000001 LAST1 2024-01-01\n"
      "True 000000002 LAST2 2024-01-01\n"
      "False 000000003 LAST3 2024-01-01\n",
      out);
}

// The other way round: tables python3-dbf writes in each of its layouts (dBASE III, FoxPro
// and Visual FoxPro with the 263 bytes behind the terminator, Clipper) open and read.
TEST_F(ThirdPartyReaders, FilesOfPythonDbfOpen) {
  if (!system_python_has("dbf")) GTEST_SKIP() << "python3-dbf is not installed";
  // FoxPro layouts need a memo field before python3-dbf writes them; Clipper takes none.
  for (std::string kind : {"db3", "fp", "vfp", "clp"}) {
    SCOPED_TRACE(kind);
    bool memo = kind != "clp";
    std::string name = dir_.file("W_" + kind + ".DBF"), out;
    std::string script = "import sys, dbf\n"
                         "t = dbf.Table(sys.argv[1], \"name C(10); age N(3,0)" +
                         std::string(memo ? "; note M" : "") + "\", dbf_type=\"" + kind +
                         "\")\n"
                         "t.open(dbf.READ_WRITE)\n"
                         "t.append((\"abc\", 5" + (memo ? ", \"text\"" : "") + "))\n"
                         "t.close()\n";
    ASSERT_EQ(0, run_command(std::string(kSystemPython) + " -c '" + script + "' '" + name +
                                 "' 2>&1", &out))
        << out;
    int32_t handle = 0;
    ASSERT_EQ(0, open(name, &handle));
    StatDataPack s = stat(handle);
    EXPECT_EQ(memo ? 3 : 2, s.field_count);
    std::vector<uint8_t> rec(s.record_length);
    ASSERT_GE(rec.size(), 14u);
    EXPECT_EQ(0, get(handle, 1, &rec));
    EXPECT_EQ(" abc         5", std::string(rec.begin(), rec.begin() + 14));
    // The copy of the header: the same descriptors, one terminator, and whatever the writer
    // keeps behind it, in a header of the same length.
    std::string copy_name = dir_.file("C_" + kind + ".DBF");
    ASSERT_EQ(0, copy_header(handle, copy_name));
    EXPECT_EQ(0, close(handle));
    std::vector<uint8_t> source = read_file(name), copy = read_file(copy_name);
    uint32_t header_len = source[8] | source[9] << 8;
    ASSERT_EQ(header_len + 1, copy.size());
    EXPECT_EQ(std::vector<uint8_t>(source.begin() + 32, source.begin() + header_len),
              std::vector<uint8_t>(copy.begin() + 32, copy.end() - 1));
    EXPECT_EQ(0x0D, copy[32 + 32 * s.field_count]);
    EXPECT_EQ(source[29], copy[29]);
    // The copy has no memo file (only the 0x88 id bits make one), so a reader is told so.
    if (!system_python_has("dbfread")) continue;
    std::string check = "import sys, dbfread\n"
                        "t = dbfread.DBF(sys.argv[1], ignore_missing_memofile=True)\n"
                        "print(len(t), t.field_names)\n";
    ASSERT_EQ(0, run_command(std::string(kSystemPython) + " -c '" + check + "' '" + copy_name +
                                 "' 2>&1", &out))
        << out;
    EXPECT_EQ(std::string("0 ['NAME', 'AGE'") + (memo ? ", 'NOTE']\n" : "]\n"), out);
  }
}

// A table made with code page 1252 recorded: the readers pick the page from the header and
// need no encoding argument.
TEST_F(ThirdPartyReaders, ReadersTakeTheCodePageFromTheLanguageDriver) {
  std::vector<uint8_t> fields = field_list({descriptor("NAME", 'C', 10)});
  ASSERT_EQ(0, create(path(), fields, XB_FILE_ID_PLAIN | XB_FILE_ID_CODE_PAGE(XB_LANGUAGE_1252)));
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  const char record[] = " \xE9t\xE9       ";
  ASSERT_EQ(0, add(handle, std::vector<uint8_t>(record, record + 11)));
  ASSERT_EQ(0, close(handle));
  if (system_python_has("dbfread")) {
    EXPECT_EQ("\xC3\xA9t\xC3\xA9\n",
              python("import sys, dbfread\n"
                     "for r in dbfread.DBF(sys.argv[1]): print(r[\"NAME\"])\n"));
  }
  if (system_python_has("dbf")) {
    EXPECT_EQ("cp1252 \xC3\xA9t\xC3\xA9\n",
              python("import sys, dbf\n"
                     "t = dbf.Table(sys.argv[1])\n"
                     "t.open()\n"
                     "print(t.codepage.name, t[0].name.strip())\n"
                     "t.close()\n"));
  }
  if (!system_python_has("dbfread") && !system_python_has("dbf")) {
    GTEST_SKIP() << "neither python3-dbfread nor python3-dbf is installed";
  }
}

TEST_F(ThirdPartyReaders, DbviewReadsAPlainFile) {
  std::string out;
  if (run_command("command -v dbview >/dev/null 2>&1", &out) != 0) {
    GTEST_SKIP() << "dbview is not installed";
  }
  write_demo_file();
  ASSERT_EQ(0, run_command("dbview -b -t '" + path() + "' 2>&1", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("000000001:LAST1:FIRST1:20240101:D1")) << out;
  EXPECT_NE(std::string::npos, out.find("000000003:LAST3:FIRST3:20240101:D1")) << out;
}

}  // namespace
}  // namespace tavrin_test
