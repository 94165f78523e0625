// REINDEX_XB watched from a second thread: STAT_INDEX_XB reads the progress value without the
// engine mutex, and STAT_DATA_XB, STAT_INDEX_XB and STAT_HANDLE_XB poll files while another
// thread opens, rebuilds and closes them (run under ThreadSanitizer in CI).
#include <atomic>
#include <chrono>
#include <thread>

#include "composite/composite_fixture.h"

namespace tavrin_test {
namespace {

// A compare routine for sort code 10, slow enough to watch: bytes in order after a spin.
uint8_t g_highest[64];
// Called with two null pointers it returns no order but the address of g_highest. memcmp compares
// unsigned bytes, so once that buffer holds 0xFF no key sorts above it.
intptr_t slow_compare(const void *a, const void *b, int32_t len, int32_t) {
  if (a == nullptr && b == nullptr) return reinterpret_cast<intptr_t>(g_highest);
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
  while (std::chrono::steady_clock::now() < until) {
  }
  return std::memcmp(a, b, static_cast<size_t>(len));
}

class ReindexThreadedTest : public CompositeTest {};

TEST_F(ReindexThreadedTest, ProgressRisesFrom1To99AndEndsAt0) {
  // Filled before the routine is registered: static storage starts as zeros, which would sort
  // lowest.
  std::memset(g_highest, 0xFF, sizeof g_highest);
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 6000; ++i) {
    char ssn[16];
    // 6007 is prime and greater than 5999, so the 6000 numbers are distinct but out of order: i =
    // 0, 1, 2, 3, 4 give 0, 1912, 3824, 5736, 1641.
    std::snprintf(ssn, sizeof ssn, "%09d", (i * 7919) % 6007);
    records.push_back(record_with_ssn(i + 1, ssn));
  }
  make_data(records);
  set_sysvar(10, reinterpret_cast<intptr_t>(slow_compare));
  ASSERT_EQ(0, make_index("SSN", 10));
  set_sysvar(XB_SV_REINDEX_BUFFER, 49152);  // several runs
  set_sysvar(XB_SV_REINDEX_FILL, 10);       // many levels

  std::atomic<bool> done{false};
  // A plain int will do: the worker writes it before it ends, and this thread reads it after
  // join().
  int32_t rc = -1;
  std::thread worker([&] {
    rc = reindex();
    done.store(true);
  });
  std::vector<int32_t> seen;
  while (!done.load()) {
    StatIndexPack p{};
    p.func = STAT_INDEX_XB;
    p.handle = index_;
    ASSERT_EQ(0, engine_call(&p));
    // Zeros, sampled before or after the rebuild, are dropped, and so are repeats: 0, 1, 1, 4, 0
    // leaves 1, 4. A fall such as 5, 3 is kept, so the strict comparison below catches it.
    if (p.progress != 0 && (seen.empty() || seen.back() != p.progress)) seen.push_back(p.progress);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  worker.join();
  ASSERT_EQ(0, rc);
  EXPECT_EQ(0, stat_index().progress);
  ASSERT_GE(seen.size(), 5u) << "too few values seen to judge";
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i], 1);
    EXPECT_LE(seen[i], 99);
    if (i > 0) {
      EXPECT_GT(seen[i], seen[i - 1]);
    }
  }
  EXPECT_EQ(6000, stat_index().key_count);
  check();
}

TEST_F(ReindexThreadedTest, StatReadersRunBesideOpenRebuildAndClose) {
  std::vector<std::vector<uint8_t>> records;
  // 37 shares no factor with 2000, so the arguments are 1 to 2000 once each, shuffled: 1, 38, 75
  // and so on.
  for (int i = 0; i < 2000; ++i) records.push_back(demo_record((i * 37) % 2000 + 1));
  make_data(records);
  ASSERT_EQ(0, make_index("SSN"));
  ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, index_));
  ASSERT_EQ(0, by_handle(CLOSE_DATA_XB, data_));
  std::string data_name = path("T.DBF"), index_name = path("T.IX3");

  std::atomic<int32_t> data{0}, index{0};
  std::atomic<bool> done{false};
  std::thread poller([&] {
    long reads = 0;
    while (!done.load()) {
      // The values may be 0, unopened or closed since they were loaded, so a failing call is
      // expected here and its result is merely tested, not asserted.
      for (int32_t h : {data.load(), index.load(), data.load() + 1, 5}) {
        HandlePack hp{STAT_HANDLE_XB, 0, h, 0};
        engine_call(&hp);
        StatDataPack sd{};
        sd.func = STAT_DATA_XB;
        sd.handle = h;
        if (engine_call(&sd) == 0) reads += sd.record_count;
        StatIndexPack si{};
        si.func = STAT_INDEX_XB;
        si.handle = h;
        if (engine_call(&si) == 0) reads += si.key_count + si.progress + si.key_length;
      }
    }
    EXPECT_GE(reads, 0);
  });
  for (int round = 0; round < 25; ++round) {
    OpenDataPack od{OPEN_DATA_XB, 0, 0, data_name.c_str(), 66};
    ASSERT_EQ(0, engine_call(&od));
    // Published as soon as the open returns, so the poller can query the file during the index
    // open and rebuild.
    data.store(od.handle);
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index_name.c_str(), 66, od.handle};
    ASSERT_EQ(0, engine_call(&oi));
    index.store(oi.handle);
    EXPECT_EQ(0, reindex(oi.handle));
    // Cleared before the close, yet a pass that has already loaded the handle may still use it
    // while the file closes.
    index.store(0);
    EXPECT_EQ(0, by_handle(CLOSE_INDEX_XB, oi.handle));
    data.store(0);
    EXPECT_EQ(0, by_handle(CLOSE_DATA_XB, od.handle));
  }
  // Must come before join(), since the poller loops until it sees this.
  done.store(true);
  poller.join();
}

}  // namespace
}  // namespace tavrin_test
