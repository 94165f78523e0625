// The memo functions 50 to 54 and 59 through engine_call, on a memo file attached to a data
// control block that the test enters in the handle registry itself: byte layouts of adds,
// deletes, updates and shortenings on disk, reads, result codes and failure paths.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "memo/memo_int.h"
#include "memo_test_support.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;
using Bytes = std::vector<uint8_t>;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Byte i is seed + 7 * i modulo 256, so pattern(3, 1) is 1, 8, 15. Two different seeds below 256
// differ at each index, which lets a test tell one memo's bytes from another's. A shorter pattern
// with the same seed is a prefix of a longer one, and the shortening tests rely on that.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Stores v with its low byte first, so 0x0008FFFF becomes FF FF 08 00. The vector must already
// reach at + 4 bytes, because nothing here grows it.
void put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fixture for tests that work on one memo file at a time. The helpers each build a pack, send it
// through engine_call and hand back its result code. Tests then compare two views that may differ:
// the header image in the control block and the bytes of the file on disk.
class MemoOps : public MemoBlockTest {
 protected:
  void SetUp() override {
    MemoBlockTest::SetUp();
    open_memo("EMP");
  }

  // Drops the block in use before it attaches a new one, so a test can call this in a loop and get
  // a separate file for each case. It replaces handle_ and both names, and block numbers from the
  // previous file mean nothing afterwards.
  void open_memo(const std::string &base) {
    drop_block();
    data_name_ = dir_.file(base + ".DBF");
    memo_name_ = dir_.file(base + ".DBT");
    attached_block(data_name_);
    handle_ = register_block();
  }

  // Fields not set here stay zero, including the data pointer. That matters for UPDATE_MEMO_XB,
  // where a null pointer turns the call into a shortening.
  MemoPack pack(int32_t func, int32_t block = 0) {
    MemoPack p{};
    p.func = func;
    p.handle = handle_;
    p.block = block;
    return p;
  }
  // Hands back p.block whatever the result, so *block holds a new memo's number only when the
  // return value is 0. The const_cast is needed because the pack carries one non-const data
  // pointer for reads and writes alike.
  int32_t add(const Bytes &data, int32_t *block) {
    MemoPack p = pack(ADD_MEMO_XB);
    p.data = const_cast<uint8_t *>(data.data());
    p.count = static_cast<int32_t>(data.size());
    int32_t rc = engine_call(&p);
    *block = p.block;
    return rc;
  }
  // For set-up steps that must succeed. A failure is recorded by EXPECT_EQ but the test runs on,
  // with whatever block number the pack holds.
  int32_t add(const Bytes &data) {
    int32_t block = 0;
    EXPECT_EQ(0, add(data, &block));
    return block;
  }
  int32_t get(int32_t block, int32_t offset, int32_t count, Bytes *out) {
    // At least one byte is allocated, so a count of 0 or less still passes a non-null pointer and
    // the call is judged by its count and not by a lack of data. The 0xEE filler makes bytes that
    // were not written stand out.
    out->assign(static_cast<size_t>(count < 1 ? 1 : count), 0xEE);
    MemoPack p = pack(GET_MEMO_XB, block);
    p.data = out->data();
    p.offset = offset;
    p.count = count;
    int32_t rc = engine_call(&p);
    // p.count is taken as the number of bytes read only for these two results. After other codes
    // the buffer keeps its full size and filler, so its length says nothing.
    if (rc == 0 || rc == XB_MEMO_OFFSET_PAST_END) out->resize(static_cast<size_t>(p.count));
    return rc;
  }
  Bytes get_all(int32_t block) {
    Bytes out;
    // Asks for 1 MiB, far more than the memos in these tests hold, and relies on the read being
    // cut to the memo's length.
    EXPECT_EQ(0, get(block, 0, 1 << 20, &out));
    return out;
  }
  int32_t size(int32_t block, int32_t *len) {
    MemoPack p = pack(GET_MEMO_SIZE_XB, block);
    int32_t rc = engine_call(&p);
    *len = p.count;
    return rc;
  }
  int32_t update(int32_t block, int32_t offset, const Bytes &data, int32_t *new_block) {
    MemoPack p = pack(UPDATE_MEMO_XB, block);
    p.data = const_cast<uint8_t *>(data.data());
    p.offset = offset;
    p.count = static_cast<int32_t>(data.size());
    int32_t rc = engine_call(&p);
    *new_block = p.block;
    return rc;
  }
  // Sends UPDATE_MEMO_XB with data left null. The count is then the new length of the memo in
  // bytes and not a number of bytes to write.
  int32_t shorten(int32_t block, int32_t len, int32_t *new_block) {
    MemoPack p = pack(UPDATE_MEMO_XB, block);
    p.count = len;
    int32_t rc = engine_call(&p);
    *new_block = p.block;
    return rc;
  }
  int32_t remove(int32_t block) {
    MemoPack p = pack(DELETE_MEMO_XB, block);
    return engine_call(&p);
  }
  int32_t memo_file(int32_t code) {
    MemoPack p = pack(MEMO_FILE_XB);
    p.subfunction = code;
    return engine_call(&p);
  }
  // Head of the free chain as held in memory. It can be ahead of the disk: a delete changes it
  // here first, and the file follows at a later header write.
  uint32_t image_head() const {
    return u32_at(Bytes(block_->memo_header, block_->memo_header + 24), 0);
  }
  Bytes disk() const { return read_file(memo_name_); }
  // Overwrites 4 bytes of the memo file through its own handle.
  void poke32(uint32_t offset, uint32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    // Goes straight to the file and leaves the header image alone, so a head poked at offset 0 is
    // seen only after memo_file(4) has read the header again.
    ASSERT_EQ(0, tavrin::os_write_all_at(block_->memo_handle, offset, b, 4));
  }

  std::string data_name_, memo_name_;
  int32_t handle_ = 0;
};

// ---- Byte layouts --------------------------------------------------------------------------

TEST_F(MemoOps, FirstAddOf20BytesTakesBlockOneAndWritesTheHeadAtOnce) {
  Bytes data = text("abcdefghijklmnopqrst");
  // Taken before the add, so the header bytes the test does not set itself must stay as they were
  // when the file was created. Only the head at offset 0 may change in block 0.
  Bytes expected = disk();
  int32_t block = 0;
  ASSERT_EQ(0, add(data, &block));
  EXPECT_EQ(1, block);
  expected.resize(1024, 0);
  put32(expected, 0, 2);
  put32(expected, 512, 0x0008FFFF);
  put32(expected, 516, 28);
  std::memcpy(expected.data() + 520, data.data(), data.size());
  EXPECT_EQ(expected, disk());
  EXPECT_EQ(2u, image_head());
  // The head is already on disk at this point, yet the state still says changed. An add does not
  // clear it; memo_file(5) does.
  EXPECT_EQ(tavrin::kMemoHeaderChanged, block_->memo_state);
}

TEST_F(MemoOps, MemoLengthDecidesTheBlocksAndTheZeroFill) {
  struct Case {
    intptr_t block_size;
    size_t len;
    uint32_t next_head;
    long file_size;  // the zero fill ends at a multiple of 512 or at the end of the block
  };
  // A memo takes 8 header bytes plus its data. With 512-byte blocks, 504 + 8 fills one block and
  // 505 + 8 needs two, so the next head is 3. With 1024, a 20-byte memo ends at 1052 and is filled
  // up to 1536, the next multiple of 512. With 100, it ends at 128 and is filled to 200, because
  // the block ends before 512 does.
  const Case cases[] = {{512, 504, 2, 1024},  {512, 505, 3, 1536},  {512, 1, 2, 1024},
                        {100, 20, 2, 200},    {100, 92, 2, 200},    {100, 93, 3, 300},
                        {1024, 20, 2, 1536},  {1024, 600, 2, 2048}, {1024, 1017, 3, 2560},
                        {24, 16, 2, 48},      {24, 17, 3, 72}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.block_size) + "/" + std::to_string(c.len));
    // Must come before open_memo, since the block size is fixed when the memo file is created.
    set_sysvar(XB_SV_MEMO_BLOCK_SIZE, c.block_size);
    open_memo("M" + std::to_string(c.block_size) + "_" + std::to_string(c.len));
    Bytes data = pattern(c.len, 1);
    EXPECT_EQ(1, add(data));
    Bytes file = disk();
    EXPECT_EQ(c.file_size, static_cast<long>(file.size()));
    EXPECT_EQ(c.next_head, u32_at(file, 0));
    size_t at = static_cast<size_t>(c.block_size);
    EXPECT_EQ(0x0008FFFFu, u32_at(file, at));
    EXPECT_EQ(c.len + 8, u32_at(file, at + 4));
    EXPECT_EQ(data, Bytes(file.begin() + at + 8, file.begin() + at + 8 + c.len));
    EXPECT_EQ(Bytes(file.size() - at - 8 - c.len, 0),
              Bytes(file.begin() + at + 8 + c.len, file.end()));
    EXPECT_EQ(data, get_all(1));
  }
}

TEST_F(MemoOps, DeleteMakesTheRunTheHeadAndAReAddThatFitsReusesIt) {
  int32_t first = add(pattern(20, 1));
  int32_t second = add(pattern(20, 2));
  ASSERT_EQ(1, first);
  ASSERT_EQ(2, second);
  // The freed run keeps its place on disk, and its first 4 bytes change from the marker to the old
  // head. This is why a second delete of the same block is refused: it finds the link 3 where a
  // live memo has 0x0008FFFF.
  ASSERT_EQ(0, remove(first));
  EXPECT_EQ(1u, image_head());
  Bytes file = disk();
  EXPECT_EQ(3u, u32_at(file, 0));    // the head on disk waits for the next header write
  EXPECT_EQ(3u, u32_at(file, 512));  // the old head over the marker
  EXPECT_EQ(28u, u32_at(file, 516)); // the stored length stays as the run length
  EXPECT_EQ(XB_NOT_MEMO_START, remove(first));

  EXPECT_EQ(1, add(pattern(504, 3)));  // the freed capacity less 8 still fits
  EXPECT_EQ(3u, image_head());
  EXPECT_EQ(3u, u32_at(disk(), 0));

  ASSERT_EQ(0, remove(first));
  // 505 + 8 is 513 bytes, one more than the run at block 1 holds. The memo goes to the chain end
  // at block 3 and takes blocks 3 and 4, so the link in the skipped run has to change from 3 to 5.
  int32_t longer = add(pattern(505, 4));  // does not fit: skipped, appended at the end
  EXPECT_EQ(3, longer);
  file = disk();
  EXPECT_EQ(1u, image_head());
  EXPECT_EQ(5u, u32_at(file, 512));  // the skipped run now links past the new memo
  EXPECT_EQ(pattern(20, 2), get_all(second));
  EXPECT_EQ(pattern(505, 4), get_all(longer));

  ASSERT_EQ(0, memo_file(5));
  EXPECT_EQ(1u, u32_at(disk(), 0));
  EXPECT_EQ(0u, block_->memo_state);
}

TEST_F(MemoOps, UpdateThatOutgrowsTheLastBlockMovesTheMemo) {
  Bytes a = text("abcdefghijklmnopqrst");
  int32_t first = add(a);
  int32_t second = add(pattern(30, 9));
  Bytes more = pattern(600, 5);
  int32_t moved = 0;
  // 20 old bytes, 600 new ones and the 8-byte header make 628, which does not fit block 1, and
  // block 2 is in use. The old run ends up linking to 5, the head after the new memo was placed,
  // so the new copy takes its blocks before the old run is released.
  ASSERT_EQ(0, update(first, 20, more, &moved));
  EXPECT_EQ(3, moved);
  Bytes file = disk();
  ASSERT_EQ(2560u, file.size());  // 628 stored bytes in two blocks, zero fill to 512
  EXPECT_EQ(5u, u32_at(file, 0));
  EXPECT_EQ(0x0008FFFFu, u32_at(file, 3 * 512));
  EXPECT_EQ(628u, u32_at(file, 3 * 512 + 4));
  EXPECT_EQ(Bytes(2560 - (3 * 512 + 628), 0), Bytes(file.begin() + 3 * 512 + 628, file.end()));
  EXPECT_EQ(5u, u32_at(file, 512));   // the old run is the head, linking to the old head
  EXPECT_EQ(28u, u32_at(file, 516));
  EXPECT_EQ(1u, image_head());
  Bytes expected = a;
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(expected, get_all(moved));
  EXPECT_EQ(pattern(30, 9), get_all(second));
  int32_t len = 0;
  EXPECT_EQ(XB_NOT_MEMO_START, size(first, &len));
}

TEST_F(MemoOps, MoveIntoAFreedRunEndsWithTheOldBlockHeaderRemembered) {
  int32_t first = add(pattern(20, 1));
  int32_t freed = add(pattern(1000, 2));
  add(pattern(20, 3));
  ASSERT_EQ(0, remove(freed));
  int32_t moved = 0;
  // The new length again needs 628 bytes, which the freed two-block run at block 2 can hold, so
  // the move reuses that run and does not append.
  ASSERT_EQ(0, update(first, 20, pattern(600, 4), &moved));
  ASSERT_EQ(freed, moved);
  // The old memo is deleted as DELETE_MEMO_XB does it: its block header is the last one read.
  EXPECT_EQ(uint32_t(first), block_->last_memo_block);
  // The remembered header is the one read before the release, so it still shows the marker
  // although the block now belongs to the free chain.
  EXPECT_EQ(0x0008FFFFu, block_->last_memo_header[0]);
  EXPECT_EQ(28u, block_->last_memo_header[1]);
}

TEST_F(MemoOps, UpdateWritesInPlaceOrGrowsWithinTheLastBlock) {
  int32_t block = add(text("abcdefghijklmnopqrst"));
  int32_t same = 0;
  ASSERT_EQ(0, update(block, 5, text("XYZ"), &same));
  EXPECT_EQ(block, same);
  EXPECT_EQ(text("abcdeXYZijklmnopqrst"), get_all(block));
  EXPECT_EQ(28u, u32_at(disk(), 516));

  // Writing 10 bytes at offset 18 replaces the last 2 and adds 8, so the memo grows from 20 to 28
  // bytes and its stored length from 28 to 36.
  ASSERT_EQ(0, update(block, 18, text("0123456789"), &same));
  EXPECT_EQ(block, same);
  EXPECT_EQ(text("abcdeXYZijklmnopqr0123456789"), get_all(block));
  Bytes file = disk();
  EXPECT_EQ(36u, u32_at(file, 516));
  EXPECT_EQ(1024u, file.size());
  EXPECT_EQ(2u, u32_at(file, 0));
  EXPECT_EQ(tavrin::kMemoHeaderChanged, block_->memo_state);

  ASSERT_EQ(0, update(block, 500, text("ab"), &same));  // exactly fills the block
  EXPECT_EQ(block, same);
  // The write begins beyond the memo's 28 bytes, and the gap counts towards the length: 500 + 2 +
  // 8 is 510. That is still within the 512-byte block, so the memo does not move.
  EXPECT_EQ(510u, u32_at(disk(), 516));
}

TEST_F(MemoOps, ShortenKeepsTheBlockAndFreesWholeTailBlocks) {
  int32_t block = add(pattern(1500, 3));  // 1508 stored bytes: blocks 1 to 3
  int32_t same = 0;
  // The same length is refused as well as a longer one; a shortening must remove at least one
  // byte.
  EXPECT_EQ(XB_MEMO_NOT_SHORTER, shorten(block, 1500, &same));
  EXPECT_EQ(XB_MEMO_NOT_SHORTER, shorten(block, 1600, &same));
  // 108 stored bytes need only block 1. Blocks 2 and 3 become one run of 1024 bytes, which turns
  // into the head and links to the former head, 4.
  ASSERT_EQ(0, shorten(block, 100, &same));
  EXPECT_EQ(block, same);
  Bytes file = disk();
  EXPECT_EQ(108u, u32_at(file, 516));
  EXPECT_EQ(4u, u32_at(file, 2 * 512));     // tail run at block 2 links to the old head
  EXPECT_EQ(1024u, u32_at(file, 2 * 512 + 4));
  EXPECT_EQ(2u, image_head());
  EXPECT_EQ(2u, block_->last_memo_block);
  EXPECT_EQ(1024u, block_->last_memo_header[1]);
  Bytes expected = pattern(100, 3);
  EXPECT_EQ(expected, get_all(block));

  ASSERT_EQ(0, shorten(block, 50, &same));  // inside the same block: nothing freed
  EXPECT_EQ(2u, image_head());
  EXPECT_EQ(58u, u32_at(disk(), 516));

  // 1016 + 8 is exactly the 1024 bytes of the run, so it is used up and the head returns to the
  // link it held.
  EXPECT_EQ(2, add(pattern(1016, 4)));  // the freed tail holds 1016 bytes
  EXPECT_EQ(4u, image_head());
}

// ---- Reads ---------------------------------------------------------------------------------

TEST_F(MemoOps, GetCutsTheCountToTheMemoAndReportsTheBytesRead) {
  int32_t block = add(text("abcdefghijklmnopqrst"));
  struct Case {
    int32_t offset, count;
    int32_t rc;
    const char *bytes;
  };
  // An offset equal to the length already counts as past the end, while a count of 0 at a valid
  // offset succeeds with no bytes. A count that reaches too far is cut: 5 bytes from offset 19 of
  // a 20-byte memo give 1.
  const Case cases[] = {{0, 100, 0, "abcdefghijklmnopqrst"},
                        {1, 3, 0, "bcd"},
                        {19, 5, 0, "t"},
                        {0, 0, 0, ""},
                        {20, 1, XB_MEMO_OFFSET_PAST_END, ""},
                        {21, 1, XB_MEMO_OFFSET_PAST_END, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    Bytes out;
    EXPECT_EQ(c.rc, get(block, c.offset, c.count, &out));
    EXPECT_EQ(text(c.bytes), out);
  }
  int32_t len = 0;
  ASSERT_EQ(0, size(block, &len));
  EXPECT_EQ(20, len);
}

TEST_F(MemoOps, ShortReadsComeFromTheFirstBlockAndLongOnesReadOnceMore) {
  Bytes data = pattern(3000, 7);
  int32_t block = add(data);
  struct Case {
    int32_t offset, count;
    int reads;
  };
  // The first read brings in one block, 8 header bytes and up to 504 bytes of data. A request that
  // ends by data byte 504 needs nothing more; one that goes beyond costs a single further read,
  // however many blocks it spans.
  const Case cases[] = {{0, 504, 1}, {10, 100, 1}, {0, 505, 2}, {600, 1000, 2}, {0, 3000, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    tavrin::os_call_count_reset();
    Bytes out;
    ASSERT_EQ(0, get(block, c.offset, c.count, &out));
    EXPECT_EQ(c.reads, tavrin::os_call_count(OsOp::kRead));
    EXPECT_EQ(Bytes(data.begin() + c.offset, data.begin() + c.offset + c.count), out);
  }
}

TEST_F(MemoOps, AnAppendingAddCostsThreeSystemCalls) {
  add(pattern(200, 1));
  tavrin::os_call_count_reset();
  add(pattern(150, 2));
  EXPECT_EQ(1, tavrin::os_call_count(OsOp::kRead));
  // The head lies at offset 0 and the new memo at block 2, so they need a write each. That leaves
  // no separate write for the memo's header, its data or the zero fill: they must go out together.
  EXPECT_EQ(2, tavrin::os_call_count(OsOp::kWrite));
  EXPECT_EQ(0, tavrin::os_call_count(OsOp::kSeek));
}

// ---- Result codes --------------------------------------------------------------------------

TEST_F(MemoOps, ArgumentErrorsGiveTheirCodes) {
  int32_t memo = add(pattern(20, 1));
  int32_t freed = add(pattern(20, 2));
  ASSERT_EQ(0, remove(freed));
  Bytes one = text("x"), out;
  int32_t len = 0, block = 0;
  EXPECT_EQ(XB_MEMO_BLOCK_ZERO, size(0, &len));
  EXPECT_EQ(XB_MEMO_BLOCK_ZERO, get(0, 0, 1, &out));
  EXPECT_EQ(XB_MEMO_BLOCK_ZERO, update(0, 0, one, &block));
  EXPECT_EQ(XB_MEMO_BLOCK_ZERO, shorten(0, 1, &block));
  EXPECT_EQ(XB_MEMO_CHAIN_ZERO, remove(0));
  EXPECT_EQ(XB_MEMO_LENGTH_ZERO, add(Bytes(), &block));
  EXPECT_EQ(XB_MEMO_LENGTH_ZERO, update(memo, 0, Bytes(), &block));
  EXPECT_EQ(XB_MEMO_LENGTH_ZERO, shorten(memo, 0, &block));
  // A count without data is an error for an add and a read. The same pack sent as an update would
  // be a valid shortening, so that function is not tried here.
  MemoPack p = pack(ADD_MEMO_XB);
  p.count = 5;
  EXPECT_EQ(XB_NO_MEMO_DATA, engine_call(&p));
  EXPECT_EQ(XB_NO_MEMO_DATA, p.stat);
  p = pack(GET_MEMO_XB, memo);
  p.count = 5;
  EXPECT_EQ(XB_NO_MEMO_DATA, engine_call(&p));
  // A free run, block 0's neighbours and a block past the end are no memo starts.
  for (int32_t b : {freed, 5}) {
    SCOPED_TRACE(b);
    // The freed block is still inside the file, so its header can be read and simply lacks the
    // marker. Block 5 would begin at byte 2560, past the end of a file of three blocks, so the
    // read itself comes up short.
    int32_t rc_expected = b == freed ? XB_NOT_MEMO_START : XB_SHORT_READ;
    EXPECT_EQ(rc_expected, size(b, &len));
    EXPECT_EQ(rc_expected, get(b, 0, 1, &out));
    EXPECT_EQ(rc_expected, update(b, 0, one, &block));
    EXPECT_EQ(rc_expected, shorten(b, 1, &block));
    EXPECT_EQ(rc_expected, remove(b));
  }
  EXPECT_EQ(pattern(20, 1), get_all(memo));
}

// Counts and offsets are byte numbers of memo data: a negative one fails as the raw file
// functions fail theirs, before a byte is copied or written.
TEST_F(MemoOps, NegativeCountsAndOffsetsFailWith22AndCopyNothing) {
  int32_t memo = add(pattern(600, 1));
  Bytes before = disk();
  struct Case {
    const char *what;
    int32_t func;
    bool with_data;
    int32_t offset, count;
  };
  // Data begins 8 bytes into the block, so an offset of -8 would land on the memo's marker and -1
  // on the last byte of its stored length. The checks below also require the pack's count and
  // block to come back unchanged.
  const Case cases[] = {
      {"read, count -5", GET_MEMO_XB, true, 0, -5},
      {"read, count INT32_MIN", GET_MEMO_XB, true, 0, INT32_MIN},
      {"read, offset -1", GET_MEMO_XB, true, -1, 4},
      {"add, count -1", ADD_MEMO_XB, true, 0, -1},
      {"write, offset -8", UPDATE_MEMO_XB, true, -8, 4},
      {"write, count -3", UPDATE_MEMO_XB, true, 0, -3},
      {"shorten to -1", UPDATE_MEMO_XB, false, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    MemoPack p = pack(c.func, memo);
    p.data = c.with_data ? buffer : nullptr;
    p.offset = c.offset;
    p.count = c.count;
    EXPECT_EQ(EINVAL, engine_call(&p));
    EXPECT_EQ(EINVAL, p.stat);
    EXPECT_EQ(c.count, p.count);
    EXPECT_EQ(memo, p.block);
    EXPECT_EQ(Bytes(4, 0xEE), Bytes(buffer, buffer + 4));
  }
  EXPECT_EQ(before, disk());
  EXPECT_EQ(pattern(600, 1), get_all(memo));
}

TEST_F(MemoOps, WithoutAttachedMemoFileEveryMemoFunctionFailsWith8702) {
  // Step 3 closes the memo file and sets its handle to 0. From then on steps 3, 4 and 5 fail too,
  // and only step 2 is shown to bring the file back.
  ASSERT_EQ(0, memo_file(3));
  EXPECT_EQ(0, block_->memo_handle);
  Bytes one = text("x"), out;
  int32_t len = 0, block = 0;
  EXPECT_EQ(XB_NO_MEMO_FILE, size(1, &len));
  EXPECT_EQ(XB_NO_MEMO_FILE, get(1, 0, 1, &out));
  EXPECT_EQ(XB_NO_MEMO_FILE, add(one, &block));
  EXPECT_EQ(XB_NO_MEMO_FILE, update(1, 0, one, &block));
  EXPECT_EQ(XB_NO_MEMO_FILE, remove(1));
  for (int32_t code : {3, 4, 5}) EXPECT_EQ(XB_NO_MEMO_FILE, memo_file(code));
  ASSERT_EQ(0, memo_file(2));  // attaching again serves a data file without a memo file
  EXPECT_NE(0, block_->memo_handle);
  EXPECT_EQ(1, add(one));
}

TEST_F(MemoOps, UnknownHandleAndIndexHandleAreRefused) {
  handle_ = 999;
  Bytes out;
  EXPECT_EQ(XB_NOT_OPEN, get(1, 0, 1, &out));
  EXPECT_EQ(XB_NOT_OPEN, memo_file(5));
  block_->kind = 0;  // the block now passes for an index control block
  // The handle is valid again and leads to the same block, so the refusal now comes from the kind
  // and not from the lookup.
  handle_ = stand_in_;
  EXPECT_EQ(XB_WRONG_KIND, get(1, 0, 1, &out));
  EXPECT_EQ(XB_WRONG_KIND, memo_file(5));
  block_->kind = XB_KIND_DATA;
}

TEST_F(MemoOps, MemoFileStepsRunOneAtATime) {
  EXPECT_EQ(XB_BAD_FUNCTION, memo_file(0));
  EXPECT_EQ(XB_BAD_FUNCTION, memo_file(6));
  int32_t block = add(pattern(20, 1));
  ASSERT_EQ(0, remove(block));
  ASSERT_EQ(0, memo_file(5));  // the changed head reaches the disk
  EXPECT_EQ(1u, u32_at(disk(), 0));
  EXPECT_EQ(0u, block_->memo_state);

  poke32(0, 7);
  // Step 4 loads the header from disk over the image, which is how the poked value 7 becomes the
  // head. The real head, 1, is put back the same way before the test goes on.
  ASSERT_EQ(0, memo_file(4));
  EXPECT_EQ(7u, image_head());
  poke32(0, 1);
  ASSERT_EQ(0, memo_file(4));

  // A refused creation must leave the data file's id byte untouched. The byte becomes 0x88 only
  // once the file has really been created, and creating does not attach: the handle stays 0 until
  // step 2.
  EXPECT_EQ(XB_FILE_EXISTS, memo_file(1));  // its own memo file exists
  EXPECT_EQ(0, block_->header[0]);
  ASSERT_EQ(0, memo_file(3));
  EXPECT_EQ(0, block_->memo_handle);
  ASSERT_EQ(0, std::remove(memo_name_.c_str()));
  ASSERT_EQ(0, memo_file(1));  // creates it anew and marks the file id byte
  EXPECT_EQ(0x88, block_->header[0]);
  EXPECT_EQ(0u, block_->state);
  EXPECT_EQ(0, block_->memo_handle);
  EXPECT_EQ(512u, disk().size());
  ASSERT_EQ(0, memo_file(2));
  EXPECT_EQ(1, add(pattern(5, 5)));
}

// ---- Damaged memo files ----------------------------------------------------------------------

TEST_F(MemoOps, DamagedFreeChainGivesCodesNotLoops) {
  struct Case {
    const char *what;
    uint32_t link_at;   // where the damage goes (0: the head in the image)
    uint32_t link;
    int32_t rc;
  };
  // After the set-up the chain runs 2 -> 1 -> 4; the memo at 3 is live.
  const Case cases[] = {{"loop", 512, 2, XB_MEMO_CHAIN_IN_USE},
                        {"self loop", 1024, 2, XB_MEMO_CHAIN_IN_USE},
                        {"into a live memo", 512, 3, XB_MEMO_CHAIN_IN_USE},
                        {"zero link", 512, 0, XB_MEMO_CHAIN_ZERO},
                        {"head into a live memo", 0, 3, XB_MEMO_CHAIN_IN_USE},
                        {"head zero", 0, 0, XB_MEMO_CHAIN_ZERO}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    open_memo(std::string("C") + std::to_string(&c - cases));
    int32_t one = add(pattern(20, 1)), two = add(pattern(20, 2)), three = add(pattern(20, 3));
    ASSERT_EQ(0, remove(one));
    ASSERT_EQ(0, remove(two));
    ASSERT_EQ(2u, image_head());
    if (c.link_at == 0) {
      // One byte is enough, as the head in the image is 2 and its upper bytes are already 0. The
      // damage goes into the image because the walk takes its start from there.
      block_->memo_header[0] = static_cast<uint8_t>(c.link);
    } else {
      poke32(c.link_at, c.link);
    }
    int32_t block = 0;
    EXPECT_EQ(c.rc, add(pattern(600, 4), &block));  // fits no one-block run: walks it all
    int32_t moved = 0;
    // 608 bytes do not fit the memo's single block, so the update must look for a new run and
    // meets the same damage. It has to fail before it changes the old memo, which is read back
    // below.
    EXPECT_EQ(c.rc, update(three, 0, pattern(600, 4), &moved));
    EXPECT_EQ(pattern(20, 3), get_all(three));
  }
}

TEST_F(MemoOps, DamagedBlockSizeGivesCodes) {
  int32_t block = add(pattern(20, 1));
  struct Case {
    uint32_t block_size;
    uint32_t head;
    int32_t memo;
    int32_t rc;
  };
  // Sizes below 24 are refused. With 0x80000000, block 2 would begin at exactly 2^32, beyond a
  // 32-bit offset. With 0xFFFFFFFF, block 1 still begins within 32 bits, but the 8 header bytes
  // after it do not fit.
  const Case cases[] = {{0, 2, 1, XB_MEMO_BLOCK_SMALL},
                        {23, 2, 1, XB_MEMO_BLOCK_SMALL},
                        {0x80000000u, 2, 2, XB_FILE_TOO_LARGE},
                        {0xFFFFFFFFu, 1, 1, XB_FILE_TOO_LARGE}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.block_size);
    for (int i = 0; i < 4; ++i) {
      block_->memo_header[20 + i] = static_cast<uint8_t>(c.block_size >> (8 * i));
      block_->memo_header[i] = static_cast<uint8_t>(c.head >> (8 * i));
    }
    Bytes out, one = text("x");
    int32_t len = 0, b = 0;
    EXPECT_EQ(c.rc, size(c.memo, &len));
    EXPECT_EQ(c.rc, get(c.memo, 0, 1, &out));
    EXPECT_EQ(c.rc, add(one, &b));
    EXPECT_EQ(c.rc, update(c.memo, 0, one, &b));
    EXPECT_EQ(c.rc, shorten(c.memo, 1, &b));
    EXPECT_EQ(c.rc, remove(c.memo));
  }
  EXPECT_EQ(1024u, disk().size());
  // Only the image was damaged, so loading the header again from disk restores the block size and
  // the head, and the memo can be read.
  ASSERT_EQ(0, memo_file(4));
  EXPECT_EQ(pattern(20, 1), get_all(block));
}

TEST_F(MemoOps, ArgumentErrorsComeBeforeADamagedBlockSize) {
  add(pattern(20, 1));
  for (int i = 0; i < 4; ++i) block_->memo_header[20 + i] = 0;  // block size 0
  Bytes out, none;
  int32_t len = 0, b = 0;
  EXPECT_EQ(XB_MEMO_BLOCK_ZERO, size(0, &len));
  EXPECT_EQ(XB_MEMO_BLOCK_ZERO, get(0, 0, 1, &out));
  EXPECT_EQ(XB_MEMO_LENGTH_ZERO, add(none, &b));
  EXPECT_EQ(XB_MEMO_LENGTH_ZERO, update(1, 0, none, &b));
  EXPECT_EQ(XB_MEMO_BLOCK_ZERO, update(0, 0, text("x"), &b));
  EXPECT_EQ(XB_MEMO_BLOCK_ZERO, shorten(0, 1, &b));
  EXPECT_EQ(XB_MEMO_CHAIN_ZERO, remove(0));
  MemoPack p = pack(ADD_MEMO_XB);
  p.count = 5;
  EXPECT_EQ(XB_NO_MEMO_DATA, engine_call(&p));
  block_->memo_header[0] = 0;  // a 0 head is met before the first block is read
  block_->memo_header[1] = 0;
  EXPECT_EQ(XB_MEMO_CHAIN_ZERO, add(text("x"), &b));
}

TEST_F(MemoOps, StoredLengthPastTheEndOfTheFileGivesCodes) {
  int32_t block = add(pattern(20, 1));
  struct Case {
    uint32_t stored;
    int32_t rc;
  };
  // The stored length includes the 8 header bytes, so 3 and 7 cannot belong to a memo. 5000 is a
  // possible length but runs past the end of the 1024-byte file.
  const Case cases[] = {{5000, XB_SHORT_READ}, {3, XB_NOT_MEMO_START}, {7, XB_NOT_MEMO_START}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored);
    poke32(516, c.stored);
    Bytes out, one = text("x");
    int32_t len = 0, b = 0;
    EXPECT_EQ(c.rc, size(block, &len));
    EXPECT_EQ(c.rc, get(block, 0, 5000, &out));
    EXPECT_EQ(c.rc, update(block, 0, one, &b));
    EXPECT_EQ(c.rc, shorten(block, 1, &b));
    EXPECT_EQ(c.rc, remove(block));
  }
  poke32(516, 1000);  // past the end, but the bytes asked for are there
  Bytes out;
  EXPECT_EQ(0, get(block, 0, 20, &out));
  EXPECT_EQ(pattern(20, 1), out);
  // 600 bytes of data end at 512 + 8 + 600 = 1120, beyond the file's 1024 bytes, although the
  // stored length of 1000 would allow them.
  EXPECT_EQ(XB_SHORT_READ, get(block, 0, 600, &out));
}

// ---- Failure paths -------------------------------------------------------------------------

TEST_F(MemoOps, FailedAddLeavesTheOtherMemosAndAWalkableChain) {
  // Appending (chain head only) and reusing a run behind a skipped one (a link inside the file).
  for (bool reuse : {false, true}) {
    // Each round fails the nth write of the add on a new file. The loop ends with the first round
    // in which the fault does not fire, so each write the add makes has failed once without the
    // test knowing their number.
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(reuse ? "reuse #" : "append #") + std::to_string(nth));
      open_memo("A" + std::to_string(reuse) + "_" + std::to_string(nth));
      int32_t small = add(pattern(20, 1)), big = add(pattern(1200, 2)), live = add(pattern(40, 3));
      ASSERT_EQ(0, remove(big));
      ASSERT_EQ(0, remove(small));  // chain: small (too small) -> big -> end
      // The freed runs hold 512 bytes at block 1 and 1536 at block 2. 1000 + 8 skips the first and
      // takes the second; 3000 + 8 fits neither and goes to the chain end, block 6.
      Bytes data = pattern(reuse ? 1000 : 3000, 4);
      tavrin::os_fault_arm(OsOp::kWrite, nth, EIO);
      int32_t block = 0;
      int32_t rc = add(data, &block);
      bool fired = tavrin::os_fault_hits() > 0;
      tavrin::os_fault_disarm();
      EXPECT_EQ(pattern(40, 3), get_all(live));
      if (!fired) {
        ASSERT_EQ(0, rc);
        EXPECT_EQ(reuse ? big : 6, block);
        EXPECT_EQ(data, get_all(block));
        break;
      }
      EXPECT_EQ(EIO, rc);
      int32_t again = 0;
      // The same add without a fault has to succeed, which shows that the failed one left a chain
      // that can still be walked to a fitting run or to its end.
      ASSERT_EQ(0, add(data, &again));
      EXPECT_EQ(data, get_all(again));
      EXPECT_EQ(pattern(40, 3), get_all(live));
    }
  }
}

TEST_F(MemoOps, FailedShortenNeverFreesBlocksTheMemoStillClaims) {
  Bytes data = pattern(1500, 6);
  Bytes cut(data.begin(), data.begin() + 100);
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    open_memo("S" + std::to_string(nth));
    int32_t block = add(data);
    tavrin::os_fault_arm(OsOp::kWrite, nth, EIO);
    int32_t same = 0;
    int32_t rc = shorten(block, 100, &same);
    bool fired = tavrin::os_fault_hits() > 0;
    tavrin::os_fault_disarm();
    Bytes now = get_all(block);
    // A failed shortening may leave the old length or the new one, but nothing in between.
    EXPECT_TRUE(now == data || now == cut);
    // 1008 bytes fit the two tail blocks, so the add writes over them if they are on the chain. A
    // memo that still claimed them would then read back changed. If they were not freed, the add
    // goes elsewhere.
    int32_t other = add(pattern(1000, 7));  // takes the tail if it was freed
    EXPECT_EQ(now, get_all(block));
    EXPECT_EQ(pattern(1000, 7), get_all(other));
    if (!fired) {
      ASSERT_EQ(0, rc);
      EXPECT_EQ(cut, now);
      EXPECT_EQ(2, other);
      break;
    }
    EXPECT_EQ(EIO, rc);
  }
}

TEST_F(MemoOps, FailedMoveLeavesEveryMemoReadable) {
  Bytes a = pattern(20, 1), b = pattern(300, 2), more = pattern(3000, 3);
  // A move both reads and writes, so each kind is made to fail in turn, call by call, until a
  // round passes without the fault firing.
  for (OsOp op : {OsOp::kRead, OsOp::kWrite}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::to_string(static_cast<int>(op)) + "#" + std::to_string(nth));
      open_memo("F" + std::to_string(static_cast<int>(op)) + "_" + std::to_string(nth));
      int32_t first = add(a), second = add(b);
      tavrin::os_fault_arm(op, nth, EIO);
      int32_t moved = 0;
      // The first 10 bytes of the old memo are kept and the rest replaced: 10 + 3000 + 8 is 3018
      // bytes, far more than one block, so the memo has to move.
      int32_t rc = update(first, 10, more, &moved);
      bool fired = tavrin::os_fault_hits() > 0;
      tavrin::os_fault_disarm();
      EXPECT_EQ(b, get_all(second));
      if (!fired) {
        ASSERT_EQ(0, rc);
        Bytes expected(a.begin(), a.begin() + 10);
        expected.insert(expected.end(), more.begin(), more.end());
        EXPECT_EQ(expected, get_all(moved));
        break;
      }
      EXPECT_EQ(EIO, rc);
      Bytes out;
      if (get(first, 0, 100, &out) == 0) {
        EXPECT_EQ(a, out);  // still the old memo, unless its release went out
      }
      int32_t again = 0;
      EXPECT_EQ(0, add(pattern(20, 9), &again));
      EXPECT_EQ(pattern(20, 9), get_all(again));
      EXPECT_EQ(b, get_all(second));
    }
  }
}

}  // namespace
}  // namespace tavrin_test
