// The quickstart of quickstart.c through tavrin.hpp: a table of people with a character, a
// numeric, a date and a memo field, an index on an expression, a walk in key order, a search
// and a memo read back. Run it in a directory of your choice: quickstart_hpp [DIR].
#include <cstdio>
#include <filesystem>

#include "tavrin.hpp"

int main(int argc, char **argv) try {
  using namespace std::chrono;
  std::filesystem::path dir = argc > 1 ? argv[1] : ".";
  for (const char *old : {"PEOPLE.DBF", "PEOPLE.IX3", "PEOPLE.DBT"}) std::filesystem::remove(dir / old);

  tavrin::Engine engine;
  auto people = tavrin::Table::create(engine, dir / "PEOPLE.DBF",
                                      {tavrin::Field::character("NAME", 20), tavrin::Field::numeric("AGE", 3),
                                       tavrin::Field::date("BORN"), tavrin::Field::memo("NOTES")});
  auto by_name = tavrin::Index::create(people, dir / "PEOPLE.IX3", "UPPER(NAME)");
  struct Person { const char *name; int age; year_month_day born; const char *note; };
  for (const Person &p : {Person{"Smith", 42, 1983y / 4 / 12, "Knows the cellar."},
                          Person{"jones", 35, 1990y / 1 / 1, ""},
                          Person{"Brown", 61, 1964y / 11 / 30, "Keys to the garden."},
                          Person{"adams", 28, 1997y / 7 / 5, ""}}) {
    people.append(people.record().set("NAME", p.name).set("AGE", p.age).set("BORN", p.born).set("NOTES", p.note));
  }
  for (const tavrin::Record &r : by_name) {
    std::printf("%3d  %-20s %-3lld %s\n", r.recno(), r.text("NAME").c_str(), (long long)*r.integer("AGE"),
                r.text("BORN").c_str());
  }
  tavrin::Record brown = by_name.at("BROWN");
  std::printf("BROWN is record %d: %s\n", brown.recno(), brown.memo("NOTES").c_str());
  return 0;
} catch (const tavrin::Error &e) {
  std::fprintf(stderr, "quickstart: %s\n", e.what());
  return 1;
}
