// tavrin recover: mends a data file, its memo file and its indexes after a crash without a
// journal or damage by another program, through the repairs of tavrin_tools.h. A copy of
// every file goes to NAME.bak first (unless --in-place); then the record count is set to the
// whole records the file holds (records past the count kept or cut as the user says), records
// with the same bytes are reported, the memo free chain is rebuilt from the records' memo
// references (in the engine's own DBT layout: the others only append and have no chain), and
// each index named is rebuilt. The check that follows gives the exit status.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tavrin_tools.h"
#include "tool.h"

namespace cli {

namespace {

const char kRecoverUsage[] =
    "usage: tavrin recover FILE.DBF [FILE.IX3...] [--keep-orphans | --cut-orphans] "
    "[--in-place]\n";

struct RecoverArgs {
  std::string data;
  std::vector<std::string> indexes;
  uint32_t orphans = 0;  // XB_REPAIR_KEEP_ORPHANS, XB_REPAIR_CUT_ORPHANS, or 0: not given
  bool in_place = false;
};

bool read_recover_arguments(const std::vector<std::string> &args, RecoverArgs *out) {
  for (const std::string &a : args) {
    if (a == "--keep-orphans" || a == "--cut-orphans") {
      uint32_t choice = a == "--keep-orphans" ? XB_REPAIR_KEEP_ORPHANS : XB_REPAIR_CUT_ORPHANS;
      if (out->orphans != 0 && out->orphans != choice) return false;
      out->orphans = choice;
    } else if (a == "--in-place") {
      out->in_place = true;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return false;
    } else if (out->data.empty()) {
      out->data = a;
    } else {
      out->indexes.push_back(a);
    }
  }
  return !out->data.empty();
}

// Asks on the terminal whether records past the count are kept or cut; 0 for no answer.
uint32_t ask_about_orphans(const std::string &path, uint32_t orphans, uint32_t count) {
  std::fprintf(stderr, "%s: %s past the header's count of %u (records added while the header "
               "was not written?). Keep them (k) or cut them off (c)? ", path.c_str(),
               counted(orphans, "whole record").c_str(), count);
  std::fflush(stderr);
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 0;
  if (line[0] == 'k' || line[0] == 'K') return XB_REPAIR_KEEP_ORPHANS;
  if (line[0] == 'c' || line[0] == 'C') return XB_REPAIR_CUT_ORPHANS;
  return 0;
}

// Copies a file byte for byte to a new file of the name copy; false (with the copy removed)
// when it cannot be written whole.
bool copy_file(const std::string &from, const std::string &copy) {
  std::FILE *in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  std::FILE *out = std::fopen(copy.c_str(), "wbx");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) {
    if (std::fwrite(buf, 1, n, out) != n) {
      ok = false;
      break;
    }
  }
  ok = ok && !std::ferror(in) && std::fflush(out) == 0 && fsync(fileno(out)) == 0;
  ok = std::fclose(out) == 0 && ok;
  std::fclose(in);
  if (!ok) std::remove(copy.c_str());
  return ok;
}

// The copies NAME.bak of every file, none of which may exist yet.
bool back_up(const std::vector<std::string> &files) {
  for (const std::string &f : files) {
    if (file_size_of(f + ".bak") >= 0) {
      complain(f + ".bak", "exists: not overwritten (move it away, or give --in-place)");
      return false;
    }
  }
  for (const std::string &f : files) {
    if (!copy_file(f, f + ".bak")) {
      complain(f + ".bak", "the copy could not be written");
      return false;
    }
    std::printf("%s: copied to %s.bak\n", f.c_str(), f.c_str());
  }
  return true;
}

void say(const std::string &path, const std::string &what) {
  std::printf("%s: %s\n", path.c_str(), what.c_str());
}

void tell_records(const std::string &path, const XbDataRepair &r) {
  if (r.torn_bytes != 0) {
    say(path, "cut a torn last record of " + counted(r.torn_bytes, "byte"));
  }
  if (r.orphans_kept != 0) {
    say(path, "counted in " + counted(r.orphans_kept, "record") + " past the header's count");
  }
  if (r.orphans_cut != 0) {
    say(path, "cut " + counted(r.orphans_cut, "record") + " past the header's count");
  }
  if (r.count_after < r.count_before) {
    say(path, "the header counted " + counted(r.count_before, "record") + ", the file holds " +
                  std::to_string(r.count_after) + ": the count set to that");
  }
  if (r.tail_rewritten) {
    say(path, "header written with " + counted(r.count_after, "record") +
                  ", 0x1A after the last one, the file cut behind it");
  } else {
    say(path, "records: nothing to change (" + counted(r.count_after, "record") + ")");
  }
}

void tell_duplicate(void *context, uint32_t first, uint32_t second) {
  say(*static_cast<const std::string *>(context),
      "records " + std::to_string(first) + " and " + std::to_string(second) +
          " hold the same bytes (left by an interrupted pack?); both kept");
}

void tell_memo(const std::string &memo_path, const XbMemoRepair &m) {
  if (!m.chain_rebuilt) {
    say(memo_path, "its layout never reuses blocks: it has no free chain to rebuild");
    return;
  }
  say(memo_path, "free chain rebuilt: " + counted(m.free_runs, "run") + " of " +
                     counted(m.free_blocks, "free block") + "; " + counted(m.memos, "memo") +
                     " of the records kept in " + counted(m.used_blocks, "block"));
  if (m.bad_references != 0) {
    say(memo_path, counted(m.bad_references, "memo field") +
                       " of the records name no memo: left as they are");
  }
}

// The data file mended: its records, duplicates reported, its memo file's free chain.
int mend_data(const RecoverArgs &a) {
  DataFile data;
  if (int32_t rc = data.open(a.data, true)) {
    complain(a.data, "not opened as a data file for writing", rc);
    return kProblem;
  }
  XbDataRepair r{};
  if (int32_t rc = xb_repair_records(data.handle(), a.orphans, &r)) {
    complain(a.data, "records not mended", rc);
    return kProblem;
  }
  tell_records(a.data, r);
  uint32_t pairs = 0;
  std::string name = a.data;
  if (int32_t rc = xb_find_duplicate_records(data.handle(), tell_duplicate, &name, &pairs)) {
    complain(a.data, "not searched for duplicate records", rc);
  }
  if (data.has_memo()) {
    XbMemoRepair m{};
    if (int32_t rc = xb_rebuild_memo_chain(data.handle(), &m)) {
      complain(memo_name_for(a.data, data.stat().file_id), "free chain not rebuilt", rc);
      return kProblem;
    }
    tell_memo(memo_name_for(a.data, data.stat().file_id), m);
  }
  if (int32_t rc = data.close()) {
    complain(a.data, "mended, but not closed cleanly", rc);
    return kProblem;
  }
  return kDone;
}

// What the data file holds against its header, read through a read-only open; false when it
// cannot be opened.
// *memo_path is its memo file's name, empty when it has none open.
bool survey(const std::string &path, XbDataSurvey *s, std::string *memo_path) {
  DataFile data;
  if (int32_t rc = data.open(path, false)) {
    complain(path, "not opened as a data file", rc);
    return false;
  }
  if (int32_t rc = xb_survey_data(data.handle(), s)) {
    complain(path, "its records were not surveyed", rc);
    return false;
  }
  if (data.has_memo()) *memo_path = memo_name_for(path, data.stat().file_id);
  return true;
}

}  // namespace

int run_recover(const std::vector<std::string> &args) {
  RecoverArgs a;
  if (!read_recover_arguments(args, &a)) {
    std::fprintf(stderr, "%s", kRecoverUsage);
    return kUsage;
  }
  std::vector<std::string> files{a.data};
  for (const std::string &f : files) {
    if (file_size_of(f) < 0) {
      complain(f, "no such file");
      return kProblem;
    }
  }
  XbDataSurvey s{};
  std::string memo_path;
  if (!survey(a.data, &s, &memo_path)) return kProblem;
  if (s.orphans != 0 && a.orphans == 0) {
    if (isatty(STDIN_FILENO)) a.orphans = ask_about_orphans(a.data, s.orphans, s.header_count);
    if (a.orphans == 0) {
      complain(a.data, counted(s.orphans, "whole record") + " past the header's count of " +
                           std::to_string(s.header_count) +
                           ": give --keep-orphans or --cut-orphans; nothing changed");
      return kUsage;
    }
  }
  if (!memo_path.empty()) files.push_back(memo_path);
  for (const std::string &f : a.indexes) {
    if (file_size_of(f) < 0) {
      complain(f, "no such file");
      return kProblem;
    }
    files.push_back(f);
  }
  if (!a.in_place && !back_up(files)) return kProblem;
  int status = mend_data(a);
  if (status != kDone) return status;
  for (const std::string &f : a.indexes) {
    int s2 = rebuild_index(f, a.data, "not opened as an index for writing, not rebuilt");
    if (s2 != kDone) status = s2;
  }
  std::vector<std::string> checked{a.data};
  checked.insert(checked.end(), a.indexes.begin(), a.indexes.end());
  int verdict = run_check(checked);
  return verdict > status ? verdict : status;
}

}  // namespace cli
