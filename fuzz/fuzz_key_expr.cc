// Fuzz target: the input is a key expression compiled by CREATE_INDEX_XB against the demo's
// data file (SSN C 9, LNAME C 16, FNAME C 16, HIRED D 8, DEPT C 6); when it compiles, the
// index is opened and BUILD_KEY_XB builds the key of a record. Any result code is fine.
// Input: byte 0 the sort-function code, byte 1 bit 0 duplicates allowed, the rest the text.
// Seeds (TAVRIN_FUZZ_SEEDS=DIR): expressions that compile and a few that do not.
#include <cstdlib>

#include "fuzz_support.h"

namespace {

using fuzz::Bytes;

constexpr uint32_t kDuplicates = 1u << 16;

std::string data_path() { return fuzz::scratch_file("DEMO.DBF"); }
std::string index_path() { return fuzz::scratch_file("K.IX3"); }

// A record of the demo's table, exactly 56 bytes, so a read past it shows as an overflow.
uint8_t *demo_record() {
  static const char kText[] = " 123456789SMITH           JOHN            19990412SALES ";
  uint8_t *r = static_cast<uint8_t *>(std::malloc(56));
  std::memcpy(r, kText, 56);
  return r;
}

void run(uint8_t sort_code, bool duplicates, const std::string &expr) {
  fuzz::Session s;
  if (fuzz::create_data(data_path(), fuzz::demo_fields(), 3) != 0) fuzz::fail("create data");
  int32_t data = 0;
  if (fuzz::open_data(data_path(), &data) != 0) fuzz::fail("open data");

  std::string index = index_path();
  uint32_t sort_field = sort_code | (duplicates ? kDuplicates : 0);
  CreateIndexPack c{CREATE_INDEX_XB, 0, index.c_str(), expr.c_str(), data,
                    static_cast<int32_t>(sort_field), 0, 0, nullptr, 512};
  if (fuzz::call(&c) == 0) {
    OpenIndexPack o{OPEN_INDEX_XB, 0, 0, index.c_str(), 66, data};
    if (fuzz::call(&o) == 0) {
      uint8_t *record = demo_record();
      uint8_t *key = static_cast<uint8_t *>(std::malloc(XB_MAX_KEY_LENGTH));
      AccessPack b{BUILD_KEY_XB, 0, o.handle, 0, record, key, nullptr};
      fuzz::call(&b);
      record[0] = '*';
      std::memset(record + 1, 0xFF, 55);
      b = AccessPack{BUILD_KEY_XB, 0, o.handle, 0, record, key, nullptr};
      fuzz::call(&b);
      std::free(key);
      std::free(record);
      s.closed(fuzz::by_handle(CLOSE_INDEX_XB, o.handle));
    }
  }
  s.closed(fuzz::by_handle(CLOSE_DATA_XB, data));
}

void make_seeds() {
  const struct {
    const char *name;
    uint8_t code;
    uint8_t flags;
    const char *expr;
  } seeds[] = {
      {"substr.key", 1, 0, "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)"},
      {"national.key", 2, 1, "LNAME+FNAME"},
      {"field.key", 1, 1, "SSN"},
      {"date.key", 1, 0, "HIRED+DEPT"},
      {"integer.key", 3, 0, "SSN"},
      {"long-integer.key", 5, 1, "DEPT"},
      {"upper.key", 2, 0, "upper(lname)+substr(fname,2,3)"},
      {"bad.key", 1, 0, "SUBSTR(LNAME,20,4)"},
      {"unclosed.key", 1, 0, "SUBSTR(FNAME,1,"},
  };
  for (const auto &seed : seeds) {
    Bytes b = {seed.code, seed.flags};
    b.insert(b.end(), seed.expr, seed.expr + std::strlen(seed.expr));
    fuzz::save_seed(seed.name, b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz::initialize(make_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // The text ends at the first NUL, as a caller's string would.
  std::string expr(reinterpret_cast<const char *>(data) + 2, size - 2);
  expr = expr.c_str();
  run(data[0], (data[1] & 1) != 0, expr);
  return 0;
}
