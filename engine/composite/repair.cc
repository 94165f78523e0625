// Repairs of files left by a crash or damaged by another program: the record count set to
// the whole records the file holds, identical records found, the memo free chain rebuilt
// from the records' memo references. Indexes are rebuilt with reindex_index.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "composite/check.h"
#include "core/engine_state.h"
#include "data/data.h"
#include "memo/memo.h"
#include "os/os.h"

namespace tavrin {

namespace {

// FNV-1a over a record's bytes.
uint32_t record_hash(const uint8_t *bytes, uint32_t length) {
  // The unsigned multiplication wraps modulo 2^32, as FNV-1a needs. Different records can share a
  // hash, so an equal hash only picks candidates and same_records decides.
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

// Sorted by hash and then by record number, these entries put possible duplicates next to each
// other.
struct HashedRecord {
  uint32_t hash;
  uint32_t recno;
};

// first is the lowest-numbered record with the same bytes, second a later copy; a record appears
// as second at most once.
struct DuplicatePair {
  uint32_t first;
  uint32_t second;
};

// Whether records a and b hold the same bytes; false when either cannot be read.
bool same_records(int32_t handle, uint32_t a, uint32_t b, uint8_t *one, uint8_t *two,
                  uint32_t length) {
  return read_record(handle, a, one) == 0 && read_record(handle, b, two) == 0 &&
         std::memcmp(one, two, length) == 0;
}

}  // namespace

// Sets the header's count against the whole records measured in the file, so at most one of
// orphans and missing is nonzero: a header of 10 with 12 whole records gives 2 orphans, a header
// of 12 with 10 gives 2 missing. *survey is written only on success.
int32_t survey_data(int32_t handle, XbDataSurvey *survey) {
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  DataTail t{};
  if (int32_t rc = measure_data_tail(handle, block, true, &t)) return rc;
  XbDataSurvey s{};
  s.header_count = data_record_count(block);
  s.whole_records = t.whole_records;
  s.torn_bytes = t.torn_bytes;
  s.orphans = s.whole_records > s.header_count ? s.whole_records - s.header_count : 0;
  s.missing = s.header_count > s.whole_records ? s.header_count - s.whole_records : 0;
  // Both conditions are needed: with matching counts but no end byte the tail is still unsound,
  // and repair_records rewrites it.
  s.tail_sound = t.end_byte && s.whole_records == s.header_count ? 1 : 0;
  *survey = s;
  return 0;
}

// Orphans need a decision: unless flags equals exactly one of the two choices, the call returns
// before it changes anything. Without orphans flags has no effect on the count.
int32_t repair_records(int32_t handle, uint32_t flags, XbDataRepair *repair) {
  assert(engine_mutex_held());
  XbDataSurvey s{};
  if (int32_t rc = survey_data(handle, &s)) return rc;
  bool keep = flags == XB_REPAIR_KEEP_ORPHANS, cut = flags == XB_REPAIR_CUT_ORPHANS;
  if (s.orphans != 0 && !keep && !cut) return XB_ORPHANS_UNDECIDED;
  XbDataRepair r{};
  r.count_before = s.header_count;
  r.torn_bytes = s.torn_bytes;
  // With 10 in the header and 12 whole records, cutting gives 10 and keeping gives 12. Missing
  // records leave no choice: 12 in the header and 10 whole gives 10.
  r.count_after = s.orphans != 0 && cut ? s.header_count : s.whole_records;
  r.orphans_kept = keep ? s.orphans : 0;
  r.orphans_cut = cut ? s.orphans : 0;
  if (!s.tail_sound) {
    DataControlBlock *block = nullptr;
    if (int32_t rc = lookup_data(handle, &block)) return rc;
    // The header write puts 0x1A behind the last record counted and cuts the file there.
    set_data_record_count(block, r.count_after);
    state_set(&block->state, XB_STATE_CHANGED);
    if (int32_t rc = flush_data_header(handle)) return rc;
    r.tail_rewritten = 1;
  }
  *repair = r;
  return 0;
}

// Hashes every record, compares bytes only within runs of equal hashes, and calls the sink once
// all comparing is done, in ascending order of the later record. Copies at 2, 5 and 9 are reported
// as (2, 5) and (2, 9). A null sink just counts; after a failed read or allocation *pairs stays 0.
int32_t find_duplicate_records(int32_t handle, XbDuplicateSink sink, void *context,
                               uint32_t *pairs) {
  assert(engine_mutex_held());
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  uint32_t count = data_record_count(block), length = data_record_length(block);
  *pairs = 0;
  if (count < 2) return 0;
  CheckBuffer hashed, found, one, two;
  if (int32_t rc = hashed.alloc(count, sizeof(HashedRecord))) return rc;
  // Each record adds at most one pair, as the later one, so count entries are enough.
  if (int32_t rc = found.alloc(count, sizeof(DuplicatePair))) return rc;
  if (int32_t rc = one.alloc(length)) return rc;
  if (int32_t rc = two.alloc(length)) return rc;
  HashedRecord *h = reinterpret_cast<HashedRecord *>(hashed.bytes);
  for (uint32_t recno = 1; recno <= count; ++recno) {
    // A failed read ends the call here, while in same_records it merely counts as no match.
    if (int32_t rc = read_record(handle, recno, one.bytes)) return rc;
    h[recno - 1] = HashedRecord{record_hash(one.bytes, length), recno};
  }
  // The tie-break on record number makes i < j within a run mean a lower record number, which the
  // pairing below relies on.
  std::sort(h, h + count, [](const HashedRecord &a, const HashedRecord &b) {
    return a.hash != b.hash ? a.hash < b.hash : a.recno < b.recno;
  });
  DuplicatePair *p = reinterpret_cast<DuplicatePair *>(found.bytes);
  uint32_t n = 0;
  for (uint32_t group = 0; group < count;) {
    uint32_t end = group + 1;
    while (end < count && h[end].hash == h[group].hash) ++end;
    for (uint32_t j = group + 1; j < end; ++j) {
      // Searching from the start of the run and stopping at the first match pairs each copy with
      // its earliest equal, not with the copy just before it. Records that merely share the hash
      // are passed over.
      for (uint32_t i = group; i < j; ++i) {
        if (same_records(handle, h[i].recno, h[j].recno, one.bytes, two.bytes, length)) {
          p[n++] = DuplicatePair{h[i].recno, h[j].recno};
          break;
        }
      }
    }
    group = end;
  }
  // The pairs were found in hash order, which means nothing to the caller; second is unique, so
  // this order is unambiguous.
  std::sort(p, p + n, [](const DuplicatePair &a, const DuplicatePair &b) {
    return a.second < b.second;
  });
  for (uint32_t i = 0; i < n; ++i) {
    if (sink != nullptr) sink(context, p[i].first, p[i].second);
  }
  *pairs = n;
  return 0;
}

// Two maps are kept: firsts holds the starting blocks already met, so a shared memo counts once,
// and used holds every block a good reference covers. The chain is rebuilt from used only after
// all records were read, so an earlier failure returns before that step.
int32_t rebuild_memo_chain(int32_t handle, XbMemoRepair *repair) {
  assert(engine_mutex_held());
  DataControlBlock *block = nullptr;
  if (int32_t rc = lookup_data(handle, &block)) return rc;
  if (block->memo_handle == 0) return XB_NO_MEMO_FILE;
  CheckedField fields[kMaxCheckedFields];
  uint32_t field_count = 0;
  if (int32_t rc = checked_fields(handle, fields, &field_count)) return rc;
  CheckMemoMap used, firsts;
  if (int32_t rc = memo_block_map_create(block, &used.map)) return rc;
  if (int32_t rc = memo_block_map_create(block, &firsts.map)) return rc;
  CheckBuffer record;
  if (int32_t rc = record.alloc(data_record_length(block))) return rc;
  XbMemoRepair r{};
  memo_block_mark(&used.map, 0);  // the header's
  uint32_t count = data_record_count(block);
  for (uint32_t recno = 1; recno <= count; ++recno) {
    if (int32_t rc = read_record(handle, recno, record.bytes)) return rc;
    for (uint32_t i = 0; i < field_count; ++i) {
      if (!is_memo_field(block->header[0], fields[i])) continue;
      uint32_t first = 0, span = 0;
      MemoRef ref = memo_field_reference(block->header[0], fields[i], record.bytes, &first);
      if (ref == MemoRef::kNone) continue;
      // A bad reference is counted but marks no blocks, and the scan goes on with the next field.
      if (ref == MemoRef::kBad || memo_run_span(block, first, &span) != 0) {
        ++r.bad_references;
        continue;
      }
      if (!memo_block_mark(&firsts.map, first)) continue;  // named before: counted once
      ++r.memos;
      // The 64-bit sum keeps a run ending near 2^32 from wrapping. Overlapping runs count shared
      // blocks once: 8 to 10 and then 10 to 11 make 4 used blocks.
      for (uint64_t b = first; b < uint64_t{first} + span; ++b) {
        if (memo_block_mark(&used.map, static_cast<uint32_t>(b))) ++r.used_blocks;
      }
    }
  }
  MemoChainRebuild chain{};
  if (int32_t rc = memo_rebuild_free_chain(block, used.map, &chain)) return rc;
  r.free_runs = chain.runs;
  r.free_blocks = chain.blocks;
  r.chain_rebuilt = chain.has_chain ? 1 : 0;
  *repair = r;
  return 0;
}

}  // namespace tavrin
