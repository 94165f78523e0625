// Four processes add records and keys to one table under LOCK_XB for a little over a second,
// trying again whenever the lock is refused. Afterwards the data file holds every record that
// any of them reported added, each once, and each index holds one key per record and is
// sound.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "index/index.h"
#include "lock/lock_fixture.h"
#include "lock/peer.h"

namespace tavrin_test {
namespace {

constexpr int kWriters = 4;
constexpr auto kRunFor = std::chrono::milliseconds(1200);
constexpr auto kGiveUpAfter = std::chrono::seconds(8);

// What one writer did: records added, or minus the code of a step that failed for another
// reason than a held lock.
struct Writer {
  Table table;
  std::string report_path;
  int base = 0;  // record numbers in the demo fields: base + 1, base + 2, ...
  int32_t conflicts = 0;

  int32_t run() {
    std::ofstream report(report_path);
    unsigned seed = static_cast<unsigned>(base);
    auto start = std::chrono::steady_clock::now();
    int32_t added = 0;
    for (;;) {
      auto elapsed = std::chrono::steady_clock::now() - start;
      if ((elapsed > kRunFor && added > 0) || elapsed > kGiveUpAfter) break;
      std::vector<LockPack> packs = {lock_pack(table.ssn), lock_pack(table.name)};
      int32_t position = list_call(LOCK_XB, &packs);
      if (position != 0) {
        int32_t rc = packs[std::abs(position) - 1].stat;
        if (rc != EAGAIN) return -rc;
        ++conflicts;
        usleep(50 + rand_r(&seed) % 400);
        continue;
      }
      int n = base + added + 1;
      int32_t recno = 0;
      if (int32_t rc = add_with_keys(table, n, &recno)) return -rc;
      if (list_call(UNLOCK_XB, &packs) != 0) return -packs[0].stat - packs[1].stat - 1;
      report << n << ' ' << recno << '\n';
      report.flush();
      ++added;
    }
    return added;
  }
};

class LockStress : public EngineTest {};

std::string field(const std::vector<uint8_t> &rec, size_t from, size_t len) {
  return std::string(rec.begin() + from, rec.begin() + from + len);
}

TEST_F(LockStress, FourProcessesAddUnderLocksAndLoseNothing) {
  Table t = table_in(dir_);
  ASSERT_EQ(0, create_table(&t));
  std::vector<Writer> writers(kWriters);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int w = 0; w < kWriters; ++w) {
    Writer *me = &writers[w];
    me->table = w % 2 == 0 ? t : on_other_mount(t);  // two machines, two writers each
    me->report_path = dir_.file("added-" + std::to_string(w));
    me->base = (w + 1) * 100000;
    peers.push_back(std::make_unique<Peer>(std::vector<Peer::Step>{
        [me] { return open_table(&me->table); }, [me] { return me->run(); },
        [me] { return me->conflicts; }, [me] { return close_table(&me->table); }}));
  }
  for (auto &p : peers) ASSERT_EQ(0, p->run(0));
  for (auto &p : peers) p->start(1);  // all at once
  int32_t conflicts = 0;
  for (auto &p : peers) {
    int32_t added = p->result();
    EXPECT_GT(added, 0) << "a writer failed with " << -added;
    conflicts += p->run(2);
    EXPECT_EQ(0, p->run(3));
  }
  EXPECT_GT(conflicts, 0) << "the writers never met";

  // What the writers reported: demo number -> record number.
  std::map<int, int32_t> reported;
  for (const Writer &w : writers) {
    std::ifstream in(w.report_path);
    int n = 0;
    int32_t recno = 0;
    while (in >> n >> recno) EXPECT_TRUE(reported.emplace(n, recno).second) << n;
  }

  ASSERT_EQ(0, open_table(&t));
  std::vector<LockPack> packs = {lock_pack(t.ssn, kShared, kShared),
                                 lock_pack(t.name, kShared, kShared)};
  ASSERT_EQ(0, list_call(LOCK_XB, &packs));
  int32_t count = data_state(t.data).records;
  EXPECT_EQ(static_cast<int32_t>(reported.size()), count);
  std::map<int32_t, std::vector<uint8_t>> records;
  std::set<std::string> ssns;
  for (int32_t r = 1; r <= count; ++r) {
    std::vector<uint8_t> rec(kDemoRecordLength);
    AccessPack get{GET_RECORD_XB, 0, t.data, r, rec.data(), nullptr, nullptr};
    ASSERT_EQ(0, engine_call(&get));
    EXPECT_TRUE(ssns.insert(field(rec, 1, 9)).second) << "record " << r << " twice";
    records[r] = rec;
  }
  for (const auto &[n, recno] : reported) {
    ASSERT_TRUE(records.count(recno)) << n;
    EXPECT_EQ(demo_record(n), records[recno]) << "record " << recno;
  }

  // One key per record in each index, pointing at the record it was built from.
  struct Index {
    int32_t handle;
    size_t from, len;
  };
  for (const Index &ix : {Index{t.ssn, 1, 9}, Index{t.name, 10, 16}}) {
    SCOPED_TRACE(ix.handle);
    std::set<int32_t> seen;
    uint8_t key[64] = {};
    AccessPack step{FIRST_KEY_XB, 0, ix.handle, 0, nullptr, key, nullptr};
    for (int32_t rc = engine_call(&step); rc == 0; rc = engine_call(&step)) {
      EXPECT_TRUE(seen.insert(step.recno).second) << "record " << step.recno;
      ASSERT_TRUE(records.count(step.recno)) << step.recno;
      EXPECT_EQ(field(records[step.recno], ix.from, ix.len),
                std::string(reinterpret_cast<char *>(key), ix.len));
      step.func = NEXT_KEY_XB;
    }
    EXPECT_EQ(static_cast<size_t>(count), seen.size());
    EXPECT_EQ(count, index_state(ix.handle).records);
    tavrin::IndexCheckReport report{};
    EXPECT_EQ(0, tavrin::check_index_file(ix.handle, &report))
        << report.problem << " at node " << report.bad_node;
  }
  EXPECT_EQ(0, list_call(UNLOCK_XB, &packs));
  EXPECT_EQ(0, close_table(&t));
}

}  // namespace
}  // namespace tavrin_test
