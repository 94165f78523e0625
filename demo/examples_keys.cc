// Examples 2, 3 and 4: an index kept for data the engine does not hold (keys stored one call
// each, with record numbers of the program's choosing), the all-or-nothing INSERT_XB that adds
// a record and its key together, and UPDATE_XB rewriting every record so that its key moves.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "console.h"
#include "employee_table.h"
#include "engine_io.h"
#include "examples.h"

namespace demo {

namespace {

constexpr int32_t kByteOrder = 1;
// Sort function 1 with the key length 8 in byte 1: the sort field of an index bound to no
// data file, whose key length no expression gives.
constexpr int32_t kExternalSortField = kByteOrder | (8 << 8);
constexpr int kExternalKeyLength = 8;
constexpr int kSsnLength = 9;

// Seeds the generator: 1 repeats the same key sequence on every run, the time does not.
void seed_keys(bool repeat) {
  seed_random(repeat ? 1u : static_cast<uint32_t>(std::time(nullptr)));
}

// A random key of len digits from two consecutive draws, written as text into len bytes
// (the rest NUL). Eight-digit keys are (a / 8) * (b / 8), nine-digit ones (a / 2) * (b / 4).
void random_key(uint8_t *dest, int len) {
  int first = next_random();
  int second = next_random();
  char text[16];
  if (len == kExternalKeyLength) {
    std::snprintf(text, sizeof text, "%8.8i", (first / 8) * (second / 8));
  } else {
    std::snprintf(text, sizeof text, "%9.9i", (first / 2) * (second / 4));
  }
  put_text(dest, text, len);
}

// ---- Example 2 -------------------------------------------------------------------------

int32_t store_random_keys(int32_t index, char *key, long count, bool display) {
  std::printf("  Storing %ld keys... ", count);
  if (display) std::printf("\n");
  unsigned long start = now_seconds();
  long duplicates = 0;
  AccessPack pack{STORE_KEY_XB, 0, index, 1, nullptr, key, nullptr};
  for (long n = 1; n <= count;) {
    random_key(reinterpret_cast<uint8_t *>(key), kExternalKeyLength);
    pack.func = STORE_KEY_XB;
    pack.recno = static_cast<int32_t>(n);
    int32_t rc = engine_call(&pack);
    if (rc == XB_KEY_EXISTS) {
      ++duplicates;
      continue;
    }
    if (rc != 0) {
      std::printf("Failed storing key %s  %ld.  Err: %li\n", key, n, static_cast<long>(rc));
      return rc;
    }
    if (display) std::printf("%8.8s  %9.9lu\r", key, static_cast<unsigned long>(n));
    ++n;
  }
  unsigned long end = now_seconds();
  if (display) std::printf("\n...");
  std::printf("took %lu secs.", end - start);
  if (duplicates != 0) {
    std::printf(" (had %ld duplicates--ignored)\n", duplicates);
  } else {
    std::printf("\n");
  }
  return 0;
}

// The walk of example 2 announces itself in its own words and shows only the key's eight
// characters, the index holding no record behind them.
const IndexWalk kStoredKeyWalk = {FIRST_KEY_XB,
                                  NEXT_KEY_XB,
                                  "Accessing %ld keys in order... ",
                                  "%8.8s  %9.9lu\r",
                                  kKeyWalk.failure,
                                  kKeyWalk.done};

int32_t key_store(int32_t *index) {
  static const char kName[] = "$CX02.IX3";
  delete_file(kName);
  if (int32_t rc = create_and_open_index(kName, "EXTERNAL DATA SO NOT PARSED BUT IS STORED", -1,
                                         kExternalSortField, index))
    return rc;
  bool display = ask_first_char("Display keys and key data (slower results)? (y/N) ", 'y');
  bool repeat = !ask_first_char("           Repeat same random key sequence? (Y/n) ", 'n');
  std::printf("\n Since storing keys one at a time, it's recommended that you\n");
  std::printf(" limit the keys for this test to less than 100,000 or so.  You could\n");
  std::printf(" add until your disk fills...use Ctrl-C if you can't wait.\n\n");
  long count = ask_count("    How many keys to store (100k takes 1-4 min.)? ");
  seed_keys(repeat);
  char key[kKeyBufferSize] = {};
  if (int32_t rc = store_random_keys(*index, key, count, display)) return rc;
  AccessPack walk{FIRST_KEY_XB, 0, *index, 0, nullptr, key, nullptr};
  return walk_index(kStoredKeyWalk, &walk, count, display);
}

// ---- Examples 3 and 4 ------------------------------------------------------------------

// The data and index files of a transaction example, and its buffers.
struct TableRun {
  const char *data_name;
  const char *index_name;
  int32_t data = 0;
  int32_t index = 0;
  bool display = false;
  bool repeat = true;
  bool optimize = true;
  long count = 1;
  uint8_t record[kEmployeeRecordLength + kTextGuard] = {};
  char key[kKeyBufferSize] = {};
  AccessPack pack{};
};

int32_t create_table(TableRun *run) {
  uint8_t fields[kEmployeeTableBytes];
  fill_employee_fields(fields);
  delete_file(run->data_name);
  delete_file(run->index_name);
  if (int32_t rc = create_and_open_data(run->data_name, kEmployeeFieldCount, fields, &run->data))
    return rc;
  return create_and_open_index(run->index_name, "SSN", run->data, kByteOrder, &run->index);
}

void build_template(uint8_t *r) {
  std::memset(r, 0, kEmployeeRecordLength + kTextGuard);
  r[0] = ' ';
  std::memcpy(r + kSsnAt, "000000000", 9);
  std::memcpy(r + kLnameAt, "YourLastName", 13);
  std::memcpy(r + kFnameAt, "YourFirstName", 14);
  std::memcpy(r + kHiredAt, "19950618", 8);
  std::memcpy(r + kDeptAt, "MIS", 4);
}

// Prints an insert failure of the given side; example 3 prints the code unsigned, example 4
// signed.
void print_insert_failure(bool data_side, long n, int32_t code, bool unsigned_code) {
  const char *side = data_side ? "data" : "index";
  if (unsigned_code) {
    std::printf("Failed during %s portion, sequence %ld.  Err: %lu\n", side, n,
                static_cast<unsigned long>(static_cast<uint32_t>(code)));
  } else {
    std::printf("Failed during %s portion, sequence %ld.  Err: %li\n", side, n,
                static_cast<long>(code));
  }
}

// Adds count records with random keys through INSERT_XB, drawing a new key when the key is
// in the index already.
int32_t insert_records(TableRun *run, bool unsigned_codes) {
  build_template(run->record);
  seed_keys(run->repeat);
  std::printf("Inserting %ld recs/keys..  ", run->count);
  unsigned long start = now_seconds();
  AccessPack &pack = run->pack;
  pack = AccessPack{INSERT_XB, 0, run->index, 0, run->record, run->key, nullptr};
  for (long n = 1; n <= run->count;) {
    random_key(run->record + kSsnAt, kSsnLength);
    pack.func = INSERT_XB;
    pack.handle = run->index;
    pack.recno = 0;
    pack.next = nullptr;
    int32_t rc = engine_call(&pack);
    if (rc < 0) {
      print_insert_failure(true, n, pack.stat, unsigned_codes);
      return pack.stat != 0 ? pack.stat : rc;
    }
    if (rc > 0) {
      if (pack.stat == XB_KEY_EXISTS) continue;
      print_insert_failure(false, n, pack.stat, unsigned_codes);
      return pack.stat != 0 ? pack.stat : rc;
    }
    ++n;
  }
  std::printf("took %lu secs.\n", now_seconds() - start);
  return 0;
}

int32_t atomic_insert(TableRun *run) {
  std::printf("INSERT_XB, an all-or-nothing transaction insert into up to\n");
  std::printf("256 files (total of 512 data and index files) from a single call.\n\n");
  if (int32_t rc = create_table(run)) return rc;
  run->display = ask_first_char("Display all data accessed (slower results)? (y/N) ", 'y');
  run->repeat = !ask_first_char("           Repeat same random key sequence? (Y/n) ", 'n');
  run->count = ask_count("  How many records do you want for this test run? ");
  if (int32_t rc = insert_records(run, true)) return rc;
  return walk_keys_then_records(run->index, run->key, run->record, run->count, run->display);
}

// Rewrites every record with its SSN raised by 200000000 (first digit + 2) through UPDATE_XB.
int32_t update_records(TableRun *run) {
  std::printf("\nUpdating the entire database by adding 200000000 to key field\n");
  std::printf(" Updating %ld recs/keys..  ", run->count);
  unsigned long start = now_seconds();
  long updates = 0;
  AccessPack &pack = run->pack;
  pack = AccessPack{GET_RECORD_XB, 0, run->data, 1, run->record, run->key, nullptr};
  int32_t rc = 0;
  for (;;) {
    pack.func = GET_RECORD_XB;
    pack.handle = run->data;
    rc = engine_call(&pack);
    if (rc != 0) break;
    run->record[kSsnAt] = static_cast<uint8_t>(run->record[kSsnAt] + 2);
    pack.func = UPDATE_XB;
    pack.handle = run->index;
    pack.next = nullptr;
    int32_t result = engine_call(&pack);
    if (result != 0) {
      std::printf(result < 0 ? "Failed data update, rec#: %ld. Err: %li\n"
                             : "Failed index update, rec#: %ld. Err: %li\n",
                  static_cast<long>(pack.recno), static_cast<long>(pack.stat));
      return pack.stat != 0 ? pack.stat : result;
    }
    ++updates;
    ++pack.recno;
  }
  unsigned long end = now_seconds();
  if (rc != XB_BAD_RECORD_NUMBER) {
    std::printf("Failed GET_RECORD_XB at %ld.  Err: %li\n", static_cast<long>(pack.recno),
                static_cast<long>(rc));
    return rc;
  }
  std::printf("took %lu secs. for %ld updates\n", end - start, updates);
  return 0;
}

int32_t optimize_index(TableRun *run) {
  std::printf("Optimizing index... ");
  run->pack = AccessPack{REINDEX_XB, 0, run->index, 0, nullptr, run->key, nullptr};
  if (engine_call(&run->pack) != 0) {
    std::printf("Failed optimize (reindex).  Err: %li\n", static_cast<long>(run->pack.stat));
    return run->pack.stat;
  }
  std::printf("Done\n");
  return 0;
}

int32_t atomic_update(TableRun *run) {
  std::printf("UPDATE_XB, an all-or-nothing transaction UPDATE into up to\n");
  std::printf("512 files (combination of data and index) from a single call.\n\n");
  if (int32_t rc = create_table(run)) return rc;
  run->display = ask_first_char("Display all data accessed (slower results)? (y/N) ", 'y');
  run->repeat = !ask_first_char("           Repeat same random key sequence? (Y/n) ", 'n');
  run->optimize = !ask_first_char("               Optimize index after update? (Y/n) ", 'n');
  run->count = ask_count("  How many records do you want for this test run? ");
  if (int32_t rc = insert_records(run, false)) return rc;
  if (int32_t rc = update_records(run)) return rc;
  if (run->optimize) {
    if (int32_t rc = optimize_index(run)) return rc;
  }
  return walk_keys_then_records(run->index, run->key, run->record, run->count, run->display);
}

}  // namespace

int example_key_store() {
  int32_t index = 0;
  int32_t rc = key_store(&index);
  return close_index_and_data(index, 0, rc);
}

int example_atomic_insert() {
  TableRun run;
  run.data_name = "$CX03.DBF";
  run.index_name = "$CX03.IX3";
  int32_t rc = atomic_insert(&run);
  return close_index_and_data(run.index, run.data, rc);
}

int example_atomic_update() {
  TableRun run;
  run.data_name = "$CX04.DBF";
  run.index_name = "$CX04.IX3";
  int32_t rc = atomic_update(&run);
  return close_index_and_data(run.index, run.data, rc);
}

}  // namespace demo
