// The dialogues the examples print, built from their documented texts, record templates
// and generator, for comparison with a run's whole output (seconds masked).
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "demo/demo_runner.h"

namespace tavrin_test {

// ---- Load examples ---------------------------------------------------------------------

inline std::string n_text(long n) { return std::to_string(n); }

// The three prompts run together without line breaks because the answers come from a redirected
// file and are not echoed, so the captured output holds just what the program prints.
const char kLoadQuestions[] =
    "Display all data accessed (slower results)? (y/N) "
    "  Dispatch REINDEX_XB in a separate thread? (Y/n) "
    "  How many records do you want for this test run? ";

// The first figure is the buffer size before this run raises it. Pass true when an earlier load in
// the same process has already set it to 384 KB; otherwise the line reads "was 0 KB, now 384 KB".
inline std::string buffer_line(bool raised_before) {
  return std::string("Tavrin reindex tmp buffer was ") + (raised_before ? "384" : "0") +
         " KB, now 384 KB (0 KB means default, 144KB)\n";
}

// The reindex lines: with the thread the progress readings (masked), without it one line.
inline std::string reindex_lines(long n, bool threaded) {
  // The two spaces after the dots matter. mask_progress matches one space followed by three digits
  // and a percent sign, so this head is left alone and stays outside the collapsed progress
  // readings.
  std::string head = "Reindexing " + n_text(n) + " records...  ";
  if (!threaded) return head + "\r" + head + "took # secs.\n";
  // The single "###%" line stands for one or more rising readings. A run that printed no reading
  // at all, or whose readings fell, would not match this text.
  return head + "\rReindexing " + n_text(n) + " records... ###%\r" + head + "took # secs.\n";
}

// Display off: every phase ends with its took line.
inline std::string quiet_load(long n, bool threaded, bool raised_before = false) {
  // The phases follow in the order add, reindex, keys, keys with records. "took # secs." is the
  // form mask_timing leaves behind, so the output has to go through that mask before it is
  // compared.
  return buffer_line(raised_before) + kLoadQuestions + "    Adding " + n_text(n) +
         " records...  took # secs.\n" + reindex_lines(n, threaded) + " Accessing " + n_text(n) +
         " keys...     took # secs. for " + n_text(n) + " keys\n Accessing " + n_text(n) +
         " keys+recs...took # secs. for " + n_text(n) + " keys & records\n";
}

inline std::string load_answers(bool display, bool threaded, const std::string &count) {
  // Answers go in the order of kLoadQuestions. An empty line accepts the default, which is N for
  // display and Y for the thread, so a letter is sent just for the choice that departs from it.
  // load_answers(false, false, "50") gives an empty line, "n" and "50".
  return std::string(display ? "y\n" : "\n") + (threaded ? "\n" : "n\n") + count + "\n";
}

// Key and record text of load record n (1-based): n - 1 as eight digits.
inline std::string load_key(long n) {
  // The number is printed as two four-digit halves: n = 12346 gives 12345, split into "0001" and
  // "2345". The result stays at eight digits for n from 1 to 100000000; past that the first half
  // grows to five digits and load_record_text would cut it in the wrong place.
  char text[32];
  std::snprintf(text, sizeof text, "%04ld%04ld", (n - 1) / 10000, (n - 1) % 10000);
  return text;
}
inline std::string load_record_text(long n) {
  // The record holds the two halves of the key in swapped order. For n = 12346 the key "00012345"
  // becomes " 4659923450001LastNameNum".
  std::string key = load_key(n);
  return " 46599" + key.substr(4) + key.substr(0, 4) + "LastNameNum";
}

// ---- Key store and transactions -------------------------------------------------------

inline std::string recno_text(long n) {
  // Nine digits with leading zeros, so record 1 shows as "000000001".
  char text[32];
  std::snprintf(text, sizeof text, "%09ld", n);
  return text;
}

// The keys a run stores, in the order stored (record n gets keys[n - 1]), and how many
// draws came out as a key already stored.
struct DrawnKeys {
  std::vector<std::string> keys;
  // Counts repeated draws, not distinct repeated keys. key_store_dialogue prints it; the insert
  // and update dialogues use the keys alone.
  long duplicates = 0;
};

// Eight-digit keys of the key store, (a / 8) * (b / 8); nine-digit SSNs of the transaction
// examples, (a / 2) * (b / 4).
inline DrawnKeys draw_keys(long count, bool eight_digits) {
  // The fixed seed makes every call with the same arguments return the same keys, so a dialogue
  // and a check of the files can each draw them afresh and agree. It matches a run that repeats
  // the same random key sequence.
  DemoRandom random(1);
  DrawnKeys out;
  std::set<std::string> seen;
  // The loop counts stored keys, not draws, so exactly `count` distinct keys come back however
  // many repeats are met on the way.
  while (static_cast<long>(out.keys.size()) < count) {
    // Two separate statements fix which draw is a and which is b. The nine-digit formula divides
    // them differently, so taking them in the other order would change the keys.
    int a = random.next();
    int b = random.next();
    char text[16];
    if (eight_digits) {
      // Draws lie in 0 to 32767, so the product is at most 4095 * 4095 = 16769025 and fits eight
      // digits. The first two draws from seed 1 are 16838 and 5758, giving 2104 * 719 = 1512776,
      // stored as "01512776".
      std::snprintf(text, sizeof text, "%08d", (a / 8) * (b / 8));
    } else {
      // The product is at most 16383 * 8191 = 134193153, which fits an int and nine digits and
      // keeps the first digit at 0 or 1, as raised() requires. The first pair gives 8419 * 1439 =
      // 12114941, stored as "012114941".
      std::snprintf(text, sizeof text, "%09d", (a / 2) * (b / 4));
    }
    // A repeated key has still used up two draws, and it takes no record number: the next new key
    // gets the number that follows the last one stored.
    if (!seen.insert(text).second) {
      ++out.duplicates;
      continue;
    }
    out.keys.push_back(text);
  }
  return out;
}

// Keys with their record numbers in key order.
inline std::vector<WalkedKey> in_key_order(const std::vector<std::string> &keys) {
  std::vector<WalkedKey> out;
  // Record numbers are assigned before sorting, so they keep the order of storing: keys[0] is
  // record 1 wherever it lands in key order.
  for (size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], static_cast<int32_t>(i + 1)});
  // Comparing text gives numeric order because the drawn keys all have the same width with leading
  // zeros. They are also distinct, so the sort has no ties to settle.
  std::sort(out.begin(), out.end(),
            [](const WalkedKey &a, const WalkedKey &b) { return a.key < b.key; });
  return out;
}

inline std::string key_store_dialogue(long n, bool display) {
  // The expected keys are drawn in the eight-digit form, so this dialogue fits a run that accepts
  // the default of repeating the same key sequence.
  DrawnKeys drawn = draw_keys(n, true);
  std::string out =
      "Display keys and key data (slower results)? (y/N) "
      "           Repeat same random key sequence? (Y/n) "
      "\n Since storing keys one at a time, it's recommended that you\n"
      " limit the keys for this test to less than 100,000 or so.  You could\n"
      " add until your disk fills...use Ctrl-C if you can't wait.\n\n"
      "    How many keys to store (100k takes 1-4 min.)? "
      "  Storing " + std::to_string(n) + " keys... ";
  if (display) out += "\n";
  if (display) {
    // While storing, keys appear in the order drawn with record numbers rising from 1; the later
    // access listing shows the same pairs in key order. Lines end in a carriage return, so on a
    // screen they overwrite one another, and the "\n..." after the loop moves off the last one.
    for (size_t i = 0; i < drawn.keys.size(); ++i) {
      out += drawn.keys[i] + "  " + recno_text(static_cast<long>(i + 1)) + "\r";
    }
    out += "\n...";
  }
  out += "took # secs.";
  // The remark on duplicates appears when at least one draw was repeated; otherwise the line ends
  // right after the time.
  out += drawn.duplicates != 0
             ? " (had " + std::to_string(drawn.duplicates) + " duplicates--ignored)\n"
             : std::string("\n");
  out += "Accessing " + std::to_string(n) + " keys in order... ";
  if (display) {
    out += "\n";
    for (const WalkedKey &k : in_key_order(drawn.keys)) {
      out += k.key + "  " + recno_text(k.recno) + "\r";
    }
    out += "\n...";
  }
  return out + "took # secs. for " + std::to_string(n) + " keys\n";
}

const char kTableQuestions[] =
    "Display all data accessed (slower results)? (y/N) "
    "           Repeat same random key sequence? (Y/n) ";
// Kept apart from kTableQuestions because the update example asks about optimizing the index
// between the two, while the insert example asks them back to back.
const char kCountQuestion[] = "  How many records do you want for this test run? ";

inline std::string record_text(const std::string &ssn) { return " " + ssn + "YourLastName"; }

// The two walks over keys in key order.
inline std::string walks(const std::vector<WalkedKey> &keys, bool display) {
  // The count comes from the list itself, so both walks are expected to visit every key given.
  std::string n = std::to_string(keys.size());
  if (!display) {
    return " Accessing " + n + " keys...     took # secs. for " + n + " keys\n Accessing " + n +
           " keys+recs...took # secs. for " + n + " keys & records\n";
  }
  std::string key_lines, record_lines;
  for (const WalkedKey &k : keys) {
    key_lines += k.key + "  " + recno_text(k.recno) + "\r";
    // The record text is built from the key of the same line. For the update example that is the
    // raised SSN, so the comparison also shows whether the data record changed along with its
    // index key.
    record_lines += k.key + "  " + recno_text(k.recno) + "   " + record_text(k.key) + "\r";
  }
  return " Accessing " + n + " keys...     \n" + key_lines + "\n...took # secs. for " + n +
         " keys\n Accessing " + n + " keys+recs...\n" + record_lines + "\n...took # secs. for " +
         n + " keys & records\n";
}

inline std::string insert_dialogue(long n, bool display) {
  // Duplicate draws go unmentioned here, unlike in the key store. The display choice alters just
  // the two walks at the end, not the insert phase.
  return std::string(
             "INSERT_XB, an all-or-nothing transaction insert into up to\n"
             "256 files (total of 512 data and index files) from a single call.\n\n") +
         kTableQuestions + kCountQuestion + "Inserting " + std::to_string(n) +
         " recs/keys..  took # secs.\n" + walks(in_key_order(draw_keys(n, false).keys), display);
}

// The SSNs raised by 200000000: the first digit, 0 or 1, becomes 2 or 3.
inline std::vector<std::string> raised(std::vector<std::string> keys) {
  // Adding 2 to the first character equals adding 200000000, as a first digit of 0 or 1 cannot
  // carry: "012114941" becomes "212114941". The vector is taken by value, so the caller's keys
  // stay as they were.
  for (std::string &k : keys) k[0] = static_cast<char>(k[0] + 2);
  return keys;
}

inline std::string update_dialogue(long n, bool optimize, bool display) {
  std::string count = std::to_string(n);
  // Raising every SSN by the same amount keeps their order, so the walks show the same record
  // numbers in the same sequence as after the insert. Optimizing adds one line and leaves the
  // walks unchanged.
  return std::string(
             "UPDATE_XB, an all-or-nothing transaction UPDATE into up to\n"
             "512 files (combination of data and index) from a single call.\n\n") +
         kTableQuestions + "               Optimize index after update? (Y/n) " +
         kCountQuestion + "Inserting " + count + " recs/keys..  took # secs.\n" +
         "\nUpdating the entire database by adding 200000000 to key field\n" + " Updating " +
         count + " recs/keys..  took # secs. for " + count + " updates\n" +
         (optimize ? "Optimizing index... Done\n" : "") +
         walks(in_key_order(raised(draw_keys(n, false).keys)), display);
}

// ---- Joined views and memo ------------------------------------------------------------

const char kEmployeeHeader[] =
    " EMP.SSN   LNAME            FNAME            HIRED    DEPARTMENT\n";

// Fifteen joined rows, with names and department filled with blanks to 16 characters. kNameOrder
// holds the same rows in another order, so a change to one must be made in both.
const char kSsnOrder[] =
    " 115036578 Chung            Connie           19941205 Programming     \n"
    " 225374865 Jefferson        Weezie           19941106 Research & Dev  \n"
    " 240443355 Baker            Rosinda          19940304 Programming     \n"
    " 335209939 Buckly           Lois             19930715 Secretarial     \n"
    " 365502949 Hopkins          Lisa             19910121 Programming     \n"
    " 430443222 Hauntos          Poco             19920414 Programming     \n"
    " 445038888 Stewart          Jackie           19910228 Accounting      \n"
    " 465309999 Que              Barbie           19900131 40th Floor      \n"
    " 500945242 Morton           Holly            19950406 Psycho Healers  \n"
    " 555033388 Jasper           Amy              19930230 Programming     \n"
    " 685733868 Leonard          Rosina           19850218 Programming     \n"
    " 745338218 Parker           Angie            19940412 Marketing       \n"
    " 760443232 Whitman          Kelly            19920414 Human Resources \n"
    " 845309944 Beatty           Leslie           19940122 Programming     \n"
    " 860461892 Sosa             Rhoda            19940623 Research & Dev  \n";

// The index key is last name plus the last four SSN digits, but the last names here are all
// different, so the digits never decide the order.
const char kNameOrder[] =
    " 240443355 Baker            Rosinda          19940304 Programming     \n"
    " 845309944 Beatty           Leslie           19940122 Programming     \n"
    " 335209939 Buckly           Lois             19930715 Secretarial     \n"
    " 115036578 Chung            Connie           19941205 Programming     \n"
    " 430443222 Hauntos          Poco             19920414 Programming     \n"
    " 365502949 Hopkins          Lisa             19910121 Programming     \n"
    " 555033388 Jasper           Amy              19930230 Programming     \n"
    " 225374865 Jefferson        Weezie           19941106 Research & Dev  \n"
    " 685733868 Leonard          Rosina           19850218 Programming     \n"
    " 500945242 Morton           Holly            19950406 Psycho Healers  \n"
    " 745338218 Parker           Angie            19940412 Marketing       \n"
    " 465309999 Que              Barbie           19900131 40th Floor      \n"
    " 860461892 Sosa             Rhoda            19940623 Research & Dev  \n"
    " 445038888 Stewart          Jackie           19910228 Accounting      \n"
    " 760443232 Whitman          Kelly            19920414 Human Resources \n";

// Sorted by DEPT_ID, not by the department name in the first column. ASSIGNED is the number of
// employee rows in that department: Programming has 7, Research & Dev 2 and the other six 1, which
// adds up to the 15 employees.
const char kDepartmentOrder[] =
    " DEPARTMENT       DEPT_ID ASSIGNED MANAGER\n"
    " Accounting           ACC    1     Jackie Stewart\n"
    " 40th Floor          BOSS    1     Barbie Que\n"
    " Secretarial          GO4    1     Lois Buckly\n"
    " Human Resources      HUM    1     Kelly Whitman\n"
    " Marketing            MKT    1     Angie Parker\n"
    " Psycho Healers       PHY    1     Holly Morton\n"
    " Programming          PRG    7     Leslie Beatty\n"
    " Research & Dev       R&D    2     Rhoda Sosa\n";

// The notes column shows the first 16 characters of a text in kMemoTexts, then " ...", even when
// nothing was cut: "Number four, too" is exactly 16 long. Editing the start of a memo text means
// editing its row here.
const char kMemoListing[] =
    "Memo file example (sort order is by SSN, not in memo number order)\n\n"
    " EMP.SSN   LNAME            FNAME            HIRED    NOTES (memo field)\n"
    " 115036578 Chung            Connie           19941205 Memo Fourteen, n ...\n"
    " 225374865 Jefferson        Weezie           19941106 Thirteen here, o ...\n"
    " 240443355 Baker            Rosinda          19940304 Memo Fifteen, th ...\n"
    " 335209939 Buckly           Lois             19930715 Ten, now this is ...\n"
    " 365502949 Hopkins          Lisa             19910121 And since seven  ...\n"
    " 430443222 Hauntos          Poco             19920414 Then comes memo  ...\n"
    " 445038888 Stewart          Jackie           19910228 This would then  ...\n"
    " 465309999 Que              Barbie           19900131 This is memo sam ...\n"
    " 500945242 Morton           Holly            19950406 But nine is even ...\n"
    " 555033388 Jasper           Amy              19930230 Don't forget mem ...\n"
    " 685733868 Leonard          Rosina           19850218 Eight is close t ...\n"
    " 745338218 Parker           Angie            19940412 Well, no, that w ...\n"
    " 760443232 Whitman          Kelly            19920414 And number three ...\n"
    " 845309944 Beatty           Leslie           19940122 Number four, too ...\n"
    " 860461892 Sosa             Rhoda            19940623 Memo twelve is t ...\n";

inline std::string joined_view_dialogue() {
  // The two "Press <Enter>" prompts each wait for a line of input, which a run must supply in
  // addition to the empty line one_entry_input adds for the closing pause.
  return std::string("Employee-Department database using two data files & three index files\n\n") +
         kEmployeeHeader + kSsnOrder +
         "\nThat was in SSN order.  Press <Enter> for LNAME+last-4 order... \n" +
         kEmployeeHeader + kNameOrder +
         "\nThose were EMP-DPT views.  Press <Enter> for DPT-EMP view (DEPT_ID order)...\n" +
         kDepartmentOrder;
}

// A character field as the sample rows store it: the text, then NUL bytes to its length.
inline std::string padded(const std::string &text, size_t len) {
  // The text must not be longer than len: the unsigned difference would wrap to a huge count and
  // the string constructor would throw. padded("GO4", 5) gives the three letters and two NUL
  // bytes, whereas the listings show blanks in that place.
  return text + std::string(len - text.size(), '\0');
}

// In memo number order, entry i being memo i + 1, while kMemoListing follows SSN order; its first
// row therefore shows memo fourteen, kMemoTexts[13].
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

// ---- Many files ------------------------------------------------------------------------

const char kBlowoutHead[] =
    "** For W95/VFAT: Max files that can be opened is about 230. **\n"
    "** That is a SYSTEM-WIDE maximum, not per process.          **\n"
    "** This includes all handles, not just file handles.        **\n"
    "Max files to generate (half data+half index)? (max 1024): ";

// The format must hold exactly one %d and brings its own line ending. counter_lines("Created:
// %d\r", 3) gives "Created: 1\rCreated: 2\rCreated: 3\r"; n below 1 gives an empty string. A
// formatted line longer than 63 characters would be cut.
inline std::string counter_lines(const char *format, int n) {
  std::string out;
  char line[64];
  for (int k = 1; k <= n; ++k) {
    std::snprintf(line, sizeof line, format, k);
    out += line;
  }
  return out;
}


// The closing, deleting and total lines for n of each kind, of which `opened` data and
// `index_opened` index files were open and `created` of each kind made.
inline std::string blowout_tail(int n, int data_opened, int index_opened, int data_created,
                         int index_created) {
  // Index files are closed and deleted before data files, although the data counts come first in
  // the parameters. The closing totals print n even if fewer files were open: with n = 5 and 3
  // index files open, the counter stops at 3 and the total still says 5. The deleting totals print
  // the number created.
  return counter_lines(" Closed: %d\r", index_opened) + " Closed: " + n_text(n) +
         " index files- took # secs.\n" + counter_lines(" Closed: %d\r", data_opened) +
         " Closed: " + n_text(n) + " data files - took # secs.\n\n" +
         counter_lines("Deleted: %d index files\r", index_created) + "Deleted: " +
         n_text(index_created) + " index files- took # secs.\n" +
         counter_lines("Deleted: %d data files\r", data_created) + "Deleted: " +
         n_text(data_created) + " data files - took # secs.\n\n" + "Total time: # seconds.\n";
}

inline std::string blowout_head(int n) {
  // Here n is the number of each kind, while the program's question asks for both together: n = 5
  // belongs to an answer of 10 and prints a total of 10 files.
  return std::string(kBlowoutHead) + "Using " + n_text(n) + " data and " + n_text(n) +
         " index files for a total of " + n_text(2 * n) + " files\n\n";
}

inline std::string full_blowout(int n) {
  // The run in which nothing fails: data files are all created and then opened before the first
  // index file is made, and the tail gets n for each of its counts.
  return blowout_head(n) + counter_lines("Created: %d\r", n) + "Created: " + n_text(n) +
         " data files - took # secs.\n" + counter_lines(" Opened: %d\r", n) + " Opened: " +
         n_text(n) + " data files - took # secs.\n\n" + counter_lines("Created: %d\r", n) +
         "Created: " + n_text(n) + " index files- took # secs.\n" +
         counter_lines(" Opened: %d\r", n) + " Opened: " + n_text(n) +
         " index files- took # secs.\n\n" + blowout_tail(n, n, n, n, n);
}

// ---- Locking ---------------------------------------------------------------------------

const char kLockBuild[] =
    "(Self-running module)\n\n"
    "Creating one data file ... opening ... Done.\n"
    "Creating two index files ... opening ... Done.\n\n"
    "Locking the database (exclusive locks) ... ";

// The leading line break leaves a blank line after the insert line, which has already ended its
// own.
const char kLockEnd[] =
    "\nUnlocking the database (exclusive locks) ... Done.\n\n"
    "Closing files ... Done.\n";


inline std::string lock_dialogue() {
  // kLockBuild stops in the middle of the locking line, so the outcome is added here; the first
  // "Done." reports that the exclusive locks were obtained.
  return std::string(kLockBuild) + "Done.\n\n" + "INSERT_XB one item into database ... Done.\n" +
         kLockEnd;
}

}  // namespace tavrin_test
