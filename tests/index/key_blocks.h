// Control blocks built in memory for the key tests: a data control block whose header image
// is a DBF header with field descriptors, an index control block whose header carries a sort
// field and an expression, and a registration that makes both reachable by handle.
// All blocks come from engine_alloc and go back when the objects end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "index/ix3_format.h"
#include "index/keys.h"
#include "os/byte_order.h"
#include "support/test_support.h"
#include "tavrin.h"

namespace tavrin_test::keytest {

struct FieldDef {
  std::string name;
  char type;
  uint32_t length;
};

// SSN C 9, LNAME C 16, FNAME C 16, HIRED D 8, DEPT C 6: record length 56.
inline std::vector<FieldDef> demo_fields() {
  return {{"SSN", 'C', 9}, {"LNAME", 'C', 16}, {"FNAME", 'C', 16}, {"HIRED", 'D', 8},
          {"DEPT", 'C', 6}};
}

class DataBlock {
 public:
  explicit DataBlock(const std::vector<FieldDef> &fields) {
    uint32_t header_len = 32 + 32 * static_cast<uint32_t>(fields.size()) + 1;
    size_t size = offsetof(DataControlBlock, header) + header_len;
    if (size < sizeof(DataControlBlock)) size = sizeof(DataControlBlock);
    EXPECT_EQ(0, tavrin::engine_alloc_as(size, &block_));
    block_->kind = XB_KIND_DATA;
    block_->field_count = static_cast<uint32_t>(fields.size());
    uint8_t *h = reinterpret_cast<uint8_t *>(block_) + offsetof(DataControlBlock, header);
    uint32_t record_len = 1;
    for (size_t i = 0; i < fields.size(); ++i) {
      uint8_t *d = h + 32 + 32 * i;
      std::memcpy(d, fields[i].name.data(), fields[i].name.size());
      d[11] = static_cast<uint8_t>(fields[i].type);
      if (fields[i].length < 256) {
        d[16] = static_cast<uint8_t>(fields[i].length);
      } else {
        tavrin::put_u16le(d + 18, static_cast<uint16_t>(fields[i].length));
      }
      record_len += fields[i].length;
    }
    h[32 + 32 * fields.size()] = 0x0D;
    tavrin::put_u16le(h + 8, static_cast<uint16_t>(header_len));
    tavrin::put_u16le(h + 10, static_cast<uint16_t>(record_len));
    record_length_ = record_len;
  }
  ~DataBlock() { tavrin::engine_free(block_); }
  DataBlock(const DataBlock &) = delete;
  DataBlock &operator=(const DataBlock &) = delete;
  DataControlBlock *get() const { return block_; }
  uint32_t record_length() const { return record_length_; }

 private:
  DataControlBlock *block_ = nullptr;
  uint32_t record_length_ = 0;
};

class IndexBlock {
 public:
  IndexBlock(int32_t data_handle, uint32_t sort_field, const char *expression = "") {
    EXPECT_EQ(0, tavrin::engine_alloc_as(sizeof(IndexControlBlock), &block_));
    block_->data_handle = data_handle;
    tavrin::ix3::set_header_u32(block_->header, tavrin::ix3::kSortFieldAt, sort_field);
    EXPECT_EQ(0, tavrin::copy_key_expression(block_->header, expression));
  }
  ~IndexBlock() { tavrin::engine_free(block_); }
  IndexBlock(const IndexBlock &) = delete;
  IndexBlock &operator=(const IndexBlock &) = delete;
  IndexControlBlock *get() const { return block_; }
  uint8_t *header() const { return block_->header; }
  uint32_t u32(uint32_t at) const { return tavrin::ix3::header_u32(block_->header, at); }
  void set_u32(uint32_t at, uint32_t v) { tavrin::ix3::set_header_u32(block_->header, at, v); }
  tavrin::ix3::KeyComponent component(uint32_t i) const {
    return tavrin::ix3::decode_component(tavrin::ix3::component_at(block_->header, i));
  }
  // Compiles the expression and records the key length as CREATE_INDEX_XB does.
  int32_t compile(const DataBlock &data) {
    int32_t len = 0;
    int32_t rc = tavrin::compile_key_expression(data.get(), block_, &len);
    if (rc == 0) {
      if (tavrin::ix3::allows_duplicates(u32(tavrin::ix3::kSortFieldAt))) len += 2;
      set_u32(tavrin::ix3::kKeyLengthAt, static_cast<uint32_t>(len));
    }
    return rc;
  }

 private:
  IndexControlBlock *block_ = nullptr;
};

// Enters a block in the handle registry under a handle no real file has; cleared at the end.
class Registered {
 public:
  Registered(int32_t handle, void *block) {
    EXPECT_EQ(0, tavrin::registry_find_free(&slot_));
    EngineMutexHold hold;
    tavrin::registry_set(slot_, handle, block);
  }
  ~Registered() {
    EngineMutexHold hold;
    tavrin::registry_set(slot_, 0, nullptr);
  }
  Registered(const Registered &) = delete;
  Registered &operator=(const Registered &) = delete;

 private:
  int slot_ = 0;
};

constexpr int32_t kDataHandle = 0x7000001;
constexpr int32_t kIndexHandle = 0x7000002;

// A record of the given fields, blank-filled, delete mark first.
inline std::vector<uint8_t> blank_record(const std::vector<FieldDef> &fields) {
  size_t len = 1;
  for (const FieldDef &f : fields) len += f.length;
  return std::vector<uint8_t>(len, ' ');
}

// Writes text into the field, blank-padded (cut to the field's length).
inline void put_field(std::vector<uint8_t> &record, const std::vector<FieldDef> &fields,
                      const std::string &name, const std::string &text) {
  size_t at = 1;
  for (const FieldDef &f : fields) {
    if (f.name == name) {
      std::memset(record.data() + at, ' ', f.length);
      std::memcpy(record.data() + at, text.data(), std::min<size_t>(text.size(), f.length));
      return;
    }
    at += f.length;
  }
  ADD_FAILURE() << "no field " << name;
}

}  // namespace tavrin_test::keytest
