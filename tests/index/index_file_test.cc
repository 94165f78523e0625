// Index files as files: creation checks, open of damaged files, close with its partial-close
// codes, statistics, header flush and reload, copy of the header and emptying.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "index/index.h"
#include "index_fixture.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

class IndexFileTest : public IndexTest {
 protected:
  int32_t create_raw(const std::string &name, int32_t data, int32_t sort_field, int32_t node,
                     const char *expr = "x") {
    CreateIndexPack p{CREATE_INDEX_XB, 0, name.c_str(), expr, data, sort_field, 0, 0, nullptr,
                      node};
    return engine_call(&p);
  }
  // A valid file whose bytes are then changed at offset `at`.
  void damage(uint32_t at, const std::vector<uint8_t> &bytes) {
    auto f = read_file(path());
    std::memcpy(&f[at], bytes.data(), bytes.size());
    write_file(path(), f);
  }
  int32_t stat_rc(int32_t handle) {
    StatIndexPack p{};
    p.func = STAT_INDEX_XB;
    p.handle = handle;
    return engine_call(&p);
  }
  std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
  }
};

TEST_F(IndexFileTest, CreateRefusesBadArgumentsBeforeTouchingTheFile) {
  struct Case {
    const char *what;
    int32_t data;
    int32_t sort_field;
    int32_t node;
    int32_t rc;
  } cases[] = {
      {"key length 0", -1, 0x0001, 512, XB_BAD_KEY_LENGTH},
      {"sort code 7", -1, 0x0807, 512, XB_BAD_SORT_FUNCTION},
      {"sort code 20", -1, 0x0814, 512, XB_BAD_SORT_FUNCTION},
      {"node size 4096", -1, 0x0801, 4096, XB_BAD_NODE_SIZE},
      {"node size 0", -1, 0x0801, 0, XB_BAD_NODE_SIZE},
      {"key length 65", -1, 0x4101, 512, XB_BAD_KEY_LENGTH},
      {"data handle not open", 999, 0x0801, 512, XB_NOT_OPEN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rc, create_raw(path(), c.data, c.sort_field, c.node));
    EXPECT_FALSE(file_exists(path()));
  }
  std::string long_name(300, 'a');
  EXPECT_EQ(XB_NAME_TOO_LONG, create_raw(long_name, -1, 0x0801, 512));
  std::string unterminated(200, 'X');
  std::string name = path();
  CreateIndexPack p{CREATE_INDEX_XB, 0, name.c_str(), nullptr, -1, 0x0801, 0, 0, nullptr, 512};
  unterminated.push_back(0);
  p.key_expression = unterminated.c_str();
  EXPECT_EQ(XB_EXPR_UNTERMINATED, engine_call(&p));
  EXPECT_FALSE(file_exists(path()));
}

TEST_F(IndexFileTest, CreateOnAnExistingNameFailsAndLeavesItAlone) {
  write_file(path(), {1, 2, 3});
  EXPECT_EQ(XB_FILE_EXISTS, create(path()));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), read_file(path()));
}

TEST_F(IndexFileTest, KeysPerNodeFollowNodeAndKeySizes) {
  struct Case {
    uint32_t keylen;
    int32_t node;
    uint32_t per_node;
  } cases[] = {{64, 512, 7}, {1, 2048, 227}, {8, 1024, 63}, {10, 512, 28}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keylen);
    ASSERT_EQ(0, create(path(), c.keylen, c.node));
    auto f = read_file(path());
    EXPECT_EQ(1024u + c.node, f.size());
    EXPECT_EQ(c.per_node, u32_at(f, 28));
    std::remove(path().c_str());
  }
}

TEST_F(IndexFileTest, DuplicatesFlagAndCollationAreRecorded) {
  // Sort code 2 records the console code page, the country and the engine's table.
  ASSERT_EQ(0, create_raw(path(), -1, 0x10A02, 1024));
  auto f = read_file(path());
  EXPECT_EQ(0x10002u, u32_at(f, 40));
  EXPECT_EQ(10u, u32_at(f, 24));
  EXPECT_EQ(437u, u32_at(f, 32));
  EXPECT_EQ(256u, u32_at(f, 508));
  EXPECT_EQ('A', f[512 + 'a']);
  EXPECT_EQ(0, f[512]);
}

TEST_F(IndexFileTest, DamagedFilesAreRefusedAtOpen) {
  struct Case {
    const char *what;
    uint32_t at;
    std::vector<uint8_t> bytes;
    int32_t rc;
  } cases[] = {
      {"bad signature", 0, {'x', 'y', 'z', 'w'}, XB_NOT_INDEX_FILE},
      {"earlier format", 0, {'3', '0', 'q', 'z'}, XB_OLD_INDEX_FORMAT},
      {"first byte 20", 0, {20}, XB_OLD_INDEX_FORMAT},
      {"node size 4096", 4, le32(4096), XB_BAD_NODE_SIZE},
      {"node size 0", 4, le32(0), XB_BAD_NODE_SIZE},
      {"node size huge", 4, le32(0x7FFFFFFF), XB_BAD_NODE_SIZE},
      {"key length 0", 24, le32(0), XB_BAD_KEY_LENGTH},
      {"key length 65", 24, le32(65), XB_BAD_KEY_LENGTH},
      {"keys per node not matching", 28, le32(200), XB_NOT_INDEX_FILE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, create(path()));
    damage(c.at, c.bytes);
    int32_t h = 0;
    EXPECT_EQ(c.rc, open(path(), &h));
    std::remove(path().c_str());
  }
  write_file(path(), {});
  int32_t h = 0;
  EXPECT_EQ(XB_SHORT_READ, open(path(), &h));
  write_file(path(), std::vector<uint8_t>(600, 0));
  EXPECT_EQ(XB_NOT_INDEX_FILE, open(path(), &h));
}

TEST_F(IndexFileTest, DamagedTreesGiveCodesNotCrashes) {
  open_new();
  for (uint64_t n = 1; n <= 100; ++n) ASSERT_EQ(0, store(n, 1));
  ASSERT_EQ(0, close());
  auto good = read_file(path());
  struct Case {
    const char *what;
    uint32_t at;
    std::vector<uint8_t> bytes;
    int32_t rc;  // of EQUAL_KEY_XB for key 50 and of a FIRST_KEY_XB walk
  } cases[] = {
      {"root 0 with keys", 8, le32(0), XB_NULL_CHILD_READ},
      {"root past the limit", 8, le32(0x00FFFFFF), XB_FILE_TOO_LARGE},
      {"root past the file", 8, le32(5000), XB_SHORT_READ},
      {"root entry count 0", 0, {0}, XB_NULL_CHILD_READ},
  };
  // The last case needs the root's own offset.
  uint32_t root = u32_at(good, 8);
  cases[3].at = 1024 + 512 * (root - 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path(), good);
    damage(c.at, c.bytes);
    ASSERT_EQ(0, open(path(), &h_));
    uint32_t recno = 0;
    EXPECT_EQ(c.rc, equal(50, &recno));
    uint64_t got = 0;
    EXPECT_EQ(c.rc, step(FIRST_KEY_XB, &got));
    EXPECT_EQ(c.rc, store(1000, 1));
    EXPECT_EQ(0, close());
  }
  // A leaf whose count claims more entries than a node holds.
  write_file(path(), good);
  damage(1024, {200});
  ASSERT_EQ(0, open(path(), &h_));
  auto all = all_keys();
  EXPECT_LT(all.size(), 100u);
  tavrin::IndexCheckReport report{};
  EXPECT_EQ(XB_NULL_CHILD_READ, tavrin::check_index_file(h_, &report));
  EXPECT_NE(0, report.problem[0]);
  EXPECT_EQ(0, close());
}

TEST_F(IndexFileTest, NodeCyclesEndInTheDepthLimit) {
  // Node 1 links to itself before its only entry, and the reserved header bytes that hold the
  // position while the file is open are not zero in the file.
  ASSERT_EQ(0, create(path()));
  damage(8, le32(1));
  damage(12, le32(5));
  damage(20, le32(2));
  damage(112, std::vector<uint8_t>(236, 0x7F));
  std::vector<uint8_t> node = {1, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1};
  damage(1024, node);
  ASSERT_EQ(0, open(path(), &h_));
  uint32_t recno = 0;
  uint64_t got = 0;
  EXPECT_EQ(XB_START_OF_INDEX, step(PREV_KEY_XB, &got));  // no position came from the file
  EXPECT_EQ(XB_TREE_TOO_DEEP, equal(5, &recno));
  EXPECT_EQ(XB_TREE_TOO_DEEP, step(FIRST_KEY_XB, &got));
  EXPECT_EQ(XB_TREE_TOO_DEEP, store(5, 1));
  tavrin::IndexCheckReport report{};
  EXPECT_EQ(XB_NULL_CHILD_READ, tavrin::check_index_file(h_, &report));
  EXPECT_STREQ("node reached twice", report.problem);
  EXPECT_EQ(0, close());
}

TEST_F(IndexFileTest, NodeIoFailuresAreReturnedAndTheBufferForgotten) {
  open_new();
  for (uint64_t n = 1; n <= 100; ++n) ASSERT_EQ(0, store(n, 1));
  uint32_t recno = 0;
  tavrin::os_fault_arm(tavrin::OsOp::kRead, 1, EIO);
  EXPECT_EQ(EIO, equal(50, &recno));
  tavrin::os_fault_disarm();
  EXPECT_EQ(0, equal(50, &recno));
  // The node changed in the buffer but never reached the file: it must be read again.
  tavrin::os_fault_arm(tavrin::OsOp::kWrite, 1, ENOSPC);
  EXPECT_EQ(ENOSPC, store(1000, 1));
  tavrin::os_fault_disarm();
  EXPECT_EQ(XB_KEY_NOT_FOUND, equal(1000, &recno));
  EXPECT_EQ(100, stat().key_count);
  expect_sound();
  // Nodes whose place passes system variable 41 are neither read nor written.
  intptr_t old = set_sysvar(XB_SV_MAX_INDEX_SIZE, 1024 + 512);
  EXPECT_EQ(XB_FILE_TOO_LARGE, equal(50, &recno));
  set_sysvar(XB_SV_MAX_INDEX_SIZE, old);
  EXPECT_EQ(0, equal(50, &recno));
}

TEST_F(IndexFileTest, FailedReadLeavesAPositionTheNextCallsCanTrust) {
  open_new();
  // Nodes 1 (1..16) and 2 (18..32) under root 3 (17).
  for (uint64_t n = 1; n <= 32; ++n) ASSERT_EQ(0, store(n, static_cast<uint32_t>(n)));
  uint32_t recno = 0;
  uint64_t got = 0;
  // A next step from the last key of node 1 fails reading the root on its climb; called
  // again it still climbs to 17 instead of ending the index.
  ASSERT_EQ(0, equal(16, &recno));
  tavrin::os_fault_arm(tavrin::OsOp::kRead, 1, EIO);
  EXPECT_EQ(EIO, step(NEXT_KEY_XB, &got));
  tavrin::os_fault_disarm();
  ASSERT_EQ(0, step(NEXT_KEY_XB, &got));
  EXPECT_EQ(17u, got);

  // Node 1 keeps only key 16.
  IndexControlBlock *block = nullptr;
  ASSERT_EQ(0, tavrin::lookup_index(h_, &block));
  block->state |= XB_STATE_NO_MERGE;
  for (uint64_t n = 1; n <= 15; ++n) ASSERT_EQ(0, remove(n));
  ASSERT_EQ(0, equal(16, &recno));  // on node 1, below the root
  // A search that fails reading the root must not leave node 1 looking like the root: the
  // delete that follows empties node 1 and would put its empty link in the root's place.
  tavrin::os_fault_arm(tavrin::OsOp::kRead, 1, EIO);
  EXPECT_EQ(EIO, equal(20, &recno));
  tavrin::os_fault_disarm();
  ASSERT_EQ(0, remove(16));
  expect_sound("after the delete");
  EXPECT_EQ(16u, all_keys().size());
  // A delete that fails writing leaves no position to walk from: next starts at the first key.
  ASSERT_EQ(0, equal(30, &recno));
  tavrin::os_fault_arm(tavrin::OsOp::kWrite, 1, ENOSPC);
  EXPECT_EQ(ENOSPC, remove(30));
  tavrin::os_fault_disarm();
  ASSERT_EQ(0, step(NEXT_KEY_XB, &got));
  EXPECT_EQ(17u, got);
}

TEST_F(IndexFileTest, CheckerFindsFaultsInTheFile) {
  open_new();
  for (uint64_t n = 1; n <= 100; ++n) ASSERT_EQ(0, store(n, 1));
  ASSERT_EQ(0, close());
  auto good = read_file(path());
  uint32_t root = u32_at(good, 8);
  uint32_t root_at = 1024 + 512 * (root - 1);
  struct Case {
    const char *what;
    uint32_t at;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"key count", 12, le32(99)},
      {"keys out of order", 1024 + 5, {0xFF}},
      {"node reached twice", root_at + 1, le32(u32_at(good, root_at + 5 + 8 + 4))},
      {"free list into the tree", 16, le32(1)},
      {"bytes behind the entries", root_at + 500, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path(), good);
    damage(c.at, c.bytes);
    ASSERT_EQ(0, open(path(), &h_));
    tavrin::IndexCheckReport report{};
    EXPECT_EQ(XB_NULL_CHILD_READ, tavrin::check_index_file(h_, &report));
    EXPECT_NE(0, report.problem[0]);
    EXPECT_EQ(0, close());
  }
}

// The checker takes two buffers; when either cannot be had it gives the allocator's code and
// has released what it took, and the next check finds the tree as it is.
TEST_F(IndexFileTest, CheckerReleasesItsBuffersWhenAnAllocationFails) {
  open_new();
  for (uint64_t n = 1; n <= 100; ++n) ASSERT_EQ(0, store(n, 1));
  ASSERT_EQ(0, flush());
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    int balance = alloc_balance();
    tavrin::os_fault_arm(tavrin::OsOp::kAlloc, nth, ENOMEM);
    tavrin::IndexCheckReport report{};
    int32_t rc = tavrin::check_index_file(h_, &report);
    EXPECT_EQ(1, tavrin::os_fault_hits());
    tavrin::os_fault_disarm();
    EXPECT_EQ(ENOMEM, rc);
    EXPECT_EQ(balance, alloc_balance());
    EXPECT_EQ(0u, report.keys);
    EXPECT_EQ(100u, check().keys);
    EXPECT_EQ(balance, alloc_balance());
  }
  EXPECT_EQ(0, close());
}

TEST_F(IndexFileTest, FlushWritesOnlyChangedHeadersAndOnly112Bytes) {
  open_new();
  tavrin::os_call_count_reset();
  EXPECT_EQ(0, flush());
  EXPECT_EQ(0, tavrin::os_call_count(tavrin::OsOp::kWrite));
  ASSERT_EQ(0, store(3, 9));
  EXPECT_EQ(1, stat().state_low & 1);
  // The file's reserved bytes stay zero although the position lives in the image.
  auto before = read_file(path());
  ASSERT_EQ(0, flush());
  auto after = read_file(path());
  EXPECT_EQ(0, stat().state_low & 1);
  EXPECT_EQ(1u, u32_at(after, 12));
  EXPECT_EQ(0, std::memcmp(&before[112], &after[112], after.size() - 112));
  for (uint32_t b = 112; b < 348; ++b) ASSERT_EQ(0, after[b]) << b;
}

TEST_F(IndexFileTest, ReloadRefusesUnwrittenChangesAndClearsThePosition) {
  open_new();
  ASSERT_EQ(0, store(3, 9));
  ASSERT_EQ(0, store(4, 10));
  EXPECT_EQ(XB_HEADER_CHANGED, by_handle(READ_INDEX_HEADER_XB, h_));
  ASSERT_EQ(0, flush());
  uint64_t got = 0;
  ASSERT_EQ(0, step(LAST_KEY_XB, &got));
  ASSERT_EQ(0, by_handle(READ_INDEX_HEADER_XB, h_));
  uint32_t recno = 0;
  EXPECT_EQ(4u, current(&recno));  // the current key is kept
  EXPECT_EQ(10u, recno);
  ASSERT_EQ(0, step(NEXT_KEY_XB, &got));  // but the walk starts again at the first key
  EXPECT_EQ(3u, got);
}

TEST_F(IndexFileTest, StatReportsTheBlock) {
  ASSERT_EQ(0, create(path(), 8, 1024, 0, "anything"));
  ASSERT_EQ(0, open(path(), &h_));
  ASSERT_EQ(0, store(7, 70));
  StatIndexPack s = stat();
  EXPECT_EQ(0, s.kind);
  EXPECT_EQ(1, s.state_low);
  EXPECT_EQ(0, s.progress);
  EXPECT_EQ(-1, s.data_handle);
  EXPECT_EQ(66, s.open_mode);
  EXPECT_EQ(path(), s.file_name);
  EXPECT_EQ(0, std::memcmp(&s.signature, "31qz", 4));
  EXPECT_STREQ("ANYTHING", s.key_expression);
  EXPECT_EQ(1, s.key_count);
  EXPECT_EQ(8, s.key_length);
  EXPECT_EQ(70, s.current_recno);
  EXPECT_EQ(7u, key_num(s.current_key));
  ASSERT_NE(nullptr, s.block);
  EXPECT_EQ(s.current_key, s.block->current_key);
  EXPECT_EQ(1024, s.node_size);
  EXPECT_EQ(1, s.sort_field);
  EXPECT_EQ(0, s.lock_count);
}

TEST_F(IndexFileTest, CloseCodesAndHandles) {
  open_new();
  EXPECT_EQ(0, close());
  EXPECT_EQ(XB_NOT_OPEN, close());
  int32_t h = 0;
  struct Case {
    const char *what;
    tavrin::OsOp op;
    int32_t rc;
    bool open_after;
  } cases[] = {
      {"header write fails", tavrin::OsOp::kWrite, XB_CLOSE_PARTIAL + XB_CLOSE_FLUSH_FAILED, false},
      {"file close fails", tavrin::OsOp::kClose, EIO, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = path(c.what);
    ASSERT_EQ(0, create(name));
    ASSERT_EQ(0, open(name, &h));
    h_ = h;
    ASSERT_EQ(0, store(1, 1));
    tavrin::os_fault_arm(c.op, 1, EIO);
    EXPECT_EQ(c.rc, close());
    tavrin::os_fault_disarm();
    EXPECT_EQ(c.open_after ? 0 : XB_NOT_OPEN, stat_rc(h));
    if (c.open_after) {
      ASSERT_EQ(0, close());
    }
    // Only a written header carries the key count to the file.
    ASSERT_EQ(0, open(name, &h_));
    EXPECT_EQ(c.open_after ? 1 : 0, stat().key_count);
    ASSERT_EQ(0, close());
  }
}

TEST_F(IndexFileTest, ZapEmptiesWithoutShortening) {
  open_new();
  for (uint64_t n = 1; n <= 1000; ++n) ASSERT_EQ(0, store(n * 7, 1));
  ASSERT_EQ(0, flush());
  long size = file_size(path());
  ASSERT_EQ(0, by_handle(ZAP_INDEX_XB, h_));
  auto f = read_file(path());
  EXPECT_EQ(size, static_cast<long>(f.size()));
  EXPECT_EQ(0u, u32_at(f, 8));
  EXPECT_EQ(0u, u32_at(f, 12));
  EXPECT_EQ(0u, u32_at(f, 16));
  EXPECT_EQ(1u, u32_at(f, 20));
  uint64_t got = 0;
  EXPECT_EQ(XB_INDEX_EMPTY, step(NEXT_KEY_XB, &got));
  ASSERT_EQ(0, store(5, 1));
  ASSERT_EQ(0, flush());
  EXPECT_EQ(1u, u32_at(read_file(path()), 8));
  expect_sound();
  // A failed header write puts the old figures back.
  tavrin::os_fault_arm(tavrin::OsOp::kWrite, 1, ENOSPC);
  EXPECT_EQ(ENOSPC, by_handle(ZAP_INDEX_XB, h_));
  tavrin::os_fault_disarm();
  EXPECT_EQ(1, stat().key_count);
}

TEST_F(IndexFileTest, CopyHeaderMakesAnEmptyIndexWithTheSameSettings) {
  ASSERT_EQ(0, create(path(), 12, 2048, 0x10000, "copy me"));
  ASSERT_EQ(0, open(path(), &h_));
  k_ = 12;
  ASSERT_EQ(0, store(1, 1));
  std::string copy = path("C.IX3");
  HandleNamePack p{COPY_INDEX_HEADER_XB, 0, h_, copy.c_str()};
  ASSERT_EQ(0, engine_call(&p));
  auto a = read_file(path());
  auto b = read_file(copy);
  ASSERT_EQ(1024u + 2048, b.size());
  for (uint32_t at : {4u, 24u, 28u, 40u}) EXPECT_EQ(u32_at(a, at), u32_at(b, at)) << at;
  EXPECT_EQ(0, std::memcmp(&a[348], &b[348], 160));
  EXPECT_EQ(0u, u32_at(b, 8));
  EXPECT_EQ(XB_FILE_EXISTS, engine_call(&p));
}

TEST_F(IndexFileTest, OpenChecksTheDataHandleAndTheRegistry) {
  ASSERT_EQ(0, create(path()));
  int32_t h = 0;
  EXPECT_EQ(XB_NOT_OPEN, open(path(), &h, 12345));
  ASSERT_EQ(0, open(path(), &h_));
  EXPECT_EQ(XB_NOT_OPEN, open(path(), &h, h_ + 1000));
  EXPECT_EQ(XB_WRONG_KIND, open(path(), &h, h_));  // an index where a data file is needed
}

}  // namespace
}  // namespace tavrin_test
