// Examples 5 and 6: a small employee-and-department database of two data files and three
// index files, filled through INSERT_XB and shown as three joined views; and an employee file
// with a memo field whose texts are stored with ADD_MEMO_XB and listed in SSN order.
#include <cstdio>
#include <cstring>

#include "console.h"
#include "employee_table.h"
#include "engine_io.h"
#include "examples.h"

namespace demo {

namespace {

// Each example builds its files from scratch, fills them from the constant rows below, reads them
// back through an index and closes what it opened. A files struct carries the handles and the
// latest result from step to step, and note() records each engine result there before the caller
// tests it. A step that fails prints its message and returns nonzero, which skips the later steps
// but not the closing one. Data files have to be open before their indexes are created, because
// creating an index takes the data handle. The two examples share the employee rows, the record
// builder and the insert failure message, but no files.
constexpr int32_t kByteOrder = 1;
// Used for the last-name index alone; the SSN and DEPT_ID indexes are created with kByteOrder.
constexpr int32_t kNlsOrder = 2;
// Goes to create_data as the file id of the table with the 'M' field; the two tables of example 5
// pass 3 in that place.
constexpr int32_t kMemoFileId = 0x8B;

// ---- Sample rows -----------------------------------------------------------------------

struct Employee {
  // dept_id has to match a dept_id in kDepartments, or the employee views stop at that row with a
  // failed lookup.
  const char *ssn, *lname, *fname, *hired, *dept_id;
};
// The insert loops count to a literal 15 and example 6 pairs each row with the memo text at the
// same position, so a row added here needs a text in kMemoTexts and a change to both loops.
const Employee kEmployees[15] = {
    {"465309999", "Que", "Barbie", "19900131", "BOSS"},
    {"445038888", "Stewart", "Jackie", "19910228", "ACC"},
    {"760443232", "Whitman", "Kelly", "19920414", "HUM"},
    {"845309944", "Beatty", "Leslie", "19940122", "PRG"},
    {"555033388", "Jasper", "Amy", "19930230", "PRG"},
    {"430443222", "Hauntos", "Poco", "19920414", "PRG"},
    {"365502949", "Hopkins", "Lisa", "19910121", "PRG"},
    {"685733868", "Leonard", "Rosina", "19850218", "PRG"},
    {"500945242", "Morton", "Holly", "19950406", "PHY"},
    {"335209939", "Buckly", "Lois", "19930715", "GO4"},
    {"745338218", "Parker", "Angie", "19940412", "MKT"},
    {"860461892", "Sosa", "Rhoda", "19940623", "R&D"},
    {"225374865", "Jefferson", "Weezie", "19941106", "R&D"},
    {"115036578", "Chung", "Connie", "19941205", "PRG"},
    {"240443355", "Baker", "Rosinda", "19940304", "PRG"},
};

struct Department {
  // mgr_id is the SSN of an employee row and is what view 3 looks up. assigned is text already
  // right-aligned to the four characters of the numeric field.
  const char *dept_id, *name, *mgr_id, *assigned;
};
// The assigned counts are typed in, not computed: PRG says 7 because seven rows of kEmployees
// carry PRG. Changing an employee's department means changing the counts here too.
const Department kDepartments[8] = {
    {"BOSS", "40th Floor", "465309999", "   1"},
    {"GO4", "Secretarial", "335209939", "   1"},
    {"PRG", "Programming", "845309944", "   7"},
    {"R&D", "Research & Dev", "860461892", "   2"},
    {"MKT", "Marketing", "745338218", "   1"},
    {"ACC", "Accounting", "445038888", "   1"},
    {"PHY", "Psycho Healers", "500945242", "   1"},
    {"HUM", "Human Resources", "760443232", "   1"},
};

// The listing shows 16 characters of a text, so longer ones are cut there: "Memo Fourteen, now
// we're..." appears as "Memo Fourteen, n".
const char *const kMemoTexts[15] = {
    "This is memo sample number uno",
    "This would then be number two",
    "And number three",
    "Number four, too",
    "Don't forget memo number five!",
    "Then comes memo six",
    "And since seven follows six, memo seven",
    "Eight is close to the last memo",
    "But nine is even close to the last memo",
    "Ten, now this is the last memo",
    "Well, no, that wasn't -- this is eleven",
    "Memo twelve is this",
    "Thirteen here, or is this unlucky?",
    "Memo Fourteen, now we're getting some where",
    "Memo Fifteen, this is the last (one for each employee record)",
};

// ---- Record layouts ---------------------------------------------------------------------

// The employees of example 5 name their department DEPT_ID, as the department table does;
// those of example 6 keep a memo's block number in its place.
const FieldVariant kDeptIdField = {kDeptSlot, {"DEPT_ID", 'C', 6, 0}};
// Ten characters hold the block number as decimal digits; the text itself is not in the record.
const FieldVariant kNotesField = {kDeptSlot, {"NOTES", 'M', 10, 0}};
// The order and widths here fix the offsets kDeptIdAt to kAssignedAt and the length kDeptLength
// below; change them together.
const FieldSpec kDepartmentFields[4] = {{"DEPT_ID", 'C', 6, 0},
                                        {"NAME", 'C', 16, 0},
                                        {"MGR_ID", 'C', 9, 0},
                                        {"ASSIGNED", 'N', 4, 0}};

// Employee records: DEPT_ID (example 5) and NOTES (example 6) stand where DEPT does.
constexpr int kEmpLength = kEmployeeRecordLength;
// NOTES is 10 wide where DEPT_ID is 6, hence the 4 extra bytes.
constexpr int kEmpMemoLength = kEmployeeRecordLength + 4;
constexpr int kEmpDeptAt = kDeptAt;
constexpr int kNotesAt = kDeptAt, kNotesLength = 10;
// Department records.
constexpr int kDeptLength = 36;
// Byte 0 is the delete mark, then each field starts where the last one ends: 1 + 6 = 7, 7 + 16 =
// 23, 23 + 9 = 32, and 32 + 4 gives the length 36.
constexpr int kDeptIdAt = 1, kDeptNameAt = 7, kMgrIdAt = 23, kAssignedAt = 32;

// Sample rows as records: delete mark a space, character fields NUL-padded.
void employee_record(const Employee &e, uint8_t *r, int length) {
  // The clearing runs past the record by kTextGuard bytes, so r must point to at least length +
  // kTextGuard bytes.
  std::memset(r, 0, static_cast<size_t>(length) + kTextGuard);
  r[0] = ' ';
  put_text(r + kSsnAt, e.ssn, 9);
  put_text(r + kLnameAt, e.lname, 16);
  put_text(r + kFnameAt, e.fname, 16);
  put_text(r + kHiredAt, e.hired, 8);
  // The length doubles as the choice of layout: kEmpLength means example 5 with a department, any
  // other value means example 6 with NOTES.
  if (length == kEmpLength) {
    put_text(r + kEmpDeptAt, e.dept_id, 6);
  } else {
    // NOTES stays blank here; insert_memo_rows writes the block number over it afterwards, so this
    // call has to come before that write.
    std::memset(r + kNotesAt, ' ', kNotesLength);
  }
}

// r needs kDeptLength + kTextGuard bytes, since the guard is cleared as well.
void department_record(const Department &d, uint8_t *r) {
  std::memset(r, 0, kDeptLength + kTextGuard);
  r[0] = ' ';
  put_text(r + kDeptIdAt, d.dept_id, 6);
  put_text(r + kDeptNameAt, d.name, 16);
  put_text(r + kMgrIdAt, d.mgr_id, 9);
  put_text(r + kAssignedAt, d.assigned, 4);
}

// The result points into the record and may have no NUL at the end of the field: a nine-digit SSN
// fills its nine bytes. Callers therefore print it with a precision such as %9.9s, or pass the
// length along.
const char *field_text(const uint8_t *r, int at) { return reinterpret_cast<const char *>(r + at); }

// ---- Example 5 -------------------------------------------------------------------------

// Files of example 5 by slot: data 0 employees, 1 departments; index 0 SSN, 1 name, 2 DEPT_ID.
struct ViewFiles {
  // A handle of 0 means not open, which is how close_view_files knows what to skip after a build
  // that stopped halfway.
  int32_t data[2] = {0, 0};
  int32_t index[3] = {0, 0, 0};
  int32_t last_rc = 0;   // result of the last engine call, the example's result
};

// Hands rc back unchanged so that a call can be recorded and tested in one condition.
int32_t note(ViewFiles *f, int32_t rc) {
  f->last_rc = rc;
  return rc;
}

// The message is itself the printf format, so it must hold exactly one conversion for a long, such
// as %li.
int32_t fail(const char *message, int32_t rc) {
  std::printf(message, static_cast<long>(rc));
  return rc;
}

// Returns at the first failure and leaves the handles opened so far in f for close_view_files. The
// order matters: both data files are created and opened first, then the three indexes are created
// on those handles, then opened.
int32_t build_view_files(ViewFiles *f) {
  static const char *const kNames[5] = {"$CX05EMP.DBF", "$CX05DPT.DBF", "$CX05SSN.IX3",
                                        "$CX05LNS.IX3", "$CX05DID.IX3"};
  // The results of the deletes are not tested, and the next noted call replaces them.
  for (const char *name : kNames) note(f, delete_file(name));
  uint8_t emp_fields[kEmployeeTableBytes];
  uint8_t dpt_fields[4 * 32];
  fill_employee_fields(emp_fields, &kDeptIdField);
  fill_field_table(dpt_fields, kDepartmentFields, 4);
  if (note(f, create_data(kNames[0], kEmployeeFieldCount, emp_fields, 3)))
    return fail("Failed EMP data file create.  Err: %li\n", f->last_rc);
  if (note(f, create_data(kNames[1], 4, dpt_fields, 3)))
    return fail("Failed DPT data file create.  Err: %li\n", f->last_rc);
  if (note(f, open_data(kNames[0], &f->data[0])))
    return fail("Failed EMP data file open.  Err: %li\n", f->last_rc);
  if (note(f, open_data(kNames[1], &f->data[1])))
    return fail("Failed DPT data file open.  Err: %li\n", f->last_rc);
  if (note(f, create_index(kNames[2], "SSN", f->data[0], kByteOrder)))
    return fail("Failed EMP SSN index file create.  Err: %li\n", f->last_rc);
  // The key is the first four letters of the last name and the last four SSN digits: Stewart with
  // 445038888 gives "Stew8888".
  if (note(f, create_index(kNames[3], "SUBSTR(LNAME,1,4)+SUBSTR(SSN,6,4)", f->data[0],
                           kNlsOrder)))
    return fail("Failed EMP NAME index file create.  Err: %li\n", f->last_rc);
  if (note(f, create_index(kNames[4], "DEPT_ID", f->data[1], kByteOrder)))
    return fail("Failed DPT index file create.  Err: %li\n", f->last_rc);
  if (note(f, open_index(kNames[2], f->data[0], &f->index[0])))
    return fail("Failed SSN index file open.  Err: %li\n", f->last_rc);
  if (note(f, open_index(kNames[3], f->data[0], &f->index[1])))
    return fail("Failed EMP NAME index file open.  Err: %li\n", f->last_rc);
  if (note(f, open_index(kNames[4], f->data[1], &f->index[2])))
    return fail("Failed DPT index file open.  Err: %li\n", f->last_rc);
  return 0;
}

// Prints an INSERT_XB failure of row `row` over a list of `count` packs: the pack number
// shown, and the code held by the pack the result names.
void print_insert_failure(long row, int32_t result, long pack_shown, const AccessPack *packs,
                          int count) {
  // list_position gives a position counted from 1, so 1 is taken off to index the array.
  // pack_shown plays no part in this choice; it is only printed.
  const AccessPack &failed = packs[list_position(result, count) - 1];
  // The sign of the result tells the side that failed: negative for data, positive for index. Both
  // formats take the same three arguments in the same order.
  std::printf(result < 0 ? "INSERT_XB #%ld failed, data pack# %ld, err: %ld\n"
                         : "INSERT_XB #%ld failed, index pack# %ld, err: %ld\n",
              row, pack_shown, static_cast<long>(failed.stat));
}

// The pack number a list result names, whichever side failed.
long absolute(int32_t result) {
  // The cast comes before the minus, so the negation is done in long: -2 gives 2.
  return result < 0 ? -static_cast<long>(result) : static_cast<long>(result);
}

// Employees go in through a list of two packs, departments through a single pack. Rows are counted
// from 0, and so are the row numbers in the failure messages.
int32_t insert_sample_rows(ViewFiles *f) {
  uint8_t record[kEmpLength + kTextGuard];
  char key1[kKeyBufferSize] = {};
  char key2[kKeyBufferSize] = {};
  AccessPack packs[2];
  for (long row = 0; row < 15; ++row) {
    employee_record(kEmployees[row], record, kEmpLength);
    // The packs are filled afresh for each row, so nothing a previous call left in them carries
    // over. The first one links to the second, which puts the SSN key and the name key into one
    // INSERT_XB call.
    packs[0] = AccessPack{INSERT_XB, 0, f->index[0], 0, record, key1, &packs[1]};
    // XB_SAME_RECORD in the record number ties this key to the record the first pack adds, so the
    // employee is stored once with two keys. It has its own key buffer, and the operation is named
    // in the first pack only.
    packs[1] = AccessPack{0, 0, f->index[1], XB_SAME_RECORD, record, key2, nullptr};
    int32_t result = note(f, engine_call(&packs[0]));
    if (result != 0) {
      print_insert_failure(row, result, absolute(result), packs, 2);
      return result;
    }
  }
  uint8_t dept[kDeptLength + kTextGuard];
  for (long row = 0; row < 8; ++row) {
    department_record(kDepartments[row], dept);
    // Departments have one index, so the list ends here with a null next.
    packs[0] = AccessPack{INSERT_XB, 0, f->index[2], 0, dept, key1, nullptr};
    int32_t result = note(f, engine_call(&packs[0]));
    if (result != 0) {
      print_insert_failure(row, result, result, packs, 1);
      return result;
    }
  }
  return 0;
}

// A joined view: the records of one index in its order, each printed with the record another
// index finds (GET_EQUAL_XB) for the link field the first record carries.
struct JoinedView {
  // The two slots differ in each of the three views, so a lookup does not run on the index being
  // walked.
  int walk_slot;    // index slot walked
  int lookup_slot;  // index slot the link is looked up in
  int link_at;      // the link field in the walked record
  int link_length;
  const char *heading;
  // Prints one row; found tells whether the lookup found a record.
  void (*print_row)(const uint8_t *walked, const uint8_t *joined, bool found);
  const char *failure;  // of the rows printed and the code
};

// Views 1 and 2: an employee with its department's name looked up by DEPT_ID.
void print_employee_row(const uint8_t *emp, const uint8_t *dept, bool found) {
  // The precisions keep printf from reading on into the next field when a field is full and has no
  // NUL. "Error!" takes the place of the department name when the lookup failed.
  std::printf(" %9.9s %-16.16s %-16.16s %8.8s %-16.16s\n", field_text(emp, kSsnAt),
              field_text(emp, kLnameAt), field_text(emp, kFnameAt), field_text(emp, kHiredAt),
              found ? field_text(dept, kDeptNameAt) : "Error!");
}

// View 3: a department with its manager's name looked up by SSN.
void print_department_row(const uint8_t *dept, const uint8_t *emp, bool found) {
  std::printf(" %-16.16s %7.6s %4.4s     %.16s %.16s\n", field_text(dept, kDeptNameAt),
              field_text(dept, kDeptIdAt), field_text(dept, kAssignedAt),
              field_text(emp, kFnameAt), found ? field_text(emp, kLnameAt) : "Error!");
}

// The column widths match the row format of print_employee_row; change both together.
const char kEmployeeHeading[] = " EMP.SSN   LNAME            FNAME            HIRED    DEPARTMENT\n";
const JoinedView kEmployeesBySsn = {0, 2, kEmpDeptAt, 6, kEmployeeHeading, print_employee_row,
                                    "(SSN) Failed EMP-DPT view #%ld, err: %ld\n"};
const JoinedView kEmployeesByName = {1, 2, kEmpDeptAt, 6, kEmployeeHeading, print_employee_row,
                                     "(LNAME) Failed EMP-DPT view #%ld, err: %ld\n"};
// Runs the link the other way: it walks departments and finds the manager by the nine SSN
// characters. The ACC row carries 445038888 and so shows Jackie Stewart.
const JoinedView kDepartmentsById = {2, 0, kMgrIdAt, 9,
                                     " DEPARTMENT       DEPT_ID ASSIGNED MANAGER\n",
                                     print_department_row,
                                     "(DEPT_ID) Failed DPT-EMP view #%ld, err: %ld\n"};

// Prints the view, stopping after a row whose lookup failed.
int32_t joined_view(ViewFiles *f, const JoinedView &view) {
  // Each buffer holds an employee or a department record, whichever is longer.
  static_assert(kDeptLength <= kEmpLength, "a department record fits an employee buffer");
  // The walk and the lookup have separate record and key buffers, so a lookup does not overwrite
  // what the walk holds between its calls.
  uint8_t walked[kEmpLength + kTextGuard] = {};
  uint8_t joined[kEmpLength + kTextGuard] = {};
  char walk_key[kKeyBufferSize] = {};
  char link_key[kKeyBufferSize] = {};
  std::printf("%s", view.heading);
  long rows = 0;
  AccessPack walk{GET_FIRST_XB, 0, f->index[view.walk_slot], 0, walked, walk_key, nullptr};
  int32_t rc = note(f, engine_call(&walk));
  while (rc == 0) {
    // The link field's bytes are the whole search key, which works because the field and the key
    // of the looked-up index have the same width: 6 for DEPT_ID, 9 for SSN.
    std::memcpy(link_key, walked + view.link_at, static_cast<size_t>(view.link_length));
    AccessPack lookup{GET_EQUAL_XB, 0, f->index[view.lookup_slot], 0, joined, link_key, nullptr};
    int32_t found = note(f, engine_call(&lookup));
    // The row is printed and counted before the failure is acted on, so the row with "Error!" is
    // visible and the number in the message includes it.
    view.print_row(walked, joined, found == 0);
    ++rows;
    if (found != 0) {
      rc = found;
      break;
    }
    // The same pack goes on from the record it last returned; only the function code changes.
    walk.func = GET_NEXT_XB;
    rc = note(f, engine_call(&walk));
  }
  // Running off the end is how a complete walk finishes, so it counts as success. An empty index
  // that reports the same code would print the heading alone.
  if (rc == XB_END_OF_INDEX) return 0;
  std::printf(view.failure, rows, static_cast<long>(rc));
  return rc;
}

// What is typed is read and thrown away; the call serves only as a pause between views.
void wait_for_enter(const char *prompt) {
  std::printf("%s", prompt);
  char line[128];
  read_line(line, sizeof line);
  std::printf("\n");
}

// Runs the steps in order and stops at the first that fails. It closes nothing itself; the caller
// does that whatever is returned.
int32_t joined_views(ViewFiles *f) {
  std::printf("Employee-Department database using two data files & three index files\n\n");
  if (int32_t rc = build_view_files(f)) return rc;
  if (int32_t rc = insert_sample_rows(f)) return rc;
  if (int32_t rc = joined_view(f, kEmployeesBySsn)) return rc;
  wait_for_enter("\nThat was in SSN order.  Press <Enter> for LNAME+last-4 order... ");
  if (int32_t rc = joined_view(f, kEmployeesByName)) return rc;
  wait_for_enter(
      "\nThose were EMP-DPT views.  Press <Enter> for DPT-EMP view (DEPT_ID order)...");
  return joined_view(f, kDepartmentsById);
}

// Closes indexes before the data files they were opened on, the reverse of the opening order. A
// failed close is reported and the rest are still closed.
void close_view_files(ViewFiles *f) {
  for (int slot = 2; slot >= 0; --slot) {
    if (f->index[slot] == 0) continue;
    // Closes are noted too, so last_rc ends as the result of the last close made, or stays at the
    // failing call when no file was open.
    if (note(f, close_index(f->index[slot])))
      std::printf("Failed index #%ld file close.  Err: %li\n", static_cast<long>(slot),
                  static_cast<long>(f->last_rc));
  }
  for (int slot = 1; slot >= 0; --slot) {
    if (f->data[slot] == 0) continue;
    if (note(f, close_data(f->data[slot])))
      std::printf("Failed data #%ld file close.  Err: %li\n", static_cast<long>(slot),
                  static_cast<long>(f->last_rc));
  }
}

// ---- Example 6 -------------------------------------------------------------------------

struct MemoFiles {
  // As in ViewFiles, 0 means the file is not open.
  int32_t data = 0;
  int32_t index = 0;
  // It is kept here rather than in a local because close_memo_files prints it as well.
  long row = 0;          // the row being inserted, then the rows listed
  int32_t last_rc = 0;
};

// The same helper as for ViewFiles, overloaded on the struct so that the call sites read alike.
int32_t note(MemoFiles *f, int32_t rc) {
  f->last_rc = rc;
  return rc;
}

int32_t build_memo_files(MemoFiles *f) {
  static const char kData[] = "$CX06.DBF";
  static const char kIndex[] = "$CX06.IX3";
  note(f, delete_file(kData));
  // The .DBT beside the .DBF holds the memo texts, so it goes too and the new table does not start
  // with old memos.
  note(f, delete_file("$CX06.DBT"));
  note(f, delete_file(kIndex));
  uint8_t fields[kEmployeeTableBytes];
  fill_employee_fields(fields, &kNotesField);
  if (note(f, create_data(kData, kEmployeeFieldCount, fields, kMemoFileId)))
    return fail("Failed EMP data file create.  Err: %li\n", f->last_rc);
  if (note(f, open_data(kData, &f->data)))
    return fail("Failed EMP data file open.  Err: %li\n", f->last_rc);
  if (note(f, create_index(kIndex, "SSN", f->data, kByteOrder)))
    return fail("Failed EMP SSN index file create.  Err: %li\n", f->last_rc);
  if (note(f, open_index(kIndex, f->data, &f->index)))
    return fail("Failed SSN index file open.  Err: %li\n", f->last_rc);
  return 0;
}

// Stores each row's memo, writes its block number into NOTES as ten digits, inserts the row.
int32_t insert_memo_rows(MemoFiles *f) {
  uint8_t record[kEmpMemoLength + kTextGuard];
  char key[kKeyBufferSize] = {};
  // The memo is stored before its row because the record has to contain the block number that
  // ADD_MEMO_XB returns.
  for (f->row = 0; f->row < 15; ++f->row) {
    const char *text = kMemoTexts[f->row];
    // The length counts the closing NUL, so the 16 characters of "And number three" are stored as
    // 17 bytes. The cast only suits the pack's field type: the texts are constants and must not be
    // written through it.
    MemoPack memo{ADD_MEMO_XB, 0, f->data, 0, const_cast<char *>(text), 0, 0,
                  static_cast<int32_t>(std::strlen(text) + 1)};
    if (note(f, engine_call(&memo))) {
      std::printf("ADD_MEMO_XB #%ld failed, err: %ld\n", f->row, static_cast<long>(memo.stat));
      return f->last_rc;
    }
    employee_record(kEmployees[f->row], record, kEmpMemoLength);
    char digits[16];
    // Zero-padded to the full field, so block 7 becomes "0000000007". A 32-bit number has at most
    // ten digits, so the text fits both the field and the buffer.
    std::snprintf(digits, sizeof digits, "%10.10u", static_cast<unsigned>(memo.block));
    // Copies the ten digits without the NUL that snprintf added, which would land one byte past
    // the field.
    std::memcpy(record + kNotesAt, digits, kNotesLength);
    AccessPack pack{INSERT_XB, 0, f->index, 0, record, key, nullptr};
    int32_t result = note(f, engine_call(&pack));
    if (result != 0) {
      // A single pack is passed as a list of one.
      print_insert_failure(f->row, result, absolute(result), &pack, 1);
      return result;
    }
  }
  return 0;
}

// Lists the employees in SSN order with the first 16 characters of each memo. The row
// format ends in " ..." after the memo column.
int32_t list_memos(MemoFiles *f) {
  uint8_t record[kEmpMemoLength + kTextGuard] = {};
  char key[kKeyBufferSize] = {};
  char memo_text[20 + kTextGuard];
  std::printf(" EMP.SSN   LNAME            FNAME            HIRED    NOTES (memo field)\n");
  f->row = 0;
  AccessPack walk{GET_FIRST_XB, 0, f->index, 0, record, key, nullptr};
  int32_t rc = note(f, engine_call(&walk));
  while (rc == 0) {
    // Turns the ten digits written at insert time back into the block number that GET_MEMO_XB
    // needs.
    long block = field_number(field_text(record, kNotesAt), kNotesLength);
    // Cleared for each row, so a short memo is not followed by the tail of a longer one before it.
    std::memset(memo_text, 0, sizeof memo_text);
    // Asks for up to 20 bytes, of which the row prints 16; the guard bytes behind them stay zero
    // unless the engine writes there.
    MemoPack memo{GET_MEMO_XB, 0, f->data, 0, memo_text, static_cast<int32_t>(block), 0, 20};
    if (note(f, engine_call(&memo))) {
      std::printf("GET_MEMO_XB #%ld failed, err: %ld\n", block, static_cast<long>(memo.stat));
      return f->last_rc;
    }
    std::printf(" %9.9s %-16.16s %-16.16s %8.8s %-16.16s ...\n", field_text(record, kSsnAt),
                field_text(record, kLnameAt), field_text(record, kFnameAt),
                field_text(record, kHiredAt), memo_text);
    // Counted after printing, so a failure message from the walk gives the number of rows listed.
    ++f->row;
    walk.func = GET_NEXT_XB;
    rc = note(f, engine_call(&walk));
  }
  if (rc == XB_END_OF_INDEX) return 0;
  std::printf("(SSN) Failed EMP view #%ld, err: %ld\n", f->row, static_cast<long>(rc));
  return rc;
}

// The index is closed before its data file, and a handle of 0 skips its close.
void close_memo_files(MemoFiles *f) {
  if (f->index != 0 && note(f, close_index(f->index)))
    std::printf("Failed index #%ld file close.  Err: %li\n", f->row, static_cast<long>(f->last_rc));
  if (f->data != 0 && note(f, close_data(f->data)))
    std::printf("Failed data #%ld file close.  Err: %li\n", f->row, static_cast<long>(f->last_rc));
}

}  // namespace

// The result of joined_views is not needed here, since last_rc already holds it and the closes
// then update it. The files are closed on success and on failure.
int example_joined_view() {
  ViewFiles files;
  joined_views(&files);
  close_view_files(&files);
  return files.last_rc;
}

int example_memo() {
  MemoFiles files;
  std::printf("Memo file example (sort order is by SSN, not in memo number order)\n\n");
  // The && chain stops at the first step that fails, so rows are listed only after all fifteen are
  // in; the closing below runs either way.
  if (build_memo_files(&files) == 0 && insert_memo_rows(&files) == 0) list_memos(&files);
  close_memo_files(&files);
  return files.last_rc;
}

}  // namespace demo
