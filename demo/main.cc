// demo: starts the engine, hands its exit routine to atexit(), offers the menu of nine
// examples until the user leaves or an example fails, and shuts the engine down.
#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "examples.h"
#include "tavrin.h"

namespace {

constexpr const char *kDateStamp = "[17-Oct-95]";
constexpr const char *kEmphasisOn = "";
constexpr const char *kEmphasisOff = "";
constexpr const char *kEmphasisBanner = "";

struct MenuEntry {
  const char *text;
  int (*run)();
};

const MenuEntry kMenu[9] = {
    {"Import/Add/REINDEX, with import data generated on-the-fly to DBF.",
     demo::example_bulk_add_reindex},
    {"Key I/O on non-Tavrin data file (only index file is maintained).", demo::example_key_store},
    {"Atomic INSERT (transaction-list of up to 512 files).", demo::example_atomic_insert},
    {"Atomic UPDATE (transaction-list of up to 512 files).", demo::example_atomic_update},
    {"Two-table joined view of EMPLOYEE and DEPARTMENT tables.", demo::example_joined_view},
    {"Memo support for text/BLOB data to DBT.", demo::example_memo},
    {"Files blowout -- many files opened simultaneously.", demo::example_files_blowout},
    {"Lock file, region, & record; exclusive/shared relock.", demo::example_locking},
    {"Import/Add/REINDEX (as #1) using Custom sortFunction (float key).",
     demo::example_custom_sort_reindex},
};

void print_menu() {
  std::printf("%s%sTavrin 2 Demo.%s  NLS IX3/DBF/DBT/external %s\n\n", kEmphasisBanner,
              kEmphasisOn, kEmphasisOff, kDateStamp);
  std::printf("Take your pick (each has selectable run options):\n");
  std::printf("\n 0. Exit demo\n");
  for (int i = 0; i < 9; ++i) std::printf(" %d. %s\n", i + 1, kMenu[i].text);
  std::printf("\nSelection: ");
}

// Runs the menu until "0", the end of input, or an example that returns nonzero.
void menu_loop(int result) {
  for (;;) {
    print_menu();
    char line[256];
    if (!demo::read_line(line, sizeof line)) return;  // end of input: leave as for "0"
    char pick = line[0];
    if (pick >= '1' && pick <= '9') {
      const MenuEntry &entry = kMenu[pick - '1'];
      std::printf("\n%s%s%s\n", kEmphasisOn, entry.text, kEmphasisOff);
      result = entry.run();
    }
    if (pick == '0' || result != 0) return;
    std::printf("\nPress ENTER for select menu...");
    std::getchar();
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  InitPack init{INIT_XB, 0, 1030, 0, 0, 0, nullptr};
  if (int32_t rc = engine_call(&init)) {
    std::printf("Failed Tavrin initialization.  Err: %li\n", static_cast<long>(rc));
    return rc;
  }
  int result = std::atexit(init.exit_routine);
  if (result != 0) {
    std::printf("\a\n<*> Could not register EXIT_XB with atexit().  Continuing...\n");
  }
  // Critical-error dialogs do not exist here: nothing to switch off.

  menu_loop(result);

  XbPack exit_pack{EXIT_XB, 0};
  return engine_call(&exit_pack);
}
