// What OPEN_INDEX_XB learns from the index header against the file's length and STAT_INDEX_XB
// reports in field 6 (header_found): node numbers the file holds no place for, and a root or
// free-list head that the next node number was never past. The open changes no byte.
#include "index/index_fixture.h"

namespace tavrin_test {
namespace {

class OpenHeader : public IndexTest {
 protected:
  // An index of n keys in 512-byte nodes, flushed and closed; its bytes.
  std::vector<uint8_t> index_of(int n) {
    open_new();
    for (int i = 1; i <= n; ++i) EXPECT_EQ(0, store(i));
    EXPECT_EQ(0, close());
    return read_file(path());
  }
  // Opens the file as it is, reads what the open found, closes it again.
  int32_t found_at_open() {
    int32_t h = 0;
    EXPECT_EQ(0, open(path(), &h));
    h_ = h;
    int32_t found = stat().header_found;
    EXPECT_EQ(0, close());
    return found;
  }
};

std::vector<uint8_t> with_u32(std::vector<uint8_t> f, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(value >> (8 * i));
  return f;
}

std::vector<uint8_t> with_zero_nodes(std::vector<uint8_t> f, size_t nodes) {
  f.resize(f.size() + nodes * 512, 0);
  return f;
}

TEST_F(OpenHeader, EachHeaderFaultIsToldAndTheFileIsLeftAsItWas) {
  const std::vector<uint8_t> built = index_of(200);  // 512-byte nodes of 31 keys: several levels
  const uint32_t next = u32_at(built, 20);
  ASSERT_GT(next, 3u);
  ASSERT_EQ(1024 + (next - 1) * 512, built.size());
  // A rebuild killed after cutting the file behind its new root, before its header: the old
  // header names nodes past the new end.
  const std::vector<uint8_t> cut(built.begin(), built.begin() + 1024 + 2 * 512);
  struct Case {
    const char *what;
    std::vector<uint8_t> file;
    int32_t found;
  };
  const Case cases[] = {
      {"as the engine wrote it", built, 0},
      {"nodes past the header's next node number", with_zero_nodes(built, 3), 0},
      {"cut behind its first two nodes", cut, XB_INDEX_PAST_END},
      {"a next node number past the end", with_u32(built, 20, next + 5), XB_INDEX_PAST_END},
      {"a next node number of 0", with_u32(built, 20, 0), XB_INDEX_FIELDS_CLASH},
      {"a root at the next node number", with_u32(with_zero_nodes(built, 1), 8, next),
       XB_INDEX_FIELDS_CLASH},
      {"a root past the end", with_u32(built, 8, next + 5),
       XB_INDEX_PAST_END | XB_INDEX_FIELDS_CLASH},
      {"a free-list head at the next node number", with_u32(with_zero_nodes(built, 1), 16, next),
       XB_INDEX_FIELDS_CLASH},
      {"a free-list head past the end", with_u32(built, 16, next + 9),
       XB_INDEX_PAST_END | XB_INDEX_FIELDS_CLASH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path(), c.file);
    EXPECT_EQ(c.found, found_at_open());
    EXPECT_EQ(c.file, read_file(path()));  // byte for byte
  }
}

// ZAP_INDEX_XB leaves the old nodes behind a new file's header, as the format allows: no fault.
TEST_F(OpenHeader, AnEmptiedIndexWithItsOldNodesIsNoFault) {
  const std::vector<uint8_t> built = index_of(200);
  ASSERT_EQ(0, open(path(), &h_));
  ASSERT_EQ(0, by_handle(ZAP_INDEX_XB, h_));
  ASSERT_EQ(0, store(7));
  ASSERT_EQ(0, close());
  ASSERT_EQ(built.size(), read_file(path()).size());
  EXPECT_EQ(0, found_at_open());
}

// While this process has the index open for writing (it may be growing the tree past what
// its header on disk says), a second open says what the writer's own open found.
TEST_F(OpenHeader, ASecondOpenSaysWhatTheWritersOpenFound) {
  const std::vector<uint8_t> built = index_of(200);
  int32_t writer = 0;
  ASSERT_EQ(0, open(path(), &writer));  // on the sound file
  write_file(path(), with_u32(built, 20, u32_at(built, 20) + 5));
  EXPECT_EQ(0, found_at_open());
  h_ = writer;
  ASSERT_EQ(0, close());

  ASSERT_EQ(0, open(path(), &writer));  // on the damaged one
  EXPECT_EQ(XB_INDEX_PAST_END, found_at_open());
  h_ = writer;
  EXPECT_EQ(XB_INDEX_PAST_END, stat().header_found);
  EXPECT_EQ(0, close());
}

}  // namespace
}  // namespace tavrin_test
