// Helpers of the memo suites: a data control block that a test sets up itself (allocated by
// the engine so the allocation balance holds), optionally entered in the handle registry under
// a descriptor of its own standing in for the data file's, and the count of open descriptors
// of the process. The tests call the memo operations directly, so they hold the engine mutex
// as a serialized call does.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "core/engine_state.h"
#include "memo/memo.h"
#include "support/test_support.h"

namespace tavrin_test {

inline int open_descriptor_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

class MemoBlockTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    hold_.emplace();
  }
  void TearDown() override {
    drop_block();
    hold_.reset();
    EngineTest::TearDown();
  }

  // A data control block for data_name, open mode 2 (read and write), memo fields zero.
  DataControlBlock *make_block(const std::string &data_name, uint32_t mode = 2) {
    void *p = nullptr;
    EXPECT_EQ(0, tavrin::engine_alloc(sizeof(DataControlBlock), &p));
    block_ = static_cast<DataControlBlock *>(p);
    block_->kind = XB_KIND_DATA;
    block_->field_count = 1;
    block_->open_mode = mode;
    std::strncpy(block_->file_name, data_name.c_str(), XB_MAX_PATH - 1);
    return block_;
  }

  // Creates the memo file of data_name and attaches it to a new block.
  DataControlBlock *attached_block(const std::string &data_name) {
    EXPECT_EQ(0, tavrin::memo_create_for(data_name.c_str()));
    make_block(data_name);
    EXPECT_EQ(0, tavrin::memo_attach(block_));
    return block_;
  }

  // Closes and releases the block so that the next attached_block starts afresh.
  void drop_block() {
    unregister();
    if (block_ == nullptr) return;
    tavrin::memo_close(block_);
    tavrin::engine_free(block_);
    block_ = nullptr;
  }

  // Enters the block in the registry under a descriptor of /dev/null, which stands in for the
  // data file's own: a data handle is never its memo file's descriptor.
  int32_t register_block() {
    EXPECT_EQ(0, tavrin::registry_find_free(&slot_));
    stand_in_ = ::open("/dev/null", O_RDONLY);
    EXPECT_GE(stand_in_, 3);
    tavrin::registry_set(slot_, stand_in_, block_);
    return stand_in_;
  }
  void unregister() {
    if (slot_ < 0) return;
    tavrin::registry_set(slot_, 0, nullptr);
    ::close(stand_in_);
    slot_ = -1;
  }

  DataControlBlock *block_ = nullptr;
  int slot_ = -1;
  std::optional<EngineMutexHold> hold_;
  int stand_in_ = -1;
};

}  // namespace tavrin_test
