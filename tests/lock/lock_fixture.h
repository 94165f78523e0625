// A fixture for the lock suites: the demo table (header length 193, record length 56) with an
// index of SSN and one of LNAME bound to it, thin wrappers over the lock functions and the
// files' STAT values, and a probe that asks the system what another opener would find locked.
// The wrappers are free functions so that steps running in a peer process can use them too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "data/data_fixture.h"
#include "support/test_support.h"

namespace tavrin_test {

constexpr int32_t kExclusive = 0;
constexpr int32_t kShared = 1;
constexpr int32_t kWholeFileLength = 0x7FFFFFFF;

// ---- Files --------------------------------------------------------------------------------

struct Table {
  std::string data_path, ssn_path, name_path;
  int32_t data = 0;   // handles once opened
  int32_t ssn = 0;
  int32_t name = 0;
};

inline Table table_in(const ScratchDir &dir, const std::string &stem = "T") {
  return Table{dir.file(stem + ".DBF"), dir.file(stem + "1.IX3"), dir.file(stem + "2.IX3")};
}

// The same table as another machine sees it, through the second mount when the suites run
// on a shared file system (test_support.h), else the same paths.
inline Table on_other_mount(const Table &t) {
  return Table{through_other_mount(t.data_path), through_other_mount(t.ssn_path),
               through_other_mount(t.name_path)};
}

inline int32_t open_data_file(const std::string &path, int32_t *handle) {
  OpenDataPack p{OPEN_DATA_XB, 0, 0, path.c_str(), 66};
  int32_t rc = engine_call(&p);
  *handle = p.handle;
  return rc;
}

inline int32_t open_index_file(const std::string &path, int32_t data, int32_t *handle) {
  OpenIndexPack p{OPEN_INDEX_XB, 0, 0, path.c_str(), 66, data};
  int32_t rc = engine_call(&p);
  *handle = p.handle;
  return rc;
}

inline int32_t create_index_file(const std::string &path, const char *expr, int32_t data) {
  CreateIndexPack p{CREATE_INDEX_XB, 0, path.c_str(), expr, data, 1, 0, 0, nullptr, 512};
  return engine_call(&p);
}

inline int32_t close_file(int32_t func, int32_t handle) {
  HandlePack p{func, 0, handle, 0};
  return engine_call(&p);
}

// Opens the table's three files into t.
inline int32_t open_table(Table *t) {
  if (int32_t rc = open_data_file(t->data_path, &t->data)) return rc;
  if (int32_t rc = open_index_file(t->ssn_path, t->data, &t->ssn)) return rc;
  return open_index_file(t->name_path, t->data, &t->name);
}

inline int32_t close_table(Table *t) {
  int32_t rc = close_file(CLOSE_INDEX_XB, t->name);
  if (int32_t r = close_file(CLOSE_INDEX_XB, t->ssn)) rc = rc ? rc : r;
  if (int32_t r = close_file(CLOSE_DATA_XB, t->data)) rc = rc ? rc : r;
  return rc;
}

// Creates the table's files, none left open.
inline int32_t create_table(Table *t) {
  std::vector<uint8_t> fields = demo_fields();
  CreateDataPack c{CREATE_DATA_XB, 0, t->data_path.c_str(), 5, fields.data(), 3};
  if (int32_t rc = engine_call(&c)) return rc;
  if (int32_t rc = open_data_file(t->data_path, &t->data)) return rc;
  int32_t rc = create_index_file(t->ssn_path, "SSN", t->data);
  if (rc == 0) rc = create_index_file(t->name_path, "LNAME", t->data);
  if (int32_t r = close_file(CLOSE_DATA_XB, t->data)) rc = rc ? rc : r;
  t->data = 0;
  return rc;
}

// Adds demo record n and its key to both indexes.
inline int32_t add_with_keys(const Table &t, int n, int32_t *recno = nullptr) {
  std::vector<uint8_t> rec = demo_record(n);
  AccessPack add{ADD_RECORD_XB, 0, t.data, 0, rec.data(), nullptr, nullptr};
  if (int32_t rc = engine_call(&add)) return rc;
  for (int32_t index : {t.ssn, t.name}) {
    uint8_t key[64] = {};
    AccessPack build{BUILD_KEY_XB, 0, index, 0, rec.data(), key, nullptr};
    if (int32_t rc = engine_call(&build)) return rc;
    AccessPack store{STORE_KEY_XB, 0, index, add.recno, nullptr, key, nullptr};
    if (int32_t rc = engine_call(&store)) return rc;
  }
  if (recno != nullptr) *recno = add.recno;
  return 0;
}

// ---- Lock calls -----------------------------------------------------------------------------

inline LockPack lock_pack(int32_t handle, int32_t index_kind = kExclusive,
                          int32_t data_kind = kExclusive, int32_t first = 0, int32_t count = 0) {
  return LockPack{0, 0, handle, index_kind, data_kind, first, count, nullptr};
}

// A single-pack lock function; the kind goes into both kind fields.
inline int32_t lock_call(int32_t func, int32_t handle, int32_t kind = kExclusive,
                         int32_t first = 0, int32_t count = 0) {
  LockPack p = lock_pack(handle, kind, kind, first, count);
  p.func = func;
  int32_t rc = engine_call(&p);
  EXPECT_EQ(rc, p.stat) << "function " << func;
  return rc;
}

// A list function over packs, linked in order; gives the signed position.
inline int32_t list_call(int32_t func, std::vector<LockPack> *packs) {
  for (size_t i = 0; i < packs->size(); ++i) {
    (*packs)[i].next = i + 1 < packs->size() ? &(*packs)[i + 1] : nullptr;
  }
  (*packs)[0].func = func;
  return engine_call(packs->data());
}

// ---- STAT values ---------------------------------------------------------------------------

struct LockState {
  int32_t state;       // low 16 bits of the state word
  int32_t lock_count;
  int32_t records;     // record count (data) or key count (index)
  bool operator==(const LockState &) const = default;
};

inline void PrintTo(const LockState &s, std::ostream *os) {
  *os << "{state " << s.state << ", count " << s.lock_count << ", records " << s.records << "}";
}

inline LockState data_state(int32_t handle) {
  StatDataPack p{};
  p.func = STAT_DATA_XB;
  p.handle = handle;
  EXPECT_EQ(0, engine_call(&p));
  return LockState{p.state_low, p.lock_count, p.record_count};
}

inline LockState index_state(int32_t handle) {
  StatIndexPack p{};
  p.func = STAT_INDEX_XB;
  p.handle = handle;
  EXPECT_EQ(0, engine_call(&p));
  return LockState{p.state_low, p.lock_count, p.key_count};
}

// ---- What another opener finds ----------------------------------------------------------------

// The lock another open file description finds over [offset, offset + length): l_type
// F_UNLCK when it could take a lock of `type` there, otherwise the first holder's type and
// range.
inline struct flock probe(const std::string &path, off_t offset, off_t length,
                          short type = F_WRLCK) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0 || fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    ADD_FAILURE() << "cannot probe " << path;
    fl.l_type = -1;
  }
  if (fd >= 0) ::close(fd);
  return fl;
}

// Whether another opener could take a write lock anywhere in the whole-file range.
inline bool whole_file_free(const std::string &path) {
  return probe(path, 0, kWholeFileLength).l_type == F_UNLCK;
}

// A fixture with the table created and opened.
class LockTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    t_ = table_in(dir_);
    ASSERT_EQ(0, create_table(&t_));
    ASSERT_EQ(0, open_table(&t_));
  }
  Table t_;
};

}  // namespace tavrin_test
