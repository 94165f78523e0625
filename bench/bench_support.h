// Shared by the benchmark programs: a wall-clock stopwatch and the engine started in a scratch
// directory for one benchmark (TAVRIN_BENCH_DIR picks the file system; /tmp by default).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin.h"

namespace tavrin_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The field list of the benchmarks' 56-byte table (SSN, LNAME, FNAME, HIRED, DEPT): five
// 32-byte descriptors, writable because CREATE_DATA_XB normalises the names in place.
inline std::vector<uint8_t> demo_fields() {
  const struct {
    const char *name;
    char type;
    uint8_t length;
  } table[] = {{"SSN", 'C', 9}, {"LNAME", 'C', 16}, {"FNAME", 'C', 16}, {"HIRED", 'D', 8},
               {"DEPT", 'C', 6}};
  std::vector<uint8_t> out(5 * 32, 0);
  for (int i = 0; i < 5; ++i) {
    std::memcpy(&out[32 * i], table[i].name, std::strlen(table[i].name));
    out[32 * i + 11] = static_cast<uint8_t>(table[i].type);
    out[32 * i + 16] = table[i].length;
  }
  return out;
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
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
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
