// What the next open tells of an index whose rebuild died at each of its writes to the index in
// turn, without the journal: nothing, as every such file is a sound tree (an empty one until the
// new header is written). A report there would send the user to repair what needs none.
#include <sys/wait.h>

#include <cerrno>
#include <unistd.h>

#include "composite/composite_fixture.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

class OpenAfterKill : public CompositeTest {};

// The child: its own engine, the files opened without the journal, full nodes, then the
// rebuild with the index's nth write and every one after it writing nothing, as if the process
// had died there; it ends without closing anything. Exits with 0 when the rebuild ran to its
// end, 1 when the writes stopped it, 2 when it could not start.
[[noreturn]] void rebuild_dying_at(const std::string &data, const std::string &index,
                                    const std::string &work, int nth) {
  XbPack exit_pack{EXIT_XB, 0};
  engine_call(&exit_pack);
  InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
  if (engine_call(&init) != 0) _exit(2);
  set_sysvar(XB_SV_WORK_DIR, reinterpret_cast<intptr_t>(work.c_str()));
  set_sysvar(XB_SV_REINDEX_FILL, 100);
  OpenDataPack od{OPEN_DATA_XB, 0, 0, data.c_str(), 0x12};
  OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index.c_str(), 0x12, 0};
  if (engine_call(&od) != 0) _exit(2);
  oi.data_handle = od.handle;
  if (engine_call(&oi) != 0) _exit(2);
  tavrin::os_fault_arm_torn_write(nth, EIO, 0, true, oi.handle);
  AccessPack p{REINDEX_XB, 0, oi.handle, 0, nullptr, nullptr, nullptr};
  _exit(engine_call(&p) == 0 ? 0 : 1);
}

TEST_F(OpenAfterKill, ARebuildThatDiesAtAnyWriteLeavesNothingToTell) {
  // Half-full nodes now, so that the rebuild with full nodes needs fewer and cuts the file.
  make_demo_data(400);
  set_sysvar(XB_SV_REINDEX_FILL, 50);
  ASSERT_EQ(0, make_index("SSN"));
  ASSERT_EQ(0, reindex());
  ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, index_));
  ASSERT_EQ(0, by_handle(CLOSE_DATA_XB, data_));
  const std::string data = path("T.DBF"), index = path("T.IX3");
  const std::vector<uint8_t> data_bytes = read_file(data), index_bytes = read_file(index);
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    ASSERT_LT(nth, 1000) << "the rebuild never ran to its end";
    write_file(data, data_bytes);
    write_file(index, index_bytes);
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) rebuild_dying_at(data, index, dir_.path(), nth);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    bool died = WEXITSTATUS(status) == 1;
    OpenDataPack od{OPEN_DATA_XB, 0, 0, data.c_str(), 0x40};
    ASSERT_EQ(0, engine_call(&od));
    data_ = od.handle;
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index.c_str(), 0x40, data_};
    ASSERT_EQ(0, engine_call(&oi));
    index_ = oi.handle;
    // The rebuild writes an empty tree's header before its first node and the new one after
    // the cut: whatever write it died at, the header and the file agree.
    EXPECT_EQ(0, stat_index().header_found);
    check();
    ASSERT_EQ(0, by_handle(CLOSE_INDEX_XB, index_));
    ASSERT_EQ(0, by_handle(CLOSE_DATA_XB, data_));
    for (const std::string &f : files_in(dir_.path())) {
      if (f != "T.DBF" && f != "T.IX3") std::remove(path(f.c_str()).c_str());  // work files
    }
    if (!died) break;
  }
}

}  // namespace
}  // namespace tavrin_test
