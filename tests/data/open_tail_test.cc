// What OPEN_DATA_XB learns from a data file's length against its header's record count and
// STAT_DATA_XB reports in field 5 (tail_found): whole records past the count, a torn last
// record, a file cut short. The open changes no byte and still gives the records the header
// counts; an open of this engine that has the file open for writing keeps it at 0.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "data/data_fixture.h"
#include "lock/peer.h"
#include "os/os.h"

namespace tavrin_test {
namespace {

class OpenTail : public DataTest {
 protected:
  // The demo table with three records, flushed: header, records, 0x1A.
  std::vector<uint8_t> sound_file() {
    int32_t h = 0;
    EXPECT_EQ(0, open_demo(&h));
    add_demo_records(h, 3);
    EXPECT_EQ(0, close(h));
    return read_file(path());
  }
  // Opens the file as it is (mode 66, or the one given), reads what the open found and the
  // record count it took, closes it again.
  void open_and_stat(int32_t *found, int32_t *count, int32_t mode = 66) {
    int32_t h = 0;
    ASSERT_EQ(0, open(path(), &h, mode));
    StatDataPack s = stat(h);
    *found = s.tail_found;
    *count = s.record_count;
    EXPECT_EQ(0, close(h));
  }
};

std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(OpenTail, EachTailIsToldAndTheFileIsLeftAsItWas) {
  const std::vector<uint8_t> sound = sound_file();
  const std::vector<uint8_t> body(sound.begin(), sound.end() - 1);  // without its 0x1A
  auto with_count = [](std::vector<uint8_t> f, uint32_t count) {
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<uint8_t>(count >> (8 * i));
    return f;
  };
  const std::vector<uint8_t> ninth = demo_record(9);
  const std::vector<uint8_t> torn(ninth.begin(), ninth.begin() + 20);
  const std::vector<uint8_t> two = joined(demo_record(4), demo_record(5));
  struct Case {
    const char *what;
    std::vector<uint8_t> file;
    int32_t found;
  };
  const Case cases[] = {
      {"sound, with its end-of-file byte", sound, 0},
      {"sound, without it", body, 0},
      {"two records past the count", joined(body, two), 2},
      {"two records and 0x1A past the count", joined(joined(body, two), {0x1A}), 2},
      {"two records and a torn one", joined(joined(body, two), torn), 2 | XB_TAIL_TORN},
      {"a torn record alone", joined(body, torn), XB_TAIL_TORN},
      {"a record past a count of 0", with_count(body, 0), 3},
      {"a count of 5 over 3 records", with_count(sound, 5), XB_TAIL_SHORT},
      {"a count of 5 over 2 records and a torn one",
       with_count(joined(std::vector<uint8_t>(body.begin(), body.end() - 30), {}), 5),
       XB_TAIL_SHORT | XB_TAIL_TORN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path(), c.file);
    int32_t found = -1, count = -1;
    open_and_stat(&found, &count);
    EXPECT_EQ(c.found, found);
    EXPECT_EQ(static_cast<int32_t>(u32_at(c.file, 4)), count);  // the header's count, as ever
    EXPECT_EQ(c.file, read_file(path()));                       // byte for byte
  }
}

// Read-only, and read-write without sharing: every open mode learns the same.
TEST_F(OpenTail, EveryOpenModeTellsIt) {
  std::vector<uint8_t> f = sound_file();
  f.pop_back();
  write_file(path(), joined(f, demo_record(4)));
  for (int32_t mode : {0x40, 0x42, 0x12, 0x10}) {
    SCOPED_TRACE(mode);
    int32_t found = -1, count = -1;
    open_and_stat(&found, &count, mode);
    EXPECT_EQ(1, found);
    EXPECT_EQ(3, count);
  }
}

// A child adds records after a flush and is killed before it writes its header: the next open
// counts the records it left past the header's count. With the journal the open rolls the
// file back to the flush, and there is nothing to tell.
TEST_F(OpenTail, AWriterKilledBeforeItsHeaderLeavesItsRecordsCounted) {
  for (int32_t journal : {0, int32_t{XB_OPEN_JOURNAL}}) {
    SCOPED_TRACE(journal);
    std::remove(path().c_str());
    ASSERT_EQ(0, create(path(), demo_fields()));
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      XbPack exit_pack{EXIT_XB, 0};
      engine_call(&exit_pack);
      InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
      engine_call(&init);
      std::string name = path();
      OpenDataPack o{OPEN_DATA_XB, 0, 0, name.c_str(), 0x12 | journal};
      if (engine_call(&o) != 0) _exit(2);
      for (int i = 1; i <= 7; ++i) {
        std::vector<uint8_t> r = demo_record(i);
        AccessPack a{ADD_RECORD_XB, 0, o.handle, 0, r.data(), nullptr, nullptr};
        if (engine_call(&a) != 0) _exit(3);
        HandlePack flush{FLUSH_DATA_XB, 0, o.handle, 0};
        if (i == 4 && engine_call(&flush) != 0) _exit(4);
      }
      raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped at " << WEXITSTATUS(status);
    std::vector<uint8_t> left = read_file(path());
    int32_t found = -1, count = -1;
    open_and_stat(&found, &count);
    EXPECT_EQ(4, count);
    if (journal == 0 && !tavrin::os_journal_default()) {  // TAVRIN_JOURNAL=1 turns it on
      EXPECT_EQ(3, found);
      EXPECT_EQ(left, read_file(path()));
    } else {
      EXPECT_EQ(0, found);
      EXPECT_EQ(kDemoHeaderLength + 4 * kDemoRecordLength + 1, read_file(path()).size());
    }
  }
}

// Records this process adds through one handle and has not flushed are not a crash's leavings
// to a second open of the file, which says what the writer's own open found; another
// process's unflushed records are not either.
TEST_F(OpenTail, AnOpenThatWritesTheFileKeepsOtherOpensFromTellingIt) {
  std::vector<uint8_t> f = sound_file();
  int32_t writer = 0, reader = 0;
  ASSERT_EQ(0, open(path(), &writer));
  add_demo_records(writer, 2);
  ASSERT_EQ(0, open(path(), &reader, 0x40));
  EXPECT_EQ(0, stat(reader).tail_found);
  EXPECT_EQ(0, stat(writer).tail_found);
  EXPECT_EQ(0, close(reader));
  EXPECT_EQ(0, close(writer));

  f.pop_back();
  write_file(path(), joined(f, demo_record(4)));  // one record a crash left past the count
  ASSERT_EQ(0, open(path(), &writer));
  add_demo_records(writer, 2);
  ASSERT_EQ(0, open(path(), &reader, 0x40));
  EXPECT_EQ(1, stat(reader).tail_found);
  EXPECT_EQ(1, stat(writer).tail_found);
  EXPECT_EQ(0, close(reader));
  EXPECT_EQ(0, close(writer));

  // A peer holds the file open for writing with two records past its count on disk.
  write_file(path(), joined(joined(f, demo_record(4)), demo_record(5)));
  std::string name = path();
  Peer peer({[name] {
    OpenDataPack o{OPEN_DATA_XB, 0, 0, name.c_str(), 0x42};
    return engine_call(&o);
  }});
  ASSERT_EQ(0, peer.run(0));
  int32_t found = -1, count = -1;
  open_and_stat(&found, &count, 0x40);
  EXPECT_EQ(0, found);
  peer.kill_now();  // gone without its header: now the records are a crash's
  open_and_stat(&found, &count, 0x40);
  EXPECT_EQ(2, found);
}

// The report is what the open found: the handle's own appends and header writes leave it.
TEST_F(OpenTail, TheReportStaysWhatTheOpenFound) {
  std::vector<uint8_t> f = sound_file();
  f.pop_back();
  write_file(path(), joined(f, demo_record(4)));
  int32_t h = 0;
  ASSERT_EQ(0, open(path(), &h));
  add_demo_records(h, 2);
  ASSERT_EQ(0, flush(h));
  EXPECT_EQ(1, stat(h).tail_found);
  EXPECT_EQ(0, close(h));
  int32_t found = -1, count = -1;
  open_and_stat(&found, &count);
  EXPECT_EQ(0, found);
  EXPECT_EQ(5, count);
}

}  // namespace
}  // namespace tavrin_test
