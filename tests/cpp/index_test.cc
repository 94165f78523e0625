// Indexes through tavrin.hpp: walks, searches and ranges checked against a std::map model of
// the keys, with duplicates and without, forwards and backwards, and with two walks of one
// index interleaved.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cpp_fixture.h"

namespace {

using cpp_test::CppTest;
using cpp_test::error_of;
using tavrin::Field;
using tavrin::Index;
using tavrin::Record;
using tavrin::Table;

// Keys of UPPER(NAME) with their record numbers, in the order the index gives them: by key,
// equal keys in the order they were stored.
using Model = std::multimap<std::string, int32_t>;

class CppIndex : public CppTest {
 protected:
  static std::string upper_padded(const std::string &s) {
    std::string k = tavrin::detail::upper(s);
    k.resize(6, ' ');
    return k;
  }
  // A table of random short names (many repeats) and its model.
  Table fill(Model *model, int count, unsigned seed, const std::string &name = "N.DBF") {
    Table t = Table::create(engine(), file(name),
                            {Field::character("NAME", 6), Field::numeric("N", 6)});
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
      std::string name;
      for (int k = 0, len = 1 + int(rng() % 3); k < len; ++k) name += "aBcD"[rng() % 4];
      Record r = t.record();
      r.set("NAME", name).set("N", i);
      model->emplace(upper_padded(name), t.append(r));
    }
    return t;
  }
  static std::vector<int32_t> recnos(Model::const_iterator from, Model::const_iterator to) {
    std::vector<int32_t> out;
    for (; from != to; ++from) out.push_back(from->second);
    return out;
  }
  template <class Range>
  static std::vector<int32_t> walk(const Range &range) {
    std::vector<int32_t> out;
    for (const Record &r : range) out.push_back(r.recno());
    return out;
  }
};

TEST_F(CppIndex, WalksFindsAndRangesMatchTheModel) {
  for (bool duplicates : {true, false}) {
    SCOPED_TRACE(duplicates);
    Model model;
    Table t = fill(&model, 300, duplicates ? 7 : 8, duplicates ? "D.DBF" : "U.DBF");
    if (!duplicates) {  // a unique index over the first record of each name
      Model first;
      for (auto &[k, n] : model)
        if (!first.count(k)) first.emplace(k, n);
      model = first;
      for (int32_t n = 1; n <= t.size(); ++n) {
        Record r = t.read(n);
        auto it = model.find(upper_padded(r.text("NAME")));
        if (it->second != n) t.remove(n);
      }
      t.pack();
      model.clear();
      for (int32_t n = 1; n <= t.size(); ++n) model.emplace(upper_padded(t.read(n).text("NAME")), n);
    }
    Index ix = Index::create(t, file(duplicates ? "D.IX3" : "U.IX3"), "UPPER(NAME)",
                             {tavrin::Sort::Bytes, duplicates});
    EXPECT_EQ(ix.size(), int32_t(model.size()));
    EXPECT_EQ(ix.key_length(), duplicates ? 8 : 6);
    // The walk: every (key, record) of the model, in key order. Equal keys come in the order
    // of their enumerators, which a rebuild hands out in its own order: that order is taken
    // from the walk and every other query is checked against it.
    std::vector<std::pair<std::string, int32_t>> order;
    for (auto it = ix.begin(); it != ix.end(); ++it) order.emplace_back(it.key().substr(0, 6), it->recno());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end(),
                               [](auto &a, auto &b) { return a.first < b.first; }));
    std::vector<std::pair<std::string, int32_t>> sorted_order = order, sorted_model(model.begin(), model.end());
    std::sort(sorted_order.begin(), sorted_order.end());
    std::sort(sorted_model.begin(), sorted_model.end());
    ASSERT_EQ(sorted_order, sorted_model);
    auto first_at_or_above = [&](const std::string &k) {
      return size_t(std::find_if(order.begin(), order.end(), [&](auto &e) { return e.first >= k; }) -
                    order.begin());
    };
    auto recnos_of = [&](size_t from, size_t to) {
      std::vector<int32_t> out;
      for (size_t i = from; i < to; ++i) out.push_back(order[i].second);
      return out;
    };
    EXPECT_EQ(walk(ix), recnos_of(0, order.size()));
    std::vector<int32_t> backwards = recnos_of(0, order.size());
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(walk(ix.reverse()), backwards);

    std::vector<std::string> probes = {"", "A", "AB", "ABC", "B", "BD", "C", "DDD", "DDDD", "E", "a"};
    for (const std::string &lo : probes) {
      std::string klo = upper_padded(lo);
      // find: the first record of the key in the walk, or nothing.
      std::optional<Record> found = ix.find(tavrin::detail::upper(lo));
      size_t at = first_at_or_above(klo);
      if (at == order.size() || order[at].first != klo) {
        EXPECT_FALSE(found) << lo;
        EXPECT_EQ(model.count(klo), 0u);
      } else {
        ASSERT_TRUE(found) << lo;
        EXPECT_EQ(found->recno(), order[at].second) << lo;
      }
      std::vector<int32_t> above;
      for (auto it = ix.lower_bound(tavrin::detail::upper(lo)); it != ix.end(); ++it)
        above.push_back(it->recno());
      EXPECT_EQ(above, recnos_of(at, order.size())) << lo;
      for (const std::string &hi : probes) {
        std::string khi = upper_padded(hi);
        std::vector<int32_t> expected;
        if (klo < khi) expected = recnos_of(at, first_at_or_above(khi));
        EXPECT_EQ(walk(ix.range(tavrin::detail::upper(lo), tavrin::detail::upper(hi))), expected)
            << lo << ".." << hi;
      }
    }
  }
}

// Keys stored one by one (not by a rebuild) take their enumerators in the order of storing.
TEST_F(CppIndex, EqualKeysStoredOneByOneWalkInStoringOrder) {
  Table t = Table::create(engine(), file("S.DBF"), {Field::character("NAME", 6), Field::numeric("N", 6)});
  Index ix = Index::create(t, file("S.IX3"), "UPPER(NAME)", {tavrin::Sort::Bytes, true});
  Model model;
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    std::string name(1, "aBc"[rng() % 3]);
    Record r = t.record();
    r.set("NAME", name).set("N", i);
    model.emplace(upper_padded(name), t.append(r));
  }
  EXPECT_EQ(walk(ix), recnos(model.begin(), model.end()));
  for (const char *k : {"A", "B", "C"}) EXPECT_EQ(ix.find(k)->recno(), model.find(upper_padded(k))->second);
  EXPECT_EQ(walk(ix.range("B", "C")), recnos(model.lower_bound(upper_padded("B")), model.lower_bound(upper_padded("C"))));
}

TEST_F(CppIndex, KeysBuiltFromValuesAndAtOnAMiss) {
  Model model;
  Table t = fill(&model, 50, 3);
  Index ix = Index::create(t, file("N.IX3"), "UPPER(NAME)", {tavrin::Sort::Bytes, true});
  Record like = t.record();
  like.set("NAME", "abc");  // the expression upper-cases it
  EXPECT_EQ(ix.key(like), std::string("ABC   \0\0", 8));
  auto m = model.find(upper_padded("abc"));  // the first in the index is any of its records
  std::optional<Record> found = ix.find(like);
  ASSERT_EQ(found.has_value(), m != model.end());
  if (found) {
    EXPECT_EQ(ix.key(*found).substr(0, 6), "ABC   ");
  }
  tavrin::Error e = error_of([&] { (void)ix.at("ZZZ"); });
  EXPECT_EQ(e.code(), XB_KEY_NOT_FOUND);
  EXPECT_EQ(e.file(), file("N.IX3"));
  EXPECT_EQ(error_of([&] { (void)ix.find("TOOLONG"); }).code(), ERANGE);
}

TEST_F(CppIndex, TwoWalksOfOneIndexInterleavedEachKeepTheirPlace) {
  Model model;
  Table t = fill(&model, 120, 11);
  Index ix = Index::create(t, file("N.IX3"), "UPPER(NAME)", {tavrin::Sort::Bytes, true});
  std::vector<int32_t> a, b;
  auto i = ix.begin(), j = ix.reverse().begin();
  for (; i != ix.end(); ++i, ++j) {
    a.push_back(i->recno());
    b.push_back(j->recno());
    (void)ix.find("B");  // a search between the steps moves the index's position too
  }
  EXPECT_EQ(a, walk(ix));
  EXPECT_EQ(a.size(), model.size());
  std::reverse(b.begin(), b.end());
  EXPECT_EQ(b, a);
}

TEST_F(CppIndex, AppendsRewritesAndPacksKeepOpenIndexesCurrent) {
  Table t = Table::create(engine(), file("P.DBF"), {Field::character("NAME", 6), Field::numeric("N", 6)});
  Index by_name = Index::create(t, file("NAME.IX3"), "NAME");
  Index by_n = Index::create(t, file("N.IX3"), "N", {tavrin::Sort::Int32, true});
  for (auto [name, n] : std::vector<std::pair<const char *, int>>{{"b", 5}, {"a", -7}, {"c", 300}}) {
    Record r = t.record();
    r.set("NAME", name).set("N", n);
    t.append(r);
  }
  auto names = [&] {
    std::string s;
    for (const Record &r : by_name) s += r.text("NAME");
    return s;
  };
  auto numbers = [&] {
    std::vector<int64_t> v;
    for (const Record &r : by_n) v.push_back(*r.integer("N"));
    return v;
  };
  EXPECT_EQ(names(), "abc");
  EXPECT_EQ(numbers(), (std::vector<int64_t>{-7, 5, 300}));  // in number order, not text order
  Record r = *by_name.find("a");
  r.set("NAME", "d").set("N", 1000);
  t.rewrite(r);
  EXPECT_EQ(names(), "bcd");
  EXPECT_EQ(numbers(), (std::vector<int64_t>{5, 300, 1000}));
  Record dup = t.record();
  dup.set("NAME", "b");
  EXPECT_EQ(error_of([&] { t.append(dup); }).code(), XB_KEY_EXISTS);
  EXPECT_EQ(t.size(), 3);  // all or nothing: the record did not go in
  t.remove(2);  // "d" now
  t.pack();
  EXPECT_EQ(names(), "bc");
  EXPECT_EQ(by_n.size(), 2);
  t.zap();
  EXPECT_EQ(by_name.begin(), by_name.end());
  EXPECT_EQ(by_n.size(), 0);
}

TEST_F(CppIndex, NationalSortFindsAnyCase) {
  Table t = Table::create(engine(), file("C.DBF"), {Field::character("NAME", 6)});
  Index ix = Index::create(t, file("C.IX3"), "NAME", {tavrin::Sort::National, true});
  for (const char *name : {"Smith", "adams", "ADAMS", "brown"}) {
    Record r = t.record();
    r.set("NAME", name);
    t.append(r);
  }
  std::optional<Record> r = ix.find("ADAMS");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->recno(), 2);  // the first stored of the two equal keys
  EXPECT_TRUE(ix.find("smith"));
  EXPECT_FALSE(ix.find("jones"));
  std::vector<int32_t> walked;
  for (const Record &x : ix.range("A", "C")) walked.push_back(x.recno());
  EXPECT_EQ(walked, (std::vector<int32_t>{2, 3, 4}));
}

TEST_F(CppIndex, ClosingTheTableClosesItsIndexes) {
  Table t = Table::create(engine(), file("X.DBF"), {Field::character("NAME", 6)});
  Index ix = Index::create(t, file("X.IX3"), "NAME");
  Record r = t.record();
  r.set("NAME", "x");
  t.append(r);
  t.close();
  EXPECT_FALSE(ix.is_open());
  EXPECT_EQ(error_of([&] { (void)ix.find("x"); }).code(), XB_NOT_OPEN);
  EXPECT_EQ(error_of([&] { (void)ix.begin(); }).code(), XB_NOT_OPEN);
  Table again = Table::open(engine(), file("X.DBF"));
  Index reopened = Index::open(again, file("X.IX3"));
  EXPECT_EQ(reopened.size(), 1);
  EXPECT_EQ(reopened.expression(), "NAME");
}

}  // namespace
