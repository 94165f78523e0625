// REINDEX_XB: the tree it writes (sound, in key order, byte for byte the same on every run and
// with the merge scanning every run), node fill, duplicates, the empty cases, the pack list,
// the refused configurations, and what a failure leaves: no work file, no work buffer,
// progress 0, the index as it was or empty, never a broken tree under a sound header.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "composite/composite_fixture.h"
#include "composite/composite_int.h"
#include "os/byte_order.h"
#include "os/os.h"

extern "C" void tavrin_exit_routine(void);

namespace tavrin_test {
namespace {

uint32_t header_field(const std::vector<uint8_t> &file, uint32_t at) { return u32_at(file, at); }

class ReindexTest : public CompositeTest {
 protected:
  void SetUp() override {
    CompositeTest::SetUp();
    work_ = dir_.file("work");
    ASSERT_EQ(0, mkdir(work_.c_str(), 0777));
    set_sysvar(XB_SV_WORK_DIR, reinterpret_cast<intptr_t>(work_.c_str()));
  }
  void TearDown() override {
    tavrin::set_reindex_merge_by_scan(false);
    CompositeTest::TearDown();
  }
  std::vector<uint8_t> index_bytes(const char *name = "T.IX3") { return read_file(path(name)); }
  void expect_no_work_file() { EXPECT_EQ(std::vector<std::string>{}, files_in(work_)); }
  void expect_idle() {
    EXPECT_EQ(0, stat_index().progress);
    expect_no_work_file();
  }
  std::string work_;

 public:
  template <size_t N>
  int run_sweep(const tavrin::OsOp (&ops)[N], const std::vector<uint8_t> &old, uint32_t old_keys,
                const std::vector<uint8_t> &rebuilt, uint32_t new_keys);
};

template <size_t N>
int ReindexTest::run_sweep(const tavrin::OsOp (&ops)[N], const std::vector<uint8_t> &old,
                           uint32_t old_keys, const std::vector<uint8_t> &rebuilt,
                           uint32_t new_keys) {
  using tavrin::OsOp;
  std::string file = path("T.IX3");
  int faults = 0;
  for (OsOp op : ops) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << " call " << nth);
      write_file(file, old);
      OpenIndexPack o{OPEN_INDEX_XB, 0, 0, file.c_str(), 66, data_};
      EXPECT_EQ(0, engine_call(&o));
      if (o.stat != 0) return faults;
      index_ = o.handle;
      int balance = alloc_balance();
      tavrin::os_fault_arm(op, nth, EIO);
      int32_t rc = reindex();
      bool hit = tavrin::os_fault_hits() > 0;
      tavrin::os_fault_disarm();
      EXPECT_EQ(balance, alloc_balance());
      EXPECT_EQ(0, stat_index().progress);
      if (op != OsOp::kDelete) expect_no_work_file();
      for (const std::string &left : files_in(work_)) std::remove((work_ + "/" + left).c_str());
      if (!hit) {
        EXPECT_EQ(0, rc);
        EXPECT_EQ(rebuilt, index_bytes());
        EXPECT_EQ(0, by_handle(CLOSE_INDEX_XB, index_));
        break;
      }
      ++faults;
      EXPECT_EQ(EIO, rc);
      // The live block and the file on disk hold the same sound tree.
      tavrin::IndexCheckReport report = check();
      EXPECT_TRUE(report.keys == 0 || report.keys == new_keys ||
                  (report.keys == old_keys && index_bytes() == old))
          << report.keys;
      OpenIndexPack again{OPEN_INDEX_XB, 0, 0, file.c_str(), 66, data_};
      EXPECT_EQ(0, engine_call(&again));
      EXPECT_EQ(report.keys, check(again.handle).keys);
      EXPECT_EQ(0, by_handle(CLOSE_INDEX_XB, again.handle));
      by_handle(CLOSE_INDEX_XB, index_);
      if (nth >= 400) {
        ADD_FAILURE() << "the fault never stopped firing";
        return faults;
      }
    }
  }
  return faults;
}

// Records whose SSN holds the numbers given, in that order.
std::vector<std::vector<uint8_t>> records_of(const std::vector<int> &numbers) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < numbers.size(); ++i) {
    char ssn[16];
    std::snprintf(ssn, sizeof ssn, "%09d", numbers[i]);
    out.push_back(record_with_ssn(static_cast<int>(i + 1), ssn));
  }
  return out;
}

std::vector<int> shuffled(int n, uint32_t seed) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i * 7;
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

// ---- The tree written ------------------------------------------------------------------------

struct Build {
  const char *name;
  int records;
  int distinct;           // 0: every key different; else records share this many values
  const char *expr;
  int32_t sort_field;
  int32_t node_size;
  intptr_t fill;          // system variable 34
  intptr_t buffer;        // system variable 33
};

void PrintTo(const Build &b, std::ostream *os) { *os << b.name; }

// Records of the demo table whose LNAME repeats `distinct` values (upper and lower case mixed,
// which sort code 2 takes as equal) and whose SSN is unique, in shuffled order.
std::vector<std::vector<uint8_t>> build_records(const Build &b) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<int> order = shuffled(b.records, 5);
  for (int i = 0; i < b.records; ++i) {
    char ssn[16];
    std::snprintf(ssn, sizeof ssn, "%09d", order[i]);
    std::vector<uint8_t> r = record_with_ssn(i + 1, ssn);
    if (b.distinct > 0) {
      int v = order[i] % b.distinct;
      std::string text = std::string(v % 2 ? "name" : "NAME") + std::to_string(v / 2);
      text.resize(16, ' ');
      std::memcpy(r.data() + 10, text.data(), 16);
    }
    out.push_back(r);
  }
  return out;
}

constexpr int32_t kDups = 1 << 16;
const Build kBuilds[] = {
    {"one run, full nodes", 500, 0, "SSN", 1, 512, 100, 0},
    {"one run, 2048-byte nodes at 60 percent", 3000, 0, "SSN", 1, 2048, 60, 0},
    {"eleven runs of long keys", 3000, 0, "LNAME+FNAME+SSN+HIRED+DEPT", 1, 512, 100, 49152},
    {"runs with duplicates across them", 3000, 37, "LNAME+FNAME+HIRED+DEPT", 1 | kDups, 512, 100,
     49152},
    {"collation, duplicates differing in case", 2500, 9, "LNAME+FNAME+HIRED+DEPT", 2 | kDups,
     1024, 75, 49152},
    {"two keys a node, nine levels", 800, 0, "SSN", 1, 512, 7, 0},
};

class ReindexBuildTest : public ReindexTest, public ::testing::WithParamInterface<Build> {};

TEST_P(ReindexBuildTest, WritesASoundTreeTheSameOnEveryRun) {
  const Build &b = GetParam();
  make_data(build_records(b));
  ASSERT_EQ(0, make_index(b.expr, b.sort_field, b.node_size));
  set_sysvar(XB_SV_REINDEX_FILL, b.fill);
  set_sysvar(XB_SV_REINDEX_BUFFER, b.buffer);
  ASSERT_EQ(0, reindex());
  expect_idle();
  tavrin::IndexCheckReport report = check();
  EXPECT_EQ(static_cast<uint32_t>(b.records), report.keys);
  EXPECT_EQ(0u, report.free_nodes);

  // Walks in key order: each record once; equal keys carry enumerators 0, 1, 2, ...
  auto keys = walk_keys();
  ASSERT_EQ(static_cast<size_t>(b.records), keys.size());
  std::vector<uint32_t> recnos;
  for (const auto &k : keys) recnos.push_back(k.second);
  std::sort(recnos.begin(), recnos.end());
  for (int i = 0; i < b.records; ++i) ASSERT_EQ(static_cast<uint32_t>(i + 1), recnos[i]);
  if (b.sort_field & kDups) {
    std::map<std::string, int> next_enumerator;
    for (const auto &k : keys) {
      std::string value = k.first.substr(0, k.first.size() - 2);
      int got = (static_cast<uint8_t>(k.first[k.first.size() - 2]) << 8) |
                static_cast<uint8_t>(k.first.back());
      if (b.sort_field & 2) std::transform(value.begin(), value.end(), value.begin(), ::toupper);
      EXPECT_EQ(next_enumerator[value]++, got) << value;
    }
  }

  // The file ends behind the root; the header names it; nothing is free.
  std::vector<uint8_t> first = index_bytes();
  uint32_t root = header_field(first, 8);
  EXPECT_EQ(1024u + root * b.node_size, first.size());
  EXPECT_EQ(static_cast<uint32_t>(b.records), header_field(first, 12));
  EXPECT_EQ(0u, header_field(first, 16));
  EXPECT_EQ(root + 1, header_field(first, 20));

  // Again, and with the merge scanning every run: the same bytes.
  ASSERT_EQ(0, reindex());
  EXPECT_EQ(first, index_bytes());
  tavrin::set_reindex_merge_by_scan(true);
  ASSERT_EQ(0, reindex());
  EXPECT_EQ(first, index_bytes());
  expect_idle();
}

INSTANTIATE_TEST_SUITE_P(Builds, ReindexBuildTest, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<Build> &info) {
                           std::string s = info.param.name;
                           for (char &c : s) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return s;
                         });

TEST_F(ReindexTest, LeavesHoldTheFillAndTheRootTheirLastKeys) {
  // 17-byte keys in 512-byte nodes: 20 keys a node; at 50 percent leaves are written with 10
  // and keep 9 once the parent took the last one.
  make_data(records_of(shuffled(100, 3)));
  ASSERT_EQ(0, make_index("SUBSTR(LNAME,1,8)+SSN"));
  set_sysvar(XB_SV_REINDEX_FILL, 50);
  ASSERT_EQ(0, reindex());
  check();
  std::vector<uint8_t> f = index_bytes();
  ASSERT_EQ(1024u + 11 * 512, f.size());
  EXPECT_EQ(11u, header_field(f, 8));
  EXPECT_EQ(20u, header_field(f, 28));
  auto keys = walk_keys();
  const uint32_t k = 17, e = k + 8;
  for (uint32_t leaf = 1; leaf <= 10; ++leaf) {
    SCOPED_TRACE(leaf);
    const uint8_t *node = f.data() + 1024 + (leaf - 1) * 512;
    EXPECT_EQ(9, node[0]);
    for (uint32_t i = 0; i <= 9; ++i) {
      EXPECT_EQ(0u, u32_at(f, 1024 + (leaf - 1) * 512 + (i == 0 ? 1 : 5 + (i - 1) * e + k + 4)));
    }
    for (uint32_t i = 0; i < 9; ++i) {
      EXPECT_EQ(keys[(leaf - 1) * 10 + i].first,
                std::string(reinterpret_cast<const char *>(node + 5 + i * e), k));
    }
    EXPECT_TRUE(std::all_of(node + 5 + 9 * e, node + 512, [](uint8_t b) { return b == 0; }));
  }
  const size_t root = 1024 + 10 * 512;
  EXPECT_EQ(10, f[root]);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(i + 1, u32_at(f, root + (i == 0 ? 1 : 5 + (i - 1) * e + k + 4)));
    EXPECT_EQ(keys[i * 10 + 9].first,
              std::string(reinterpret_cast<const char *>(f.data() + root + 5 + i * e), k));
    EXPECT_EQ(keys[i * 10 + 9].second, u32_at(f, root + 5 + i * e + k));
  }
  EXPECT_EQ(0u, u32_at(f, root + 5 + 9 * e + k + 4));  // the highest key's right link
}

TEST_F(ReindexTest, OneLeafIsTheRootAndAnEmptyTableGivesAHeaderAlone) {
  make_data(records_of({30, 10, 20}));
  ASSERT_EQ(0, make_index("SSN"));
  ASSERT_EQ(0, reindex());
  std::vector<uint8_t> f = index_bytes();
  ASSERT_EQ(1024u + 512, f.size());
  EXPECT_EQ(1u, header_field(f, 8));
  EXPECT_EQ(3, f[1024]);
  EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{
                {"000000010", 2}, {"000000020", 3}, {"000000030", 1}}),
            walk_keys());

  ASSERT_EQ(0, by_handle(ZAP_DATA_XB, data_));
  set_sysvar(XB_SV_WORK_DIR, reinterpret_cast<intptr_t>("/nonexistent/dir"));  // no work file
  ASSERT_EQ(0, reindex());
  f = index_bytes();
  ASSERT_EQ(1024u, f.size());
  EXPECT_EQ(0u, header_field(f, 8));
  EXPECT_EQ(0u, header_field(f, 12));
  EXPECT_EQ(0u, header_field(f, 16));
  EXPECT_EQ(1u, header_field(f, 20));
  check();
  EXPECT_EQ(0, stat_index().progress);
}

TEST_F(ReindexTest, MarkedRecordsGetNoKey) {
  std::vector<std::vector<uint8_t>> records = records_of({5, 4, 3, 2, 1});
  records[1][0] = '*';
  records[3][0] = '*';
  make_data(records);
  ASSERT_EQ(0, make_index("SSN"));
  set_sysvar(XB_SV_RECORD_MARK, '*');
  ASSERT_EQ(0, reindex());
  EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{
                {"000000001", 5}, {"000000003", 3}, {"000000005", 1}}),
            walk_keys());

  for (auto &r : records) r[0] = '*';
  ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, index_));
  ASSERT_EQ(0, by_handle(CLOSE_DATA_XB, data_));
  make_data(records, "ALL.DBF");
  ASSERT_EQ(0, make_index("SSN", 1, 512, "ALL.IX3"));
  ASSERT_EQ(0, reindex());
  std::vector<uint8_t> f = index_bytes("ALL.IX3");
  EXPECT_EQ(1024u, f.size());
  EXPECT_EQ(0u, header_field(f, 8));
  EXPECT_EQ(0, stat_index().key_count);
  expect_idle();
}

TEST_F(ReindexTest, EqualKeysGetEnumeratorsOrEndTheRebuild) {
  make_data(records_of({7, 3, 7, 1, 7}));
  ASSERT_EQ(0, make_index("SSN", 1 | kDups));
  ASSERT_EQ(0, reindex());
  auto keys = walk_keys();
  ASSERT_EQ(5u, keys.size());
  std::vector<uint32_t> sevens;
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(std::string("000000007") + char(0) + char(i - 2), keys[i].first);
    sevens.push_back(keys[i].second);
  }
  const uint32_t second = sevens[1];  // the second of them in merge order
  std::sort(sevens.begin(), sevens.end());
  EXPECT_EQ((std::vector<uint32_t>{1, 3, 5}), sevens);

  // Without duplicates: 8502, and the second of the equal keys (the same run sorted the same
  // way) is the current key.
  ASSERT_EQ(0, make_index("SSN", 1, 512, "U.IX3"));
  ASSERT_EQ(XB_KEY_EXISTS, reindex());
  std::vector<uint8_t> key(9, 0);
  AccessPack p{CURRENT_KEY_XB, 0, index_, 0, nullptr, key.data(), nullptr};
  ASSERT_EQ(0, engine_call(&p));
  EXPECT_EQ("000000007", std::string(key.begin(), key.end()));
  EXPECT_EQ(second, static_cast<uint32_t>(p.recno));
  expect_idle();
}

TEST_F(ReindexTest, WorkBufferSizes) {
  const std::pair<intptr_t, uint32_t> cases[] = {
      {0, 147456}, {1, 49152}, {49151, 49152}, {100000, 98304}, {393216, 393216}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    set_sysvar(XB_SV_REINDEX_BUFFER, c.first);
    EXPECT_EQ(c.second, tavrin::reindex_work_buffer_size());
  }
}

// ---- The pack list ---------------------------------------------------------------------------

TEST_F(ReindexTest, APackListStopsAtTheFailingPack) {
  make_data(records_of({2, 1}));
  ASSERT_EQ(0, make_index("SSN", 1, 512, "A.IX3"));
  int32_t first = index_;
  std::string unbound = path("A.IX3");
  OpenIndexPack o{OPEN_INDEX_XB, 0, 0, unbound.c_str(), 66, -1};
  ASSERT_EQ(0, engine_call(&o));
  AccessPack third{0, 4242, first, 0, nullptr, nullptr, nullptr};
  AccessPack second{0, 4242, o.handle, 0, nullptr, nullptr, &third};
  AccessPack head{REINDEX_XB, 4242, first, 0, nullptr, nullptr, &second};
  EXPECT_EQ(2, engine_call(&head));
  EXPECT_EQ(0, head.stat);
  EXPECT_EQ(XB_NO_DATA_FILE, second.stat);
  EXPECT_EQ(4242, third.stat);
  EXPECT_EQ(2, stat_index(first).key_count);
  ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, o.handle));

  // 257 packs: the first 256 rebuilt, then 8309 in pack 257.
  std::vector<AccessPack> list(257, AccessPack{0, 4242, first, 0, nullptr, nullptr, nullptr});
  for (size_t i = 0; i + 1 < list.size(); ++i) list[i].next = &list[i + 1];
  list[0].func = REINDEX_XB;
  EXPECT_EQ(257, engine_call(list.data()));
  EXPECT_EQ(0, list[255].stat);
  EXPECT_EQ(XB_LIST_TOO_LONG, list[256].stat);
  expect_no_work_file();
}

// ---- Refused configurations ------------------------------------------------------------------

int32_t no_parser(DataControlBlock *, IndexControlBlock *, int32_t *len) {
  *len = 0;
  return 0;
}

TEST_F(ReindexTest, RefusedConfigurationsLeaveTheIndexAsItWas) {
  make_data(records_of(shuffled(300, 9)));
  ASSERT_EQ(0, make_index("SSN"));
  ASSERT_EQ(0, reindex());
  const std::vector<uint8_t> before = index_bytes();
  std::string long_dir(251, 'd');
  struct Case {
    const char *what;
    int item;
    intptr_t value;
    int32_t code;
  };
  const Case cases[] = {
      {"a fill below two entries a node", XB_SV_REINDEX_FILL, 3, XB_SORT_BUFFER_SMALL},
      {"a work directory too long for the name", XB_SV_WORK_DIR,
       reinterpret_cast<intptr_t>(long_dir.c_str()), XB_NAME_TOO_LONG},
      {"a work directory that is not there", XB_SV_WORK_DIR,
       reinterpret_cast<intptr_t>("/nonexistent/dir"), ENOENT},
      {"no key-expression parser", XB_SV_KEY_PARSER, 0, XB_NO_KEY_PARSER},
      {"a parser giving length 0", XB_SV_KEY_PARSER, reinterpret_cast<intptr_t>(no_parser),
       XB_BAD_KEY_LENGTH},
      {"no key builder", XB_SV_KEY_BUILDER, 0, XB_NO_KEY_BUILDER},
      {"no compare routine", 1, 0, XB_BAD_SORT_FUNCTION},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    intptr_t old = set_sysvar(c.item, c.value);
    EXPECT_EQ(c.code, reindex());
    set_sysvar(c.item, old);
    EXPECT_EQ(before, index_bytes());
    EXPECT_EQ(300, stat_index().key_count);
    check();
    expect_idle();
  }
}

// A data file of one 64-character field: 64-byte keys, 68-byte sort entries.
std::vector<uint8_t> wide_fields(uint32_t length) {
  return field_list({descriptor("NAME", 'C', length)});
}
std::vector<std::vector<uint8_t>> wide_records(int n, uint32_t length) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> r(length + 1, ' ');
    std::string text = std::to_string((i * 7919) % 100003);
    std::memcpy(r.data() + 1, text.data(), text.size());
    out.push_back(r);
  }
  return out;
}

TEST_F(ReindexTest, WorkAreaShortagesAreRefused) {
  set_sysvar(XB_SV_REINDEX_BUFFER, 49152);  // a work area of 48128 bytes, a key area of 32000
  {
    SCOPED_TRACE("a record longer than half the key area");
    make_data(wide_records(3, 16000), "LONG.DBF", wide_fields(16000));
    ASSERT_EQ(0, make_index("SUBSTR(NAME,1,8)", 1, 512, "LONG.IX3"));
    EXPECT_EQ(XB_SORT_BUFFER_SMALL, reindex());
    expect_idle();
  }
  {
    SCOPED_TRACE("a merge with less than one entry a run buffer");
    // Blocks of 246 records, runs of 246 entries: 300 runs leave 50 bytes a run buffer.
    make_data(wide_records(300 * 246, 64), "WIDE.DBF", wide_fields(64));
    ASSERT_EQ(0, make_index("NAME", 1, 512, "WIDE.IX3"));
    EXPECT_EQ(XB_MERGE_BUFFER_SMALL, reindex());
    expect_idle();
  }
  {
    SCOPED_TRACE("65536 runs or more");
    // A damaged record count: one 15000-byte record a block, 469 a run.
    std::string name = path("MANY.DBF");
    make_data(wide_records(2, 15000), "MANY.DBF", wide_fields(15000));
    ASSERT_EQ(0, by_handle(CLOSE_DATA_XB, data_));
    std::vector<uint8_t> bytes = read_file(name);
    bytes[4] = bytes[5] = bytes[6] = 0xFF;
    bytes[7] = 0x01;
    write_file(name, bytes);
    OpenDataPack o{OPEN_DATA_XB, 0, 0, name.c_str(), 66};
    ASSERT_EQ(0, engine_call(&o));
    data_ = o.handle;
    ASSERT_EQ(0, make_index("SUBSTR(NAME,1,64)", 1, 512, "MANY.IX3"));
    EXPECT_EQ(XB_SORT_TOO_MANY_RUNS, reindex());
    expect_idle();
  }
}

// ---- Faults ----------------------------------------------------------------------------------

// Rebuilds of the index file T.IX3, written as old before each, with a fault at each call of
// each file operation in turn, until a rebuild passes every call of the operation. Each
// failure gives its code and leaves no work file, no work buffer and progress 0; the live
// block and the file on disk, reopened, hold the same sound tree: the old one untouched,
// none, or (a failure after the new header was written) the new one of new_keys keys. Gives
// the number of faults that fired.
int sweep_faults(ReindexTest &t, const std::vector<uint8_t> &old, uint32_t old_keys,
                 const std::vector<uint8_t> &rebuilt, uint32_t new_keys) {
  using tavrin::OsOp;
  const OsOp ops[] = {OsOp::kCreate, OsOp::kOpen,  OsOp::kRead,   OsOp::kWrite, OsOp::kSetEnd,
                      OsOp::kCommit, OsOp::kClose, OsOp::kDelete, OsOp::kAlloc};
  return t.run_sweep(ops, old, old_keys, rebuilt, new_keys);
}

TEST_F(ReindexTest, FaultsLeaveNoWorkFileAndNoBrokenTree) {
  // Three runs of long keys with duplicates, about 90 leaves and two levels above them.
  Build b{"", 600, 40, "LNAME+FNAME+SSN+HIRED+DEPT", 1 | kDups, 512, 100, 49152};
  make_data(build_records(b));
  ASSERT_EQ(0, make_index(b.expr, b.sort_field));
  set_sysvar(XB_SV_REINDEX_BUFFER, b.buffer);
  ASSERT_EQ(0, reindex());
  const std::vector<uint8_t> rebuilt = index_bytes();
  // The index to rebuild holds fewer keys than the table, so that its old tree differs.
  std::vector<uint8_t> key(64, 0);
  AccessPack first{FIRST_KEY_XB, 0, index_, 0, nullptr, key.data(), nullptr};
  ASSERT_EQ(0, engine_call(&first));
  AccessPack del{DELETE_KEY_XB, 0, index_, 0, nullptr, key.data(), nullptr};
  ASSERT_EQ(0, engine_call(&del));
  ASSERT_EQ(0, by_handle(FLUSH_INDEX_XB, index_));
  const std::vector<uint8_t> old = index_bytes();
  ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, index_));
  EXPECT_GT(sweep_faults(*this, old, 599, rebuilt, 600), 40);
}

// A table without records: no work file, the old tree given up in the header on disk before
// the file is cut, then the empty header written.
TEST_F(ReindexTest, FaultsOnAnEmptyTableLeaveNoBrokenTree) {
  make_data(records_of(shuffled(300, 4)));
  ASSERT_EQ(0, make_index("SSN"));
  ASSERT_EQ(0, reindex());
  ASSERT_EQ(0, by_handle(FLUSH_INDEX_XB, index_));
  const std::vector<uint8_t> old = index_bytes();
  ASSERT_GT(old.size(), 1024u + 3 * 512);
  ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, index_));
  ASSERT_EQ(0, by_handle(ZAP_DATA_XB, data_));
  std::vector<uint8_t> rebuilt(old.begin(), old.begin() + 1024);
  for (uint32_t at : {8u, 12u, 16u}) tavrin::put_u32le(rebuilt.data() + at, 0);
  tavrin::put_u32le(rebuilt.data() + 20, 1);
  // The writes of the header (twice), the cut, the commits.
  EXPECT_GE(sweep_faults(*this, old, 300, rebuilt, 0), 5);
}

// The commit after the header write fails: the call reports it. The new tree stands in the
// file and in the block, whose header stays marked changed until a flush writes it.
// A key builder that ends the program in the middle of a rebuild, once the work file exists
// (status 8 if it does not); the exit routine, handed to atexit, then runs inside the call.
std::string g_ending_work_dir;
XbKeyBuilder g_ending_inner = nullptr;
int g_ending_calls = 0;
int32_t ending_builder(int32_t handle, const void *record, void *key, int32_t *len,
                       int32_t *sort) {
  if (++g_ending_calls == 150) std::exit(files_in(g_ending_work_dir).empty() ? 8 : 7);
  return g_ending_inner(handle, record, key, len, sort);
}

// The exit routine of a program that ends inside REINDEX_XB closes and deletes the work file,
// whose name only the call's work buffer holds.
TEST_F(ReindexTest, TheExitRoutineRemovesTheWorkFileOfARebuildCutShort) {
  make_data(records_of(shuffled(300, 4)));
  ASSERT_EQ(0, make_index("SSN"));
  pid_t pid = fork();
  if (pid == 0) {
    g_ending_work_dir = work_;
    g_ending_inner = reinterpret_cast<XbKeyBuilder>(tavrin::sysvar(XB_SV_KEY_BUILDER));
    tavrin::sysvar_exchange(XB_SV_KEY_BUILDER, reinterpret_cast<intptr_t>(&ending_builder));
    std::atexit(tavrin_exit_routine);
    reindex();
    _exit(9);  // the builder was not called often enough to end the program
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status));
  expect_no_work_file();
}

TEST_F(ReindexTest, AFailedCommitAfterTheHeaderWriteIsReported) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "an empty table" : "a table of 300 records");
    make_data(records_of(shuffled(300, 6)), empty ? "E.DBF" : "R.DBF");
    const char *name = empty ? "E.IX3" : "R.IX3";
    ASSERT_EQ(0, make_index("SSN", 1, 512, name));
    ASSERT_EQ(0, reindex());  // an old tree to give up
    if (empty) {
      ASSERT_EQ(0, by_handle(ZAP_DATA_XB, data_));
    }
    uint32_t want = empty ? 0 : 300;
    // The first commit follows the header's invalidation, the second the new header.
    tavrin::os_fault_arm(tavrin::OsOp::kCommit, 2, EIO);
    EXPECT_EQ(EIO, reindex());
    EXPECT_EQ(1, tavrin::os_fault_hits());
    tavrin::os_fault_disarm();
    expect_idle();
    EXPECT_EQ(want, check().keys);
    EXPECT_EQ(XB_STATE_CHANGED, stat_index().state_low & XB_STATE_CHANGED);
    EXPECT_EQ(want, u32_at(index_bytes(name), 12));
    ASSERT_EQ(0, by_handle(FLUSH_INDEX_XB, index_));
    EXPECT_EQ(0, stat_index().state_low & XB_STATE_CHANGED);
    ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, index_));
    std::string file = path(name);
    OpenIndexPack o{OPEN_INDEX_XB, 0, 0, file.c_str(), 66, data_};
    ASSERT_EQ(0, engine_call(&o));
    index_ = o.handle;
    EXPECT_EQ(want, check().keys);
    ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, index_));
    ASSERT_EQ(0, by_handle(CLOSE_DATA_XB, data_));
  }
}

// ---- Long records ----------------------------------------------------------------------------

// Records longer than a quarter of the key area go one to a block; the key of each, taken
// from the end of the record and from its start, is the one BUILD_KEY_XB makes of the
// record the index names.
TEST_F(ReindexTest, LongRecordsOneABlockKeyTheirOwnRecords) {
  set_sysvar(XB_SV_REINDEX_BUFFER, 49152);  // a key area of 32000 bytes
  std::vector<uint8_t> fields = field_list(
      {descriptor("SSN", 'C', 9), descriptor("PAD", 'C', 8100), descriptor("LNAME", 'C', 55)});
  const uint32_t len = 1 + 9 + 8100 + 55;
  std::vector<int> order = shuffled(1000, 8);
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 1000; ++i) {
    std::vector<uint8_t> r(len, ' ');
    char text[32];
    std::snprintf(text, sizeof text, "%09d", order[i]);
    std::memcpy(r.data() + 1, text, 9);
    std::snprintf(text, sizeof text, "N%05d", (order[i] * 31) % 977);
    std::memcpy(r.data() + 1 + 9 + 8100, text, std::strlen(text));
    r[1 + 9 + 4000] = static_cast<uint8_t>('A' + i % 26);
    records.push_back(r);
  }
  make_data(records, "LONG.DBF", fields);
  ASSERT_EQ(0, make_index("LNAME+SSN", 1, 1024, "LONG.IX3"));  // 64-byte keys: three runs
  ASSERT_EQ(0, reindex());
  expect_idle();
  EXPECT_EQ(1000u, check().keys);
  auto keys = walk_keys();
  ASSERT_EQ(1000u, keys.size());
  std::vector<uint8_t> record(len), built(64);
  std::vector<int> seen(1001, 0);
  for (const auto &k : keys) {
    SCOPED_TRACE(k.second);
    ASSERT_GE(k.second, 1u);
    ASSERT_LE(k.second, 1000u);
    ++seen[k.second];
    AccessPack get{GET_RECORD_XB, 0, data_, static_cast<int32_t>(k.second), record.data(),
                   nullptr, nullptr};
    ASSERT_EQ(0, engine_call(&get));
    AccessPack build{BUILD_KEY_XB, 0, index_, 0, record.data(), built.data(), nullptr};
    ASSERT_EQ(0, engine_call(&build));
    EXPECT_EQ(std::string(built.begin(), built.end()), k.first);
  }
  EXPECT_EQ(std::vector<int>(1000, 1), std::vector<int>(seen.begin() + 1, seen.end()));
}

}  // namespace
}  // namespace tavrin_test
