// Checks and repairs over data, memo and index files together: what the tool's check and
// recover commands run, through the public functions of tavrin_tools.h. Each returns 0 when
// it ran to the end (what it found goes to the problems, or to the report), or the code that
// kept it from running. Callers hold the engine mutex.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "core/engine_state.h"
#include "core/problems.h"
#include "memo/memo.h"
#include "tavrin_tools.h"

namespace tavrin {

// xb_check_data: header against size, descriptors, records, memo references, free chain.
int32_t check_data_file(int32_t handle, Problems *problems, XbDataCheck *report);

// xb_check_keys: the key expression compiled against the bound data file, then every key
// against its record and every live record against the index.
int32_t check_index_keys(int32_t handle, uint32_t flags, Problems *problems, XbKeyCheck *report);

// xb_survey_data, xb_repair_records, xb_find_duplicate_records and xb_rebuild_memo_chain.
int32_t survey_data(int32_t handle, XbDataSurvey *survey);
int32_t repair_records(int32_t handle, uint32_t flags, XbDataRepair *repair);
int32_t find_duplicate_records(int32_t handle, XbDuplicateSink sink, void *context,
                               uint32_t *pairs);
int32_t rebuild_memo_chain(int32_t handle, XbMemoRepair *repair);

// ---- Shared by the checks and the repairs (check_fields.cc) -------------------------------

// One field of a data file as the checks see it.
struct CheckedField {
  char name[12];      // up to the first NUL, at most 11 bytes
  uint8_t type;
  uint32_t length;
  uint32_t position;  // in a record buffer: the first field is at 1
};
constexpr uint32_t kMaxCheckedFields = 255;

// The fields of an open data file, into fields (kMaxCheckedFields room); *count set.
int32_t checked_fields(int32_t handle, CheckedField *fields, uint32_t *count);

// What a memo field holds: nothing (blanks, or the number 0), the number of a memo's first
// block (digits, blanks around them allowed), or anything else, which names no memo.
enum class MemoRef { kNone, kBlock, kBad };
MemoRef memo_reference(const uint8_t *field, uint32_t length, uint32_t *block);

// Which fields of a table with the given file id byte name memos, and what one holds in a
// record: M fields keep the block in digits, but in a Visual FoxPro table (ids 0x30 to 0x32)
// M, G and P fields of length 4 keep it as a 4-byte little-endian number, 0 or four blanks
// (as some writers leave it) for none.
bool is_memo_field(uint8_t file_id, const CheckedField &field);
MemoRef memo_field_reference(uint8_t file_id, const CheckedField &field, const uint8_t *record,
                             uint32_t *block);

// An engine buffer released when it goes out of scope.
struct CheckBuffer {
  uint8_t *bytes = nullptr;
  CheckBuffer() = default;
  CheckBuffer(const CheckBuffer &) = delete;
  CheckBuffer &operator=(const CheckBuffer &) = delete;
  ~CheckBuffer() {
    if (bytes != nullptr) engine_free(bytes);
  }
  int32_t alloc(size_t size) { return engine_alloc_as(size, &bytes); }
  // count items of size bytes each; ENOMEM when that passes what the address space holds.
  int32_t alloc(uint64_t count, size_t size) {
    if (count > SIZE_MAX / size) return ENOMEM;
    return alloc(static_cast<size_t>(count) * size);
  }
};

// A memo block map released when it goes out of scope.
struct CheckMemoMap {
  MemoBlockMap map{nullptr, 0};
  CheckMemoMap() = default;
  CheckMemoMap(const CheckMemoMap &) = delete;
  CheckMemoMap &operator=(const CheckMemoMap &) = delete;
  ~CheckMemoMap() { memo_block_map_release(&map); }
};

}  // namespace tavrin
