// Fuzz target: the input is a DBF data file. It is opened and driven through the descriptor,
// record, pack, header and flush functions; any result code is fine, a crash, an access out of
// bounds, a hang or an engine block left unreleased is not.
// Seeds (TAVRIN_FUZZ_SEEDS=DIR): files the engine creates, empty and with records.
#include <cstdlib>

#include "fuzz_support.h"

namespace {

using fuzz::Bytes;

constexpr intptr_t kMaxDataOffset = 4 << 20;

int32_t record_call(int32_t func, int32_t handle, int32_t recno, void *record) {
  AccessPack p{func, 0, handle, recno, record, nullptr, nullptr};
  return fuzz::call(&p);
}

// A record of the demo's table with the given number in SSN and the mark in byte 0.
Bytes demo_record(int n, char mark = ' ') {
  Bytes r(56, ' ');
  r[0] = static_cast<uint8_t>(mark);
  std::snprintf(reinterpret_cast<char *>(r.data()) + 1, 10, "%09d", n);
  r[10] = ' ';
  std::memcpy(r.data() + 41, "20240131", 8);
  return r;
}

// Creates a table with `records` records (every third one deleted when asked), closes it and
// saves the file as a seed.
void make_seed(const char *name, const Bytes &fields, int file_id, int records, bool deletes) {
  fuzz::Session s;
  std::string path = fuzz::scratch_file("SEED.DBF");
  if (fuzz::create_data(path, fields, file_id) != 0) fuzz::fail("seed create");
  int32_t h = 0;
  int32_t rc = fuzz::open_data(path, &h);
  if (rc != 0) fuzz::fail("seed open", rc);
  StatDataPack st{};
  st.func = STAT_DATA_XB;
  st.handle = h;
  fuzz::call(&st);
  for (int i = 1; i <= records; ++i) {
    Bytes r(st.record_length, 'a' + i % 26);
    if (fields.size() == 5 * 32) r = demo_record(i);
    r[0] = ' ';
    if (record_call(ADD_RECORD_XB, h, 0, r.data()) != 0) fuzz::fail("seed add");
    if (deletes && i % 3 == 0) record_call(DELETE_RECORD_XB, h, i, nullptr);
  }
  s.closed(fuzz::by_handle(CLOSE_DATA_XB, h));
  fuzz::save_seed(name, fuzz::read_file(path));
}

void make_seeds() {
  Bytes wide;
  fuzz::add_field(&wide, "ID", 'N', 6);
  fuzz::add_field(&wide, "NOTE", 'C', 300);
  fuzz::add_field(&wide, "memo", 'm', 10);
  make_seed("empty.dbf", fuzz::demo_fields(), 3, 0, false);
  make_seed("three.dbf", fuzz::demo_fields(), 3, 3, false);
  make_seed("deleted.dbf", fuzz::demo_fields(), 3, 10, true);
  make_seed("wide.dbf", wide, 3, 4, true);
  Bytes one;
  fuzz::add_field(&one, "X", 'C', 1);
  make_seed("one.dbf", one, 3, 2, false);
}

// Runs the data-file functions on the open file h.
void drive(fuzz::Session *s, int32_t h) {
  StatDataPack st{};
  st.func = STAT_DATA_XB;
  st.handle = h;
  if (fuzz::call(&st) != 0) fuzz::fail("STAT_DATA_XB of an open file", st.stat);

  for (int32_t f = 1; f <= st.field_count && f <= 255; ++f) {
    DescriptorPack d{GET_DESCRIPTOR_XB, 0, h, f, 0, {}};
    fuzz::call(&d);
  }
  DescriptorPack by_name{GET_DESCRIPTOR_XB, 0, h, 0, 0, {}};
  std::memcpy(by_name.descriptor, "SSN", 3);
  fuzz::call(&by_name);

  // The buffer is exactly one record long, so a copy past it shows as an overflow.
  size_t length = static_cast<uint16_t>(st.record_length);
  uint8_t *record = static_cast<uint8_t *>(std::malloc(length == 0 ? 1 : length));
  std::memset(record, ' ', length == 0 ? 1 : length);
  // Record numbers are unsigned 32-bit in the file; the pack field carries their bits.
  uint32_t count = static_cast<uint32_t>(st.record_count);
  int32_t middle = static_cast<int32_t>(count / 2 + 1);
  const uint32_t reads[] = {1, count, count / 2 + 1, 0, count + 1};
  for (uint32_t n : reads) record_call(GET_RECORD_XB, h, static_cast<int32_t>(n), record);

  record_call(ADD_RECORD_XB, h, 0, record);
  record_call(UPDATE_RECORD_XB, h, 1, record);
  record_call(DELETE_RECORD_XB, h, middle, nullptr);
  record_call(UNDELETE_RECORD_XB, h, middle, nullptr);
  record_call(DELETE_RECORD_XB, h, 1, nullptr);
  fuzz::by_handle(PACK_RECORDS_XB, h);
  fuzz::by_handle(READ_DATA_HEADER_XB, h);
  fuzz::by_handle(FLUSH_DATA_XB, h);
  fuzz::by_handle(READ_DATA_HEADER_XB, h);
  record_call(GET_RECORD_XB, h, 1, record);
  std::free(record);
  s->closed(fuzz::by_handle(CLOSE_DATA_XB, h));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz::initialize(make_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Session s;
  // A damaged record count would otherwise let an add make a sparse file of up to 2 GiB that
  // the pack then copies through: sound, but too slow for fuzzing.
  SysvarPack limit{SET_SYSVARS, 0, XB_SV_MAX_DATA_SIZE, kMaxDataOffset};
  fuzz::call(&limit);
  std::string path = fuzz::scratch_file("F.DBF");
  fuzz::write_file(path, data, size);
  int32_t h = 0;
  int32_t rc = fuzz::open_data(path, &h);
  // 8701: the data file is open although its memo file is missing.
  if (rc == 0 || rc == XB_MEMO_NOT_OPENED) drive(&s, h);
  return 0;
}
