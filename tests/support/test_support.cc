/*
 * Supports the engine tests with scratch directories, file and shell helpers, and a fixture that
 * runs the engine around each test. The fixture reads the allocation balance before the engine
 * starts and compares it after the engine exits, so memory a test leaves allocated fails that
 * test. Everything between goes through engine_call, except for the balance and the mutex, which
 * are read straight from the engine's system variables.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/engine_state.h"
#include "os/os.h"

namespace tavrin_test {

namespace {

std::string temp_dir() {
  const char *base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

// The check needs an open descriptor, so it opens the directory itself; one that can't be opened
// counts as local.
bool temp_dir_is_remote() {
  int fd = ::open(temp_dir().c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool remote = tavrin::os_handle_is_remote(fd) != 0;
  ::close(fd);
  return remote;
}

bool views_possible() { return kBuildHasViews && !temp_dir_is_remote(); }

// Swaps the leading temp directory for the other one: with /tmp and /mnt/x, /tmp/a/F becomes
// /mnt/x/a/F. The path comes back unchanged if the variable is unset or empty, or the prefix
// differs.
std::string through_other_mount(const std::string &path) {
  const char *other = std::getenv("TAVRIN_TEST_OTHER_TMPDIR");
  std::string base = temp_dir();
  if (other == nullptr || *other == '\0' || path.compare(0, base.size(), base) != 0) {
    return path;
  }
  return other + path.substr(base.size());
}

ScratchDir::ScratchDir() {
  std::string templ = temp_dir() + "/tavrin-test-XXXXXX";
  // mkdtemp fills in the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
}

bool file_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool journal_active(const std::string &file) {
  std::vector<uint8_t> j = read_file(file + "-journal");
  // A missing journal reads as an empty vector, so the size test must come first to guard the
  // compare and j[20].
  return j.size() >= 24 && std::memcmp(j.data(), "TVJOURN4", 8) == 0 && j[20] == 1;
}

bool child_dies(const std::function<bool()> &body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A false body exits normally, which the parent reports as false; _exit keeps the child from
    // flushing stdio buffers copied from the parent.
    if (!body()) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

long file_size(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Little-endian: 78 56 34 12 gives 0x12345678. Reading past the end throws, through at().
uint32_t u32_at(const std::vector<uint8_t> &b, size_t o) {
  return static_cast<uint32_t>(b.at(o)) | (static_cast<uint32_t>(b.at(o + 1)) << 8) |
         (static_cast<uint32_t>(b.at(o + 2)) << 16) | (static_cast<uint32_t>(b.at(o + 3)) << 24);
}

uint16_t u16_at(const std::vector<uint8_t> &b, size_t o) {
  return static_cast<uint16_t>(b.at(o) | (b.at(o + 1) << 8));
}

// Returns the raw wait status, not the exit code: exit 1 shows as 256. Only 0 means success.
int run_command(const std::string &command, std::string *out) {
  out->clear();
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out->append(buf, n);
  return pclose(pipe);
}

bool system_python_has(const char *module) {
  std::string out;
  return run_command(std::string(kSystemPython) + " -c 'import " + module + "' 2>/dev/null",
                     &out) == 0;
}

int32_t call(void *pack) { return engine_call(pack); }

intptr_t query_sysvar(int item) {
  SysvarPack p{QUERY_SYSVARS, 0, item, 0};
  EXPECT_EQ(0, engine_call(&p)) << "query of item " << item;
  return p.value;
}

intptr_t set_sysvar(int item, intptr_t value) {
  SysvarPack p{SET_SYSVARS, 0, item, value};
  EXPECT_EQ(0, engine_call(&p)) << "setting item " << item;
  return p.value;
}

int alloc_balance() {
  // Read directly: the engine refuses QUERY_SYSVARS while it is not started.
  uint32_t v = tavrin::sysvar_u32(XB_SV_ALLOC_COUNTS);
  // Low half minus high half, modulo 65536, so a wrapped count still works: 0x00030005 gives 2,
  // and so does 0xFFFF0001.
  return static_cast<int>(((v & 0xFFFF) - (v >> 16)) & 0xFFFF);
}

namespace {

pthread_mutex_t *engine_mutex() {
  return reinterpret_cast<pthread_mutex_t *>(tavrin::sysvar(XB_SV_MUTEX));
}

}  // namespace

EngineMutexHold::EngineMutexHold() {
  if (engine_mutex() == nullptr) std::abort();  // the first engine call creates it
  pthread_mutex_lock(engine_mutex());
  tavrin::engine_mutex_note_taken();
}

// Undoes the constructor in reverse, so the engine's note changes only while the lock is held.
EngineMutexHold::~EngineMutexHold() {
  tavrin::engine_mutex_note_released();
  pthread_mutex_unlock(engine_mutex());
}

void EngineTest::SetUp() {
  tavrin::os_fault_disarm();
  balance_at_start_ = alloc_balance();
  InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
  ASSERT_EQ(0, engine_call(&init));
}

// Disarms first so that a fault left by the test can't hit the shutdown. An override must call
// this, as the balance check is here.
void EngineTest::TearDown() {
  tavrin::os_fault_disarm();
  XbPack exit_pack{EXIT_XB, 0};
  engine_call(&exit_pack);
  EXPECT_EQ(balance_at_start_, alloc_balance()) << "engine memory was not all released";
}

}  // namespace tavrin_test
