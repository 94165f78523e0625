// Transactions through tavrin.hpp: records of two tables with their keys in three indexes,
// made to fail at each pack in turn, on the index side and on the data side, with every file
// left as it was and the error naming the record, the index and the side.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cpp_fixture.h"

namespace {

using cpp_test::CppTest;
using tavrin::Field;
using tavrin::Index;
using tavrin::Record;
using tavrin::Side;
using tavrin::Table;
using tavrin::Transaction;
using tavrin::TransactionError;

// Commits lists of inserts or updates across two tables and checks that a failure leaves nothing
// behind. The fixture opens a people table with indexes on NAME and N and a stock table with one
// on CODE, each holding one record whose keys the tests then collide with. A test lists records in
// a Transaction, commits it, and compares the bytes of the files with a copy taken before. The
// error gives positions counted from 0: the record in the list, and the index among those the
// record goes to.
class CppTransaction : public CppTest {
 protected:
  // An index is created on an open table, so the tables come first. The two appends run last, so
  // that ann, 1 and X1 enter the indexes already open.
  void SetUp() override {
    CppTest::SetUp();
    people_.emplace(Table::create(engine(), file("P.DBF"),
                                  {Field::character("NAME", 6), Field::numeric("N", 4)}));
    stock_.emplace(Table::create(engine(), file("S.DBF"), {Field::character("CODE", 4)}));
    by_name_.emplace(Index::create(*people_, file("NAME.IX3"), "NAME"));
    by_n_.emplace(Index::create(*people_, file("N.IX3"), "N", {tavrin::Sort::Int32}));
    by_code_.emplace(Index::create(*stock_, file("CODE.IX3"), "CODE"));
    person("ann", 1);
    Record s = stock_->record();
    s.set("CODE", "X1");
    stock_->append(s);
  }
  // Indexes are closed before the tables they belong to, and all of them before the base fixture
  // is torn down.
  void TearDown() override {
    by_name_.reset();
    by_n_.reset();
    by_code_.reset();
    people_.reset();
    stock_.reset();
    CppTest::TearDown();
  }
  Record person(const char *name, int n) {
    Record r = people_->record();
    r.set("NAME", name).set("N", n);
    people_->append(r);
    return r;
  }
  // Every file's bytes with headers written.
  std::vector<std::vector<uint8_t>> files() {
    // Pending headers are written out first; without this, two snapshots could differ merely in
    // what had reached the disk.
    people_->flush();
    stock_->flush();
    for (auto *i : {&*by_name_, &*by_n_, &*by_code_}) i->flush();
    std::vector<std::vector<uint8_t>> out;
    // The order matters to callers: before[0] is the people table and before[1] the stock table.
    for (const char *f : {"P.DBF", "S.DBF", "NAME.IX3", "N.IX3", "CODE.IX3"})
      out.push_back(tavrin_test::read_file(file(f)));
    return out;
  }

  std::optional<Table> people_, stock_;
  std::optional<Index> by_name_, by_n_, by_code_;
};

// Packs: 1 NAME (record 0), 2 N (record 0), 3 CODE (record 1), 4 NAME (record 2).
TEST_F(CppTransaction, InsertFailingAtEachPackLeavesEveryFileAsItWas) {
  struct Failure {
    const char *what;
    const char *name0, *code1, *name2;
    int n0;
    size_t record, index;
    Side side;
    int32_t code;
  };
  // In the last case cid is free when the commit begins. Pack 1 adds it for record 0, and record 2
  // then meets that very key, so three finished packs in three indexes have to be undone.
  const Failure failures[] = {
      {"pack 1: NAME taken", "ann", "Y1", "bob", 2, 0, 0, Side::Index, XB_KEY_EXISTS},
      {"pack 2: N taken", "cid", "Y1", "bob", 1, 0, 1, Side::Index, XB_KEY_EXISTS},
      {"pack 3: CODE taken", "cid", "X1", "bob", 2, 1, 0, Side::Index, XB_KEY_EXISTS},
      {"pack 4: NAME of pack 1", "cid", "Y1", "cid", 2, 2, 0, Side::Index, XB_KEY_EXISTS},
  };
  for (const Failure &f : failures) {
    // Taken anew for each case, and also the state the next case relies on: leftovers of one
    // failure would change which keys are taken.
    auto before = files();
    Record r0 = people_->record(), r1 = stock_->record(), r2 = people_->record();
    r0.set("NAME", f.name0).set("N", f.n0);
    r1.set("CODE", f.code1);
    r2.set("NAME", f.name2).set("N", 3);
    Transaction tx;
    // Without a list a record goes to the open indexes of its table, here CODE for r1. The list
    // for r2 leaves out N.
    tx.insert(r0, {&*by_name_, &*by_n_}).insert(r1).insert(r2, {&*by_name_});
    try {
      tx.commit();
      ADD_FAILURE() << f.what << ": committed";
    } catch (const TransactionError &e) {
      EXPECT_EQ(e.record(), f.record) << f.what;
      EXPECT_EQ(e.index(), f.index) << f.what;
      EXPECT_EQ(e.side(), f.side) << f.what;
      EXPECT_EQ(e.code(), f.code) << f.what;
      EXPECT_TRUE(e.rolled_back()) << f.what;
      EXPECT_STREQ(e.name(), "XB_KEY_EXISTS");
    }
    EXPECT_EQ(files(), before) << f.what;
    // No record number is left on a record whose insert was undone, so it still counts as new.
    EXPECT_EQ(r0.recno(), 0);
  }
  // The same list with nothing taken goes in whole.
  Record r0 = people_->record(), r1 = stock_->record(), r2 = people_->record();
  r0.set("NAME", "cid").set("N", 2);
  r1.set("CODE", "Y1");
  r2.set("NAME", "bob").set("N", 3);
  Transaction tx;
  tx.insert(r0, {&*by_name_, &*by_n_}).insert(r1).insert(r2, {&*by_name_});
  tx.commit();
  EXPECT_EQ(r0.recno(), 2);
  // Each table numbers its own records: stock had one and gives 2, people had one and gives 2 and
  // 3.
  EXPECT_EQ(r1.recno(), 2);
  EXPECT_EQ(r2.recno(), 3);
  EXPECT_EQ(by_name_->size(), 3);
  EXPECT_EQ(by_n_->size(), 2);  // record 2 went with NAME only
  EXPECT_EQ(by_name_->at("bob").recno(), 3);
}

TEST_F(CppTransaction, InsertFailingOnTheDataSideNamesTheTable) {
  // The stock table opened read-only: its record cannot be added.
  auto before = files();
  // Reopening needs the same order as the teardown, the index before its table.
  by_code_.reset();
  stock_.reset();
  stock_.emplace(Table::open(engine(), file("S.DBF"), {tavrin::Access::ReadOnly}));
  by_code_.emplace(Index::open(*stock_, file("CODE.IX3")));
  Record r0 = people_->record(), r1 = stock_->record();
  r0.set("NAME", "cid").set("N", 2);
  r1.set("CODE", "Y1");
  Transaction tx;
  // The writable table is listed first, so its record has gone in by the time the stock table
  // refuses, and has to be taken out again.
  tx.insert(r0).insert(r1);
  try {
    tx.commit();
    ADD_FAILURE() << "committed";
  } catch (const TransactionError &e) {
    EXPECT_EQ(e.record(), 1u) << e.what();
    EXPECT_EQ(e.index(), 0u);
    EXPECT_EQ(e.side(), Side::Data);
    EXPECT_EQ(e.file(), file("S.DBF"));
    // The system's own code for writing to a descriptor opened for reading is passed on unchanged.
    EXPECT_EQ(e.code(), EBADF);
    EXPECT_TRUE(e.rolled_back());
  }
  people_->flush();
  EXPECT_EQ(tavrin_test::read_file(file("P.DBF")), before[0]);
  EXPECT_EQ(tavrin_test::read_file(file("S.DBF")), before[1]);
  EXPECT_EQ(by_name_->size(), 1);
  EXPECT_EQ(by_n_->size(), 1);
}

TEST_F(CppTransaction, UpdateFailingAtEachPackLeavesEveryFileAsItWas) {
  Record bob = person("bob", 2);
  auto before = files();
  Record a = people_->read(1), b = people_->read(2);
  a.set("NAME", "amy");
  // Both names are free in the file when the commit starts; the clash exists only within the list.
  // Undoing it must give record 1 its key ann back.
  b.set("NAME", "amy");  // the second record takes the name the first one moved to
  Transaction tx;
  tx.update(a).update(b);
  try {
    tx.commit();
    ADD_FAILURE() << "committed";
  } catch (const TransactionError &e) {
    EXPECT_EQ(e.record(), 1u);
    EXPECT_EQ(e.index(), 0u);
    EXPECT_EQ(e.side(), Side::Index);
    EXPECT_EQ(e.code(), XB_KEY_EXISTS);
  }
  EXPECT_EQ(files(), before);
  EXPECT_EQ(people_->read(1).text("NAME"), "ann");

  Record gone = people_->read(2);
  people_->zap();  // record 2 no longer exists: the data side fails
  // The zap has changed the files, so the earlier snapshot no longer serves.
  before = files();
  // The record keeps its number 2 after the zap, which lets the update be listed and fail only at
  // the commit.
  gone.set("N", 9);
  Transaction late;
  late.update(gone, {&*by_n_});
  try {
    late.commit();
    ADD_FAILURE() << "committed";
  } catch (const TransactionError &e) {
    EXPECT_EQ(e.side(), Side::Data);
    EXPECT_EQ(e.code(), XB_BAD_RECORD_NUMBER);
  }
  EXPECT_EQ(files(), before);
}

TEST_F(CppTransaction, MisuseIsRefusedBeforeAnythingIsWritten) {
  Record r = people_->record(), s = stock_->record();
  Transaction tx;
  // A record that was never appended has no number to update, and the listing itself reports this,
  // before any commit.
  EXPECT_EQ(cpp_test::error_of([&] { tx.update(r); }).code(), EINVAL);  // never written
  tx.insert(r);
  Record old = people_->read(1);
  EXPECT_EQ(cpp_test::error_of([&] { tx.update(old); }).code(), EINVAL);  // insert and update mixed
  // The index on NAME belongs to the people table, while s is a stock record.
  EXPECT_EQ(cpp_test::error_of([&] { tx.insert(s, {&*by_name_}); }).code(), EINVAL);  // other table
  // A table closed between the listing and the commit: refused, nothing written.
  Transaction late;
  Record p = people_->record();
  p.set("NAME", "zed").set("N", 7);
  late.insert(p, {&*by_name_});
  // The indexes were valid when listed, so the commit has to check again that they are open.
  by_name_->close();
  EXPECT_EQ(cpp_test::error_of([&] { late.commit(); }).code(), XB_NOT_OPEN);
  Transaction later;
  later.insert(p, {&*by_n_});
  people_->close();
  EXPECT_EQ(cpp_test::error_of([&] { later.commit(); }).code(), XB_NOT_OPEN);
}

TEST_F(CppTransaction, MemosOfAFailedTransactionStayOnTheRecords) {
  Table m = Table::create(engine(), file("M.DBF"), {Field::character("K", 4), Field::memo("NOTE")});
  Index by_k = Index::create(m, file("K.IX3"), "K");
  Record first = m.record();
  first.set("K", "a").set("NOTE", "kept");
  m.append(first);
  Record again = m.record();
  again.set("K", "a").set("NOTE", std::string(2000, 'n'));
  Transaction tx;
  tx.insert(again);
  EXPECT_THROW(tx.commit(), TransactionError);
  EXPECT_EQ(again.memo("NOTE"), std::string(2000, 'n'));
  // The failed commit left the memo on the record, so changing the key is enough for a second
  // attempt in a new transaction.
  again.set("K", "b");
  Transaction retry;
  retry.insert(again);
  retry.commit();
  EXPECT_EQ(by_k.at("b").memo("NOTE"), std::string(2000, 'n'));
  EXPECT_EQ(by_k.at("a").memo("NOTE"), "kept");
}

}  // namespace
