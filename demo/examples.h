// The nine examples of the menu. Each prints its own dialogue and returns a result code; 0
// lets the menu go on.
#pragma once

namespace demo {

int example_bulk_add_reindex();      // 1
int example_key_store();             // 2
int example_atomic_insert();         // 3
int example_atomic_update();         // 4
int example_joined_view();           // 5
int example_memo();                  // 6
int example_files_blowout();         // 7
int example_locking();               // 8
int example_custom_sort_reindex();   // 9

}  // namespace demo
