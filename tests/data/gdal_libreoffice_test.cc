// Tables exchanged with GDAL (gdal-bin: ogr2ogr writes a DBF from a CSV file, ogrinfo reads
// one) and with LibreOffice's dBase reader (a headless conversion to CSV). Each test skips
// with a message when its program is missing.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/interop_fixture.h"

namespace tavrin_test {
namespace {

class GdalInterop : public InteropTest {
 protected:
  void SetUp() override {
    InteropTest::SetUp();
    if (!have_program("ogr2ogr") || !have_program("ogrinfo")) {
      GTEST_SKIP() << "GDAL's ogr2ogr and ogrinfo (gdal-bin) are not installed";
    }
  }
  // What ogrinfo says of each record, one "field (Type) = value" line per field.
  std::string ogrinfo(const std::string &table) {
    std::string out;
    run("ogrinfo -q -al '" + table + "'", &out);
    return out;
  }
  static std::string trimmed(const std::vector<uint8_t> &rec, size_t at, size_t length) {
    std::string s(rec.begin() + at, rec.begin() + at + length);
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }
};

// ogr2ogr's table from a CSV file: its header (language driver 0x57, ANSI: code page 1252) and
// every value read here as written, an index built here finds every record, and a record
// added here reads back in ogrinfo.
TEST_F(GdalInterop, TablesOgr2ogrWritesReadHereAndTakeRecordsAddedHere) {
  std::string csv = dir_.file("in.csv"), table = dir_.file("g.dbf"), out;
  const std::string text =
      "name,age,price,born\n"
      "abc,5,2.5,2020-01-02\n"
      "d\xC3\xA9" "f,-17,-0.125,1999-12-31\n"
      "last,0,1000000,2024-02-29\n";
  write_file(csv, std::vector<uint8_t>(text.begin(), text.end()));
  run("ogr2ogr -f 'ESRI Shapefile' -oo AUTODETECT_TYPE=YES '" + table + "' '" + csv + "'", &out);
  int32_t handle = 0;
  ASSERT_EQ(0, open(table, &handle));
  StatDataPack s = stat(handle);
  EXPECT_EQ(4, s.field_count);
  EXPECT_EQ(XB_LANGUAGE_ANSI, s.language_driver);
  ASSERT_EQ(3, s.record_count);
  ASSERT_EQ(1 + 80 + 9 + 24 + 8, s.record_length);  // name C 80, age N 9, price N 24,15, born D
  struct Row {
    const char *name, *age;
    double price;
    const char *born;
  };
  const Row rows[] = {{"abc", "5", 2.5, "20200102"},
                      {"d\xE9" "f", "-17", -0.125, "19991231"},
                      {"last", "0", 1000000, "20240229"}};
  std::vector<uint8_t> rec(s.record_length);
  for (int32_t r = 1; r <= 3; ++r) {
    SCOPED_TRACE(r);
    const Row &want = rows[r - 1];
    ASSERT_EQ(0, get(handle, r, &rec));
    EXPECT_EQ(' ', rec[0]);
    EXPECT_EQ(want.name, trimmed(rec, 1, 80));
    EXPECT_EQ(want.age, trimmed(rec, 81, 9));
    EXPECT_EQ(want.price, std::strtod(trimmed(rec, 90, 24).c_str(), nullptr));
    EXPECT_EQ(want.born, trimmed(rec, 114, 8));
  }
  char added[160];
  std::snprintf(added, sizeof added, " %-80s%9d%24.15f%8s", "new \xE9t\xE9", 42, 0.5, "20241231");
  ASSERT_EQ(0, add(handle, std::vector<uint8_t>(added, added + s.record_length)));
  ASSERT_EQ(0, close(handle));
  expect_index_finds_every_record(table, "SUBSTR(NAME,1,20)");  // keys are 64 bytes at most
  out = ogrinfo(table);
  for (const char *want : {"name (String) = abc\n", "name (String) = d\xC3\xA9" "f\n",
                           "price (Real) = -0.125", "born (Date) = 2024/02/29\n",
                           "OGRFeature(g):3\n  name (String) = new \xC3\xA9t\xC3\xA9\n"
                           "  age (Integer) = 42\n  price (Real) = 0.5"
                           "00000000000000\n  born (Date) = 2024/12/31\n"}) {
    EXPECT_NE(std::string::npos, out.find(want)) << want << "\n" << out;
  }
}

// Tables made here, with the code page recorded: ogrinfo reads every field, the text in
// UTF-8. GDAL reads no memo files: in a table with one (dBASE III layout here) it shows the
// memo field's block number, and the other fields as they are.
TEST_F(GdalInterop, OgrinfoReadsTablesMadeHere) {
  for (int32_t id : {XB_FILE_ID_PLAIN, XB_FILE_ID_DBASE3_MEMO}) {
    SCOPED_TRACE(id);
    std::string table = dir_.file("h" + std::to_string(id) + ".dbf");
    std::vector<uint8_t> fields =
        field_list({descriptor("NAME", 'C', 10), descriptor("NOTE", 'M', 10),
                    descriptor("AGE", 'N', 5, 1), descriptor("BORN", 'D', 8),
                    descriptor("OK", 'L', 1)});
    ASSERT_EQ(0, create(table, fields, id | XB_FILE_ID_CODE_PAGE(XB_LANGUAGE_1252)));
    int32_t handle = 0;
    ASSERT_EQ(0, open(table, &handle));
    for (const char *values : {"\xE9t\xE9|42.5|20240305|T", "zed|-1.0|19991231|F"}) {
      char name[8], age[8], born[12], ok[4], rec[48];
      ASSERT_EQ(4, std::sscanf(values, "%7[^|]|%7[^|]|%11[^|]|%3s", name, age, born, ok));
      std::snprintf(rec, sizeof rec, " %-10s%-10s%5s%8s%s", name, "", age, born, ok);
      ASSERT_EQ(0, add(handle, std::vector<uint8_t>(rec, rec + 35)));
    }
    ASSERT_EQ(0, close(handle));
    std::string out = ogrinfo(table);
    for (const char *want : {"NAME (String) = \xC3\xA9t\xC3\xA9\n", "AGE (Real) = 42.5\n",
                             "BORN (Date) = 2024/03/05\n", "NAME (String) = zed\n",
                             "AGE (Real) = -1.0\n", "BORN (Date) = 1999/12/31\n"}) {
      EXPECT_NE(std::string::npos, out.find(want)) << want << "\n" << out;
    }
  }
}

// LibreOffice's dBase reader opens a table through its file name as given, lower case here,
// and finds the memo file beside it by its own lower-case name.
class LibreOfficeInterop : public InteropTest {
 protected:
  void SetUp() override {
    InteropTest::SetUp();
    if (!have_program("soffice")) {
      GTEST_SKIP() << "LibreOffice (libreoffice-calc-nogui, libreoffice-base-drivers) is not "
                      "installed";
    }
    if (!file_exists("/usr/lib/libreoffice/program/libdbaselo.so")) {
      GTEST_SKIP() << "LibreOffice's dBase driver (libreoffice-base-drivers) is not installed";
    }
  }
  // The table converted to CSV in UTF-8 (filter options 44,34,76) by a headless LibreOffice
  // with a profile of its own. Its dBase reader takes the text for code page 850 whatever
  // the header's language driver says: the table's code page 1252 is named (ANSI).
  std::string converted(const std::string &table) {
    std::string out, dir = dir_.file("csv");
    run("timeout 300 soffice -env:UserInstallation=file://" + dir_.file("profile") +
            " --headless --infilter=dBase:ANSI"
            " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' --outdir '" + dir +
            "' '" + table + "'",
        &out);
    std::string base = table.substr(table.rfind('/') + 1);
    std::vector<uint8_t> csv = read_file(dir + "/" + base.substr(0, base.rfind('.')) + ".csv");
    return std::string(csv.begin(), csv.end());
  }
};

TEST_F(LibreOfficeInterop, ReadsLowerCaseTablesWithMemosMadeHere) {
  const std::string memos[] = {"text one", std::string(600, 'x') + "end", "\xE9t\xE9 here"};
  for (int32_t id : {XB_FILE_ID_DBASE3_MEMO, XB_FILE_ID_MEMO, XB_FILE_ID_FOXPRO_MEMO}) {
    SCOPED_TRACE(id);
    std::string table = dir_.file("people.dbf");
    for (const char *name : {"people.dbf", "people.dbt", "people.fpt"}) {
      std::remove(dir_.file(name).c_str());
    }
    std::vector<uint8_t> fields =
        field_list({descriptor("NAME", 'C', 10), descriptor("NOTE", 'M', 10)});
    ASSERT_EQ(0, create(table, fields, id | XB_FILE_ID_CODE_PAGE(XB_LANGUAGE_1252)));
    EXPECT_TRUE(file_exists(dir_.file(id == XB_FILE_ID_FOXPRO_MEMO ? "people.fpt" : "people.dbt")));
    int32_t handle = 0;
    ASSERT_EQ(0, open(table, &handle));
    std::vector<uint8_t> first(21, ' ');
    ASSERT_EQ(0, add(handle, first));  // a record without a memo keeps its blanks
    ASSERT_EQ(0, close(handle));
    for (size_t i = 0; i < 3; ++i) {
      add_record_with_memo(table, i == 2 ? "\xE9t\xE9" : "n" + std::to_string(i), memos[i], 10);
    }
    std::string want = "\"NAME,C,10\",\"NOTE,M\"\n,\nn0,text one\nn1," + memos[1] +
                       "\n\xC3\xA9t\xC3\xA9,\xC3\xA9t\xC3\xA9 here\n";
    EXPECT_EQ(want, converted(table));
  }
}

}  // namespace
}  // namespace tavrin_test
