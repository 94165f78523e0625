// Values through tavrin.hpp: every field type written and read back, the bytes it leaves in the
// file, memos of every size in every memo layout, and the errors of values that do not fit.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cpp_fixture.h"

namespace {

using namespace std::chrono;
using cpp_test::CppTest;
using cpp_test::error_of;
using tavrin::Field;
using tavrin::Record;
using tavrin::Table;

// Exercises tables and records of the C++ interface from both ends, through the values read back
// and through the bytes left in the file. A record holds its own bytes: set changes them, append
// and rewrite hand them to the table, and read returns another record, so a check after read does
// not depend on what the first record still holds. The value tests share one six-field table,
// while the memo, code page and settings tests create tables of their own. Stored values that the
// typed setters do not produce are planted with a raw UPDATE_RECORD_XB call on the table's handle.
class CppRecord : public CppTest {
 protected:
  // Several tests compute byte offsets from this field order. A record is 1 + 10 + 6 + 8 + 8 + 1 +
  // 10 = 44 bytes, the first being the delete mark, so DAY starts at byte 25, OK at 33 and RATIO
  // at 34.
  Table make() {
    return Table::create(engine(), file("T.DBF"),
                         {Field::character("NAME", 10), Field::numeric("QTY", 6),
                          Field::numeric("PRICE", 8, 2), Field::date("DAY"), Field::logical("OK"),
                          Field::floating("RATIO", 10, 4)});
  }
  // The bytes of record 1 as the file holds them, after a flush.
  std::string stored(Table &t) {
    // The file is read by its path, apart from the table, so the table's changes have to be
    // flushed first.
    t.flush();
    std::vector<uint8_t> bytes = tavrin_test::read_file(file("T.DBF"));
    // Both lengths come from the file's own header, at bytes 8 and 10. Record 1 starts right where
    // the header ends.
    size_t header = tavrin_test::u16_at(bytes, 8), length = tavrin_test::u16_at(bytes, 10);
    return std::string(bytes.begin() + long(header), bytes.begin() + long(header + length));
  }
};

TEST_F(CppRecord, FieldsAreReadBackWithTypesLengthsAndDecimals) {
  { Table t = make(); }
  // The table that created the file is gone by now, so the field list checked below comes from the
  // file's descriptors and not from the list given to create.
  Table again = Table::open(engine(), file("T.DBF"));
  ASSERT_EQ(again.fields().size(), 6u);
  EXPECT_EQ(again.fields()[2].name, "PRICE");
  EXPECT_EQ(again.fields()[2].type, tavrin::Type::Numeric);
  EXPECT_EQ(again.fields()[2].length, 8);
  EXPECT_EQ(again.fields()[2].decimals, 2);
  // A lower-case name finds the field DAY. Positions count from 0, so field(5) below is RATIO, the
  // sixth.
  EXPECT_EQ(again.field("day").type, tavrin::Type::Date);
  EXPECT_EQ(again.field(5).type, tavrin::Type::Float);
  EXPECT_EQ(again.size(), 0);
}

TEST_F(CppRecord, ValuesRoundTripAndLeaveTheFileBytes) {
  Table t = make();
  Record r = t.record();
  // The value for PRICE has more decimals than the field: two are kept, so 3.14159 is stored as
  // 3.14 and the rest is lost.
  r.set("NAME", "Ann").set("QTY", -42).set("PRICE", 3.14159).set("DAY", 2024y / 2 / 29)
      .set("OK", true).set("RATIO", -0.5);
  EXPECT_EQ(t.append(r), 1);
  // The append writes the new record number back into r, which is what later makes a rewrite of
  // the same record possible.
  EXPECT_EQ(r.recno(), 1);
  // One blank for the delete mark, then Ann padded on the right to 10, -42 padded on the left to
  // 6, 3.14 to 8, the date as eight digits, T, and -0.5000 padded to 10.
  EXPECT_EQ(stored(t), " Ann          -42    3.1420240229T   -0.5000");

  Record back = t.read(1);
  EXPECT_EQ(back.text("NAME"), "Ann");
  EXPECT_EQ(back.integer("QTY"), -42);
  EXPECT_DOUBLE_EQ(*back.number("PRICE"), 3.14);
  EXPECT_EQ(back.date("DAY"), 2024y / 2 / 29);
  EXPECT_EQ(back.logical("OK"), true);
  EXPECT_DOUBLE_EQ(*back.number("RATIO"), -0.5);
  EXPECT_EQ(back.text(1), "   -42");  // by position, the stored text
  EXPECT_FALSE(back.deleted());
}

// Edge values of each type: what is written, what the field then holds, what reads back.
TEST_F(CppRecord, EdgeValuesOfEveryType) {
  Table t = make();
  Record r = t.record();
  t.append(r);  // blank record: every value empty
  Record blank = t.read(1);
  // Blank text reads as an empty string, whereas the other types give nullopt, so an unset number
  // stays distinct from 0 and an unset logical from false.
  EXPECT_EQ(blank.text("NAME"), "");
  EXPECT_EQ(blank.integer("QTY"), std::nullopt);
  EXPECT_EQ(blank.number("PRICE"), std::nullopt);
  EXPECT_EQ(blank.date("DAY"), std::nullopt);
  EXPECT_EQ(blank.logical("OK"), std::nullopt);

  struct Case {
    const char *what;
    std::function<void(Record &)> set;
    std::string field_text;  // the stored text, padding included
    const char *field;
  };
  const Case cases[] = {
      {"full-length text", [](Record &x) { x.set("NAME", "ABCDEFGHIJ"); }, "ABCDEFGHIJ", "NAME"},
      {"empty text", [](Record &x) { x.set("NAME", std::string()); }, "          ", "NAME"},
      {"text with inner spaces", [](Record &x) { x.set("NAME", "a b "); }, "a b       ", "NAME"},
      {"largest integer", [](Record &x) { x.set("QTY", 999999); }, "999999", "QTY"},
      {"most negative", [](Record &x) { x.set("QTY", -99999); }, "-99999", "QTY"},
      {"zero", [](Record &x) { x.set("QTY", 0); }, "     0", "QTY"},
      {"integer with decimals", [](Record &x) { x.set("PRICE", 12); }, "   12.00", "PRICE"},
      {"rounded up", [](Record &x) { x.set("PRICE", 2.675001); }, "    2.68", "PRICE"},
      {"rounded down", [](Record &x) { x.set("PRICE", -0.004); }, "    0.00", "PRICE"},
      {"negative decimals", [](Record &x) { x.set("PRICE", -1234.5); }, "-1234.50", "PRICE"},
      {"first day", [](Record &x) { x.set("DAY", 1y / 1 / 1); }, "00010101", "DAY"},
      {"last day", [](Record &x) { x.set("DAY", 9999y / 12 / 31); }, "99991231", "DAY"},
      {"blank date", [](Record &x) { x.set("DAY", std::nullopt); }, "        ", "DAY"},
      {"false", [](Record &x) { x.set("OK", false); }, "F", "OK"},
      {"unknown", [](Record &x) { x.set("OK", std::optional<bool>()); }, "?", "OK"},
  };
  for (const Case &c : cases) {
    // The cases run on the same record one after another, so the fields set by earlier cases keep
    // their values and only the field under test changes.
    Record x = t.read(1);
    c.set(x);
    t.rewrite(x);
    Record y = t.read(1);
    size_t at = 0;
    // Sums the lengths of the fields in front of the wanted one. For PRICE that is 10 + 6 = 16,
    // and the 1 added below for the delete mark makes it byte 17.
    for (size_t i = 0; i < y.fields().size(); ++i) {
      if (y.fields()[i].name == c.field) break;
      at += size_t(y.fields()[i].length);
    }
    EXPECT_EQ(y.bytes().substr(1 + at, c.field_text.size()), c.field_text) << c.what;
  }
  Record x = t.read(1);
  EXPECT_EQ(x.logical("OK"), std::nullopt);  // the last case left '?'
  // Rounding to two decimals leaves zero, stored without a minus sign. Its fraction is zero too,
  // so the integer read is allowed.
  x.set("PRICE", -0.004);
  EXPECT_EQ(x.number("PRICE"), 0.0);
  EXPECT_EQ(x.integer("PRICE"), 0);
  x.set("QTY", -99999);
  EXPECT_EQ(x.integer("QTY"), -99999);
  EXPECT_EQ(x.number("QTY"), -99999.0);
}

TEST_F(CppRecord, LogicalsReadEveryStoredSpelling) {
  Table t = make();
  for (auto [stored, value] : std::vector<std::pair<char, std::optional<bool>>>{
           {'T', true}, {'t', true}, {'Y', true}, {'y', true}, {'F', false}, {'f', false},
           {'N', false}, {'n', false}, {'?', std::nullopt}, {' ', std::nullopt}}) {
    Record x = t.record();
    x.set("OK", std::optional<bool>());
    // Put the spelling into the file through the C interface, then read it back.
    t.append(x);
    std::string rec = t.read(x.recno()).bytes();
    // With 44 bytes, 44 - 11 = 33, the byte of OK.
    rec[rec.size() - 11] = stored;  // OK is the field before the 10-byte RATIO
    AccessPack p{};
    p.func = UPDATE_RECORD_XB;
    p.handle = t.handle();
    p.recno = x.recno();
    // The raw call takes the record as a plain pointer, so rec has to stay alive and unchanged in
    // length until the call returns.
    p.record = rec.data();
    ASSERT_EQ(engine_call(&p), 0);
    EXPECT_EQ(t.read(x.recno()).logical("OK"), value) << stored;
  }
}

TEST_F(CppRecord, InvalidStoredValuesAreErrorsNamingTheField) {
  Table t = make();
  Record x = t.record();
  t.append(x);
  // Positions 3, 1 and 2 are DAY, QTY and PRICE, and each text has exactly the width of its field.
  // 20230231 has only digits but names no real day, and 20231300 has month 13.
  for (auto [field, text] : std::vector<std::pair<int, std::string>>{
           {3, "20230231"}, {3, "2023-1-1"}, {3, "20231300"}, {1, "  12x4"}, {2, " 1.2.3  "}}) {
    // Record 1 keeps the bad values of the earlier passes. That does no harm, because each pass
    // reads just the field it has overwritten.
    std::string rec = t.read(1).bytes();
    size_t at = 1;
    // Starts at 1 for the delete mark: for field 3 the sum is 1 + 10 + 6 + 8 = 25.
    for (int i = 0; i < field; ++i) at += size_t(t.fields()[size_t(i)].length);
    rec.replace(at, text.size(), text);
    AccessPack p{};
    p.func = UPDATE_RECORD_XB;
    p.handle = t.handle();
    p.recno = 1;
    p.record = rec.data();
    ASSERT_EQ(engine_call(&p), 0);
    // Reading the record succeeds in spite of the bad field. The text is parsed when the typed
    // getter is called, and that is where the error arises.
    Record r = t.read(1);
    tavrin::Error e = error_of([&] {
      if (field == 3) (void)r.date(field);
      else (void)r.number(field);
    });
    EXPECT_EQ(e.code(), EINVAL) << text;
    EXPECT_NE(std::string(e.what()).find(t.fields()[size_t(field)].name), std::string::npos)
        << e.what();
  }
  // A number with a fraction is not an integer.
  Record r = t.read(1);
  // PRICE still holds the malformed text of the last pass, so it gets a valid number first. The
  // integer read must refuse 1.50 instead of cutting it to 1.
  r.set("PRICE", 1.5);
  EXPECT_EQ(error_of([&] { (void)r.integer("PRICE"); }).code(), EINVAL);
}

TEST_F(CppRecord, MisusesAreErrorsAndLeaveTheRecordUnchanged) {
  Table t = make();
  Record r = t.record();
  // A value other than blank makes a setter that clears the field before it fails show up in the
  // comparison of bytes.
  r.set("NAME", "kept");
  const std::string before = r.bytes();
  struct Misuse {
    const char *what;
    std::function<void()> f;
    int32_t code;
  };
  // The width limits count the sign and the decimals: -100000 needs 7 characters where QTY has 6,
  // and 100000.00 needs 9 where PRICE has 8. The table stays empty and r is never appended, hence
  // the errors for record 2 and for the rewrite.
  const Misuse misuses[] = {
      {"text too long", [&] { r.set("NAME", "ABCDEFGHIJK"); }, ERANGE},
      {"integer too wide", [&] { r.set("QTY", 1000000); }, ERANGE},
      {"negative too wide", [&] { r.set("QTY", -100000); }, ERANGE},
      {"decimals too wide", [&] { r.set("PRICE", 100000.0); }, ERANGE},
      {"not finite", [&] { r.set("PRICE", 1.0 / 0.0); }, ERANGE},
      {"invalid date", [&] { r.set("DAY", 2023y / 2 / 29); }, EINVAL},
      {"year past 9999", [&] { r.set("DAY", 10000y / 1 / 1); }, EINVAL},
      {"negative year", [&] { r.set("DAY", year(-1) / 1 / 1); }, EINVAL},
      {"number into text", [&] { r.set("NAME", 5); }, EINVAL},
      {"text into date", [&] { r.set("DAY", 1.5); }, EINVAL},
      {"bool into number", [&] { r.set("QTY", true); }, EINVAL},
      {"date of a number", [&] { (void)r.date("QTY"); }, EINVAL},
      {"memo of a text", [&] { (void)r.memo("NAME"); }, EINVAL},
      {"no such field", [&] { r.set("NAMES", "x"); }, XB_FIELD_NOT_FOUND},
      {"no such field read", [&] { (void)r.text("QTY2"); }, XB_FIELD_NOT_FOUND},
      {"no such position", [&] { (void)r.text(6); }, XB_BAD_FIELD_COUNT},
      {"negative position", [&] { (void)r.text(-1); }, XB_BAD_FIELD_COUNT},
      {"read past the end", [&] { (void)t.read(2); }, XB_BAD_RECORD_NUMBER},
      {"rewrite of a new record", [&] { t.rewrite(r); }, XB_BAD_RECORD_NUMBER},
  };
  for (const Misuse &m : misuses) {
    tavrin::Error e = error_of(m.f);
    EXPECT_EQ(e.code(), m.code) << m.what << ": " << e.what();
    // One record serves the whole list, so a failed call that altered it would also spoil the
    // cases after it.
    EXPECT_EQ(r.bytes(), before) << m.what;
  }
  tavrin::Error e = error_of([&] { r.set("NAME", "ABCDEFGHIJK"); });
  EXPECT_STREQ(e.name(), "ERANGE");
  EXPECT_EQ(e.function(), "Record::set");
  EXPECT_EQ(e.file(), file("T.DBF"));
  // The detail gives both lengths, the 10 of the field and the 11 of the value, so the caller can
  // see by how much the text is too long.
  EXPECT_NE(e.detail().find("NAME holds 10 bytes, the value has 11"), std::string::npos) << e.what();
}

TEST_F(CppRecord, ClosedTableIsAnErrorAndItsRecordsKeepTheirBytes) {
  Table t = make();
  Record r = t.record();
  r.set("NAME", "x");
  t.append(r);
  t.close();
  EXPECT_FALSE(t.is_open());
  EXPECT_EQ(error_of([&] { t.append(r); }).code(), XB_NOT_OPEN);
  EXPECT_EQ(error_of([&] { (void)t.read(1); }).code(), XB_NOT_OPEN);
  EXPECT_EQ(error_of([&] { (void)t.size(); }).code(), XB_NOT_OPEN);
  EXPECT_EQ(error_of([&] { (void)t.record(); }).code(), XB_NOT_OPEN);
  // The record can be read without its table, since its bytes are its own.
  EXPECT_EQ(r.text("NAME"), "x");
  Table moved_from = Table::open(engine(), file("T.DBF"));
  Table to = std::move(moved_from);
  EXPECT_EQ(to.size(), 1);
  // A moved-from table behaves like a closed one: it reports XB_NOT_OPEN, while the table moved
  // into keeps the open file.
  EXPECT_EQ(error_of([&] { (void)moved_from.size(); }).code(), XB_NOT_OPEN);
}

TEST_F(CppRecord, DeleteUndeletePackAndZap) {
  Table t = make();
  for (int i = 1; i <= 5; ++i) {
    Record r = t.record();
    // QTY repeats the record number given at the append, so after the pack it tells which records
    // survived.
    r.set("QTY", i);
    t.append(r);
  }
  t.remove(2);
  t.remove(4);
  // Removing a record only marks it: number 2 can still be read until the pack.
  EXPECT_TRUE(t.read(2).deleted());
  t.undelete(4);
  EXPECT_FALSE(t.read(4).deleted());
  t.pack();
  ASSERT_EQ(t.size(), 4);
  std::vector<int64_t> left;
  // The pack closes the gap and renumbers: record 2 now holds QTY 3, and the undeleted 4 has moved
  // to record 3.
  for (int32_t n = 1; n <= t.size(); ++n) left.push_back(*t.read(n).integer("QTY"));
  EXPECT_EQ(left, (std::vector<int64_t>{1, 3, 4, 5}));
  t.zap();
  EXPECT_EQ(t.size(), 0);
  t.pack();  // nothing to pack is no error
  EXPECT_EQ(error_of([&] { t.remove(1); }).code(), XB_BAD_RECORD_NUMBER);
}

// Memos of every length that meets a block boundary, in each memo layout, written, read
// back through a fresh open, replaced by a shorter and a longer one, and emptied.
TEST_F(CppRecord, MemosOfEverySizeInEveryLayout) {
  const std::vector<size_t> sizes = {0, 1, 511, 512, 513, 100000};
  for (tavrin::MemoLayout layout :
       {tavrin::MemoLayout::Own, tavrin::MemoLayout::DBase3, tavrin::MemoLayout::FoxPro}) {
    SCOPED_TRACE(int(layout));
    std::string name = file("M" + std::to_string(int(layout)) + ".DBF");
    std::vector<std::string> memos;
    for (size_t n : sizes) {
      std::string m(n, 'a');
      // The length shifts the pattern, so neighbouring sizes differ from their first letter on:
      // 511 starts with r, 512 with s and 513 with t. A memo returned for the wrong record cannot
      // pass.
      for (size_t i = 0; i < n; ++i) m[i] = char('a' + (i * 7 + n) % 26);
      memos.push_back(m);
    }
    {
      Table t = Table::create(engine(), name, {Field::character("K", 6), Field::memo("NOTE")},
                              {layout});
      for (const std::string &m : memos) {
        Record r = t.record();
        r.set("K", std::to_string(m.size())).set("NOTE", m);
        EXPECT_EQ(r.memo("NOTE"), m);  // as set, before it is written
        t.append(r);
      }
    }
    Table t = Table::open(engine(), name);
    for (size_t i = 0; i < memos.size(); ++i) {
      Record r = t.read(int32_t(i + 1));
      EXPECT_EQ(r.memo("NOTE"), memos[i]) << sizes[i];
      EXPECT_EQ(r.text("NOTE"), memos[i]);
      // Replaced by a longer, then a shorter memo, then emptied.
      std::string longer = memos[i] + std::string(600, 'z');
      // The extra 600 characters carry each size over at least one more multiple of 512, for
      // example 511 to 1111.
      r.set("NOTE", longer);
      t.rewrite(r);
      // A second read is needed here, because r would give back the memo just set on it.
      EXPECT_EQ(t.read(r.recno()).memo("NOTE"), longer);
      r.set("NOTE", "short");
      t.rewrite(r);
      EXPECT_EQ(t.read(r.recno()).memo("NOTE"), "short");
      r.set("NOTE", std::nullopt);
      t.rewrite(r);
      Record gone = t.read(r.recno());
      EXPECT_EQ(gone.memo("NOTE"), "");
      // NOTE starts at byte 7, after the delete mark and the 6 bytes of K. An emptied memo leaves
      // its 10-byte field blank, with no block number behind.
      EXPECT_EQ(gone.bytes().substr(7, 10), std::string(10, ' '));
    }
  }
}

TEST_F(CppRecord, BytesOfAMemoAndTheEndMarkOfTheDBase3Layout) {
  Table t = Table::create(engine(), file("B.DBF"), {Field::memo("BLOB")},
                          {tavrin::MemoLayout::FoxPro});
  const uint8_t raw[] = {0, 1, 0x1A, 0x1A, 255, 0};
  Record r = t.record();
  // The length is passed along because the data begins with a zero byte and has another at its
  // end, so no terminator could mark where it stops.
  r.set_bytes("BLOB", raw, sizeof raw);
  t.append(r);
  std::string back = t.read(1).memo("BLOB");
  EXPECT_EQ(back, std::string(reinterpret_cast<const char *>(raw), sizeof raw));

  Table d = Table::create(engine(), file("D.DBF"), {Field::memo("BLOB")},
                          {tavrin::MemoLayout::DBase3});
  Record x = d.record();
  x.set_bytes("BLOB", raw, sizeof raw);
  // The dBase III layout ends a memo with 0x1A and stores no length, so data holding that mark
  // would be cut short on reading. The append refuses it instead.
  EXPECT_EQ(error_of([&] { d.append(x); }).code(), XB_MEMO_HAS_END_MARK);
  EXPECT_EQ(d.size(), 0);  // the record did not go in either
}

TEST_F(CppRecord, ARewriteThatFailsKeepsTheStoredMemo) {
  Table t = Table::create(engine(), file("R.DBF"), {Field::character("K", 4), Field::memo("NOTE")});
  Record r = t.record();
  r.set("NOTE", "first");
  t.append(r);
  // Brings the header on disk up to date, so that the read-only open below finds one record.
  t.flush();
  Table ro = Table::open(engine(), file("R.DBF"),
                         tavrin::OpenOptions{tavrin::Access::ReadOnly});
  Record x = ro.read(1);
  x.set("NOTE", "second, longer than the first");
  EXPECT_NE(error_of([&] { ro.rewrite(x); }).code(), 0);
  EXPECT_EQ(x.memo("NOTE"), "second, longer than the first");  // still pending on the record
  // Read through the writable table, which shows what the file holds and not what x still carries.
  EXPECT_EQ(t.read(1).memo("NOTE"), "first");
}

TEST_F(CppRecord, CodePageIsRecordedAndTextKeepsTheFileBytes) {
  Table t = Table::create(engine(), file("C.DBF"), {Field::character("NAME", 6)},
                          {tavrin::MemoLayout::Own, XB_LANGUAGE_1252});
  EXPECT_EQ(t.language_driver(), XB_LANGUAGE_1252);
  Record r = t.record();
  r.set("NAME", "caf\xE9");  // 1252 bytes in, the same bytes out
  t.append(r);
  EXPECT_EQ(t.read(1).text("NAME"), "caf\xE9");
  // Byte 29 of the header is where a DBF file keeps its language driver, so other programs can
  // find the code page too.
  EXPECT_EQ(tavrin_test::read_file(file("C.DBF"))[29], XB_LANGUAGE_1252);
}

TEST_F(CppRecord, EngineSettingsByName) {
  engine().set("memo_block_size", 1024);
  EXPECT_EQ(engine().get("memo_block_size"), 1024);
  engine().set("work_dir", dir_.path());
  // Settings are returned as numbers. For a text setting the number is the address of a C string,
  // hence the cast.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(engine().get("work_dir"))), dir_.path());
  EXPECT_EQ(engine().get("mutex_wait"), XB_WAIT_FOREVER);  // waits for ever by default
  EXPECT_EQ(error_of([&] { engine().set("no_such", 1); }).code(), XB_BAD_SYSVAR);
  // Four letters are too many for the extension, while the three of MEM are taken below and used
  // for the memo file of the next table created.
  EXPECT_EQ(error_of([&] { engine().set("memo_extension", "LONG"); }).code(), ERANGE);
  EXPECT_EQ(error_of([] { tavrin::Engine second; }).code(), XB_ALREADY_STARTED);
  engine().set("memo_extension", "MEM");
  Table t = Table::create(engine(), file("E.DBF"), {Field::memo("M")});
  EXPECT_TRUE(tavrin_test::file_exists(file("E.MEM")));
}

}  // namespace

namespace {

// An append that fails on its key gives the memo it wrote back: the next memo takes its
// blocks, and the memo file is as long as with one memo.
TEST_F(CppRecord, AFailedAppendGivesItsMemoBlocksBack) {
  Table t = Table::create(engine(), file("F.DBF"), {Field::character("K", 4), Field::memo("NOTE")});
  tavrin::Index by_k = tavrin::Index::create(t, file("F.IX3"), "K");
  Record first = t.record();
  first.set("K", "a").set("NOTE", std::string(2000, 'x'));
  t.append(first);
  t.flush();
  // The size with one memo is the measure for the growth checked at the end, so it is taken after
  // a flush and before the failing append.
  long one_memo = tavrin_test::file_size(file("F.DBT"));
  Record clash = t.record();
  clash.set("K", "a").set("NOTE", std::string(2000, 'y'));
  EXPECT_EQ(error_of([&] { t.append(clash); }).code(), XB_KEY_EXISTS);
  EXPECT_EQ(t.size(), 1);
  EXPECT_EQ(clash.memo("NOTE"), std::string(2000, 'y'));  // still set on the record
  // The same record is tried again with a free key; its memo need not be set a second time.
  clash.set("K", "b");
  t.append(clash);
  t.flush();
  // A memo of 2000 characters adds 2048 bytes. If the failed append had kept its blocks, the file
  // would have grown by twice that.
  EXPECT_EQ(tavrin_test::file_size(file("F.DBT")), one_memo + 2048) << "one more memo's blocks";
  EXPECT_EQ(by_k.at("b").memo("NOTE"), std::string(2000, 'y'));
  EXPECT_EQ(by_k.at("a").memo("NOTE"), std::string(2000, 'x'));
}

}  // namespace
