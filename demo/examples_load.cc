// Examples 1 and 9: load a table fast. Records are appended to a new data file without keys,
// REINDEX_XB builds the index in one pass (on a second thread while this one shows the
// progress, or on this thread), and the index is walked by key and by key and record.
// Example 9 keys on a numeric salary ordered by the program's own compare routine.
#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console.h"
#include "employee_table.h"
#include "engine_io.h"
#include "examples.h"

namespace demo {

namespace {

constexpr int32_t kReindexBufferItem = XB_SV_REINDEX_BUFFER;
constexpr intptr_t kReindexBufferBytes = 393216;
constexpr int32_t kSortFunctionNls = 2;
constexpr int32_t kSalarySortFunction = 10;
constexpr size_t kReindexStackBytes = 64 * 1024;
constexpr unsigned kThreadWaitMs = 10000;

// Example 9 keeps a salary where the employee table has HIRED; DEPT moves up behind it.
const FieldVariant kSalaryField = {kHiredSlot, {"SALARY", 'N', 10, 2}};

constexpr int kLowCounterAt = kSsnAt + 5;  // SSN characters 6 to 9
constexpr int kFourthFieldAt = kHiredAt;   // HIRED (example 1) or SALARY (example 9)
constexpr int kSalaryLength = 10;

// What tells example 9 from example 1.
struct LoadExample {
  const char *data_name;
  const char *index_name;
  const FieldVariant *variant;  // what differs from the employee table, or null
  int record_length;
  const char *key_expression;
  int32_t sort_field;
  bool salary_key;
};

const LoadExample kExample1 = {"$CX01.DBF", "$CX01.IX3", nullptr, kEmployeeRecordLength,
                               "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)", kSortFunctionNls, false};
const LoadExample kExample9 = {"$CX09.DBF", "$CX09.IX3", &kSalaryField, kEmployeeRecordLength + 2,
                               "SALARY", kSalarySortFunction | kDuplicatesFlag, true};

// A reindex run on the second thread: the pack it is given (first, so the thread routine
// receives the pack's address), its result, and the thread. One per example.
struct ReindexJob {
  AccessPack pack;
  int32_t result;
  pthread_t thread;
};
ReindexJob example1_job;
ReindexJob example9_job;

void *reindex_worker(void *arg) {
  ReindexJob *job = static_cast<ReindexJob *>(arg);
  int32_t rc = engine_call(&job->pack);
  job->result = rc == 0 ? 0 : job->pack.stat;
  return nullptr;
}

// ---- The salary sort function ----------------------------------------------------------

// The highest key the salary index can hold: the largest salary text, enumerator 65535.
const char kHighestSalaryKey[12] = {'9', '9', '9', '9', '9', '9', '9', '.', '9', '9',
                                    '\xFF', '\xFF'};

// The number written at the start of a key of len bytes: white space, an optional sign,
// digits with at most one decimal point, an optional exponent. The key holds no NUL of its
// own, so the scan stops at len; the enumerator bytes never continue a number's text.
double leading_number(const unsigned char *key, int32_t len) {
  char text[80];
  int n = 0;
  int i = 0;
  if (len > 64) len = 64;
  while (i < len && std::isspace(key[i])) ++i;
  if (i < len && (key[i] == '+' || key[i] == '-')) text[n++] = static_cast<char>(key[i++]);
  bool point = false;
  while (i < len && (std::isdigit(key[i]) || (key[i] == '.' && !point))) {
    point = point || key[i] == '.';
    text[n++] = static_cast<char>(key[i++]);
  }
  if (i + 1 < len && (key[i] == 'e' || key[i] == 'E')) {
    int j = i + 1;
    if (j < len && (key[j] == '+' || key[j] == '-')) ++j;
    if (j < len && std::isdigit(key[j])) {
      while (i < j) text[n++] = static_cast<char>(key[i++]);
      while (i < len && std::isdigit(key[i])) text[n++] = static_cast<char>(key[i++]);
    }
  }
  text[n] = '\0';
  return std::strtod(text, nullptr);
}

// Compare routine of sort function 10: orders keys by the salary written at their start;
// equal salaries compare equal whatever their duplicate enumerators.
intptr_t compare_salaries(const void *key1, const void *key2, int32_t keylen, int32_t handle) {
  if (keylen == 0 || handle == 0) std::printf("count or handle is 0\n");
  if (key1 == nullptr || key2 == nullptr) return reinterpret_cast<intptr_t>(kHighestSalaryKey);
  double a = leading_number(static_cast<const unsigned char *>(key1), keylen);
  double b = leading_number(static_cast<const unsigned char *>(key2), keylen);
  return a > b ? 1 : (a < b ? -1 : 0);
}

// ---- Steps -----------------------------------------------------------------------------

struct LoadRun {
  const LoadExample *ex;
  ReindexJob *job;
  int32_t data = 0;
  int32_t index = 0;
  bool display = false;
  bool threaded = true;
  long count = 1;
  uint8_t record[64 + kTextGuard] = {};
  char key[kKeyBufferSize] = {};
  AccessPack pack{};
};

int32_t create_and_open(LoadRun *run) {
  const LoadExample &ex = *run->ex;
  uint8_t fields[kEmployeeTableBytes];
  fill_employee_fields(fields, ex.variant);
  intptr_t old = 0;
  if (int32_t rc = set_sysvar(kReindexBufferItem, kReindexBufferBytes, &old)) {
    std::printf("Failed SET_SYSVARS call.  Err: %li\n", static_cast<long>(rc));
    return rc;
  }
  std::printf("Tavrin reindex tmp buffer was %ld KB, now %ld KB (0 KB means default, 144KB)\n",
              static_cast<long>(old / 1024), 384L);
  delete_file(ex.data_name);
  delete_file(ex.index_name);
  if (int32_t rc = create_and_open_data(ex.data_name, kEmployeeFieldCount, fields, &run->data))
    return rc;
  if (ex.salary_key) {
    intptr_t routine = reinterpret_cast<intptr_t>(&compare_salaries);
    if (int32_t rc = set_sysvar(kSalarySortFunction, routine, nullptr)) {
      std::printf("Failed SET_SYSVARS #10 call.  Err: %li\n", static_cast<long>(rc));
      return rc;
    }
  }
  return create_and_open_index(ex.index_name, ex.key_expression, run->data, ex.sort_field,
                               &run->index);
}

void ask_options(LoadRun *run) {
  run->display = ask_first_char("Display all data accessed (slower results)? (y/N) ", 'y');
  run->threaded = !ask_first_char("  Dispatch REINDEX_XB in a separate thread? (Y/n) ", 'n');
  run->count = ask_count("  How many records do you want for this test run? ");
}

void build_template(LoadRun *run) {
  uint8_t *r = run->record;
  std::memset(r, 0, sizeof run->record);
  r[0] = ' ';
  std::memcpy(r + kSsnAt, "465990000", 9);
  std::memcpy(r + kLnameAt, "0000LastNameNum", 16);  // with its NUL: the whole field
  std::memcpy(r + kFnameAt, "YourFirstName", 14);
  if (run->ex->salary_key) {
    std::memcpy(r + kFourthFieldAt, "      1.00", kSalaryLength);
    std::memcpy(r + kFourthFieldAt + kSalaryLength, "MIS", 4);
  } else {
    std::memcpy(r + kFourthFieldAt, "19950527", 8);
    std::memcpy(r + kFourthFieldAt + 8, "MIS", 4);
  }
}

// Writes a counter as four digits into a field without its terminating NUL reaching the
// next field.
void put_four_digits(uint8_t *field, long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%4.4i", static_cast<int>(value));
  std::memcpy(field, text, 4);
}

int32_t add_records(LoadRun *run) {
  build_template(run);
  std::printf("    Adding %ld records...  ", run->count);
  unsigned long start = now_seconds();
  long low = 0;
  long high = 0;
  run->pack = AccessPack{ADD_RECORD_XB, 0, run->data, 0, run->record, run->key, nullptr};
  for (long n = 1; n <= run->count; ++n) {
    put_four_digits(run->record + kLowCounterAt, low);
    if (run->ex->salary_key) {
      char text[32];
      std::snprintf(text, sizeof text, "%10.2f", next_random() + 30000.5);
      std::memcpy(run->record + kFourthFieldAt, text, kSalaryLength);
    }
    run->pack.func = ADD_RECORD_XB;
    run->pack.handle = run->data;
    if (int32_t rc = engine_call(&run->pack)) {
      std::printf("Failed while adding record %ld.  Err: %li\n", n, static_cast<long>(rc));
      return rc;
    }
    if (++low > 9999) {
      low = 0;
      ++high;
      put_four_digits(run->record + kLnameAt, high);
    }
  }
  std::printf("took %lu secs.\n", now_seconds() - start);
  return 0;
}

// Waits for the reindex thread: ten seconds, then, should it still run, for as long as it
// takes, since the thread still uses the pack and the open files.
void wait_for_thread(ReindexJob *job) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kThreadWaitMs / 1000;
  if (pthread_timedjoin_np(job->thread, nullptr, &deadline) != 0) {
    pthread_join(job->thread, nullptr);
  }
}

int32_t reindex_on_thread(LoadRun *run, unsigned long start) {
  ReindexJob *job = run->job;
  job->pack = AccessPack{REINDEX_XB, 0, run->index, 0, nullptr, run->key, nullptr};
  job->result = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kReindexStackBytes);
  int err = pthread_create(&job->thread, &attr, reindex_worker, job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::printf("Could not start reindex thread.  Err: %lu\n", static_cast<unsigned long>(err));
    return err;
  }
  sleep_ms(32);
  StatIndexPack stat{};
  stat.func = STAT_INDEX_XB;
  stat.handle = run->index;
  int32_t rc = engine_call(&stat);
  if (rc == 0) {
    for (;;) {
      unsigned long shown = static_cast<unsigned long>(stat.progress);
      sleep_ms(100);
      std::printf("Reindexing %ld records... %3.3lu%%\r", run->count, shown);
      stat.func = STAT_INDEX_XB;
      rc = engine_call(&stat);
      if (rc != 0) break;
      if (stat.progress == 0) {
        std::printf("Reindexing %ld records...  ", run->count);
        break;
      }
    }
  }
  if (rc != 0) std::printf("\nFailed progress check.  Err: %li\n", static_cast<long>(rc));
  unsigned long end = now_seconds();
  wait_for_thread(job);
  sleep_ms(32);
  if (job->result != 0) {
    std::printf("Failed reindex.  Err: %li\n", static_cast<long>(job->result));
    return job->result;
  }
  std::printf("took %lu secs.\n", end - start);
  return 0;
}

int32_t reindex_here(LoadRun *run, unsigned long start) {
  run->pack = AccessPack{REINDEX_XB, 0, run->index, 0, nullptr, run->key, nullptr};
  int32_t rc = engine_call(&run->pack);
  if (rc != 0) {
    if (run->ex->salary_key) {
      std::printf("Failed reindex.  Err: %li\n", static_cast<long>(run->pack.stat));
    } else {
      std::printf("Failed reindex.  Rez: %li  Err: %li\n", static_cast<long>(rc),
                  static_cast<long>(run->pack.stat));
    }
    return rc;
  }
  std::printf("Reindexing %ld records...  took %lu secs.\n", run->count, now_seconds() - start);
  return 0;
}

int32_t reindex(LoadRun *run) {
  std::printf("Reindexing %ld records...  \r", run->count);
  unsigned long start = now_seconds();
  return run->threaded ? reindex_on_thread(run, start) : reindex_here(run, start);
}

int run_load_example(const LoadExample &ex, ReindexJob *job) {
  if (ex.salary_key) seed_random(static_cast<uint32_t>(std::time(nullptr)));
  LoadRun run;
  run.ex = &ex;
  run.job = job;
  int32_t rc = create_and_open(&run);
  if (rc == 0) {
    ask_options(&run);
    rc = add_records(&run);
  }
  if (rc == 0) rc = reindex(&run);
  if (rc == 0) rc = walk_keys_then_records(run.index, run.key, run.record, run.count, run.display);
  return close_index_and_data(run.index, run.data, rc);
}

}  // namespace

int example_bulk_add_reindex() { return run_load_example(kExample1, &example1_job); }
int example_custom_sort_reindex() { return run_load_example(kExample9, &example9_job); }

}  // namespace demo
