// Misuses of tavrin.hpp that must not compile, each chosen by defining MISUSE_<name>; with
// none defined the lines around them compile, so each failure is the misuse's own.
#include <vector>

#include "tavrin.hpp"

#define IS(name) defined(MISUSE_##name)

void use(tavrin::Engine &engine) {
  tavrin::Table table = tavrin::Table::create(engine, "T.DBF", {tavrin::Field::character("NAME", 8)});
  tavrin::Index index = tavrin::Index::create(table, "T.IX3", "NAME");
  tavrin::Record record = table.record();
  record.set("NAME", "x");
  tavrin::Lock lock({&index}, tavrin::LockMode::Shared);
  std::optional<tavrin::Record> found = index.find("x");
#if IS(copy_engine)
  tavrin::Engine second = engine;
#elif IS(copy_table)
  tavrin::Table second = table;
#elif IS(copy_index)
  tavrin::Index second = index;
#elif IS(table_without_engine)
  tavrin::Table second("T.DBF");
#elif IS(record_without_table)
  tavrin::Record blank;
#elif IS(value_of_no_field_type)
  record.set("NAME", std::vector<int>{1, 2});
#elif IS(field_type_as_char)
  tavrin::Field f{"NAME", 'C', 8, 0};
#elif IS(sort_as_number)
  tavrin::IndexOptions options{1};
#elif IS(lock_mode_as_bool)
  tavrin::Lock second({&index}, true);
#elif IS(find_result_ignored)
  index.find("x");
#elif IS(set_on_const_record)
  const tavrin::Record &view = record;
  view.set("NAME", "y");
#elif IS(memo_layout_as_number)
  tavrin::CreateOptions options{0x83};
#endif
}

int main() {}
