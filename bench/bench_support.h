// Shared by the benchmark programs: a wall-clock stopwatch and the engine started in a scratch
// directory for one benchmark (TAVRIN_BENCH_DIR picks the file system; /tmp by default).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrin.h"

namespace tavrin_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts the engine in a fresh scratch directory; shuts it down and removes the directory.
class EngineSession {
 public:
  EngineSession() {
    const char *base = std::getenv("TAVRIN_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/tavrin_bench_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    dir_ = mkdtemp(buf.data());
    InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
    engine_call(&init);
  }
  ~EngineSession() {
    XbPack exit_pack{EXIT_XB, 0};
    engine_call(&exit_pack);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  EngineSession(const EngineSession &) = delete;
  EngineSession &operator=(const EngineSession &) = delete;
  std::string file(const char *name) const { return dir_ + "/" + name; }

  // Creates a data file from a field list and opens it shared for reading and writing; gives
  // its handle, or 0 when either step failed.
  int32_t create_and_open(const std::string &name, int32_t field_count,
                          std::vector<uint8_t> &fields, int32_t file_id) {
    CreateDataPack c{CREATE_DATA_XB, 0, name.c_str(), field_count, fields.data(), file_id};
    if (engine_call(&c) != 0) return 0;
    OpenDataPack o{OPEN_DATA_XB, 0, 0, name.c_str(), 66};
    if (engine_call(&o) != 0) return 0;
    return o.handle;
  }
  void close(int32_t handle) {
    HandlePack p{CLOSE_DATA_XB, 0, handle, 0};
    engine_call(&p);
  }

 protected:
  std::string dir_;
};

}  // namespace tavrin_bench
