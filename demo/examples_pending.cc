// Examples whose engine parts are not built yet: each says so and lets the menu go on.
#include <cstdio>

#include "examples.h"

namespace demo {

namespace {

int not_built_yet() {
  std::printf("This example is not built yet.\n");
  return 0;
}

}  // namespace

int example_bulk_add_reindex() { return not_built_yet(); }
int example_key_store() { return not_built_yet(); }
int example_atomic_insert() { return not_built_yet(); }
int example_atomic_update() { return not_built_yet(); }
int example_joined_view() { return not_built_yet(); }
int example_memo() { return not_built_yet(); }
int example_files_blowout() { return not_built_yet(); }
int example_locking() { return not_built_yet(); }
int example_custom_sort_reindex() { return not_built_yet(); }

}  // namespace demo
