// tavrin reindex: rebuilds an index from its data file with REINDEX_XB: the key expression
// stored in the index compiled again against the data file, a key built for every record,
// the tree written anew with full nodes. The work file goes to $TMP or the current directory.
#include <cstdio>

#include "tool.h"

namespace cli {

int rebuild_index(const std::string &index_path, const std::string &data_path,
                  const char *unopened) {
  DataFile data;
  if (int32_t rc = data.open(data_path, false)) {
    complain(data_path, "not opened as a data file", rc);
    return kProblem;
  }
  IndexFile index;
  if (int32_t rc = index.open(index_path, data.handle(), true)) {
    complain(index_path, unopened, rc);
    return kProblem;
  }
  AccessPack p{REINDEX_XB, 0, index.handle(), 0, nullptr, nullptr, nullptr};
  if (engine_call(&p) != 0) {
    complain(index_path, "not rebuilt", p.stat);
    return kProblem;
  }
  if (int32_t rc = index.refresh_stat()) {
    complain(index_path, "rebuilt, but its statistics were not read", rc);
    return kProblem;
  }
  std::printf("%s: rebuilt, %s\n", index_path.c_str(),
              counted(static_cast<uint32_t>(index.stat().key_count), "key").c_str());
  if (int32_t rc = index.close()) {
    complain(index_path, "rebuilt, but not closed cleanly", rc);
    return kProblem;
  }
  return kDone;
}

int run_reindex(const std::vector<std::string> &args) {
  if (args.size() != 3 || args[1] != "--data") {
    std::fprintf(stderr, "usage: tavrin reindex FILE.IX3 --data FILE.DBF\n");
    return kUsage;
  }
  return rebuild_index(args[0], args[2], "not opened as an index for writing");
}

}  // namespace cli
