// What every fuzz target shares: a scratch directory per process, the fuzzer's bytes written to
// a file there, the engine started and shut down around each input, and the checks that turn a
// leak into a crash (the allocation balance of system variable 26, open descriptors).
// Seed mode: with TAVRIN_FUZZ_SEEDS=DIR set, a target writes its seed corpus into DIR and ends.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavrin.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

[[noreturn]] inline void fail(const char *what, long got = 0, long want = 0) {
  std::fprintf(stderr, "fuzz check failed: %s (got %ld, expected %ld)\n", what, got, want);
  std::abort();
}

inline void remove_files_in(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unlink((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

// One directory per fuzzing process, emptied before every input and removed at exit. The
// name lives in static storage so the exit handler can still read it.
inline const char *scratch_dir() {
  static char name[] = "/tmp/tavrin-fuzz-XXXXXX";
  static bool made = false;
  if (!made) {
    if (mkdtemp(name) == nullptr) fail("mkdtemp");
    made = true;
    std::atexit([] {
      remove_files_in(name);
      rmdir(name);
    });
  }
  return name;
}

inline std::string scratch_file(const char *name) { return std::string(scratch_dir()) + "/" + name; }

inline void write_file(const std::string &path, const uint8_t *data, size_t size) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot write the input file");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) fail("short write of the input file");
  std::fclose(f);
}

inline Bytes read_file(const std::string &path) {
  Bytes out;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

inline int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Every engine call of the targets; with TAVRIN_FUZZ_TRACE set it prints the function number
// and the result code, to see how far a replayed input gets.
inline int32_t call(void *pack) {
  static const bool trace = std::getenv("TAVRIN_FUZZ_TRACE") != nullptr;
  int32_t rc = engine_call(pack);
  if (trace) std::fprintf(stderr, "call %d -> %d\n", static_cast<XbPack *>(pack)->func, rc);
  return rc;
}

inline int alloc_balance() {
  SysvarPack p{QUERY_SYSVARS, 0, XB_SV_ALLOC_COUNTS, 0};
  if (call(&p) != 0) fail("QUERY_SYSVARS 26", p.stat);
  uint32_t v = static_cast<uint32_t>(p.value);
  return static_cast<int>(((v & 0xFFFF) - (v >> 16)) & 0xFFFF);
}

// Starts the engine for one input and checks on the way out that the input's calls released
// every engine block and descriptor. Closes that failed leave their files to EXIT_XB; the
// balance right after INIT_XB must then still be the same on the next input.
class Session {
 public:
  Session() {
    remove_files_in(scratch_dir());
    descriptors_ = open_descriptors();
    InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
    if (call(&init) != 0) fail("INIT_XB", init.stat);
    start_balance_ = alloc_balance();
    static int first_balance = start_balance_;
    if (start_balance_ != first_balance) fail("balance after INIT_XB", start_balance_, first_balance);
  }
  ~Session() {
    if (all_closed_ && alloc_balance() != start_balance_) {
      fail("engine blocks left after the closes", alloc_balance(), start_balance_);
    }
    XbPack exit_pack{EXIT_XB, 0};
    int32_t rc = call(&exit_pack);
    if (all_closed_ && rc != 0) fail("EXIT_XB", rc);
    if (open_descriptors() != descriptors_) {
      fail("descriptors left open", open_descriptors(), descriptors_);
    }
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Records a close; one that did not succeed disables the balance check for this input.
  void closed(int32_t rc) {
    if (rc != 0) all_closed_ = false;
  }

 private:
  int descriptors_ = 0;
  int start_balance_ = 0;
  bool all_closed_ = true;
};

inline int32_t by_handle(int32_t func, int32_t handle) {
  HandlePack p{func, 0, handle, 0};
  return call(&p);
}

// A 32-byte field descriptor: name, type and length.
inline void add_field(Bytes *list, const char *name, char type, uint32_t length) {
  Bytes d(32, 0);
  std::memcpy(d.data(), name, std::strlen(name));
  d[11] = static_cast<uint8_t>(type);
  if (length <= 255) {
    d[16] = static_cast<uint8_t>(length);
  } else {
    d[18] = static_cast<uint8_t>(length);
    d[19] = static_cast<uint8_t>(length >> 8);
  }
  list->insert(list->end(), d.begin(), d.end());
}

// The demo's table: SSN C 9, LNAME C 16, FNAME C 16, HIRED D 8, DEPT C 6 (record length 56).
inline Bytes demo_fields() {
  Bytes list;
  add_field(&list, "SSN", 'C', 9);
  add_field(&list, "LNAME", 'C', 16);
  add_field(&list, "FNAME", 'C', 16);
  add_field(&list, "HIRED", 'D', 8);
  add_field(&list, "DEPT", 'C', 6);
  return list;
}

inline int32_t create_data(const std::string &path, Bytes fields, int32_t file_id) {
  CreateDataPack p{CREATE_DATA_XB, 0, path.c_str(), static_cast<int32_t>(fields.size() / 32),
                   fields.data(), file_id};
  return call(&p);
}

inline int32_t open_data(const std::string &path, int32_t *handle) {
  OpenDataPack p{OPEN_DATA_XB, 0, 0, path.c_str(), 66};
  int32_t rc = call(&p);
  *handle = p.handle;
  return rc;
}

// Little-endian 32-bit value from the input at offset, 0 past its end.
inline uint32_t input_u32(const uint8_t *data, size_t size, size_t offset) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (offset + i < size) v |= static_cast<uint32_t>(data[offset + i]) << (8 * i);
  }
  return v;
}

// Seed mode: the directory asked for, or null; save_seed writes DIR/NAME, making DIR.
inline const char *seed_dir() { return std::getenv("TAVRIN_FUZZ_SEEDS"); }

inline void save_seed(const char *name, const Bytes &bytes) {
  std::string dir = seed_dir();
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    mkdir(dir.substr(0, slash).c_str(), 0777);
  }
  mkdir(dir.c_str(), 0777);
  write_file(dir + "/" + name, bytes.data(), bytes.size());
}

// The targets' start-up: in seed mode write the seed corpus and end, otherwise go on fuzzing.
inline int initialize(void (*make_seeds)()) {
  if (seed_dir() != nullptr) {
    make_seeds();
    std::exit(0);
  }
  return 0;
}

}  // namespace fuzz
