// REINDEX_XB in several processes at once, each on its own data and index files, all with one
// work directory: every process names its work files apart from the others', so no rebuild
// finds its work file's name taken, and none is left behind.
#include <sys/wait.h>
#include <unistd.h>

#include "composite/composite_fixture.h"

namespace tavrin_test {
namespace {

class ReindexProcessTest : public CompositeTest {};

constexpr int kProcesses = 4;
constexpr int kRebuildsEach = 400;

// The child: the engine copied from the test dropped and started anew, its own files opened,
// then the rebuilds. Exits with 0, or 1 + the index of the step that failed (1 the engine,
// 2 the files), or 3 when a rebuild failed (its code on the error pipe).
[[noreturn]] void rebuild_in_child(const std::string &data_name, const std::string &index_name,
                                   const std::string &work, int start_fd, int error_fd) {
  XbPack exit_pack{EXIT_XB, 0};
  engine_call(&exit_pack);
  InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
  if (engine_call(&init) != 0) _exit(1);
  set_sysvar(XB_SV_WORK_DIR, reinterpret_cast<intptr_t>(work.c_str()));
  OpenDataPack od{OPEN_DATA_XB, 0, 0, data_name.c_str(), 0x42};
  if (engine_call(&od) != 0) _exit(2);
  OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index_name.c_str(), 0x42, od.handle};
  if (engine_call(&oi) != 0) _exit(2);
  char go = 0;
  if (read(start_fd, &go, 1) < 0) _exit(2);  // all processes start together
  for (int i = 0; i < kRebuildsEach; ++i) {
    AccessPack p{REINDEX_XB, 0, oi.handle, 0, nullptr, nullptr, nullptr};
    if (engine_call(&p) != 0) {
      int32_t code = p.stat;
      if (write(error_fd, &code, sizeof code) != sizeof code) _exit(4);
      _exit(3);
    }
  }
  HandlePack ci{CLOSE_INDEX_XB, 0, oi.handle, 0};
  engine_call(&ci);
  HandlePack cd{CLOSE_DATA_XB, 0, od.handle, 0};
  engine_call(&cd);
  engine_call(&exit_pack);
  _exit(0);
}

TEST_F(ReindexProcessTest, FourProcessesRebuildInOneWorkDirectory) {
  std::string work = dir_.file("work");
  ASSERT_EQ(0, mkdir(work.c_str(), 0777));
  std::vector<std::string> data_names, index_names;
  for (int i = 0; i < kProcesses; ++i) {
    std::string d = "P" + std::to_string(i) + ".DBF";
    std::string x = "P" + std::to_string(i) + ".IX3";
    std::vector<std::vector<uint8_t>> records;
    for (int n = 1; n <= 40; ++n) {
      char ssn[16];
      std::snprintf(ssn, sizeof ssn, "%09d", (n * 37 + i) % 1000);
      records.push_back(record_with_ssn(n, ssn));
    }
    make_data(records, d.c_str());
    ASSERT_EQ(0, make_index("SSN", 1, 512, x.c_str()));
    ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, index_));
    ASSERT_EQ(0, by_handle(CLOSE_DATA_XB, data_));
    data_names.push_back(path(d.c_str()));
    index_names.push_back(path(x.c_str()));
  }
  int start[2], errors[2];
  ASSERT_EQ(0, pipe(start));
  ASSERT_EQ(0, pipe(errors));
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      ::close(start[1]);
      ::close(errors[0]);
      rebuild_in_child(data_names[i], index_names[i], work, start[0], errors[1]);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(errors[1]);
  ::close(start[1]);  // the children's reads return: they start
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(i);
    int status = 0;
    ASSERT_EQ(children[i], waitpid(children[i], &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  int32_t code = 0;
  std::vector<int32_t> codes;
  while (read(errors[0], &code, sizeof code) == sizeof code) codes.push_back(code);
  ::close(errors[0]);
  EXPECT_EQ(std::vector<int32_t>{}, codes) << "80: a work file's name was taken";
  EXPECT_EQ(std::vector<std::string>{}, files_in(work));

  // Each index holds its own table's 40 keys.
  for (int i = 0; i < kProcesses; ++i) {
    OpenDataPack od{OPEN_DATA_XB, 0, 0, data_names[i].c_str(), 0x42};
    ASSERT_EQ(0, engine_call(&od));
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index_names[i].c_str(), 0x42, od.handle};
    ASSERT_EQ(0, engine_call(&oi));
    EXPECT_EQ(40u, check(oi.handle).keys);
    ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, oi.handle));
    ASSERT_EQ(0, by_handle(CLOSE_DATA_XB, od.handle));
  }
}

}  // namespace
}  // namespace tavrin_test
