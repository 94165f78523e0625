// Threads through tavrin.hpp: a rebuild watched from another thread, and tables used from
// several threads at once (the engine mutex waits for ever by default).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpp_fixture.h"

namespace {

using cpp_test::CppTest;
using tavrin::Field;
using tavrin::Index;
using tavrin::Record;
using tavrin::Table;

class CppThreaded : public CppTest {};

// Tables of one thread each, opened as a bulk load opens them: without sharing, so that the
// journal holds their changes until a commit point instead of committing every append.
const tavrin::OpenOptions kUnshared{tavrin::Access::ReadWrite, tavrin::Sharing::Exclusive};

TEST_F(CppThreaded, ReindexReportsProgressFromAWatcherThread) {
  Table t = Table::create(engine(), file("R.DBF"), {Field::character("K", 8), Field::numeric("N", 8)},
                          {}, kUnshared);
  const int count = 60000;
  for (int i = 0; i < count; ++i) {
    Record r = t.record();
    r.set("K", std::to_string((i * 7919) % count)).set("N", i);
    t.append(r);
  }
  Index a = Index::create(t, file("A.IX3"), "K", {tavrin::Sort::Bytes, true}, kUnshared);
  Index b = Index::create(t, file("B.IX3"), "N", {tavrin::Sort::Int32}, kUnshared);
  engine().set("reindex_buffer", 64 * 1024);  // many runs, so the rebuild takes a while
  std::mutex m;
  std::vector<std::pair<size_t, int>> seen;
  std::vector<std::thread::id> callers;
  tavrin::reindex({&a, &b}, [&](size_t index, int percent) {
    std::lock_guard<std::mutex> hold(m);
    seen.emplace_back(index, percent);
    callers.push_back(std::this_thread::get_id());
  });
  ASSERT_GE(seen.size(), 2u);
  int last[2] = {0, 0};
  for (size_t i = 0; i < seen.size(); ++i) {
    auto [index, percent] = seen[i];
    ASSERT_LT(index, 2u);
    EXPECT_GT(percent, last[index]) << i;  // rising, each index on its own
    EXPECT_LE(percent, 100);
    last[index] = percent;
    // Percentages below 100 come from the watcher, the final 100s from the caller.
    EXPECT_EQ(callers[i] == std::this_thread::get_id(), percent == 100) << percent;
  }
  EXPECT_EQ(last[0], 100);
  EXPECT_EQ(last[1], 100);
  EXPECT_EQ(a.size(), count);
  EXPECT_EQ(b.size(), count);
  int64_t expected = 0;
  for (const Record &r : b) EXPECT_EQ(*r.integer("N"), expected++);
}

// A failing list names its index (REINDEX_XB's position 2 is the second index, not a
// result code), leaves the one before it rebuilt; an exception of the callback comes back.
TEST_F(CppThreaded, ReindexFailureNamesTheIndexAndACallbackErrorIsRethrown) {
  Table t = Table::create(engine(), file("F.DBF"), {Field::character("K", 8), Field::character("L", 60)});
  for (int i = 0; i < 100; ++i) {
    Record r = t.record();
    r.set("K", std::to_string(i)).set("L", std::to_string(i));
    t.append(r);
  }
  Index a = Index::create(t, file("A.IX3"), "K");
  Index b = Index::create(t, file("B.IX3"), "L");
  engine().set("reindex_fill", 20);  // leaves under 2 keys a node for the long keys only
  try {
    tavrin::reindex({&a, &b});
    ADD_FAILURE() << "rebuilt";
  } catch (const tavrin::ReindexError &e) {
    EXPECT_EQ(e.index(), 1u);
    EXPECT_EQ(e.code(), XB_SORT_BUFFER_SMALL);
    EXPECT_STREQ(e.name(), "XB_SORT_BUFFER_SMALL");
    EXPECT_EQ(e.file(), file("B.IX3"));
  }
  EXPECT_EQ(a.size(), 100);
  engine().set("reindex_fill", 100);
  EXPECT_THROW(a.reindex([](int) { throw std::runtime_error("stop"); }), std::runtime_error);
  EXPECT_EQ(a.size(), 100);  // the rebuild itself completed
}

TEST_F(CppThreaded, TablesOfSeveralThreadsAtOnce) {
  const int threads = 4, each = 500;
  std::vector<std::thread> workers;
  std::vector<std::string> failures(threads);
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      try {
        std::string name = file("W" + std::to_string(w) + ".DBF");
        Table t = Table::create(engine(), name, {Field::character("K", 6), Field::memo("M")}, {},
                                kUnshared);
        Index ix = Index::create(t, file("W" + std::to_string(w) + ".IX3"), "K", {}, kUnshared);
        for (int i = 0; i < each; ++i) {
          Record r = t.record();
          r.set("K", std::to_string(i)).set("M", std::string(size_t(i % 700), char('a' + w)));
          t.append(r);
        }
        int n = 0;
        for (const Record &r : ix) {
          if (r.memo("M") != std::string(size_t(std::stoi(r.text("K")) % 700), char('a' + w)))
            failures[size_t(w)] = "memo of " + r.text("K");
          ++n;
        }
        if (n != each) failures[size_t(w)] = "walked " + std::to_string(n);
      } catch (const std::exception &e) {
        failures[size_t(w)] = e.what();
      }
    });
  }
  for (auto &t : workers) t.join();
  for (const std::string &f : failures) EXPECT_EQ(f, "");
}

}  // namespace
