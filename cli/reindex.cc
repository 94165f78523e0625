// tavrin reindex: rebuilding an index needs the engine's REINDEX_XB, which this build does
// not have yet; the command says so instead of doing half of the work itself.
#include <cstdio>

#include "tool.h"

namespace cli {

int run_reindex(const std::vector<std::string> &args) {
  if (args.size() != 3 || args[1] != "--data") {
    std::fprintf(stderr, "usage: tavrin reindex FILE.IX3 --data FILE.DBF\n");
    return kUsage;
  }
  AccessPack probe{REINDEX_XB, 0, 0, 0, nullptr, nullptr, nullptr};
  int32_t rc = engine_call(&probe);
  if (rc == XB_BAD_FUNCTION || probe.stat == XB_BAD_FUNCTION) {
    complain(args[0], "reindex is not available yet: this engine has no REINDEX_XB "
                      "(function 77) so far; the index was left as it is");
  } else {
    complain(args[0], "reindex is not available in this version of the tool; the index was "
                      "left as it is");
  }
  return kProblem;
}

}  // namespace cli
