// Examples 7 and 8: as many data and index files open at once as the engine and the system
// allow, each stage timed; and exclusive locks over a data file and its two index files
// around one INSERT_XB.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "employee_table.h"
#include "engine_io.h"
#include "examples.h"

namespace demo {

namespace {

// Neither sort value contains kDuplicatesFlag, so the indexes made here do not allow duplicate
// keys.
constexpr int32_t kByteOrder = 1;
constexpr int32_t kNlsOrder = 2;
// Sizes the handle arrays of Blowout. ask_file_count limits n to this value, which keeps the index
// k - 1 inside them.
constexpr int kMaxPerKind = 512;

// The code by which the system refuses one more open file for this process.
bool out_of_handles(int32_t rc) { return rc == EMFILE; }

// ---- Example 7 -------------------------------------------------------------------------

// The files of one run: names carry the process id so that two runs at once do not meet.
struct Blowout {
  // The number of files of each kind, so a full run has 2 * n files. It stays 0 until
  // ask_file_count succeeds, and the loops over it then do nothing.
  int n = 0;
  int data_created = 0;
  int index_created = 0;
  // An entry of 0 means not open. The open stages fill an entry only on success and close_files
  // clears it after a good close, so closing works after a stage that stopped halfway.
  int32_t data[kMaxPerKind] = {};
  int32_t index[kMaxPerKind] = {};
  unsigned pid = 0;
  // Every engine call of the run stores its code here, closing and deleting included, and the
  // example returns the last one.
  int32_t last_rc = 0;
  unsigned long stage_start = 0;
};

void file_name(const Blowout &b, int k, const char *extension, char *name, size_t size) {
  // Process id 1234 and file 7 with extension DBF give $04d2#007.DBF. The mask keeps the
  // hexadecimal part at four digits, so a name takes 13 characters and fits the callers' 32-byte
  // buffers.
  std::snprintf(name, size, "$%4.4x#%3.3i.%s", b.pid & 0xFFFF, k, extension);
}

// Seconds since the end of the stage before; starts the next stage.
unsigned long stage_seconds(Blowout *b) {
  unsigned long now = now_seconds();
  unsigned long secs = now - b->stage_start;
  // Reading the time also moves the mark, so each call must stand at the end of exactly one stage.
  // Times are whole seconds, and a short stage may show 0.
  b->stage_start = now;
  return secs;
}

int32_t create_data_files(Blowout *b, uint8_t *fields) {
  char name[32];
  for (int k = 1; k <= b->n; ++k) {
    file_name(*b, k, "DBF", name, sizeof name);
    if ((b->last_rc = create_data(name, kEmployeeFieldCount, fields, 3)) != 0) {
      std::printf("Failed data file #%i create.  Err: %li\n", k, static_cast<long>(b->last_rc));
      return b->last_rc;
    }
    // Recorded after each success: if file 5 cannot be created, this stays at 4 and delete_files
    // does not touch the fifth name.
    b->data_created = k;
    std::printf("Created: %d\r", k);
  }
  std::printf("Created: %d data files - took %lu secs.\n", b->n, stage_seconds(b));
  return 0;
}

int32_t open_data_files(Blowout *b) {
  char name[32];
  for (int k = 1; k <= b->n; ++k) {
    file_name(*b, k, "DBF", name, sizeof name);
    // File k has its handle at entry k - 1. The data files stay open after this stage because the
    // index stages need their handles.
    if ((b->last_rc = open_data(name, &b->data[k - 1])) != 0) {
      std::printf("Failed data file #%i open.    Err: %li\n", k, static_cast<long>(b->last_rc));
      // The k - 1 opens before this one succeeded, so a refusal at file 201 reports 200 handles.
      if (out_of_handles(b->last_rc))
        std::printf("\nYou ran out of handles after %d handles.\n\n", k - 1);
      return b->last_rc;
    }
    std::printf(" Opened: %d\r", k);
  }
  std::printf(" Opened: %d data files - took %lu secs.\n\n", b->n, stage_seconds(b));
  return 0;
}

int32_t create_index_files(Blowout *b) {
  char name[32];
  for (int k = 1; k <= b->n; ++k) {
    file_name(*b, k, "IX3", name, sizeof name);
    // Each index is created through the handle of its own data file, so open_data_files must have
    // completed first.
    if ((b->last_rc = create_index(name, "SSN", b->data[k - 1], kNlsOrder)) != 0) {
      std::printf("Failed index file #%i create.  Err: %li\n", k, static_cast<long>(b->last_rc));
      return b->last_rc;
    }
    b->index_created = k;
    std::printf("Created: %d\r", k);
  }
  std::printf("Created: %d index files- took %lu secs.\n", b->n, stage_seconds(b));
  return 0;
}

int32_t open_index_files(Blowout *b) {
  char name[32];
  for (int k = 1; k <= b->n; ++k) {
    file_name(*b, k, "IX3", name, sizeof name);
    if ((b->last_rc = open_index(name, b->data[k - 1], &b->index[k - 1])) != 0) {
      std::printf("Failed index file #%i open.    Err: %li\n", k, static_cast<long>(b->last_rc));
      // All n data files are already open and count as well: with n at 100, a refusal at index
      // file 31 reports 130 handles.
      if (out_of_handles(b->last_rc))
        std::printf("\nYou ran out of handles after %d handles.\n\n", b->n + k - 1);
      return b->last_rc;
    }
    std::printf(" Opened: %d\r", k);
  }
  std::printf(" Opened: %d index files- took %lu secs.\n\n", b->n, stage_seconds(b));
  return 0;
}

// Closes the index files before the data files they were opened against. A failed close is
// reported and passed over, so one bad file does not keep the others open; its entry keeps the
// handle.
void close_files(Blowout *b) {
  for (int k = 1; k <= b->n; ++k) {
    if (b->index[k - 1] == 0) continue;
    if ((b->last_rc = close_index(b->index[k - 1])) != 0) {
      std::printf("Failed index file #%i close.   Err: %li\n", k, static_cast<long>(b->last_rc));
      continue;
    }
    b->index[k - 1] = 0;
    std::printf(" Closed: %d\r", k);
  }
  std::printf(" Closed: %d index files- took %lu secs.\n", b->n, stage_seconds(b));
  for (int k = 1; k <= b->n; ++k) {
    if (b->data[k - 1] == 0) continue;
    if ((b->last_rc = close_data(b->data[k - 1])) != 0) {
      std::printf("Failed data file #%i close.   Err: %li\n", k, static_cast<long>(b->last_rc));
      continue;
    }
    b->data[k - 1] = 0;
    std::printf(" Closed: %d\r", k);
  }
  std::printf(" Closed: %d data files - took %lu secs.\n\n", b->n, stage_seconds(b));
}

// Deletes the files this run created (and only those: a name that was taken already is
// somebody else's file).
void delete_files(Blowout *b) {
  char name[32];
  // Creation numbers files upward and stops at the first failure, so 1 to index_created has no
  // gaps and names just the files that were made. The files must be closed before this runs.
  for (int k = 1; k <= b->index_created; ++k) {
    file_name(*b, k, "IX3", name, sizeof name);
    if ((b->last_rc = delete_file(name)) != 0) {
      std::printf("Failed index file #%i delete.  Err: %li\n", k, static_cast<long>(b->last_rc));
      continue;
    }
    std::printf("Deleted: %d index files\r", k);
  }
  std::printf("Deleted: %d index files- took %lu secs.\n", b->index_created, stage_seconds(b));
  for (int k = 1; k <= b->data_created; ++k) {
    file_name(*b, k, "DBF", name, sizeof name);
    if ((b->last_rc = delete_file(name)) != 0) {
      std::printf("Failed data file #%i delete.  Err: %li\n", k, static_cast<long>(b->last_rc));
      continue;
    }
    std::printf("Deleted: %d data files\r", k);
  }
  std::printf("Deleted: %d data files - took %lu secs.\n\n", b->data_created, stage_seconds(b));
}

// Asks for the number of files; the engine's limit comes first.
bool ask_file_count(Blowout *b) {
  // The item to query goes in, and the engine's answer comes back in the value field of the same
  // pack.
  SysvarPack query{QUERY_SYSVARS, 0, XB_SV_MAX_FILES, 0};
  if ((b->last_rc = engine_call(&query)) != 0) {
    std::printf("Failed QUERY_SYSVARS call.  Err: %li\n", static_cast<long>(b->last_rc));
    return false;
  }
  long max = static_cast<long>(query.value);
  std::printf("** For W95/VFAT: Max files that can be opened is about 230. **\n");
  std::printf("** That is a SYSTEM-WIDE maximum, not per process.          **\n");
  std::printf("** This includes all handles, not just file handles.        **\n");
  std::printf("Max files to generate (half data+half index)? (max %d): ", static_cast<int>(max));
  long wanted = read_number();
  // The lower bound is applied last, so it wins over both upper ones: an empty answer, read as 0,
  // still gives one data and one index file.
  if (wanted > max) wanted = max;
  if (wanted > 2 * kMaxPerKind) wanted = 2 * kMaxPerKind;
  if (wanted < 2) wanted = 2;
  // An odd request rounds down: 7 gives n = 3, six files in all.
  b->n = static_cast<int>(wanted / 2);
  std::printf("Using %d data and %d index files for a total of %d files\n\n", b->n, b->n,
              2 * b->n);
  return true;
}

// ---- Example 8 -------------------------------------------------------------------------

struct LockRun {
  // This handle and the two index handles stay 0 until their opens succeed, which is how
  // close_lock_files knows what to close.
  int32_t data = 0;
  int32_t index[2] = {0, 0};
  int32_t last_rc = 0;
  bool locked = false;
  // Filled by lock_files and used again by unlock_files. The first pack points to the second
  // inside this same object, so a LockRun must not be copied between the two calls.
  LockPack locks[2] = {};
};

// Returns the code it stores, so that a call can be recorded and tested in one condition.
int32_t noted(LockRun *r, int32_t rc) {
  r->last_rc = rc;
  return rc;
}

// Stops at the first failure and returns false, leaving the handles opened so far in r for
// close_lock_files.
bool build_lock_files(LockRun *r) {
  static const char kData[] = "$CX08.DBF";
  static const char kIndexA[] = "$CX08A.IX3";
  static const char kIndexB[] = "$CX08B.IX3";
  // The names are fixed, so files of an earlier run have to go first. A failed delete, as when
  // there is no such file, is passed over, and the create below overwrites its code.
  noted(r, delete_file(kData));
  noted(r, delete_file(kIndexA));
  noted(r, delete_file(kIndexB));
  uint8_t fields[kEmployeeTableBytes];
  fill_employee_fields(fields);
  std::printf("Creating one data file ... ");
  if (noted(r, create_data(kData, kEmployeeFieldCount, fields, 3))) {
    std::printf("Failed data file create.  Err: %li\n", static_cast<long>(r->last_rc));
    return false;
  }
  std::printf("opening ... ");
  if (noted(r, open_data(kData, &r->data))) {
    std::printf("Failed data file open.  Err: %li\n", static_cast<long>(r->last_rc));
    return false;
  }
  std::printf("Done.\nCreating two index files ... ");
  if (noted(r, create_index(kIndexA, "SSN", r->data, kByteOrder))) {
    std::printf("Failed first index file create.  Err: %li\n", static_cast<long>(r->last_rc));
    return false;
  }
  // The key joins the first four characters of LNAME and the last four of SSN: the record of
  // insert_one, LockLastName with 000000001, gives Lock0001.
  if (noted(r, create_index(kIndexB, "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)", r->data, kNlsOrder))) {
    std::printf("Failed second index file create.  Err: %li\n", static_cast<long>(r->last_rc));
    return false;
  }
  std::printf("opening ... ");
  if (noted(r, open_index(kIndexA, r->data, &r->index[0]))) {
    std::printf("Failed first index file open.  Err: %li\n", static_cast<long>(r->last_rc));
    return false;
  }
  if (noted(r, open_index(kIndexB, r->data, &r->index[1]))) {
    std::printf("Failed second index file open.  Err: %li\n", static_cast<long>(r->last_rc));
    return false;
  }
  std::printf("Done.\n\n");
  return true;
}

// The failing pack of a two-pack list result (+k index side, -k data side), counted from 0.
int failed_position(int32_t result) { return list_position(result, 2) - 1; }

bool lock_files(LockRun *r) {
  std::printf("Locking the database (exclusive locks) ... ");
  // The two packs form one list, so a single engine call asks for the locks of both index files.
  r->locks[0] = LockPack{LOCK_XB, 0, r->index[0], 0, 0, 0, 0, &r->locks[1]};
  r->locks[1] = LockPack{LOCK_XB, 0, r->index[1], 0, 0, 0, 0, nullptr};
  int32_t result = noted(r, engine_call(&r->locks[0]));
  if (result != 0) {
    int at = failed_position(result);
    // The sign picks the message and the size picks the pack: -2 prints the data text with LP[1].
    // The code shown is that pack's own stat, since the result only gives a position.
    std::printf(result < 0 ? "Lock failed on data, LP[%d], err: %li\n"
                           : "Lock failed on index, LP[%d], err: %li\n",
                at, static_cast<long>(r->locks[at].stat));
    return false;
  }
  std::printf("Done.\n\n");
  // Set only once the whole list has succeeded; unlock_files relies on it to know whether there is
  // anything to release.
  r->locked = true;
  return true;
}

void insert_one(LockRun *r) {
  std::printf("INSERT_XB one item into database ... ");
  uint8_t record[kEmployeeRecordLength + kTextGuard] = {};
  // Byte 0 is the delete mark, and a blank there means a live record. The fields follow from
  // offset 1.
  record[0] = ' ';
  put_text(record + kSsnAt, "000000001", 9);
  put_text(record + kLnameAt, "LockLastName", 16);
  put_text(record + kFnameAt, "LockFirstName", 16);
  put_text(record + kHiredAt, "19950618", 8);
  put_text(record + kDeptAt, "XYZ", 6);
  char key1[kKeyBufferSize] = {};
  char key2[kKeyBufferSize] = {};
  AccessPack packs[2];
  // One record goes in with an entry in each index. The second pack carries XB_SAME_RECORD as its
  // record number, tying its key to the record of the first, and each index has a key buffer of
  // its own.
  packs[0] = AccessPack{INSERT_XB, 0, r->index[0], 0, record, key1, &packs[1]};
  packs[1] = AccessPack{0, 0, r->index[1], XB_SAME_RECORD, record, key2, nullptr};
  int32_t result = noted(r, engine_call(&packs[0]));
  if (result != 0) {
    int at = failed_position(result);
    std::printf(result < 0 ? "INSERT_XB failed, data AP[%d], err: %d\n"
                           : "INSERT_XB failed, index AP[%d], err: %d\n",
                at, static_cast<int>(packs[at].stat));
    return;
  }
  std::printf("Done.\n");
}

void unlock_files(LockRun *r) {
  std::printf("\nUnlocking the database (exclusive locks) ... ");
  // Without a lock the engine is not called, so last_rc keeps the code of the earlier failure. The
  // messages around this are printed either way.
  if (r->locked) {
    // Only the function changes: the handles and the link between the packs are still those
    // lock_files set, so the same two files are released.
    r->locks[0].func = UNLOCK_XB;
    r->locks[1].func = UNLOCK_XB;
    int32_t result = noted(r, engine_call(&r->locks[0]));
    if (result != 0) {
      int at = failed_position(result);
      std::printf(result < 0 ? "Unlock failed on data, LP[%d], err: %li\n"
                             : "Unlock failed on index, LP[%d], err: %li\n",
                  at, static_cast<long>(r->locks[at].stat));
    } else {
      r->locked = false;
    }
  }
  std::printf("Done.\n\n");
}

void close_lock_files(LockRun *r) {
  std::printf("Closing files ... ");
  // The handle is tested first, so a file that never opened is not closed. Handles are not cleared
  // afterwards, so this function may run only once for a LockRun.
  if (r->index[0] != 0 && noted(r, close_index(r->index[0])))
    std::printf("Failed first index file close.  Err: %li\n", static_cast<long>(r->last_rc));
  if (r->index[1] != 0 && noted(r, close_index(r->index[1])))
    std::printf("Failed second index file close.  Err: %li\n", static_cast<long>(r->last_rc));
  // The data file comes last because both index files were opened against its handle.
  if (r->data != 0 && noted(r, close_data(r->data)))
    std::printf("Failed data file close.  Err: %li\n", static_cast<long>(r->last_rc));
  std::printf("Done.\n");
}

}  // namespace

// Runs the stages in the order their handles require, then closes and deletes whatever they left,
// wherever they stopped.
int example_files_blowout() {
  Blowout b;
  b.pid = static_cast<unsigned>(getpid());
  uint8_t fields[kEmployeeTableBytes];
  fill_employee_fields(fields);
  bool asked = ask_file_count(&b);
  // The clock starts after the question, so the time spent typing the answer is not counted.
  b.stage_start = now_seconds();
  unsigned long start = b.stage_start;
  // Each stage runs only if the one before returned 0. The result of the last stage needs no test,
  // because cleanup follows in either case.
  if (asked && create_data_files(&b, fields) == 0 && open_data_files(&b) == 0 &&
      create_index_files(&b) == 0) {
    open_index_files(&b);
  }
  stage_seconds(&b);  // a failed stage ends here; closing is timed from this moment
  close_files(&b);
  delete_files(&b);
  std::printf("Total time: %d seconds.\n", static_cast<int>(now_seconds() - start));
  return b.last_rc;
}

int example_locking() {
  LockRun r;
  std::printf("(Self-running module)\n\n");
  // The insert needs both the files and the locks. Unlocking and closing follow regardless, and
  // each checks the state in r to see what is left to do; the locks are released while the handles
  // are still open.
  if (build_lock_files(&r) && lock_files(&r)) insert_one(&r);
  unlock_files(&r);
  close_lock_files(&r);
  return r.last_rc;
}

}  // namespace demo
