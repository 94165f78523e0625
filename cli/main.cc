// tavrin: the command-line tool beside the engine. Looks into data, index and memo files
// (info), proves them sound (check), writes a table as CSV (dump), appends CSV rows to one
// (load), rebuilds an index (reindex) and mends files after a crash (recover), all through
// the engine's public interface.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool.h"

namespace {

// The caller picks the stream: standard output when help was asked for, standard error when the
// command line was wrong. The last lines promise exit statuses, so a change to kDone, kProblem or
// kUsage has to be matched here.
void usage(std::FILE *to) {
  // The whole text is the format string of fprintf, so a percent sign added to it must be doubled.
  std::fprintf(to,
               "usage: tavrin COMMAND ARGUMENTS\n"
               "  info FILE...                  header, fields, counts; a memo file's layout\n"
               "                                (.DBT, .FPT) and block size; index expression,\n"
               "                                sort function, node size, depth\n"
               "  check FILE... [--data FILE.DBF FILE.IX3...]\n"
               "                                prove data, memo and index files sound; an index\n"
               "                                is checked against the records of its data file:\n"
               "                                the one named with the same stem (PEOPLE.IX3:\n"
               "                                PEOPLE.DBF), else the one whose stem is the\n"
               "                                index's without one trailing letter (PEOPLEA.IX3:\n"
               "                                PEOPLE.DBF); the indexes after --data FILE.DBF\n"
               "                                are checked against that file\n"
               "  dump FILE.DBF [--index FILE.IX3] [--encoding CP]\n"
               "                                records as CSV (memo texts, deleted marked by *),\n"
               "                                in file order or in the order of the index\n"
               "  load FILE.DBF FILE.CSV [--encoding CP]\n"
               "                                append the CSV's rows (header row: field names);\n"
               "                                all checked first: a bad value adds nothing\n"
               "  reindex FILE.IX3 --data FILE.DBF\n"
               "                                rebuild an index from its data file\n"
               "  recover FILE.DBF [FILE.IX3...] [--keep-orphans | --cut-orphans] [--in-place]\n"
               "                                mend files left by a crash: copies to NAME.bak\n"
               "                                first (never over one; --in-place: none), the\n"
               "                                record count set to the whole records held, a\n"
               "                                torn last record cut, records past the count\n"
               "                                kept or cut (asked on a terminal, else one of\n"
               "                                the two must be given), records with the same\n"
               "                                bytes reported, the memo free chain (DBT layout)\n"
               "                                rebuilt from the records, each index rebuilt; then\n"
               "                                checked: status 0 only when all is sound\n"
               "CSV is UTF-8; dump and load convert it from and to the table's code page (its\n"
               "language driver byte), or CP: 437, 850, 852, 866, 1250, 1251, 1252 or raw.\n"
               "Exit status: 0 done (check: all sound), 1 a file was refused or is unsound,\n"
               "2 wrong command line.\n");
}

}  // namespace

// Finds the runner by name, holds an engine session open around it and returns its status
// unchanged as the exit status. For "tavrin check A.DBF" the command is "check" and the runner
// gets the one argument "A.DBF"; each runner checks its own arguments.
int main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return cli::kUsage;
  }
  std::string command = argv[1];
  // Help is answered before the table is searched, so it works even when the engine cannot start.
  if (command == "-h" || command == "--help" || command == "help") {
    usage(stdout);
    return cli::kDone;
  }
  // argc is at least 2 here, so argv + 2 is at most the end of the arguments. With a command alone
  // the range is empty and the runner gets an empty vector.
  std::vector<std::string> args(argv + 2, argv + argc);
  using Runner = int (*)(const std::vector<std::string> &);
  // One signature for all runners lets a plain table drive the dispatch. A new command needs a row
  // in the table and its lines in usage.
  struct Command {
    const char *name;
    Runner run;
  };
  const Command commands[] = {{"info", cli::run_info},     {"check", cli::run_check},
                              {"dump", cli::run_dump},     {"load", cli::run_load},
                              {"reindex", cli::run_reindex},
                              {"recover", cli::run_recover}};
  // Names are compared exactly, case included: "Dump" matches no row and ends as an unknown
  // command.
  for (const Command &c : commands) {
    if (command != c.name) continue;
    // The session starts only once a name has matched, so a mistyped command never touches the
    // engine. It must stay a local declared before the run: its destructor then ends the engine
    // after the runner has returned and the runner's own file objects have closed their handles.
    cli::Session session;
    if (!session.started()) {
      cli::complain("engine", "cannot start", session.rc());
      return cli::kProblem;
    }
    return c.run(args);
  }
  // Reached only when no name matched, since a match returns from inside the loop.
  std::fprintf(stderr, "tavrin: unknown command \"%s\"\n", command.c_str());
  usage(stderr);
  return cli::kUsage;
}
