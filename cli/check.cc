// tavrin check: proves files sound. A data file: its header against its size, its field
// descriptors, the delete marks, the memo references of its records and, for the engine's own DBT
// layout, its memo file's free chain. An index file: the whole tree through the tree checker, and, when its data file is
// named too (by its name, or with --data), the key expression against that file's fields,
// every key against the record it points at and every live record against the index. The
// checks themselves are the engine's (tavrin_tools.h); this file pairs files and words the
// verdicts.
#include <cctype>
#include <cstdio>
#include <map>

#include "tavrin_tools.h"
#include "tool.h"

namespace cli {

namespace {

constexpr int kMaxListed = 20;  // problems listed per file; the rest are counted

// What one file's check found: the first problems are printed as they come, the rest only
// counted; the verdict at the end.
class Findings {
 public:
  explicit Findings(std::string file) : file_(std::move(file)) {}
  void problem(const std::string &what) {
    if (++count_ <= kMaxListed) std::printf("%s: %s\n", file_.c_str(), what.c_str());
  }
  void problem(const std::string &what, int32_t rc) { problem(what + ": " + describe(rc)); }
  // The command that mends what was found, said after the verdict of a file not sound.
  void mend_with(const std::string &command) { mend_ = command; }
  bool found_any() const { return count_ != 0; }
  int verdict(const std::string &summary) const {
    if (count_ > kMaxListed) {
      std::printf("%s: and %s not listed\n", file_.c_str(),
                  counted(count_ - kMaxListed, "more problem").c_str());
    }
    if (count_ == 0) {
      std::printf("%s: sound (%s)\n", file_.c_str(), summary.c_str());
      return kDone;
    }
    std::printf("%s: NOT SOUND, %s\n", file_.c_str(), counted(count_, "problem").c_str());
    if (!mend_.empty()) std::printf("%s: to mend it: %s\n", file_.c_str(), mend_.c_str());
    return kProblem;
  }
  // For a file whose main part could not be checked: no verdict of sound, and no failure
  // unless something else was found.
  int unchecked(const std::string &why) const {
    if (count_ != 0) return verdict("");
    std::printf("%s: keys not checked: %s\n", file_.c_str(), why.c_str());
    return kDone;
  }

 private:
  std::string file_;
  std::string mend_;
  uint64_t count_ = 0;
};

// The engine's checks hand each problem here: its text, and the code behind it.
void add_problem(void *context, const char *problem, int32_t code) {
  Findings *f = static_cast<Findings *>(context);
  if (code != 0) return f->problem(problem, code);
  f->problem(problem);
}

// What mends a data file: tavrin recover, which asks what to do with records past the header's
// count (a writer that died before it wrote its header leaves them) and rebuilds the indexes
// named with it.
std::string data_mending(const DataFile &data, const std::string &path) {
  std::string recover = "tavrin recover " + path + " [its indexes]";
  XbDataSurvey s{};
  if (xb_survey_data(data.handle(), &s) != 0 || s.orphans == 0) return recover;
  return recover + " --keep-orphans (the " + counted(s.orphans, "record") +
         " past the header's count counted in) or --cut-orphans (cut off)";
}

int check_data(const std::string &path) {
  Findings f(path);
  DataFile data;
  if (int32_t rc = data.open(path, false)) {
    f.problem("not opened as a data file", rc);
    return f.verdict("");
  }
  XbDataCheck report{};
  if (int32_t rc = xb_check_data(data.handle(), add_problem, &f, &report)) {
    f.problem("not checked", rc);
    return f.verdict("");
  }
  if (f.found_any()) f.mend_with(data_mending(data, path));
  std::string summary = counted(report.records, "record");
  if (data.has_memo()) {
    summary += ", " + counted(report.memos, "memo") + " in " +
               memo_name_for(path, data.stat().file_id);
  }
  return f.verdict(summary);
}

bool user_sort_function(uint32_t code) {
  return code >= XB_SORT_USER_FIRST && code <= XB_SORT_USER_LAST;
}

// The tree through the tree checker; false when it is not sound (or, for a sort function of
// the program's own, when it cannot be checked: *unchecked then says why). *opened is set when
// the file opened as an index.
bool check_tree(const std::string &path, Findings *f, std::string *summary,
                std::string *unchecked, bool *opened) {
  IndexFile index;
  if (int32_t rc = index.open(path, XB_UNBOUND)) {
    f->problem("not opened as an index file", rc);
    return false;
  }
  *opened = true;
  uint32_t code = static_cast<uint32_t>(index.stat().sort_field) & 0xFF;
  if (user_sort_function(code)) {
    *unchecked = "sort function " + std::to_string(code) + " (" + sort_function_name(code) +
                 ") orders keys with a routine this tool lacks";
    return false;
  }
  XbTreeCheck report{};
  int32_t rc = xb_check_tree(index.handle(), &report);
  if (rc != XB_OK) {
    if (report.problem[0] != '\0') {
      f->problem("tree: " + std::string(report.problem) + " (node " +
                 std::to_string(report.bad_node) + ")");
    } else {
      f->problem("tree not read", rc);
    }
    return false;
  }
  *summary = counted(report.keys, "key") + ", depth " + std::to_string(report.depth);
  return true;
}

// The key expression against the data file's fields, then, on a sound tree, every key against
// its record and every live record against the index.
void check_keys(const IndexFile &index, const std::string &data_path, bool tree_sound,
                Findings *f, std::string *summary) {
  XbKeyCheck report{};
  uint32_t flags = tree_sound ? 0 : XB_CHECK_EXPRESSION_ONLY;
  if (int32_t rc = xb_check_keys(index.handle(), flags, add_problem, f, &report)) {
    return f->problem("keys not checked against " + data_path, rc);
  }
  if (report.expression_sound && tree_sound) {
    *summary += ", every key matching its record in " + data_path;
  }
}

// What mends an index: a rebuild from its data file, through recover when that file is not
// sound itself.
std::string index_mending(const std::string &path, const std::string &data_path,
                          bool data_sound) {
  std::string data = data_path.empty() ? "FILE.DBF" : data_path;
  if (!data_path.empty() && !data_sound) return "tavrin recover " + data + " " + path;
  return "tavrin reindex " + path + " --data " + data;
}

// data_path is the data file the index belongs to, or empty when none was found; its
// expression and keys are checked only when that file was found sound, so that a damaged
// record count cannot drive the walk.
int check_index(const std::string &path, const std::string &data_path, bool data_sound) {
  Findings f(path);
  std::string summary, unchecked;
  bool opened = false;
  bool tree_sound = check_tree(path, &f, &summary, &unchecked, &opened);
  if (!tree_sound && unchecked.empty()) {
    if (opened) f.mend_with(index_mending(path, data_path, data_sound));
    return f.verdict("");
  }
  if (data_path.empty()) {
    summary += tree_sound ? ", keys not checked: no data file of its name was given" : "";
  } else if (!data_sound) {
    f.problem("keys not checked against " + data_path + ", which is not sound");
  } else {
    DataFile data;
    IndexFile index;
    if (int32_t rc = data.open(data_path, false)) {
      f.problem("not checked against " + data_path + ", which did not open", rc);
    } else if (int32_t irc = index.open(path, data.handle())) {
      f.problem("not opened bound to " + data_path, irc);
    } else {
      check_keys(index, data_path, tree_sound, &f, &summary);
    }
  }
  if (!unchecked.empty()) return f.unchecked(unchecked);
  if (f.found_any()) f.mend_with(index_mending(path, data_path, data_sound));
  return f.verdict(summary);
}

// ---- Which data file an index belongs to ----------------------------------------------------

// The name without its extension: "dir/PEOPLE.DBF" gives "dir/PEOPLE".
std::string stem_of(const std::string &path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

bool same_name(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The data file of the index's name: the one of the same stem (PEOPLE.IX3: PEOPLE.DBF), else
// the one whose stem is the index's without one trailing letter (PEOPLEA.IX3, PEOPLEB.IX3:
// PEOPLE.DBF). Letter case is not told apart. Empty when there is none.
std::string data_file_for(const std::string &index_path, const std::vector<std::string> &data) {
  std::string stem = stem_of(index_path);
  for (const std::string &d : data) {
    if (same_name(stem_of(d), stem)) return d;
  }
  if (stem.empty() || !std::isalpha(static_cast<unsigned char>(stem.back()))) return "";
  std::string shorter = stem.substr(0, stem.size() - 1);
  if (shorter.empty() || shorter.back() == '/') return "";
  for (const std::string &d : data) {
    if (same_name(stem_of(d), shorter)) return d;
  }
  return "";
}

struct Named {
  std::string path;
  std::string data;  // for an index: the data file --data gave, else empty
};

const char kCheckUsage[] = "usage: tavrin check FILE... [--data FILE.DBF FILE.IX3...]\n";

// The files named, each once; false for a --data without its file.
bool read_check_arguments(const std::vector<std::string> &args, std::vector<Named> *files) {
  std::string explicit_data;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data") {
      if (++i == args.size()) return false;
      explicit_data = args[i];
      files->push_back({explicit_data, ""});
      continue;
    }
    files->push_back({args[i], explicit_data});
  }
  return !files->empty();
}

// Runs the checks in the order named; a data file is checked once, at the latest when an
// index of it comes up.
class CheckRun {
 public:
  explicit CheckRun(const std::vector<Named> &files) : files_(files) {
    for (const Named &n : files_) {
      if (file_size_of(n.path) >= 0 && kind_of(n.path) == FileKind::kData) {
        data_paths_.push_back(n.path);
      }
    }
  }
  int run() {
    for (const Named &n : files_) check(n);
    return status_;
  }

 private:
  void note(int s) { status_ = s > status_ ? s : status_; }
  // The data file's verdict, checked now when it was not before.
  int data_verdict(const std::string &path) {
    auto found = verdicts_.find(path);
    if (found != verdicts_.end()) return found->second;
    int s = check_data(path);
    verdicts_[path] = s;
    note(s);
    return s;
  }
  void check(const Named &n) {
    if (file_size_of(n.path) < 0) {
      if (verdicts_.count(n.path) == 0) complain(n.path, "no such file");
      verdicts_[n.path] = kProblem;
      return note(kProblem);
    }
    switch (kind_of(n.path)) {
      case FileKind::kIndex: {
        std::string data = n.data.empty() ? data_file_for(n.path, data_paths_) : n.data;
        bool sound = !data.empty() && data_verdict(data) == kDone;
        return note(check_index(n.path, data, sound));
      }
      case FileKind::kMemo:
        complain(n.path, "a memo file is checked with its data file: name the .DBF");
        return note(kUsage);
      case FileKind::kData:
        data_verdict(n.path);
        return;
    }
  }

  const std::vector<Named> &files_;
  std::vector<std::string> data_paths_;
  std::map<std::string, int> verdicts_;
  int status_ = kDone;
};

}  // namespace

int run_check(const std::vector<std::string> &args) {
  std::vector<Named> files;
  if (!read_check_arguments(args, &files)) {
    std::fprintf(stderr, "%s", kCheckUsage);
    return kUsage;
  }
  return CheckRun(files).run();
}

}  // namespace cli
