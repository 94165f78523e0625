// The DBF bytes the engine writes, checked byte for byte on disk: a new file, the field
// descriptors and their limits, the end-of-file byte after adds and flushes, and field-name
// normalisation at creation and at open.
#include <cerrno>
#include <string>
#include <vector>

#include "data/data_fixture.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

class DbfFormat : public DataTest {};

TEST_F(DbfFormat, NewFiveFieldFileIsHeaderDescriptorsTerminatorAndEndByte) {
  std::vector<uint8_t> fields = demo_fields();
  ASSERT_EQ(0, create(path(), fields, 3));
  std::vector<uint8_t> bytes = read_file(path());
  // The 193 header bytes and the end-of-file byte, with no records between them.
  ASSERT_EQ(194u, bytes.size());
  // Starting from zeros also checks the bytes not set below, among them the record count, the date
  // and the language driver.
  std::vector<uint8_t> expected(194, 0);
  expected[0] = 3;
  expected[8] = 193;  // header length 193
  expected[10] = 56;  // record length 56
  for (size_t i = 0; i < 5; ++i) {
    std::copy(fields.begin() + 32 * i, fields.begin() + 32 * (i + 1),
              expected.begin() + 32 + 32 * i);
  }
  // The terminator comes right after the descriptors, at 32 + 5 * 32 = 192.
  expected[192] = 0x0D;
  expected[193] = 0x1A;
  EXPECT_EQ(expected, bytes);
}

TEST_F(DbfFormat, DescriptorBytesAreCopiedAndTypeUpperCased) {
  std::vector<uint8_t> d = descriptor("memo", 'm', 10, 2);
  // These two loops give the remaining bytes distinct nonzero values, 0xAC to 0xAF and 0xC4 to
  // 0xCF, so a byte that is dropped, cleared or moved shows up in the comparison.
  for (int i = 12; i < 16; ++i) d[i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 20; i < 32; ++i) d[i] = static_cast<uint8_t>(0xB0 + i);
  // The engine gets its own copy because it changes the list; d keeps the original bytes for
  // building the expected descriptor.
  std::vector<uint8_t> fields = d;
  // create would hide the change to the list behind its by-value parameter, so create_count is
  // called with the vector's own bytes.
  ASSERT_EQ(0, create_count(path(), 1, fields.data(), 0x8B));
  // The caller's list is normalised in place.
  EXPECT_EQ(0, std::memcmp(fields.data(), "MEMO\0\0\0\0\0\0\0", 11));
  std::vector<uint8_t> bytes = read_file(path());
  ASSERT_EQ(32u + 32 + 2, bytes.size());
  std::vector<uint8_t> stored(bytes.begin() + 32, bytes.begin() + 64);
  std::vector<uint8_t> want = d;
  // Only the four letters and the type differ from the input; the rest of the name is already
  // zero.
  std::memcpy(want.data(), "MEMO", 4);
  want[11] = 'M';
  EXPECT_EQ(want, stored);
  EXPECT_EQ(0x8B, bytes[0]);
  EXPECT_TRUE(file_exists(dir_.file("T.DBT")));
}

TEST_F(DbfFormat, FieldCountAndNameAndLengthLimits) {
  // One create call and its outcome. The record_length value is read only in rows whose rc is 0.
  struct Case {
    const char *what;
    std::vector<uint8_t> fields;
    int32_t count;
    int32_t rc;
    uint16_t record_length;
  };
  std::vector<uint8_t> name11 = descriptor("ABCDEFGHIJK", 'C', 5);
  // One buffer of 256 descriptors serves the counts 0, 255 and 256, so only the count decides
  // those cases. With 255 one-byte fields the record length is 1 + 255 = 256.
  std::vector<uint8_t> many(256 * 32);
  for (int i = 0; i < 256; ++i) {
    std::vector<uint8_t> d = descriptor(("F" + std::to_string(i)).c_str(), 'C', 1);
    std::copy(d.begin(), d.end(), many.begin() + 32 * i);
  }
  // The mark byte counts too: 1 + 65000 + 534 = 65535, the largest value the 16-bit header field
  // holds. One more byte in the second field makes 65536.
  std::vector<uint8_t> sum_max =
      field_list({descriptor("A", 'C', 65000), descriptor("B", 'C', 534)});
  std::vector<uint8_t> sum_over =
      field_list({descriptor("A", 'C', 65000), descriptor("B", 'C', 535)});
  std::vector<Case> cases = {
      {"0 fields", many, 0, XB_BAD_FIELD_COUNT, 0},
      {"256 fields", many, 256, XB_BAD_FIELD_COUNT, 0},
      {"255 fields", many, 255, 0, 256},
      {"11-byte name without NUL", name11, 1, XB_FIELD_NAME_TOO_LONG, 0},
      {"10-character name", descriptor("ABCDEFGHIJ", 'C', 5), 1, 0, 6},
      {"record length 65,535", sum_max, 2, 0, 65535},
      {"record length 65,536", sum_over, 2, XB_RECORD_TOO_LONG, 0},
      {"extended length 300", descriptor("LONG", 'C', 300), 1, 0, 301},
  };
  // With a null list, a count of 0 reports the count and a count of 1 reports EFAULT, so a bad
  // count takes precedence over a bad pointer.
  EXPECT_EQ(XB_BAD_FIELD_COUNT, create_count(path(), 0, nullptr));
  EXPECT_EQ(EFAULT, create_count(path(), 1, nullptr));
  EXPECT_FALSE(file_exists(path()));
  int n = 0;
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case keeps the file check below from seeing a file left by an earlier
    // one.
    std::string name = path(("F" + std::to_string(n++) + ".DBF").c_str());
    EXPECT_EQ(c.rc, create_count(name, c.count, c.fields.data()));
    // A refused create must leave no file behind.
    EXPECT_EQ(c.rc == 0, file_exists(name));
    if (c.rc != 0) continue;
    std::vector<uint8_t> bytes = read_file(name);
    EXPECT_EQ(c.record_length, u16_at(bytes, 10));
    // 32 bytes of header, 32 for each field and 1 for the terminator: 255 fields give 8160 + 33 =
    // 8193.
    EXPECT_EQ(32u * c.count + 33, u16_at(bytes, 8));
    int32_t handle = 0;
    ASSERT_EQ(0, open(name, &handle));
    EXPECT_EQ(c.count, stat(handle).field_count);
    EXPECT_EQ(c.record_length, stat(handle).record_length);
    EXPECT_EQ(0, close(handle));
  }
}

TEST_F(DbfFormat, ExtendedLengthCountsInFieldPositions) {
  ASSERT_EQ(0, create(path(), field_list({descriptor("LONG", 'C', 300),
                                          descriptor("B", 'N', 4, 1)})));
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  DescriptorPack d{};
  d.func = GET_DESCRIPTOR_XB;
  d.handle = handle;
  // The field number stays 0, so the field is looked up by name and the engine fills in its
  // number.
  d.descriptor[0] = 'B';
  ASSERT_EQ(0, engine_call(&d));
  EXPECT_EQ(2, d.field_number);
  // The mark is at 0 and LONG takes 1 to 300, so B starts at 301. Were only byte 16 read, LONG
  // would count as 0 long and B would land at 1.
  EXPECT_EQ(301, d.position);
  EXPECT_EQ('N', d.descriptor[11]);
  EXPECT_EQ(4, d.descriptor[16]);
  EXPECT_EQ(1, d.descriptor[17]);
  EXPECT_EQ(305, stat(handle).record_length);
  EXPECT_EQ(0, close(handle));
}

TEST_F(DbfFormat, EndOfFileByteFollowsLastRecordOnlyAfterAFlush) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle));
  int32_t recno = 0;
  ASSERT_EQ(0, add(handle, demo_record(1), &recno));
  EXPECT_EQ(1, recno);
  // Between an add and the next flush the file ends with the record itself.
  EXPECT_EQ(long(kDemoHeaderLength + kDemoRecordLength), file_size(path()));
  // These go in behind the record already there, so the file holds three records, numbered 1, 1
  // and 2 in their text.
  add_demo_records(handle, 2);
  ASSERT_EQ(0, flush(handle));
  std::vector<uint8_t> bytes = read_file(path());
  // 193 + 3 * 56 + 1 = 362 bytes.
  ASSERT_EQ(kDemoHeaderLength + 3 * kDemoRecordLength + 1, bytes.size());
  EXPECT_EQ(0x1A, bytes.back());
  EXPECT_EQ(3u, u32_at(bytes, 4));
  EXPECT_NE(0, bytes[2]);  // the date is written with the flush
  std::vector<uint8_t> rec = demo_record(1);
  EXPECT_TRUE(std::equal(rec.begin(), rec.end(), bytes.begin() + kDemoHeaderLength));
  EXPECT_EQ(0, close(handle));
}

TEST_F(DbfFormat, CloseWithoutAddsLeavesTheNewFileAsCreated) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle));
  std::vector<uint8_t> before = read_file(path());
  // Reset after the create and open, so that only the flush is counted.
  tavrin::os_call_count_reset();
  EXPECT_EQ(0, flush(handle));  // clean: nothing is written
  EXPECT_EQ(0, tavrin::os_call_count(tavrin::OsOp::kWrite));
  EXPECT_EQ(0, tavrin::os_call_count(tavrin::OsOp::kSetEnd));
  EXPECT_EQ(0, close(handle));
  EXPECT_EQ(before, read_file(path()));
}

TEST_F(DbfFormat, ZapLeavesHeaderLengthPlusOneBytes) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle));
  add_demo_records(handle, 4);
  ASSERT_EQ(0, zap(handle));
  std::vector<uint8_t> bytes = read_file(path());
  // No flush is called between the zap and this read, so the zap itself must shorten the file and
  // write the zero count.
  ASSERT_EQ(kDemoHeaderLength + 1, bytes.size());
  EXPECT_EQ(0x1A, bytes.back());
  EXPECT_EQ(0u, u32_at(bytes, 4));
  EXPECT_EQ(0, stat(handle).record_count);
  EXPECT_EQ(0, stat(handle).state_low);
  EXPECT_EQ(0, close(handle));
}

// Writes a one-field file whose stored name is in lower case, as another program may.
void write_lower_case_file(const std::string &name) {
  std::vector<uint8_t> bytes(32 + 32 + 2, 0);
  bytes[0] = 3;
  // Header length 32 + 32 + 1 = 65; the record length below is 1 + 4 = 5.
  bytes[8] = 65;
  bytes[10] = 5;
  // The explicit count of 9 carries the copy past the inner NUL, where a string copy would stop
  // and lose the junk.
  std::memcpy(bytes.data() + 32, "name\0junk", 9);
  bytes[32 + 11] = 'C';
  bytes[32 + 16] = 4;
  bytes[64] = 0x0D;
  bytes[65] = 0x1A;
  write_file(name, bytes);
}

TEST_F(DbfFormat, StoredNamesAreNormalisedInMemoryUnlessKeepNames) {
  write_lower_case_file(path());
  std::vector<uint8_t> on_disk = read_file(path());
  struct Case {
    const char *what;
    int32_t mode;
    const char *name;
  };
  for (Case c : {Case{"normal open", 66, "NAME"},
                 Case{"keep names", 66 | XB_KEEP_NAMES, "name"}}) {
    SCOPED_TRACE(c.what);
    int32_t handle = 0;
    ASSERT_EQ(0, open(path(), &handle, c.mode));
    DescriptorPack d{};
    d.func = GET_DESCRIPTOR_XB;
    d.handle = handle;
    d.field_number = 1;
    ASSERT_EQ(0, engine_call(&d));
    // Zero-filled to the full 11 bytes, so the comparison shows the junk cleared in both modes,
    // including the one that keeps the case.
    char want[11] = {};
    std::memcpy(want, c.name, 4);
    EXPECT_EQ(0, std::memcmp(want, d.descriptor, 11));  // the junk after the NUL is cleared
    EXPECT_EQ(66, stat(handle).open_mode);               // bit 31 not kept
    // Copying the layout passes the names in memory through normalisation again.
    ASSERT_EQ(0, copy_header(handle, path(c.mode == 66 ? "C1.DBF" : "C2.DBF")));
    // The pack still holds field number 1, so the same field is read again. In the keep-names case
    // the copy has now upper-cased the name held in memory.
    ASSERT_EQ(0, engine_call(&d));
    EXPECT_STREQ("NAME", d.descriptor);
    EXPECT_EQ(0, close(handle));
  }
  EXPECT_EQ(on_disk, read_file(path()));  // the file is not rewritten
}

TEST_F(DbfFormat, CopyHeaderMakesAnEmptyFileWithTheSameLayout) {
  int32_t handle = 0;
  ASSERT_EQ(0, open_demo(&handle));
  add_demo_records(handle, 3);
  ASSERT_EQ(0, copy_header(handle, path("COPY.DBF")));
  // A newly created file is the yardstick: the source's three records, their count and the date
  // must not appear in the copy.
  EXPECT_EQ(read_file(path("COPY.DBF")), [&] {
    std::vector<uint8_t> fresh;
    EXPECT_EQ(0, create(path("FRESH.DBF"), demo_fields(), 3));
    return read_file(path("FRESH.DBF"));
  }());
  // An existing name is refused and left alone.
  write_file(path("TAKEN.DBF"), {1, 2, 3});
  EXPECT_EQ(XB_FILE_EXISTS, copy_header(handle, path("TAKEN.DBF")));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), read_file(path("TAKEN.DBF")));
  EXPECT_EQ(0, close(handle));
}

// The language driver (header byte 29) is set at create only through XB_FILE_ID_CODE_PAGE;
// any other use of bits 8 to 31 leaves it 0 as a program that knows nothing of it expects.
TEST_F(DbfFormat, LanguageDriverIsStoredOnlyWhenAskedForAndKeptByOpenAndCopy) {
  struct Case {
    const char *what;
    int32_t file_id;
    uint8_t id_byte;
    uint8_t driver;
  };
  // The last three rows carry nonzero bits above the id byte without the code page marker. An
  // engine that simply took bits 8 to 15 would store 0xFF, 3 and 3 where 0 is expected.
  const Case cases[] = {
      {"plain id", 3, 3, 0},
      {"code page 1252", XB_FILE_ID_PLAIN | XB_FILE_ID_CODE_PAGE(XB_LANGUAGE_1252), 3, 0x03},
      {"code page 1251", 0x83 | XB_FILE_ID_CODE_PAGE(XB_LANGUAGE_1251), 0x83, 0xC9},
      {"a sign-extended id byte", static_cast<int32_t>(0xFFFFFF83u), 0x83, 0},
      {"bits 8 to 15 without the marker", 0x0303, 3, 0},
      {"another marker value", 0x00020303, 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, create(path(), demo_fields(), c.file_id));
    std::vector<uint8_t> bytes = read_file(path());
    ASSERT_EQ(194u, bytes.size());
    EXPECT_EQ(c.id_byte, bytes[0]);
    EXPECT_EQ(c.driver, bytes[29]);
    // Byte 29 is checked above; the rest of this range must stay 0 whichever id was passed.
    for (size_t i = 12; i < 32; ++i) {
      if (i != 29) {
        EXPECT_EQ(0, bytes[i]) << "byte " << i;
      }
    }
    int32_t handle = 0;
    ASSERT_EQ(0, open(path(), &handle));
    EXPECT_EQ(c.driver, stat(handle).language_driver);
    EXPECT_EQ(c.id_byte, stat(handle).file_id);
    add_demo_records(handle, 1);
    // The flush after an add rewrites header fields, so the driver byte is read from disk again to
    // show that it survives.
    ASSERT_EQ(0, flush(handle));
    EXPECT_EQ(c.driver, read_file(path())[29]);
    ASSERT_EQ(0, copy_header(handle, path("COPY.DBF")));
    std::vector<uint8_t> copy = read_file(path("COPY.DBF"));
    ASSERT_EQ(194u, copy.size());
    EXPECT_EQ(c.driver, copy[29]);
    EXPECT_EQ(0, close(handle));
    // Every round uses the same two names, and copy_header refuses an existing one, so both files
    // have to go before the next case.
    ASSERT_EQ(0, std::remove(path().c_str()));
    ASSERT_EQ(0, std::remove(path("COPY.DBF").c_str()));
    // The result is ignored because rounds without a memo file have nothing to remove.
    std::remove(path("T.DBT").c_str());  // the memo files an id of 0x83 comes with
    std::remove(path("COPY.DBT").c_str());
  }
}

// A FoxPro header: two fields, the terminator, then the writer's 263-byte area (here with a
// name in it) inside the header length, and byte 29 set.
std::vector<uint8_t> foxpro_file() {
  std::vector<uint8_t> f(32 + 64 + 1 + 263, 0);
  f[0] = 0x30;
  // The size is taken while the vector holds the header alone, before the record is added: 360 is
  // 0x0168, stored as 0x68 and 0x01.
  f[8] = static_cast<uint8_t>(f.size());
  f[9] = static_cast<uint8_t>(f.size() >> 8);
  f[10] = 1 + 10 + 4;
  f[29] = 0x03;
  std::vector<uint8_t> fields = field_list({descriptor("NAME", 'C', 10), descriptor("N", 'I', 4)});
  std::copy(fields.begin(), fields.end(), f.begin() + 32);
  f[96] = 0x0D;
  const char area[] = "..\\SHOP.DBC";
  // The literal's NUL is left out; the area starts at 97, just after the terminator at 96.
  std::copy(area, area + sizeof area - 1, f.begin() + 97);
  // 15 bytes: the mark, "widget" padded to 10, and the integer 42 low byte first. The explicit
  // length leaves out the literal's own NUL.
  const char record[] = " widget    \x2A\0\0\0";
  f.insert(f.end(), record, record + 15);
  f.push_back(0x1A);
  f[4] = 1;
  return f;
}

TEST_F(DbfFormat, FoxProHeaderHasItsFieldsBeforeTheTerminatorAndCopiesWithItsArea) {
  std::vector<uint8_t> fox = foxpro_file();
  write_file(path(), fox);
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  StatDataPack s = stat(handle);
  // Fields must be counted up to the terminator. Worked out from the header length it would be
  // (360 - 33) / 32, which gives 10.
  EXPECT_EQ(2, s.field_count);
  EXPECT_EQ(15, s.record_length);
  EXPECT_EQ(0x03, s.language_driver);
  DescriptorPack d{GET_DESCRIPTOR_XB, 0, handle, 2, 0, {}};
  ASSERT_EQ(0, engine_call(&d));
  EXPECT_STREQ("N", d.descriptor);
  EXPECT_EQ(11, d.position);
  // One past the last field: the area behind the terminator must not be offered as a descriptor.
  d.field_number = 3;
  EXPECT_EQ(XB_BAD_FIELD_COUNT, engine_call(&d));
  std::vector<uint8_t> rec(15);
  ASSERT_EQ(0, get(handle, 1, &rec));
  // Low byte of N, at 1 + 10 = 11 in the record.
  EXPECT_EQ(0x2A, rec[11]);
  // The copy: the same header byte for byte (record count and date 0), one terminator, the
  // area kept, no records.
  ASSERT_EQ(0, copy_header(handle, path("COPY.DBF")));
  // The first 360 bytes are the whole header with its area. The source's single record is left
  // out, so the count is cleared and the end byte follows directly.
  std::vector<uint8_t> want(fox.begin(), fox.begin() + 360);
  want[4] = 0;
  want.push_back(0x1A);
  EXPECT_EQ(want, read_file(path("COPY.DBF")));
  EXPECT_EQ(0, close(handle));
  // The copy opens as its source did.
  ASSERT_EQ(0, open(path("COPY.DBF"), &handle));
  // Still 2, so the kept area is not taken for fields when the copy is read back.
  EXPECT_EQ(2, stat(handle).field_count);
  EXPECT_EQ(0, close(handle));
}

// 255 fields and the 263-byte area: a header length past that of 255 plain descriptors.
TEST_F(DbfFormat, FoxProHeaderOf255FieldsOpens) {
  std::vector<uint8_t> fields;
  for (int i = 0; i < 255; ++i) {
    std::vector<uint8_t> d = descriptor(("F" + std::to_string(i)).c_str(), 'C', 1);
    fields.insert(fields.end(), d.begin(), d.end());
  }
  std::vector<uint8_t> f(32, 0);
  f[0] = 0x30;
  // 32 + 8160 + 1 + 263 = 8456, or 0x2108, against 8193 without the area. A limit set at the plain
  // length would refuse this file.
  uint32_t header_len = 32 + 255 * 32 + 1 + 263;
  f[8] = static_cast<uint8_t>(header_len);
  f[9] = static_cast<uint8_t>(header_len >> 8);
  // The mark plus 255 one-byte fields is 0x0100, so the low byte is 0 and the high byte 1.
  f[10] = 0;
  f[11] = 1;  // record length 256
  f.insert(f.end(), fields.begin(), fields.end());
  f.push_back(0x0D);
  f.insert(f.end(), 263, 0);
  f.push_back(0x1A);
  write_file(path(), f);
  int32_t handle = 0;
  ASSERT_EQ(0, open(path(), &handle));
  EXPECT_EQ(255, stat(handle).field_count);
  EXPECT_EQ(0, close(handle));
}

}  // namespace
}  // namespace tavrin_test
