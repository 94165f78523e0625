/* A program of a Tavrin user that checks the files the quickstart left, as the tavrin tool
 * does, through the installed tools header: check_files DIR. Prints each problem, then a
 * verdict; exit status 0 only when both files are sound. */
#include <stdio.h>

#include "tavrin.h"
#include "tavrin_tools.h"

static void print_problem(void *context, const char *problem, int32_t code) {
  printf("%s: %s (%s)\n", (const char *)context, problem, code != 0 ? xb_result_name(code) : "-");
}

int main(int argc, char **argv) {
  char dbf[XB_MAX_PATH], ix3[XB_MAX_PATH];
  const char *dir = argc > 1 ? argv[1] : ".";
  InitPack init = {INIT_XB, 0, 20, 0, 0, 0, NULL};
  if (engine_call(&init) != XB_OK) return 2;
  snprintf(dbf, sizeof dbf, "%s/PEOPLE.DBF", dir);
  snprintf(ix3, sizeof ix3, "%s/PEOPLE.IX3", dir);
  OpenDataPack data = {OPEN_DATA_XB, 0, 0, dbf, XB_OPEN_READ | XB_SHARE_READ_WRITE};
  if (engine_call(&data) != XB_OK) return 2;
  OpenIndexPack index = {OPEN_INDEX_XB, 0, 0, ix3, XB_OPEN_READ | XB_SHARE_READ_WRITE,
                         data.handle};
  if (engine_call(&index) != XB_OK) return 2;
  XbDataCheck data_check;
  XbTreeCheck tree;
  XbKeyCheck keys;
  if (xb_check_data(data.handle, print_problem, "PEOPLE.DBF", &data_check) != XB_OK) return 2;
  int32_t tree_rc = xb_check_tree(index.handle, &tree);
  if (xb_check_keys(index.handle, 0, print_problem, "PEOPLE.IX3", &keys) != XB_OK) return 2;
  printf("%u records, %u memos, %u keys, tree %s, %u problems\n", data_check.records,
         data_check.memos, keys.keys, tree_rc == XB_OK ? "sound" : tree.problem,
         data_check.problems + keys.problems);
  XbPack done = {EXIT_XB, 0};
  engine_call(&done);
  return tree_rc == XB_OK && data_check.problems + keys.problems == 0 ? 0 : 1;
}
