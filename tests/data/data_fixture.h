// A fixture for the data-file suites: field lists, the demo's 56-byte table, and thin
// wrappers over the data-file and record functions that return the result code.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavrin_test {

// One 32-byte descriptor as a caller builds it.
inline std::vector<uint8_t> descriptor(const char *name, char type, uint32_t length,
                                       uint8_t decimals = 0) {
  std::vector<uint8_t> d(32, 0);
  // No more than 11 bytes are copied, so an 11-character name fills the name area with no NUL
  // after it. Shorter names keep the zero padding.
  std::memcpy(d.data(), name, std::min<size_t>(std::strlen(name), 11));
  d[11] = static_cast<uint8_t>(type);
  // A length over 255 does not fit byte 16, which then stays 0. For 300 (0x012C) byte 18 gets 0x2C
  // and byte 19 gets 0x01.
  if (length <= 255) {
    d[16] = static_cast<uint8_t>(length);
  } else {
    d[18] = static_cast<uint8_t>(length);
    d[19] = static_cast<uint8_t>(length >> 8);
  }
  d[17] = decimals;
  return d;
}

inline std::vector<uint8_t> field_list(const std::vector<std::vector<uint8_t>> &fields) {
  std::vector<uint8_t> out;
  for (const auto &f : fields) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// SSN C 9, LNAME C 16, FNAME C 16, HIRED D 8, DEPT C 6: record length 56.
inline std::vector<uint8_t> demo_fields() {
  return field_list({descriptor("SSN", 'C', 9), descriptor("LNAME", 'C', 16),
                     descriptor("FNAME", 'C', 16), descriptor("HIRED", 'D', 8),
                     descriptor("DEPT", 'C', 6)});
}
// The mark byte plus the field widths: 1 + 9 + 16 + 16 + 8 + 6.
constexpr uint32_t kDemoRecordLength = 56;
// The 32-byte header, five 32-byte descriptors and the terminator: 32 + 160 + 1.
constexpr uint32_t kDemoHeaderLength = 193;

// A demo record: active mark, then the fields filled from a number.
inline std::vector<uint8_t> demo_record(int n, uint8_t mark = 0x20) {
  // The text is 55 characters plus a NUL as long as n has at most nine digits; a wider number
  // would shift every later field.
  char text[64];
  std::string last = "LAST" + std::to_string(n);
  std::string first = "FIRST" + std::to_string(n);
  std::snprintf(text, sizeof text, "%09d%-16s%-16s%08d%-6s", n, last.c_str(), first.c_str(),
                20240101, "D1");
  std::vector<uint8_t> r(kDemoRecordLength);
  r[0] = mark;
  std::memcpy(r.data() + 1, text, kDemoRecordLength - 1);
  return r;
}

// The wrappers hand back the engine's code without judging it, so a test can expect an error. Only
// stat and add_demo_records check the code themselves.
class DataTest : public EngineTest {
 protected:
  std::string path(const char *name = "T.DBF") { return dir_.file(name); }

  // The list is taken by value, so changes the engine makes to it never reach the caller's vector.
  int32_t create(const std::string &name, std::vector<uint8_t> fields, int32_t file_id = 3) {
    CreateDataPack p{CREATE_DATA_XB, 0, name.c_str(),
                     static_cast<int32_t>(fields.size() / 32), fields.data(), file_id};
    return engine_call(&p);
  }
  // Count and pointer go through unchecked, which lets a test pass a null list, a count that
  // differs from the list, or look at the list afterwards.
  int32_t create_count(const std::string &name, int32_t count, void *fields, int32_t id = 3) {
    CreateDataPack p{CREATE_DATA_XB, 0, name.c_str(), count, fields, id};
    return engine_call(&p);
  }
  int32_t open(const std::string &name, int32_t *handle, int32_t mode = 66) {
    OpenDataPack p{OPEN_DATA_XB, 0, 0, name.c_str(), mode};
    int32_t rc = engine_call(&p);
    *handle = p.handle;
    return rc;
  }
  // Creates and opens the demo table.
  int32_t open_demo(int32_t *handle, const char *name = "T.DBF", int32_t file_id = 3) {
    if (int32_t rc = create(path(name), demo_fields(), file_id)) return rc;
    return open(path(name), handle);
  }
  int32_t by_handle(int32_t func, int32_t handle) {
    HandlePack p{func, 0, handle, 0};
    return engine_call(&p);
  }
  int32_t close(int32_t handle) { return by_handle(CLOSE_DATA_XB, handle); }
  int32_t flush(int32_t handle) { return by_handle(FLUSH_DATA_XB, handle); }
  int32_t reload(int32_t handle) { return by_handle(READ_DATA_HEADER_XB, handle); }
  int32_t zap(int32_t handle) { return by_handle(ZAP_DATA_XB, handle); }
  int32_t copy_header(int32_t handle, const std::string &name) {
    HandleNamePack p{COPY_DATA_HEADER_XB, 0, handle, name.c_str()};
    return engine_call(&p);
  }
  // The record number travels both ways: it is sent from recno and overwritten from the pack, even
  // when the call fails.
  int32_t access(int32_t func, int32_t handle, int32_t *recno, void *record) {
    AccessPack p{func, 0, handle, *recno, record, nullptr, nullptr};
    int32_t rc = engine_call(&p);
    *recno = p.recno;
    return rc;
  }
  int32_t add(int32_t handle, const std::vector<uint8_t> &record, int32_t *recno = nullptr) {
    int32_t n = 0;
    int32_t rc = access(ADD_RECORD_XB, handle, &n, const_cast<uint8_t *>(record.data()));
    if (recno != nullptr) *recno = n;
    return rc;
  }
  // The buffer's size is not passed on, so the caller must size the vector to the record length
  // first.
  int32_t get(int32_t handle, int32_t recno, std::vector<uint8_t> *record) {
    return access(GET_RECORD_XB, handle, &recno, record->data());
  }
  int32_t record_call(int32_t func, int32_t handle, int32_t recno, void *record = nullptr) {
    return access(func, handle, &recno, record);
  }
  StatDataPack stat(int32_t handle) {
    StatDataPack p{};
    p.func = STAT_DATA_XB;
    p.handle = handle;
    // EXPECT is used because ASSERT cannot return from a non-void function.
    EXPECT_EQ(0, engine_call(&p));
    return p;
  }
  // Adds records 1..n of the demo table.
  void add_demo_records(int32_t handle, int n) {
    // A failed ASSERT leaves this helper only, not the calling test. Numbering restarts at 1 on
    // each call, whatever the file already holds.
    for (int i = 1; i <= n; ++i) ASSERT_EQ(0, add(handle, demo_record(i)));
  }
};

}  // namespace tavrin_test
