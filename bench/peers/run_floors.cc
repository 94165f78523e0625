// The floors the engines are measured against, for the bytes each workload moves:
//  - bytes floor: a writing workload's bytes written with one large sequential write, a
//    reading workload's bytes copied in memory one operation at a time, in the workload's
//    order (random for look-ups);
//  - per-op floor: one positional write or read of an operation's bytes per operation, at its
//    place in a file laid out one slot per operation (memos one 512-byte block apart).
// A writing floor ends with one fsync of its file, as each writing phase of the engine ends
// with a flush, which commits the files it wrote (the peers are run without syncs).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "peer_workloads.h"

namespace peers {

namespace {

using tavrin_bench::Clock;
using tavrin_bench::seconds_since;

bool is_memo(int w) { return w == kAddMemos || w == kReadMemos; }
bool is_random(int w) {
  return w == kStoreKeys || w == kEqualKeys || w == kGetEqual || w == kWalkRecords;
}

uint32_t unit_bytes(int w, uint64_t i) {
  switch (w) {
    case kAddRecords:
    case kGetEqual:
    case kWalkRecords:
      return kRecordLength;
    case kStoreKeys:
    case kEqualKeys:
    case kWalkKeys:
    case kWalkKeysBatched:
      return 12;  // key and record number
    case kReindex:
      return kKeyField + 4;
    case kInsertTwoIndexes:
      return kRecordLength + 2 * (kKeyField + 4);
    default:
      return memo_length(i);
  }
}

// Slot of operation i in the floor's file or memory image.
uint64_t slot_of(int w, uint64_t i, const std::vector<uint32_t> &order) {
  return is_random(w) ? order[i] : i;
}

uint64_t place_of(int w, uint64_t slot) {
  return is_memo(w) ? (slot + 1) * 512 + 8 : slot * unit_bytes(w, 0);
}

uint64_t image_size(int w, uint32_t n) { return place_of(w, n) + 512; }

}  // namespace

uint64_t payload_bytes(int w, uint32_t n) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += unit_bytes(w, i);
  return sum;
}

bool run_bytes_floor(const std::string &dir, uint32_t n, RunResult *r) {
  std::vector<uint32_t> order = lookup_order(n);
  for (int w = 0; w < kWorkloadCount; ++w) {
    if (!runs(w)) continue;
    if (workload_info(w).writes) {
      std::vector<uint8_t> bytes(payload_bytes(w, n), 'x');
      std::string name = dir + "/floor.bin";
      int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
      if (fd < 0) return false;
      auto start = Clock::now();
      bool ok = ::pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()) &&
                ::fsync(fd) == 0;
      r->t[w].seconds = seconds_since(start);
      ::close(fd);
      ::unlink(name.c_str());
      if (!ok) return false;
    } else {
      std::vector<uint8_t> image(image_size(w, n), 'x');
      uint8_t out[256];
      uint64_t sum = 0;
      auto start = Clock::now();
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t len = unit_bytes(w, i);
        std::memcpy(out, &image[place_of(w, slot_of(w, i, order))], len);
        asm volatile("" : : "r"(out) : "memory");
        sum += out[len - 1];
      }
      r->t[w].seconds = seconds_since(start);
      if (sum == 0) return false;
    }
  }
  return true;
}

bool run_per_op_floor(const std::string &dir, uint32_t n, RunResult *r) {
  std::vector<uint32_t> order = lookup_order(n);
  std::vector<uint8_t> bytes(256, 'x');
  for (int w = 0; w < kWorkloadCount; ++w) {
    if (!runs(w)) continue;
    bool writes = workload_info(w).writes;
    std::string name = dir + "/per_op.bin";
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return false;
    // Reads and scattered writes go to a file that holds every slot already.
    if (!writes || is_random(w)) {
      std::vector<uint8_t> image(image_size(w, n), 'x');
      if (::pwrite(fd, image.data(), image.size(), 0) != ssize_t(image.size())) return false;
      if (writes && ::fsync(fd) != 0) return false;  // the phase's fsync is its own writes
    }
    bool ok = true;
    auto start = Clock::now();
    for (uint32_t i = 0; i < n && ok; ++i) {
      uint32_t len = unit_bytes(w, i);
      off_t at = off_t(place_of(w, slot_of(w, i, order)));
      ok = (writes ? ::pwrite(fd, bytes.data(), len, at) : ::pread(fd, bytes.data(), len, at)) ==
           ssize_t(len);
    }
    if (ok && writes) ok = ::fsync(fd) == 0;
    r->t[w].seconds = seconds_since(start);
    ::close(fd);
    ::unlink(name.c_str());
    if (!ok) return false;
  }
  return true;
}

}  // namespace peers
