// A randomised run of adds, reads, updates (in place, growing, moving, shortening) and deletes
// against an in-memory model. After every step each live memo reads back exactly, the free
// chain has no cycle and no run overlapping a live memo, and the end of the used file moves
// only when no free run would have held the memo. Now and then the memo file is closed and
// attached again: then every block of the used file belongs to one live memo, one free run,
// or the unused tail of a free run that a shorter memo took whole.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "memo_test_support.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

using Bytes = std::vector<uint8_t>;

struct ChainRun {
  uint32_t block;
  uint32_t blocks;
};

class MemoModel : public MemoBlockTest {
 protected:
  void start(uint32_t block_size) {
    drop_block();
    set_sysvar(XB_SV_MEMO_BLOCK_SIZE, block_size);
    block_size_ = block_size;
    name_ = dir_.file("R" + std::to_string(block_size));
    attached_block(name_);
    handle_ = register_block();
    model_.clear();
    slack_.clear();
  }

  // Closes the memo file as a data file's close does and attaches it again from its name.
  void reopen() {
    drop_block();
    make_block(name_);
    ASSERT_EQ(0, tavrin::memo_attach(block_));
    handle_ = register_block();
  }

  // Blocks past the memo that took a longer free run whole: used by nothing from then on.
  void note_slack(const std::vector<ChainRun> &runs_before, uint32_t block, uint64_t data_len) {
    for (const ChainRun &run : runs_before) {
      if (run.block != block) continue;
      for (uint32_t b = block + blocks_for(data_len + 8); b < run.block + run.blocks; ++b) {
        slack_.insert(b);
      }
    }
  }

  // Every block from 1 to the end of the chain is claimed exactly once.
  void expect_every_block_accounted() {
    uint32_t end = 0;
    std::vector<ChainRun> runs = walk_chain(&end);
    std::vector<int> claims(end, 0);
    auto claim = [&](uint32_t first, uint32_t count) {
      for (uint32_t b = first; b < first + count && b < end; ++b) ++claims[b];
    };
    for (const auto &[block, data] : model_) claim(block, blocks_for(data.size() + 8));
    for (const ChainRun &run : runs) claim(run.block, run.blocks);
    for (uint32_t b : slack_) claim(b, 1);
    for (uint32_t b = 1; b < end; ++b) {
      ASSERT_EQ(1, claims[b]) << "block " << b << " of " << end;
    }
  }

  void step_flush() {
    MemoPack p{MEMO_FILE_XB, 0, handle_, 5, nullptr, 0, 0, 0};
    ASSERT_EQ(0, engine_call(&p));
  }

  void step_reopen_and_account() {
    reopen();
    if (HasFatalFailure()) return;
    expect_every_block_accounted();
  }

  uint32_t blocks_for(uint64_t bytes) const {
    return bytes == 0 ? 1 : static_cast<uint32_t>((bytes + block_size_ - 1) / block_size_);
  }

  uint32_t read32(uint64_t pos, bool *present) {
    uint8_t b[4] = {};
    uint32_t got = 0;
    EXPECT_EQ(0, tavrin::os_read_at(block_->memo_handle, static_cast<uint32_t>(pos), b, 4, &got));
    *present = got == 4;
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }

  // Walks the chain from the head of the image: the free runs, and the end block where it
  // ends (the block past the used file). Fails the test on a cycle or a run over a memo.
  std::vector<ChainRun> walk_chain(uint32_t *end_block) {
    std::vector<ChainRun> runs;
    std::set<uint32_t> seen;
    uint32_t current = block_->memo_header[0] | (block_->memo_header[1] << 8) |
                       (block_->memo_header[2] << 16) | (block_->memo_header[3] << 24);
    for (;;) {
      EXPECT_NE(0u, current);
      EXPECT_TRUE(seen.insert(current).second) << "cycle at " << current;
      if (current == 0 || seen.size() > 100000) break;
      bool present = false;
      uint32_t next = read32(uint64_t{current} * block_size_, &present);
      if (!present) {
        *end_block = current;
        break;
      }
      uint32_t length = read32(uint64_t{current} * block_size_ + 4, &present);
      runs.push_back({current, blocks_for(length)});
      current = next;
    }
    for (const ChainRun &run : runs) {
      for (const auto &[block, data] : model_) {
        uint32_t end = block + blocks_for(data.size() + 8);
        EXPECT_FALSE(run.block < end && block < run.block + run.blocks)
            << "free run " << run.block << " overlaps the memo at " << block;
      }
      EXPECT_LT(run.block, *end_block);
    }
    for (const auto &[block, data] : model_) {
      EXPECT_LE(block + blocks_for(data.size() + 8), *end_block) << "memo past the chain end";
    }
    return runs;
  }

  bool a_free_run_fits(const std::vector<ChainRun> &runs, uint64_t data_len) const {
    return std::any_of(runs.begin(), runs.end(), [&](const ChainRun &r) {
      return uint64_t{r.blocks} * block_size_ - 8 >= data_len;
    });
  }

  void check_all_memos() {
    for (const auto &[block, data] : model_) {
      Bytes out(data.size() + 16, 0xEE);
      MemoPack p{GET_MEMO_XB, 0, handle_, 0, out.data(), static_cast<int32_t>(block), 0,
                 static_cast<int32_t>(out.size())};
      ASSERT_EQ(0, engine_call(&p)) << "memo at " << block;
      out.resize(static_cast<size_t>(p.count));
      ASSERT_EQ(data, out) << "memo at " << block;
    }
  }

  Bytes random_bytes(size_t n) {
    Bytes b(n);
    for (auto &c : b) c = static_cast<uint8_t>(rng_());
    return b;
  }
  uint32_t pick(uint32_t below) { return static_cast<uint32_t>(rng_() % below); }
  uint32_t random_live() {
    auto it = model_.begin();
    std::advance(it, pick(static_cast<uint32_t>(model_.size())));
    return it->first;
  }

  void step_add() {
    Bytes data = random_bytes(1 + pick(pick(4) == 0 ? 3 * block_size_ : block_size_));
    uint32_t end_before = 0;
    std::vector<ChainRun> runs_before = walk_chain(&end_before);
    bool fits = a_free_run_fits(runs_before, data.size());
    MemoPack p{ADD_MEMO_XB, 0, handle_, 0, data.data(), 0, 0, static_cast<int32_t>(data.size())};
    ASSERT_EQ(0, engine_call(&p));
    uint32_t block = static_cast<uint32_t>(p.block);
    ASSERT_EQ(0u, model_.count(block));
    model_[block] = data;
    note_slack(runs_before, block, data.size());
    uint32_t end_after = 0;
    walk_chain(&end_after);
    if (fits) {
      ++reuses_;
      EXPECT_EQ(end_before, end_after) << "grew although a free run fitted";
    }
  }

  void step_update() {
    uint32_t block = random_live();
    Bytes &old = model_[block];
    uint32_t offset = pick(static_cast<uint32_t>(old.size()) + 1);
    Bytes data = random_bytes(1 + pick(pick(3) == 0 ? 2 * block_size_ : 64));
    Bytes updated = old;
    if (updated.size() < offset + data.size()) updated.resize(offset + data.size());
    std::copy(data.begin(), data.end(), updated.begin() + offset);
    uint32_t end_before = 0;
    std::vector<ChainRun> runs_before = walk_chain(&end_before);
    bool fits = a_free_run_fits(runs_before, updated.size());
    bool moves = updated.size() + 8 > uint64_t{blocks_for(old.size() + 8)} * block_size_;
    MemoPack p{UPDATE_MEMO_XB, 0,  handle_, 0, data.data(), static_cast<int32_t>(block),
               static_cast<int32_t>(offset), static_cast<int32_t>(data.size())};
    ASSERT_EQ(0, engine_call(&p));
    uint32_t now = static_cast<uint32_t>(p.block);
    EXPECT_EQ(moves, now != block);
    model_.erase(block);
    ASSERT_EQ(0u, model_.count(now));
    model_[now] = updated;
    if (moves) note_slack(runs_before, now, updated.size());
    uint32_t end_after = 0;
    walk_chain(&end_after);
    if (moves) ++moves_;
    if (!moves || fits) {
      EXPECT_EQ(end_before, end_after) << "grew although the memo fitted in place or a free run";
    }
  }

  void step_shorten() {
    uint32_t block = random_live();
    Bytes &data = model_[block];
    if (data.size() < 2) return;
    uint32_t len = 1 + pick(static_cast<uint32_t>(data.size()) - 1);
    MemoPack p{UPDATE_MEMO_XB, 0, handle_, 0, nullptr, static_cast<int32_t>(block), 0,
               static_cast<int32_t>(len)};
    ASSERT_EQ(0, engine_call(&p));
    EXPECT_EQ(static_cast<int32_t>(block), p.block);
    data.resize(len);
  }

  void step_delete() {
    uint32_t block = random_live();
    MemoPack p{DELETE_MEMO_XB, 0, handle_, 0, nullptr, static_cast<int32_t>(block), 0, 0};
    ASSERT_EQ(0, engine_call(&p));
    model_.erase(block);
  }

  void step_read() {
    uint32_t block = random_live();
    const Bytes &data = model_[block];
    uint32_t offset = pick(static_cast<uint32_t>(data.size()));
    uint32_t count = 1 + pick(static_cast<uint32_t>(data.size()) + 10);
    Bytes out(count, 0xEE);
    MemoPack p{GET_MEMO_XB, 0, handle_, 0, out.data(), static_cast<int32_t>(block),
               static_cast<int32_t>(offset), static_cast<int32_t>(count)};
    ASSERT_EQ(0, engine_call(&p));
    size_t n = std::min<size_t>(count, data.size() - offset);
    ASSERT_EQ(static_cast<int32_t>(n), p.count);
    out.resize(n);
    EXPECT_EQ(Bytes(data.begin() + offset, data.begin() + offset + n), out);
  }

  void run(int steps) {
    for (int i = 0; i < steps && !HasFatalFailure(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      uint32_t roll = pick(100);
      if (model_.empty() || roll < 30) {
        step_add();
      } else if (roll < 55) {
        step_update();
      } else if (roll < 65) {
        step_shorten();
      } else if (roll < 85) {
        step_delete();
      } else {
        step_read();
      }
      check_all_memos();
      if (i % 97 == 0) step_flush();
      if (i % 100 == 99) step_reopen_and_account();
    }
  }

  std::string name_;
  std::set<uint32_t> slack_;
  std::mt19937 rng_{12345};
  uint32_t block_size_ = 512;
  int32_t handle_ = 0;
  std::map<uint32_t, Bytes> model_;
  int reuses_ = 0;  // adds that a free run could hold
  int moves_ = 0;   // updates that moved the memo
};

TEST_F(MemoModel, RandomOperationsKeepMemosAndFreeChainSound) {
  for (uint32_t block_size : {512u, 100u, 1024u}) {
    SCOPED_TRACE(block_size);
    start(block_size);
    reuses_ = moves_ = 0;
    run(1500);
    EXPECT_GT(reuses_, 50);  // the run went through the paths it is meant to check
    EXPECT_GT(moves_, 50);
    if (HasFatalFailure()) return;
    // A delete on a memo header just written, then only the close: the freed run must
    // still be found on the chain after the file is attached again.
    step_flush();
    ASSERT_FALSE(model_.empty());
    step_delete();
    step_reopen_and_account();
    check_all_memos();
  }
}

}  // namespace
}  // namespace tavrin_test
