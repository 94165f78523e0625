// Appends to a memo file opened without sharing for writes: the free chain's walk takes the
// block past the end this handle made as the end without reading there. The same operations
// on a file opened for sharing (which reads there as before) must give the same results and
// the same file bytes after every call, with and without injected write faults, and a header
// read again from the file must be walked by reading as before.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "memo/memo.h"
#include "os/os.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSharedMode = 66;    // read-write, others may read and write
constexpr uint32_t kExclusiveMode = 18; // read-write, no sharing
constexpr uint32_t kDenyWriteMode = 34; // read-write, others may only read

// A memo file attached to a data control block of its own, opened with the given mode.
class MemoSide {
 public:
  MemoSide(const std::string &data_name, uint32_t mode) : memo_name_(data_name) {
    memo_name_.replace(memo_name_.size() - 3, 3, "DBT");
    EXPECT_EQ(0, tavrin::memo_create_for(data_name.c_str()));
    void *p = nullptr;
    EXPECT_EQ(0, tavrin::engine_alloc(sizeof(DataControlBlock), &p));
    block_ = static_cast<DataControlBlock *>(p);
    block_->kind = XB_KIND_DATA;
    block_->field_count = 1;
    block_->open_mode = mode;
    std::strncpy(block_->file_name, data_name.c_str(), XB_MAX_PATH - 1);
    EXPECT_EQ(0, tavrin::memo_attach(block_));
  }
  ~MemoSide() {
    tavrin::memo_close(block_);
    tavrin::engine_free(block_);
  }
  MemoSide(const MemoSide &) = delete;
  MemoSide &operator=(const MemoSide &) = delete;

  DataControlBlock *block() const { return block_; }
  Bytes disk() const { return read_file(memo_name_); }
  const std::string &memo_name() const { return memo_name_; }

 private:
  std::string memo_name_;
  DataControlBlock *block_ = nullptr;
};

// One step of a script: an operation on the memos the script made so far (by their order).
struct Step {
  enum Kind { kAdd, kDelete, kUpdate, kShorten, kFlush, kReload } kind;
  uint32_t len = 0;      // data bytes to add or write, or the new length
  size_t memo = 0;       // which earlier memo (0 the first added)
  uint32_t offset = 0;   // update offset
};

// Result of one step: its code and the block it gave.
struct Outcome {
  int32_t rc;
  uint32_t block;
  bool operator==(const Outcome &o) const { return rc == o.rc && block == o.block; }
};

Bytes pattern(uint32_t n, uint8_t seed) {
  Bytes b(n);
  for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

Outcome run_step(DataControlBlock *block, const Step &s, std::vector<uint32_t> *memos) {
  uint32_t target = s.memo < memos->size() ? (*memos)[s.memo] : 0;
  Bytes data = pattern(s.len, static_cast<uint8_t>(s.len + s.offset));
  uint32_t got = 0;
  int32_t rc = 0;
  switch (s.kind) {
    case Step::kAdd:
      rc = tavrin::memo_add(block, data.data(), s.len, &got);
      if (rc == 0) memos->push_back(got);
      break;
    case Step::kDelete:
      rc = tavrin::memo_delete(block, target);
      break;
    case Step::kUpdate:
      rc = tavrin::memo_update(block, target, s.offset, data.data(), s.len, &got);
      if (rc == 0 && s.memo < memos->size()) (*memos)[s.memo] = got;
      break;
    case Step::kShorten:
      rc = tavrin::memo_shorten(block, target, s.len);
      break;
    case Step::kFlush:
      rc = tavrin::memo_flush_header(block);
      break;
    case Step::kReload:
      rc = tavrin::memo_reload_header(block);
      break;
  }
  return Outcome{rc, got};
}

// Adds at the end, into freed runs, a delete of the memo at the end, moves to the end, grows
// in the last block, shortenings whose tails become free runs at the end of the chain, and
// header writes and reloads between them.
const std::vector<Step> &script() {
  static const std::vector<Step> steps = {
      {Step::kAdd, 20},           {Step::kAdd, 504},          {Step::kAdd, 505},
      {Step::kAdd, 1500},         {Step::kDelete, 0, 1},      {Step::kAdd, 30},
      {Step::kAdd, 600},          {Step::kDelete, 0, 5},      {Step::kAdd, 10},
      {Step::kUpdate, 300, 0},    {Step::kUpdate, 40, 4, 2},  {Step::kShorten, 16, 3},
      {Step::kAdd, 2000},         {Step::kAdd, 400},          {Step::kFlush},
      {Step::kAdd, 25},           {Step::kReload},            {Step::kAdd, 26},
      {Step::kDelete, 0, 2},      {Step::kDelete, 0, 5},      {Step::kAdd, 700},
      {Step::kAdd, 700},          {Step::kAdd, 3000},         {Step::kUpdate, 5000, 7},
      {Step::kAdd, 1},            {Step::kFlush},             {Step::kAdd, 90},
  };
  return steps;
}

// The tests call the memo operations directly, so they hold the engine mutex as a serialized
// call does.
class MemoAppend : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    hold_.emplace();
  }
  void TearDown() override {
    hold_.reset();
    EngineTest::TearDown();
  }
  std::string data_name(const char *base) { return dir_.file(std::string(base) + ".DBF"); }
  std::optional<EngineMutexHold> hold_;
};

TEST_F(MemoAppend, FilesOpenWithoutSharingEndWithTheSameBytesAfterEveryCall) {
  for (uint32_t mode : {kExclusiveMode, kDenyWriteMode}) {
    SCOPED_TRACE(mode);
    MemoSide shared(data_name("SHARED"), kSharedMode);
    MemoSide owned(data_name("OWNED"), mode);
    std::vector<uint32_t> shared_memos, owned_memos;
    int shared_reads = 0, owned_reads = 0;
    for (size_t i = 0; i < script().size(); ++i) {
      SCOPED_TRACE(i);
      tavrin::os_call_count_reset();
      Outcome a = run_step(shared.block(), script()[i], &shared_memos);
      shared_reads += tavrin::os_call_count(OsOp::kRead);
      tavrin::os_call_count_reset();
      Outcome b = run_step(owned.block(), script()[i], &owned_memos);
      owned_reads += tavrin::os_call_count(OsOp::kRead);
      ASSERT_EQ(0, a.rc);
      EXPECT_TRUE(a == b) << b.rc << " " << b.block;
      Bytes shared_disk = shared.disk(), owned_disk = owned.disk();
      // The base name in the header differs; everything else is the same.
      std::memset(shared_disk.data() + 8, 0, 8);
      std::memset(owned_disk.data() + 8, 0, 8);
      ASSERT_EQ(shared_disk, owned_disk);
      EXPECT_EQ(0, std::memcmp(shared.block()->memo_header, owned.block()->memo_header, 8));
      EXPECT_EQ(shared.block()->memo_state, owned.block()->memo_state);
      EXPECT_EQ(shared.block()->last_memo_block, owned.block()->last_memo_block);
    }
    // Every append but the first of each attachment skipped its read past the end.
    EXPECT_LT(owned_reads, shared_reads - 8);
    std::remove(shared.memo_name().c_str());
    std::remove(owned.memo_name().c_str());
  }
}

TEST_F(MemoAppend, AnAppendAtTheEndItMadeCostsTheTwoWritesAlone) {
  const struct {
    uint32_t mode;
    int reads;
  } cases[] = {{kSharedMode, 1}, {kExclusiveMode, 0}, {kDenyWriteMode, 0}, {2, 1}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    MemoSide side(data_name(("M" + std::to_string(n++)).c_str()), c.mode);
    Bytes data = pattern(100, 1);
    uint32_t block = 0;
    ASSERT_EQ(0, tavrin::memo_add(side.block(), data.data(), 100, &block));
    tavrin::os_call_count_reset();
    ASSERT_EQ(0, tavrin::memo_add(side.block(), data.data(), 100, &block));
    EXPECT_EQ(c.reads, tavrin::os_call_count(OsOp::kRead));
    EXPECT_EQ(2, tavrin::os_call_count(OsOp::kWrite));  // the chain head, then the run
  }
}

// Each write of a stretch of adds fails in turn (fully, or writing 3 bytes); the adds after it
// run on. Both files must give the same codes and end with the same bytes.
TEST_F(MemoAppend, FailedWritesLeaveBothFilesAlike) {
  const uint32_t lengths[] = {40, 700, 40, 1200, 40};
  for (int32_t partial : {-1, 3}) {
    for (int nth = 1; nth <= 10; ++nth) {
      SCOPED_TRACE(testing::Message() << "write " << nth << " partial " << partial);
      MemoSide shared(data_name("SHARED"), kSharedMode);
      MemoSide owned(data_name("OWNED"), kExclusiveMode);
      std::vector<int32_t> codes[2];
      MemoSide *sides[2] = {&shared, &owned};
      for (int s = 0; s < 2; ++s) {
        uint32_t block = 0;
        Bytes first = pattern(60, 9);
        ASSERT_EQ(0, tavrin::memo_add(sides[s]->block(), first.data(), 60, &block));
        tavrin::os_fault_arm(OsOp::kWrite, nth, EIO, partial);
        for (uint32_t len : lengths) {
          Bytes data = pattern(len, static_cast<uint8_t>(len));
          codes[s].push_back(tavrin::memo_add(sides[s]->block(), data.data(), len, &block));
          codes[s].push_back(static_cast<int32_t>(block));
        }
        tavrin::os_fault_disarm();
      }
      EXPECT_EQ(codes[0], codes[1]);
      Bytes a = shared.disk(), b = owned.disk();
      std::memset(a.data() + 8, 0, 8);
      std::memset(b.data() + 8, 0, 8);
      EXPECT_EQ(a, b);
      std::remove(shared.memo_name().c_str());
      std::remove(owned.memo_name().c_str());
    }
  }
}

// Another writer that appended a memo, and a header read again: the walk reads where the
// chain leads and finds the memo there, as it does for a shared file.
TEST_F(MemoAppend, AHeaderReadAgainIsWalkedByReading) {
  MemoSide side(data_name("OWNED"), kExclusiveMode);
  Bytes data = pattern(30, 2);
  uint32_t block = 0;
  ASSERT_EQ(0, tavrin::memo_add(side.block(), data.data(), 30, &block));
  ASSERT_EQ(2u, block + 1);
  // Another handle puts a memo at block 2 and leaves the head on disk at 2.
  int fd = ::open(side.memo_name().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const uint8_t memo[12] = {0xFF, 0xFF, 0x08, 0x00, 12, 0, 0, 0, 'a', 'b', 'c', 'd'};
  ASSERT_EQ(12, ::pwrite(fd, memo, sizeof memo, 2 * 512));
  ::close(fd);
  ASSERT_EQ(0, tavrin::memo_reload_header(side.block()));
  EXPECT_EQ(XB_MEMO_CHAIN_IN_USE, tavrin::memo_add(side.block(), data.data(), 30, &block));
}

}  // namespace
}  // namespace tavrin_test
