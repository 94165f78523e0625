// Views of files opened without sharing for writes: which handles get one, the same results
// and file bytes as plain positional I/O after every call, the fault seam in the viewed path,
// the bound on mapped bytes, and a size looked up again after a refresh.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "os/os.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kShared = 66;     // read-write, deny none
constexpr uint32_t kExclusive = 18;  // read-write, deny all

class FileView : public EngineTest {
 protected:
  void TearDown() override {
    tavrin::os_set_plain_io(false);
    tavrin::os_set_view_budget(uint64_t{1} << 30);
    EngineTest::TearDown();
  }
  // A new file of size bytes (a pattern), opened with mode; the handle.
  int32_t open_new(const std::string &name, uint32_t mode, uint32_t size = 4096) {
    Bytes b(size);
    for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
    write_file(dir_.file(name), b);
    int32_t h = 0;
    EXPECT_EQ(0, tavrin::os_open(dir_.file(name).c_str(), mode, &h));
    return h;
  }
  // A positional read that makes the handle's view (when it may have one) usable.
  void touch(int32_t h) {
    uint8_t b[1];
    uint32_t got = 0;
    ASSERT_EQ(0, tavrin::os_read_at(h, 0, b, 1, &got));
  }
};

TEST_F(FileView, OnlyFilesOpenWithoutSharingForWritesGetAView) {
  const struct {
    uint32_t mode;
    bool view;
  } cases[] = {
      {2, false},     {kShared, false}, {0x32, false},  // compatibility, deny none, deny read
      {kExclusive, true}, {0x22, true},               // read-write deny all, deny write
      {0x10, true},   {0x20, true},                   // read-only deny all, deny write
      {0x11, false},  {0x21, false},                  // write-only: nothing to map for reading
      {0x312, true},                                  // with an access hint
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    int32_t h = open_new("F" + std::to_string(n++), c.mode);
    if ((c.mode & 3) != 1) touch(h);
    EXPECT_EQ(c.view && views_possible(), tavrin::os_handle_has_view(h));
    EXPECT_EQ(0, tavrin::os_close(h));
    EXPECT_FALSE(tavrin::os_handle_has_view(h));
  }
  EXPECT_EQ(0u, tavrin::os_view_bytes());
}

// Two read-only opens that deny writing may stand side by side (an exclusive second open is
// refused by the share modes); then neither keeps a view.
TEST_F(FileView, ASecondHandleOnTheFileOrThePlainSettingKeepsPlainIo) {
  SKIP_WITHOUT_VIEWS();
  constexpr uint32_t kReadDenyWrite = 0x20;
  int32_t first = open_new("A", kReadDenyWrite);
  touch(first);
  ASSERT_TRUE(tavrin::os_handle_has_view(first));
  int32_t second = 0;
  EXPECT_EQ(XB_SHARING_VIOLATION, tavrin::os_open(dir_.file("A").c_str(), kExclusive, &second));
  ASSERT_EQ(0, tavrin::os_open(dir_.file("A").c_str(), kReadDenyWrite, &second));
  touch(first);
  touch(second);
  EXPECT_FALSE(tavrin::os_handle_has_view(first));
  EXPECT_FALSE(tavrin::os_handle_has_view(second));
  EXPECT_EQ(0, tavrin::os_close(second));
  EXPECT_EQ(0, tavrin::os_close(first));

  tavrin::os_set_plain_io(true);
  EXPECT_TRUE(tavrin::os_plain_io());
  int32_t plain = open_new("B", kExclusive);
  touch(plain);
  EXPECT_FALSE(tavrin::os_handle_has_view(plain));
  EXPECT_EQ(0, tavrin::os_close(plain));
}

// One positional call of a script.
struct Call {
  enum Kind { kRead, kWrite, kSetSize } kind;
  uint32_t offset;
  uint32_t count;  // bytes, or the new size
};

TEST_F(FileView, ResultsAndFileBytesMatchPlainIoAfterEveryCall) {
  SKIP_WITHOUT_VIEWS();
  const Call script[] = {
      {Call::kRead, 0, 100},       {Call::kWrite, 10, 20},      {Call::kRead, 4000, 200},
      {Call::kRead, 4096, 10},     {Call::kRead, 9000, 10},     {Call::kWrite, 4090, 20},
      {Call::kRead, 4100, 50},     {Call::kWrite, 8192, 512},   {Call::kRead, 4200, 4500},
      {Call::kSetSize, 3000, 0},   {Call::kRead, 2990, 100},    {Call::kWrite, 2990, 5},
      {Call::kSetSize, 0, 0},      {Call::kSetSize, 6000, 0},   {Call::kRead, 5990, 100},
      {Call::kWrite, 5000, 1500},  {Call::kWrite, 0, 1},        {Call::kRead, 0, 7000},
  };
  int32_t shared = open_new("SHARED", kShared);
  int32_t viewed = open_new("VIEWED", kExclusive);
  for (size_t i = 0; i < sizeof script / sizeof script[0]; ++i) {
    SCOPED_TRACE(i);
    const Call &c = script[i];
    if (c.kind == Call::kSetSize) {
      EXPECT_EQ(0, tavrin::os_set_size(shared, c.offset));
      EXPECT_EQ(0, tavrin::os_set_size(viewed, c.offset));
    } else if (c.kind == Call::kWrite) {
      Bytes data(c.count);
      for (uint32_t j = 0; j < c.count; ++j) data[j] = static_cast<uint8_t>(i + j);
      EXPECT_EQ(0, tavrin::os_write_all_at(shared, c.offset, data.data(), c.count));
      EXPECT_EQ(0, tavrin::os_write_all_at(viewed, c.offset, data.data(), c.count));
    } else {
      Bytes a(c.count, 0xEE), b(c.count, 0xEE);
      uint32_t got_a = 0, got_b = 0;
      EXPECT_EQ(0, tavrin::os_read_at(shared, c.offset, a.data(), c.count, &got_a));
      EXPECT_EQ(0, tavrin::os_read_at(viewed, c.offset, b.data(), c.count, &got_b));
      EXPECT_EQ(got_a, got_b);
      EXPECT_EQ(a, b);
    }
    ASSERT_TRUE(tavrin::os_handle_has_view(viewed));
    ASSERT_EQ(read_file(dir_.file("SHARED")), read_file(dir_.file("VIEWED")));
  }
  EXPECT_EQ(0, tavrin::os_close(shared));
  EXPECT_EQ(0, tavrin::os_close(viewed));
}

TEST_F(FileView, TheFaultSeamReachesViewedReadsAndWrites) {
  SKIP_WITHOUT_VIEWS();
  int32_t h = open_new("F", kExclusive);
  touch(h);
  ASSERT_TRUE(tavrin::os_handle_has_view(h));
  uint8_t buf[64] = {};
  uint32_t n = 0;
  tavrin::os_fault_arm(OsOp::kRead, 2, EIO);
  EXPECT_EQ(0, tavrin::os_read_at(h, 0, buf, 64, &n));
  EXPECT_EQ(EIO, tavrin::os_read_at(h, 0, buf, 64, &n));
  EXPECT_EQ(1, tavrin::os_fault_hits());
  tavrin::os_fault_arm(OsOp::kWrite, 1, ENOSPC);
  EXPECT_EQ(ENOSPC, tavrin::os_write_at(h, 0, buf, 64, &n));
  // A partial write stores the given bytes alone, through the mapping as through pwrite.
  Bytes before = read_file(dir_.file("F"));
  std::memset(buf, 0xAB, sizeof buf);
  tavrin::os_fault_arm(OsOp::kWrite, 1, 0, 3);
  EXPECT_EQ(0, tavrin::os_write_at(h, 100, buf, 64, &n));
  EXPECT_EQ(3u, n);
  Bytes after = read_file(dir_.file("F"));
  for (int i = 0; i < 3; ++i) before[100 + i] = 0xAB;
  EXPECT_EQ(before, after);
  EXPECT_EQ(2, tavrin::os_call_count(OsOp::kWrite) + tavrin::os_fault_hits());
  // A torn write stores its first bytes through the mapping and fails.
  tavrin::os_fault_arm_torn_write(1, EIO, 5);
  EXPECT_EQ(EIO, tavrin::os_write_at(h, 200, buf, 64, &n));
  for (int i = 0; i < 5; ++i) before[200 + i] = 0xAB;
  EXPECT_EQ(before, read_file(dir_.file("F")));
  EXPECT_EQ(0, tavrin::os_close(h));
}

TEST_F(FileView, MappedBytesStayWithinTheBudget) {
  SKIP_WITHOUT_VIEWS();
  tavrin::os_set_view_budget(0);
  int32_t h = open_new("F", kExclusive, 70000);
  uint8_t buf[16];
  uint32_t got = 0;
  EXPECT_EQ(0, tavrin::os_read_at(h, 69990, buf, 16, &got));
  EXPECT_EQ(10u, got);
  EXPECT_EQ(0u, tavrin::os_view_bytes());  // bytes past the budget go by plain I/O
  EXPECT_EQ(0, tavrin::os_close(h));

  tavrin::os_set_view_budget(uint64_t{1} << 20);
  int32_t a = open_new("A", kExclusive);
  int32_t b = open_new("B", kExclusive);
  touch(a);
  touch(b);
  EXPECT_EQ(uint64_t{1} << 20, tavrin::os_view_bytes());  // the first 1 MiB: only A's
  ASSERT_EQ(0, tavrin::os_read_at(b, 4000, buf, 16, &got));
  EXPECT_EQ(16u, got);
  EXPECT_EQ(0, tavrin::os_close(a));
  EXPECT_EQ(0u, tavrin::os_view_bytes());
  EXPECT_EQ(0, tavrin::os_close(b));
}

// The size a view knows is the one its own calls made; others' growth shows after a refresh,
// as the engine asks for one where it reads a header again.
TEST_F(FileView, AnotherWritersGrowthShowsAfterARefresh) {
  SKIP_WITHOUT_VIEWS();
  int32_t h = open_new("F", kExclusive, 100);
  touch(h);
  int fd = ::open(dir_.file("F").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(4, ::pwrite(fd, "WXYZ", 4, 100));
  ::close(fd);
  uint8_t buf[4] = {};
  uint32_t got = 9;
  ASSERT_EQ(0, tavrin::os_read_at(h, 100, buf, 4, &got));
  EXPECT_EQ(0u, got);
  tavrin::os_refresh(h);
  ASSERT_EQ(0, tavrin::os_read_at(h, 100, buf, 4, &got));
  EXPECT_EQ(4u, got);
  EXPECT_EQ(0, std::memcmp(buf, "WXYZ", 4));
  EXPECT_TRUE(tavrin::os_handle_has_view(h));
  EXPECT_EQ(0, tavrin::os_close(h));
}

}  // namespace
}  // namespace tavrin_test
