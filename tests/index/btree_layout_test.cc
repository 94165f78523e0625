// Byte-exact trees on disk: the first node, the split of a full root at the median, the
// release of an emptied node into the free list and its reuse, and merges on deletion.
#include <gtest/gtest.h>

#include <cerrno>

#include "index/index.h"
#include "os/os.h"
#include "index_fixture.h"

namespace tavrin_test {
namespace {

constexpr uint32_t kHeader = 1024;
constexpr uint32_t kNode = 512;

uint32_t node_at(uint32_t n) { return kHeader + (n - 1) * kNode; }

// Entry i of node n in the file bytes, 8-byte keys.
uint32_t entry_at(uint32_t n, uint32_t i) { return node_at(n) + 5 + i * 16; }

class BtreeLayoutTest : public IndexTest {
 protected:
  std::vector<uint8_t> file() { return read_file(path()); }
  uint32_t header_u32(uint32_t at) { return u32_at(file(), at); }
  // Checks that node n holds the keys first..first+count-1 (record = key + 100) and leaf links.
  void expect_leaf(const std::vector<uint8_t> &f, uint32_t n, uint64_t first, uint32_t count) {
    SCOPED_TRACE("node " + std::to_string(n));
    EXPECT_EQ(count, f[node_at(n)]);
    EXPECT_EQ(0u, u32_at(f, node_at(n) + 1));
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(first + i, key_num(&f[entry_at(n, i)]));
      EXPECT_EQ(first + i + 100, u32_at(f, entry_at(n, i) + 8));
      EXPECT_EQ(0u, u32_at(f, entry_at(n, i) + 12));
    }
    for (uint32_t b = entry_at(n, count); b < node_at(n) + kNode; ++b) ASSERT_EQ(0, f[b]) << b;
  }
};

TEST_F(BtreeLayoutTest, NewFileIsHeaderAndOneZeroNode) {
  ASSERT_EQ(0, create(path(), 8, 512, 0, "some text"));
  auto f = file();
  ASSERT_EQ(1536u, f.size());
  EXPECT_EQ(0, std::memcmp(f.data(), "31qz", 4));
  EXPECT_EQ(512u, u32_at(f, 4));
  EXPECT_EQ(0u, u32_at(f, 8));
  EXPECT_EQ(0u, u32_at(f, 12));
  EXPECT_EQ(0u, u32_at(f, 16));
  EXPECT_EQ(1u, u32_at(f, 20));
  EXPECT_EQ(8u, u32_at(f, 24));
  EXPECT_EQ(31u, u32_at(f, 28));
  EXPECT_EQ(1u, u32_at(f, 40));  // sort field with the key-length byte cleared
  EXPECT_EQ(0, std::memcmp(&f[348], "SOME TEXT", 10));
  for (uint32_t b = 112; b < 348; ++b) ASSERT_EQ(0, f[b]) << b;
  for (uint32_t b = 1024; b < 1536; ++b) ASSERT_EQ(0, f[b]) << b;
}

TEST_F(BtreeLayoutTest, ThirtySecondAscendingInsertSplitsTheRootAtTheMedian) {
  open_new();
  ASSERT_EQ(0, store(1, 101));
  auto f = file();
  expect_leaf(f, 1, 1, 1);  // node 1 at offset 1024 holds the first key
  for (uint64_t n = 2; n <= 31; ++n) ASSERT_EQ(0, store(n, static_cast<uint32_t>(n + 100)));
  EXPECT_EQ(1536u, file().size());  // 31 keys still fit the root
  ASSERT_EQ(0, store(32, 132));
  ASSERT_EQ(0, flush());
  f = file();
  ASSERT_EQ(1024u + 3 * 512, f.size());
  expect_leaf(f, 1, 1, 16);
  expect_leaf(f, 2, 18, 15);
  EXPECT_EQ(1, f[node_at(3)]);
  EXPECT_EQ(1u, u32_at(f, node_at(3) + 1));
  EXPECT_EQ(17u, key_num(&f[entry_at(3, 0)]));
  EXPECT_EQ(117u, u32_at(f, entry_at(3, 0) + 8));
  EXPECT_EQ(2u, u32_at(f, entry_at(3, 0) + 12));
  for (uint32_t b = entry_at(3, 1); b < node_at(3) + kNode; ++b) ASSERT_EQ(0, f[b]) << b;
  EXPECT_EQ(3u, u32_at(f, 8));    // root
  EXPECT_EQ(32u, u32_at(f, 12));  // key count
  EXPECT_EQ(0u, u32_at(f, 16));
  EXPECT_EQ(4u, u32_at(f, 20));   // next node number
  EXPECT_EQ(32u, current());      // the position is on the stored key after the split
  expect_sound();
}

TEST_F(BtreeLayoutTest, DeletingTheOnlyKeyReleasesItsNodeForTheNextInsert) {
  open_new();
  ASSERT_EQ(0, store(5, 105));
  ASSERT_EQ(0, remove(5));
  ASSERT_EQ(0, flush());
  auto f = file();
  EXPECT_EQ(0u, u32_at(f, 8));
  EXPECT_EQ(0u, u32_at(f, 12));
  EXPECT_EQ(1u, u32_at(f, 16));  // node 1 heads the free list
  EXPECT_EQ(2u, u32_at(f, 20));
  for (uint32_t b = node_at(1); b < node_at(1) + kNode; ++b) ASSERT_EQ(0, f[b]) << b;
  expect_sound("after the release");
  ASSERT_EQ(0, store(7, 107));
  ASSERT_EQ(0, flush());
  f = file();
  EXPECT_EQ(1u, u32_at(f, 8));
  EXPECT_EQ(0u, u32_at(f, 16));
  EXPECT_EQ(2u, u32_at(f, 20));  // no new node number used
  EXPECT_EQ(1536u, f.size());
  expect_leaf(f, 1, 7, 1);
}

TEST_F(BtreeLayoutTest, ReleasedNodesReadAsTheirSuccessorLinkAndZeros) {
  open_new();
  for (uint64_t n = 1; n <= 32; ++n) ASSERT_EQ(0, store(n, static_cast<uint32_t>(n + 100)));
  // Node 2 falls to 14 keys; with its left neighbour (16) and the separator 17 it fits one
  // node: node 2 is released, then the emptied root 3, which links to node 2.
  ASSERT_EQ(0, remove(32));
  ASSERT_EQ(0, flush());
  auto f = file();
  EXPECT_EQ(1u, u32_at(f, 8));
  EXPECT_EQ(31u, u32_at(f, 12));
  EXPECT_EQ(3u, u32_at(f, 16));
  EXPECT_EQ(2u, u32_at(f, node_at(3)));
  for (uint32_t b = node_at(3) + 4; b < node_at(3) + kNode; ++b) ASSERT_EQ(0, f[b]) << b;
  for (uint32_t b = node_at(2); b < node_at(2) + kNode; ++b) ASSERT_EQ(0, f[b]) << b;
  expect_leaf(f, 1, 1, 31);
  expect_sound();
  // New nodes come from the head of the list: the next split takes 3 and then 2.
  ASSERT_EQ(0, store(32, 132));
  ASSERT_EQ(0, flush());
  f = file();
  EXPECT_EQ(2u, u32_at(f, 8));
  EXPECT_EQ(3u, u32_at(f, node_at(2) + 17));  // the root's only entry links to node 3
  EXPECT_EQ(0u, u32_at(f, 16));
  EXPECT_EQ(4u, u32_at(f, 20));
  expect_sound();
}

TEST_F(BtreeLayoutTest, SplitWhoseNewNodeCannotBeReadLeavesTheFullNodeWhole) {
  open_new();
  for (uint64_t n = 1; n <= 32; ++n) ASSERT_EQ(0, store(n, static_cast<uint32_t>(n + 100)));
  ASSERT_EQ(0, remove(32));  // node 1 is full again, nodes 3 and 2 are free
  // The split of node 1 takes node 3 from the free list; that read fails before node 1 is
  // cut in half, so the file still holds all 31 keys.
  tavrin::os_fault_arm(tavrin::OsOp::kRead, 1, EIO);
  EXPECT_EQ(EIO, store(32, 132));
  tavrin::os_fault_disarm();
  ASSERT_EQ(0, flush());
  auto f = file();
  EXPECT_EQ(3u, u32_at(f, 16));
  expect_leaf(f, 1, 1, 31);
  expect_sound();
  ASSERT_EQ(0, store(32, 132));
  EXPECT_EQ(32u, all_keys().size());
  expect_sound();
}

TEST_F(BtreeLayoutTest, UnderfullLeafMergesWithItsNeighbourAndTheTreeLosesALevel) {
  open_new();
  for (uint64_t n = 1; n <= 32; ++n) ASSERT_EQ(0, store(n, static_cast<uint32_t>(n + 100)));
  // Node 1 holds 1..16, node 2 18..32. Deleting 1 leaves node 1 at exactly half (15 of 31
  // keys): it stays as it is, although it and its neighbour would fit one node.
  ASSERT_EQ(0, remove(1));
  ASSERT_EQ(0, flush());
  auto f = file();
  EXPECT_EQ(3u, u32_at(f, 8));
  EXPECT_EQ(31u, u32_at(f, 12));
  EXPECT_EQ(0u, u32_at(f, 16));
  expect_leaf(f, 1, 2, 15);
  expect_leaf(f, 2, 18, 15);
  // Deleting 2 leaves node 1 with 14 < 15 keys, and 14 + 15 + 1 = 30 fit one node: node 2
  // joins node 1 with the separator 17, node 2 is released, the root empties and is
  // released, and node 1 becomes the root.
  ASSERT_EQ(0, remove(2));
  ASSERT_EQ(0, flush());
  f = file();
  EXPECT_EQ(1u, u32_at(f, 8));
  EXPECT_EQ(30u, u32_at(f, 12));
  EXPECT_EQ(3u, u32_at(f, 16));           // the root went last
  EXPECT_EQ(2u, u32_at(f, node_at(3)));   // and links to node 2
  EXPECT_EQ(0u, u32_at(f, node_at(2)));
  expect_leaf(f, 1, 3, 30);
  expect_sound();
}

TEST_F(BtreeLayoutTest, NoMergeFlagLeavesUnderfullNodesInPlace) {
  open_new();
  for (uint64_t n = 1; n <= 32; ++n) ASSERT_EQ(0, store(n, static_cast<uint32_t>(n + 100)));
  IndexControlBlock *block = nullptr;
  ASSERT_EQ(0, tavrin::lookup_index(h_, &block));
  block->state |= XB_STATE_NO_MERGE;
  ASSERT_EQ(0, remove(1));
  ASSERT_EQ(0, remove(2));
  ASSERT_EQ(0, flush());
  auto f = file();
  EXPECT_EQ(3u, u32_at(f, 8));
  EXPECT_EQ(0u, u32_at(f, 16));
  expect_leaf(f, 1, 3, 14);
  expect_sound();
}

TEST_F(BtreeLayoutTest, DeletingAnInnerKeyMovesItsSuccessorUp) {
  open_new();
  for (uint64_t n = 1; n <= 32; ++n) ASSERT_EQ(0, store(n, static_cast<uint32_t>(n + 100)));
  IndexControlBlock *block = nullptr;
  ASSERT_EQ(0, tavrin::lookup_index(h_, &block));
  block->state |= XB_STATE_NO_MERGE;  // keep the shape to see the move itself
  ASSERT_EQ(0, remove(17));
  auto f = file();
  EXPECT_EQ(1, f[node_at(3)]);
  EXPECT_EQ(18u, key_num(&f[entry_at(3, 0)]));
  EXPECT_EQ(118u, u32_at(f, entry_at(3, 0) + 8));
  expect_leaf(f, 2, 19, 14);
  uint32_t recno = 0;
  // 17's place is now behind node 1's last entry: the current key is zeros.
  EXPECT_EQ(0u, current(&recno));
  EXPECT_EQ(0u, recno);
  uint64_t got = 0;
  ASSERT_EQ(0, step(NEXT_KEY_XB, &got));
  EXPECT_EQ(18u, got);
  expect_sound();
}

}  // namespace
}  // namespace tavrin_test
