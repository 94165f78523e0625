/* Quickstart: a table of people with a character, a numeric, a date and a memo field, an
 * index on an expression, a walk in key order, a search, and a memo written and read back.
 * Run it in a directory of your choice: quickstart [DIR] (default: the current one). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavrin.h"

enum { NAME_AT = 1, NAME_LEN = 20, AGE_AT = 21, AGE_LEN = 3, BORN_AT = 24, NOTES_AT = 32,
       NOTES_LEN = 10, RECORD_LEN = 42 };

static int failed(const char *what, int32_t rc) {
  fprintf(stderr, "quickstart: %s: %s (%d): %s\n", what, xb_result_name(rc), (int)rc,
          xb_result_text(rc));
  return 1;
}

/* Copies text into a field, padded with spaces as DBF fields are. */
static void put_field(char *record, int at, int len, const char *text) {
  size_t n = strlen(text);
  memset(record + at, ' ', (size_t)len);
  memcpy(record + at, text, n < (size_t)len ? n : (size_t)len);
}

static void add_field(XbFieldDescriptor *f, const char *name, char type, int len) {
  memset(f, 0, sizeof *f);
  strncpy(f->name, name, sizeof f->name - 1);
  f->type = type;
  f->length = (uint8_t)len;
}

static int create_table(const char *dbf) {
  XbFieldDescriptor fields[4]; /* writable: the engine normalises the names in place */
  add_field(&fields[0], "NAME", 'C', NAME_LEN);
  add_field(&fields[1], "AGE", 'N', AGE_LEN);
  add_field(&fields[2], "BORN", 'D', 8);
  add_field(&fields[3], "NOTES", 'M', NOTES_LEN);
  CreateDataPack create = {CREATE_DATA_XB, 0, dbf, 4, fields, XB_FILE_ID_MEMO};
  return engine_call(&create);
}

/* One person: a memo when there is a note, the record, and its key in the index. */
static int add_person(int32_t data, int32_t index, const char *name, const char *age,
                      const char *born, const char *note) {
  char record[RECORD_LEN], key[XB_MAX_KEY_LENGTH], memo_ref[NOTES_LEN + 1] = "";
  if (note != NULL) {
    MemoPack memo = {ADD_MEMO_XB, 0, data, 0, (void *)note, 0, 0, (int32_t)strlen(note)};
    if (engine_call(&memo) != XB_OK) return memo.stat;
    snprintf(memo_ref, sizeof memo_ref, "%010d", (int)memo.block);
  }
  record[0] = XB_RECORD_ACTIVE;
  put_field(record, NAME_AT, NAME_LEN, name);
  put_field(record, AGE_AT, AGE_LEN, age);
  put_field(record, BORN_AT, 8, born);
  put_field(record, NOTES_AT, NOTES_LEN, memo_ref);
  AccessPack add = {ADD_RECORD_XB, 0, data, 0, record, NULL, NULL};
  if (engine_call(&add) != XB_OK) return add.stat;
  AccessPack build = {BUILD_KEY_XB, 0, index, 0, record, key, NULL};
  if (engine_call(&build) != XB_OK) return build.stat;
  AccessPack store = {STORE_KEY_XB, 0, index, add.recno, NULL, key, NULL};
  return engine_call(&store);
}

/* Every record in the order of the index: FIRST_KEY_XB, then NEXT_KEY_XB until 8503. */
static int walk(int32_t data, int32_t index) {
  char record[RECORD_LEN], key[XB_MAX_KEY_LENGTH];
  AccessPack step = {FIRST_KEY_XB, 0, index, 0, NULL, key, NULL};
  for (int32_t rc = engine_call(&step); rc != XB_END_OF_INDEX; rc = engine_call(&step)) {
    if (rc != XB_OK) return rc;
    AccessPack get = {GET_RECORD_XB, 0, data, step.recno, record, NULL, NULL};
    if (engine_call(&get) != XB_OK) return get.stat;
    printf("%3d  %.20s %.3s %.8s\n", (int)step.recno, record + NAME_AT, record + AGE_AT,
           record + BORN_AT);
    step.func = NEXT_KEY_XB;
  }
  return XB_OK;
}

/* Finds a name (keys are the upper-cased, space-padded NAME field) and prints its memo. */
static int find(int32_t data, int32_t index, const char *name) {
  char key[XB_MAX_KEY_LENGTH], record[RECORD_LEN], note[200], memo_ref[NOTES_LEN + 1];
  put_field(key, 0, NAME_LEN, name);
  AccessPack equal = {EQUAL_KEY_XB, 0, index, 0, NULL, key, NULL};
  if (engine_call(&equal) != XB_OK) return equal.stat;
  AccessPack get = {GET_RECORD_XB, 0, data, equal.recno, record, NULL, NULL};
  if (engine_call(&get) != XB_OK) return get.stat;
  memcpy(memo_ref, record + NOTES_AT, NOTES_LEN); /* fields are not NUL-terminated */
  memo_ref[NOTES_LEN] = '\0';
  int32_t block = (int32_t)strtol(memo_ref, NULL, 10); /* the memo's block, or 0 */
  MemoPack memo = {GET_MEMO_XB, 0, data, 0, note, block, 0, (int32_t)sizeof note - 1};
  if (engine_call(&memo) != XB_OK) return memo.stat;
  note[memo.count] = '\0';
  printf("%s is record %d: %s\n", name, (int)equal.recno, note);
  return XB_OK;
}

int main(int argc, char **argv) {
  char dbf[XB_MAX_PATH], ix3[XB_MAX_PATH], dbt[XB_MAX_PATH];
  const char *dir = argc > 1 ? argv[1] : ".";
  snprintf(dbf, sizeof dbf, "%s/PEOPLE.DBF", dir);
  snprintf(ix3, sizeof ix3, "%s/PEOPLE.IX3", dir);
  snprintf(dbt, sizeof dbt, "%s/PEOPLE.DBT", dir);

  InitPack init = {INIT_XB, 0, 20, 0, 0, 0, NULL};
  if (engine_call(&init) != XB_OK) return failed("INIT_XB", init.stat);
  atexit(init.exit_routine); /* closes whatever is still open when the program ends */

  const char *old_files[] = {dbf, ix3, dbt}; /* from an earlier run: create refuses them */
  for (int i = 0; i < 3; ++i) {
    FilePack del = {DELETE_FILE_XB, 0, old_files[i], 0, 0, 0, 0, 0, NULL, 0, NULL};
    engine_call(&del);
  }

  int32_t rc = create_table(dbf);
  if (rc != XB_OK) return failed("CREATE_DATA_XB", rc);
  OpenDataPack open_data = {OPEN_DATA_XB, 0, 0, dbf, XB_OPEN_SHARED};
  if (engine_call(&open_data) != XB_OK) return failed("OPEN_DATA_XB", open_data.stat);
  int32_t data = open_data.handle;

  CreateIndexPack create_index = {CREATE_INDEX_XB, 0, ix3, "UPPER(NAME)", data, XB_SORT_BYTES,
                                  0, 0, NULL, XB_NODE_512};
  if (engine_call(&create_index) != XB_OK) return failed("CREATE_INDEX_XB", create_index.stat);
  OpenIndexPack open_index = {OPEN_INDEX_XB, 0, 0, ix3, XB_OPEN_SHARED, data};
  if (engine_call(&open_index) != XB_OK) return failed("OPEN_INDEX_XB", open_index.stat);
  int32_t index = open_index.handle;

  if ((rc = add_person(data, index, "Smith", "42", "19830412", "Knows the cellar.")) ||
      (rc = add_person(data, index, "jones", "35", "19900101", NULL)) ||
      (rc = add_person(data, index, "Brown", "61", "19641130", "Keys to the garden.")) ||
      (rc = add_person(data, index, "adams", "28", "19970705", NULL))) {
    return failed("adding people", rc);
  }
  if ((rc = walk(data, index)) != XB_OK) return failed("walk", rc);
  if ((rc = find(data, index, "BROWN")) != XB_OK) return failed("find", rc);

  /* Close the index before its data file; the closes write the headers. */
  HandlePack close_index = {CLOSE_INDEX_XB, 0, index, 0};
  if (engine_call(&close_index) != XB_OK) return failed("CLOSE_INDEX_XB", close_index.stat);
  HandlePack close_data = {CLOSE_DATA_XB, 0, data, 0};
  if (engine_call(&close_data) != XB_OK) return failed("CLOSE_DATA_XB", close_data.stat);
  XbPack done = {EXIT_XB, 0};
  return engine_call(&done);
}
