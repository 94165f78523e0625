// The file layer through the raw file functions 90 to 101, the temporary-file names, byte-range
// locks, remote-storage queries and the fault-injection seam.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/engine_state.h"
#include "os/os.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

using tavrin::OsOp;

// Exercises the file layer by two routes that share the same descriptors: parameter packs sent
// through engine_call, and direct calls of the os_ functions. The helpers fill a zeroed pack, make
// the call and copy back the fields that serve as both input and output, so a test sees result
// code and reported count or position together. Files live in the scratch directory dir_ and are
// checked from outside through file_size and read_file. The fault tests build on the same helpers:
// they arm a fault for one kind of operation, run calls, then check the hit count and the bytes
// that reached the file. Armed faults and the replaced clock are state outside the fixture, so the
// order of arming, calling and disarming matters.
class RawFile : public EngineTest {
 public:
  // Value-initialization zeroes the fields that a test doesn't set. BadArgumentsGetResultCodes
  // depends on it: a fresh pack carries a null name and a null buffer.
  FilePack pack(int32_t func) {
    FilePack p{};
    p.func = func;
    return p;
  }
  int32_t create(const std::string &name) {
    FilePack p = pack(CREATE_FILE_XB);
    p.name = name.c_str();
    return engine_call(&p);
  }
  int32_t open(const std::string &name, int32_t mode, int32_t *handle) {
    FilePack p = pack(OPEN_FILE_XB);
    p.name = name.c_str();
    p.open_mode = mode;
    // The handle field is copied out whatever the result, so a caller may use *handle only after a
    // result of 0.
    int32_t rc = engine_call(&p);
    *handle = p.handle;
    return rc;
  }
  // The count field goes in as the bytes wanted and comes back as the bytes written; written may
  // be null when a test has no use for it. The const_cast is there because the same buffer field
  // also receives the data of reads.
  int32_t write(int32_t handle, const void *data, int32_t count, int32_t *written = nullptr) {
    FilePack p = pack(WRITE_FILE_XB);
    p.handle = handle;
    p.buffer = const_cast<void *>(data);
    p.count = count;
    int32_t rc = engine_call(&p);
    if (written) *written = p.count;
    return rc;
  }
  // The offset field carries the distance in and the new position out. After a refused seek *pos
  // therefore holds the offset that was passed, not the file's position.
  int32_t seek(int32_t handle, int32_t offset, int32_t method, int32_t *pos) {
    FilePack p = pack(SEEK_FILE_XB);
    p.handle = handle;
    p.offset = offset;
    p.method = method;
    int32_t rc = engine_call(&p);
    *pos = p.offset;
    return rc;
  }
  int32_t close(int32_t handle) {
    FilePack p = pack(CLOSE_FILE_XB);
    p.handle = handle;
    return engine_call(&p);
  }
  // A new file of `size` bytes of 'a', open for reading and writing at position 0.
  int32_t make_file(const std::string &name, size_t size) {
    // The content is put in place before the open, so the handle starts at position 0 and the fill
    // doesn't move it.
    write_file(name, std::vector<uint8_t>(size, 'a'));
    int32_t handle = 0;
    EXPECT_EQ(0, open(name, 2, &handle));
    return handle;
  }
};

TEST_F(RawFile, CreateOfAnExistingNameFailsWith80AndLeavesTheFile) {
  std::string name = dir_.file("f");
  ASSERT_EQ(0, create(name));
  EXPECT_EQ(0, file_size(name));
  // The file gets content first because a create that wrongly emptied an already empty file would
  // go unnoticed.
  write_file(name, {1, 2, 3});
  EXPECT_EQ(XB_FILE_EXISTS, create(name));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), read_file(name));
}

// A write with count 0 sets the end of the file at the current position, and its buffer may be
// null. Here 40 bytes are cut to 10 at position 10, then grown to 25 after a seek past the end.
TEST_F(RawFile, WriteOfZeroBytesCutsOrGrowsTheFileAtItsPosition) {
  std::string name = dir_.file("f");
  write_file(name, std::vector<uint8_t>(40, 'x'));
  int32_t h = 0;
  ASSERT_EQ(0, open(name, 66, &h));
  int32_t pos = 0;
  ASSERT_EQ(0, seek(h, 10, 0, &pos));
  int32_t written = -1;
  EXPECT_EQ(0, write(h, nullptr, 0, &written));
  EXPECT_EQ(0, written);
  EXPECT_EQ(10, file_size(name));
  ASSERT_EQ(0, seek(h, 25, 0, &pos));
  EXPECT_EQ(0, write(h, nullptr, 0));
  EXPECT_EQ(25, file_size(name));
  EXPECT_EQ(0, close(h));
}

TEST_F(RawFile, ReadsSeeksAndWritesReportTheirCounts) {
  std::string name = dir_.file("f");
  int32_t h = make_file(name, 100);
  char buf[64];
  FilePack r = pack(READ_FILE_XB);
  r.handle = h;
  r.buffer = buf;
  r.count = 64;
  EXPECT_EQ(0, engine_call(&r));
  EXPECT_EQ(64, r.count);
  // The previous call left its result in count, so the request must be set again before each read.
  // Of 100 bytes the reads return 64, then the remaining 36, then 0.
  r.count = 64;
  EXPECT_EQ(0, engine_call(&r));
  EXPECT_EQ(36, r.count);
  r.count = 64;
  EXPECT_EQ(0, engine_call(&r));  // at the end: success with nothing read
  EXPECT_EQ(0, r.count);

  int32_t pos = 0;
  // Method 2 counts from the end and method 1 from the current position: 100 + 0 = 100, then 100 -
  // 30 = 70. The 5 bytes written there move the position to 75, which a seek by 0 from the current
  // position reads back.
  EXPECT_EQ(0, seek(h, 0, 2, &pos));
  EXPECT_EQ(100, pos);
  EXPECT_EQ(0, seek(h, -30, 1, &pos));
  EXPECT_EQ(70, pos);
  int32_t written = 0;
  EXPECT_EQ(0, write(h, "hello", 5, &written));
  EXPECT_EQ(5, written);
  EXPECT_EQ(0, seek(h, 0, 1, &pos));
  EXPECT_EQ(75, pos);
  // The target would be 75 - 200 = -125, before the start of the file, which is refused.
  EXPECT_EQ(EINVAL, seek(h, -200, 1, &pos));
  EXPECT_EQ(0, close(h));
  std::vector<uint8_t> bytes = read_file(name);
  EXPECT_EQ(0, std::memcmp(bytes.data() + 70, "hello", 5));
}

TEST_F(RawFile, SeekMethodsOtherThanTheThreeAreRefusedAndLeaveThePosition) {
  std::string name = dir_.file("f");
  int32_t h = make_file(name, 100);
  int32_t pos = 0;
  ASSERT_EQ(0, seek(h, 40, tavrin::kSeekFromStart, &pos));
  // On Linux 3 and 4 are SEEK_DATA and SEEK_HOLE, which lseek itself accepts, so passing the
  // method straight through would let them succeed. The other two values cover a negative and the
  // largest method.
  for (int32_t method : {3, 4, -1, 0x7FFFFFFF}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(EINVAL, seek(h, 10, method, &pos));
    EXPECT_EQ(10, pos);  // the offset field is left as it was given
    // The refused seek gives no position back, so a seek by 0 from the current position asks for
    // the real one, still 40.
    ASSERT_EQ(0, seek(h, 0, tavrin::kSeekFromCurrent, &pos));
    EXPECT_EQ(40, pos);
  }
  EXPECT_EQ(0, close(h));
}

// Expanding sets the end of the file at the current position plus count and returns that end in
// offset. Count 0 is the exception: it reports the position, 40, and leaves the size at 100,
// unlike a write of 0 bytes, which would cut the file there.
TEST_F(RawFile, ExpandFile) {
  std::string name = dir_.file("f");
  int32_t h = make_file(name, 100);
  int32_t pos = 0;
  ASSERT_EQ(0, seek(h, 40, 0, &pos));
  FilePack e = pack(EXPAND_FILE_XB);
  e.handle = h;
  e.count = 0;
  EXPECT_EQ(0, engine_call(&e));
  EXPECT_EQ(40, e.offset);
  EXPECT_EQ(100, file_size(name));

  // From the end the new size is 100 + 50 = 150.
  ASSERT_EQ(0, seek(h, 0, 2, &pos));
  e.count = 50;
  EXPECT_EQ(0, engine_call(&e));
  EXPECT_EQ(150, e.offset);
  EXPECT_EQ(150, file_size(name));

  ASSERT_EQ(0, seek(h, 10, 0, &pos));  // before the end: the file is cut at 10 + 20
  e.count = 20;
  EXPECT_EQ(0, engine_call(&e));
  EXPECT_EQ(30, e.offset);
  EXPECT_EQ(30, file_size(name));

  e.count = -1;
  // A value that no successful call here would give shows that a refused call leaves offset alone.
  e.offset = 77;
  EXPECT_EQ(EINVAL, engine_call(&e));
  EXPECT_EQ(77, e.offset);
  EXPECT_EQ(0, close(h));
}

TEST_F(RawFile, AccessFileOpensAndClosesAndKeepsField3) {
  std::string name = dir_.file("f");
  FilePack a = pack(ACCESS_FILE_XB);
  a.name = name.c_str();
  // 4242 is a marker: the call opens and closes the file itself, and neither its failure nor its
  // success may put a descriptor into the caller's field.
  a.handle = 4242;
  EXPECT_EQ(ENOENT, engine_call(&a));
  EXPECT_EQ(4242, a.handle);
  write_file(name, {1});
  a.open_mode = 2;
  EXPECT_EQ(0, engine_call(&a));
  EXPECT_EQ(4242, a.handle);
}

// Handles 0 to 2 get the engine's own code, while an unknown higher number gets EBADF. Without the
// refusal a raw close could take away the process's stderr, and a later open could receive its
// number.
TEST_F(RawFile, CloseRefusesTheStandardHandles) {
  for (int32_t h : {0, 1, 2}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(XB_BAD_OS_HANDLE, close(h));
  }
  EXPECT_EQ(EBADF, close(987654));
  EXPECT_GE(::fcntl(2, F_GETFD), 0);  // stderr is still open
}

TEST_F(RawFile, BadArgumentsGetResultCodes) {
  FilePack p = pack(OPEN_FILE_XB);  // null name
  EXPECT_EQ(EFAULT, engine_call(&p));
  p = pack(CREATE_FILE_XB);
  EXPECT_EQ(EFAULT, engine_call(&p));
  p = pack(DELETE_FILE_XB);
  EXPECT_EQ(EFAULT, engine_call(&p));
  // The directory call takes its path from the buffer field rather than from name; both are null
  // in a fresh pack.
  p = pack(MAKE_DIR_XB);
  EXPECT_EQ(EFAULT, engine_call(&p));
  // 5000 characters exceed the limits of Linux for a whole path (4096) as well as for one name
  // (255).
  std::string longest(5000, 'n');
  EXPECT_EQ(ENAMETOOLONG, create(longest));

  std::string name = dir_.file("f");
  int32_t h = make_file(name, 10);
  char buf[4];
  FilePack r = pack(READ_FILE_XB);
  r.handle = h;
  r.buffer = buf;
  r.count = -4;
  EXPECT_EQ(EINVAL, engine_call(&r));
  // A refused read leaves the negative count in the pack, so a caller must look at the result code
  // before using count as a length.
  EXPECT_EQ(-4, r.count);
  EXPECT_EQ(EINVAL, write(h, buf, -1));
  EXPECT_EQ(EBADF, write(987654, buf, 1));
  EXPECT_EQ(0, close(h));
}

TEST_F(RawFile, DeleteRenameMakeDirAndCommit) {
  std::string a = dir_.file("a"), b = dir_.file("b"), d = dir_.file("d");
  ASSERT_EQ(0, create(a));
  ASSERT_EQ(0, create(b));
  FilePack r = pack(RENAME_FILE_XB);
  r.name = a.c_str();
  r.new_name = b.c_str();
  // POSIX rename would silently replace an existing target, so the refusal has to come from the
  // layer above it.
  EXPECT_EQ(EEXIST, engine_call(&r));  // the new name exists: refused
  EXPECT_TRUE(file_exists(a));
  FilePack del = pack(DELETE_FILE_XB);
  del.name = b.c_str();
  EXPECT_EQ(0, engine_call(&del));
  // The same pack is sent again: the refused call left both names usable, and with b deleted the
  // rename now succeeds.
  EXPECT_EQ(0, engine_call(&r));
  EXPECT_FALSE(file_exists(a));
  EXPECT_TRUE(file_exists(b));
  // Now a is gone and b exists, so both errors would apply; the missing source is the one
  // reported.
  EXPECT_EQ(ENOENT, engine_call(&r));

  FilePack md = pack(MAKE_DIR_XB);
  md.buffer = const_cast<char *>(d.c_str());
  EXPECT_EQ(0, engine_call(&md));
  EXPECT_EQ(EEXIST, engine_call(&md));

  int32_t h = 0;
  ASSERT_EQ(0, open(b, 2, &h));
  FilePack c = pack(COMMIT_FILE_XB);
  c.handle = h;
  EXPECT_EQ(0, engine_call(&c));
  EXPECT_EQ(0, close(h));
}

// The low bits of the mode choose the access: 0 reads, 1 writes, 2 does both. The hints in the
// higher bits must not widen it, so the forbidden direction still fails with EBADF.
TEST_F(RawFile, OpenModesGiveTheirAccess) {
  std::string name = dir_.file("f");
  write_file(name, {1, 2, 3});
  int32_t h = 0;
  ASSERT_EQ(0, open(name, 0 | 0x100, &h));  // read only, sequential hint
  EXPECT_EQ(EBADF, write(h, "x", 1));
  EXPECT_EQ(0, close(h));
  ASSERT_EQ(0, open(name, 1 | 0x200, &h));  // write only, random hint
  char buf[2];
  FilePack r = pack(READ_FILE_XB);
  r.handle = h;
  r.buffer = buf;
  r.count = 2;
  EXPECT_EQ(EBADF, engine_call(&r));
  EXPECT_EQ(0, close(h));
  EXPECT_EQ(ENOENT, open(dir_.file("missing"), 2, &h));  // opens never create
  EXPECT_FALSE(file_exists(dir_.file("missing")));
}

// A clock that stands still at the time of day in g_fixed_time, for temporary-file names.
tavrin::OsTimeOfDay g_fixed_time{};
// The clock hook is a plain function pointer and can't carry a value with it, so the time passes
// through g_fixed_time.
void fixed_clock(tavrin::OsTimeOfDay *out) { *out = g_fixed_time; }

// Keeps the fixed clock in place for one scope. The destructor also runs when a failed ASSERT
// leaves the test early, so the stopped clock doesn't leak into later tests. Two objects alive at
// once would share the one g_fixed_time.
struct FixedClock {
  explicit FixedClock(tavrin::OsTimeOfDay at) {
    g_fixed_time = at;
    tavrin::os_set_clock(fixed_clock);
  }
  ~FixedClock() { tavrin::os_set_clock(nullptr); }
};

// The name: the time of day, the process id and a counter, 8 upper-case hexadecimal digits
// each; calls in one millisecond differ in the counter, and a name that exists is passed over.
TEST_F(RawFile, TemporaryFilesInOneMillisecondGetDifferentNames) {
  struct Case {
    tavrin::OsTimeOfDay at;
    const char *time;
  };
  // Two digits each for hour, minute, second and fraction. In the first case hour 13 is 0D with
  // 0x80 added, giving 8D; 45 is 2D, 7 is 07, and 123 / 4 = 30 is 1E. Quartering keeps the last
  // part within one byte: 999 / 4 = 249 is F9.
  const Case cases[] = {{{13, 45, 7, 123}, "8D2D071E"}, {{0, 0, 0, 999}, "800000F9"}};
  char pid[9];
  std::snprintf(pid, sizeof pid, "%08X", static_cast<unsigned>(::getpid()));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.time);
    FixedClock clock(c.at);
    // Each case has a directory of its own, named after its time digits, so names of one case
    // can't collide with those of the other.
    std::string dir = dir_.file(c.time);
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0777));
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
      char buf[260] = {};
      // The call takes a directory path ending in a slash and appends the name in place, so the
      // buffer is rebuilt for each round and needs room for the 24 digits and the NUL.
      std::snprintf(buf, sizeof buf, "%s/", dir.c_str());
      ASSERT_EQ(0, tavrin::os_create_temp(buf));
      std::string name = std::string(buf).substr(dir.size() + 1);
      ASSERT_EQ(tavrin::kTempNameLength, name.size()) << name;
      EXPECT_EQ(std::string(c.time) + pid, name.substr(0, 16));
      EXPECT_EQ(std::string::npos, name.find_first_not_of("0123456789ABCDEF")) << name;
      EXPECT_TRUE(file_exists(buf));
      EXPECT_EQ(0, file_size(buf));
      names.push_back(name);
    }
    // Counters of successive calls follow each other.
    unsigned long first = std::stoul(names[0].substr(16), nullptr, 16);
    for (size_t i = 1; i < names.size(); ++i) {
      EXPECT_EQ(first + i, std::stoul(names[i].substr(16), nullptr, 16));
    }
    // The next two names taken already (by another process, say): the one after them.
    char next[2][9];
    for (int i = 0; i < 2; ++i) {
      // Five names used first to first + 4, so these are first + 5 and first + 6. The mask keeps
      // the counter to 8 digits where unsigned long is 64 bits wide.
      std::snprintf(next[i], sizeof next[i], "%08lX", (first + names.size() + i) & 0xFFFFFFFFu);
      // Three bytes of content tell these files from the empty ones that the call creates, so the
      // size checks below show which file was touched.
      write_file(dir + "/" + c.time + pid + next[i], {1, 2, 3});
    }
    char buf[260] = {};
    std::snprintf(buf, sizeof buf, "%s/", dir.c_str());
    ASSERT_EQ(0, tavrin::os_create_temp(buf));
    // Skips the slash and the 16 digits of time and process id, leaving the counter: first + 5 + 2
    // = first + 7.
    EXPECT_EQ(first + names.size() + 2, std::stoul(std::string(buf).substr(dir.size() + 17),
                                                   nullptr, 16));
    EXPECT_EQ(0, file_size(buf));
    EXPECT_EQ(3, file_size(dir + "/" + c.time + pid + next[0]));  // never opened
  }
}

TEST_F(RawFile, TemporaryNamesGiveUpAfterTheirAttempts) {
  FixedClock clock({9, 0, 0, 0});
  char pid[9];
  std::snprintf(pid, sizeof pid, "%08X", static_cast<unsigned>(::getpid()));
  char buf[260] = {};
  std::snprintf(buf, sizeof buf, "%s/", dir_.path().c_str());
  ASSERT_EQ(0, tavrin::os_create_temp(buf));
  unsigned long first = std::stoul(std::string(buf).substr(dir_.path().size() + 17), nullptr, 16);
  // Occupies as many successive counters as one call will try, beginning right after the one just
  // used, so the next call meets an existing name at each attempt. The time digits 89000000 are
  // those of the clock fixed at 9:00.
  for (int i = 1; i <= tavrin::kTempNameAttempts; ++i) {
    char counter[9];
    std::snprintf(counter, sizeof counter, "%08lX", (first + i) & 0xFFFFFFFFu);
    write_file(dir_.file(std::string("89000000") + pid + counter), {});
  }
  std::snprintf(buf, sizeof buf, "%s/", dir_.path().c_str());
  EXPECT_EQ(XB_FILE_EXISTS, tavrin::os_create_temp(buf));
  std::snprintf(buf, sizeof buf, "%s/", dir_.path().c_str());
  // This succeeds only because the failed call moved the counter on past the occupied names; a
  // counter put back on failure would run into them again.
  EXPECT_EQ(0, tavrin::os_create_temp(buf));  // the names after those are free
}

// With no NUL in the 260 bytes there is no end to append to, so the name is written at the start
// and is relative. The test moves into the scratch directory to catch the file there.
TEST_F(RawFile, TemporaryNameGoesAtTheStartWhenThePathHasNoNul) {
  char buf[260];
  std::memset(buf, 'x', sizeof buf);
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, ::chdir(dir_.path().c_str()));
  int32_t rc = tavrin::os_create_temp(buf);
  // The old directory is restored before rc is checked, since a failed ASSERT returns at once and
  // would leave the process in the scratch directory.
  ASSERT_EQ(0, ::chdir(cwd));
  ASSERT_EQ(0, rc);
  EXPECT_EQ(tavrin::kTempNameLength, std::strlen(buf));
  EXPECT_TRUE(file_exists(dir_.file(buf)));
}

// Both handles belong to one process, so the locks must belong to the open file and not to the
// process; classic POSIX record locks would not conflict here.
TEST_F(RawFile, ByteRangeLocksConflictBetweenHandlesAndNeverWait) {
  std::string name = dir_.file("f");
  int32_t h1 = make_file(name, 100);
  int32_t h2 = 0;
  ASSERT_EQ(0, open(name, 2, &h2));
  EXPECT_EQ(0, tavrin::os_lock_region(h1, 10, 20, 0));
  // Bytes 0 to 14 overlap the locked 10 to 29 in 10 to 14. The range from 30 only touches the
  // locked one and is granted.
  EXPECT_EQ(EAGAIN, tavrin::os_lock_region(h2, 0, 15, 0));
  EXPECT_EQ(0, tavrin::os_lock_region(h2, 30, 10, 0));  // next to it: free
  // A last argument of 1 releases the range, after which the request refused before succeeds.
  EXPECT_EQ(0, tavrin::os_lock_region(h1, 10, 20, 1));
  EXPECT_EQ(0, tavrin::os_lock_region(h2, 0, 15, 0));
  // Shared locks admit each other, not an exclusive one.
  EXPECT_EQ(0, tavrin::os_lock_region(h1, 50, 10, 0, true));
  EXPECT_EQ(0, tavrin::os_lock_region(h2, 50, 10, 0, true));
  int32_t h3 = 0;
  ASSERT_EQ(0, open(name, 2, &h3));
  // One byte inside the shared range 50 to 59 is enough to refuse an exclusive lock from a third
  // handle.
  EXPECT_EQ(EAGAIN, tavrin::os_lock_region(h3, 55, 1, 0));
  EXPECT_EQ(0, close(h1));
  EXPECT_EQ(0, close(h2));
  EXPECT_EQ(0, close(h3));
}

TEST_F(RawFile, RemoteQueries) {
  RemotePack p{CHECK_REMOTE_XB, 0, 0, 0, 7};
  EXPECT_EQ(0, engine_call(&p));
  EXPECT_EQ(0, p.remote);  // the current directory: the build directory, local here
  p.drive = 3;
  p.remote = 7;
  EXPECT_EQ(XB_BAD_DRIVE, engine_call(&p));
  EXPECT_EQ(7, p.remote);
  std::string name = dir_.file("f");
  int32_t h = make_file(name, 1);
  // The drive is still the refused 3, yet the call succeeds: a nonzero handle decides the answer
  // and the drive is not looked at.
  p.handle = h;
  EXPECT_EQ(0, engine_call(&p));
  EXPECT_EQ(temp_dir_is_remote() ? 1 : 0, p.remote);  // the scratch directory's file
  p.handle = 987654;  // never fails
  EXPECT_EQ(0, engine_call(&p));
  EXPECT_EQ(0, close(h));
}

// Pages of the file that this machine's cache holds, counted through a mapping made for the
// count (a page mapped into the test would not be dropped).
size_t cached_pages(int fd, size_t bytes) {
  // Mapping alone reads no pages in, and mincore only reports on them, so counting doesn't change
  // what is counted. SIZE_MAX marks a failed count, since 0 is a valid one.
  void *map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return SIZE_MAX;
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  size_t count = SIZE_MAX;
  if (::mincore(map, bytes, resident.data()) == 0) {
    count = 0;
    // Only the lowest bit of each mincore byte says that the page is resident; the others must be
    // masked off.
    for (unsigned char r : resident) count += r & 1;
  }
  ::munmap(map, bytes);
  return count;
}

// The refresh at a first lock: on a remote file the cached pages go and the size another
// client made shows; a local file keeps its cache.
TEST_F(RawFile, ARefreshDropsTheCacheOfRemoteFilesOnly) {
  constexpr size_t kBytes = 64 * 1024;
  std::string name = dir_.file("f");
  int32_t h = make_file(name, kBytes);
  std::vector<uint8_t> buf(kBytes);
  ASSERT_EQ(0, tavrin::os_read_exact_at(h, 0, buf.data(), kBytes));
  size_t before = cached_pages(h, kBytes);
  ASSERT_NE(SIZE_MAX, before);

  // Another client (through the second mount, when there is one) changes the first bytes
  // and makes the file longer.
  int other = ::open(through_other_mount(name).c_str(), O_WRONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(5, ::pwrite(other, "fresh", 5, 0));
  ASSERT_EQ(5, ::pwrite(other, "grown", 5, kBytes));
  // Flushes the second client's bytes to the storage; on a network mount they could otherwise
  // still sit in its own cache when the refresh looks for them.
  ASSERT_EQ(0, ::fsync(other));
  ASSERT_EQ(0, ::close(other));

  ASSERT_EQ(0, tavrin::os_refresh_remote(h));
  uint32_t size = 0;
  ASSERT_EQ(0, tavrin::os_file_size(h, &size));
  EXPECT_EQ(kBytes + 5, size);
  char head[5] = {}, tail[5] = {};
  ASSERT_EQ(0, tavrin::os_read_exact_at(h, 0, head, 5));
  EXPECT_EQ(0, std::memcmp(head, "fresh", 5));
  ASSERT_EQ(0, tavrin::os_read_exact_at(h, kBytes, tail, 5));
  EXPECT_EQ(0, std::memcmp(tail, "grown", 5));
  if (temp_dir_is_remote()) {
    // 65536 / 4096 = 16 pages, and fewer than that must remain. Zero can't be demanded, because
    // reading the head just above brings pages back in.
    EXPECT_LT(cached_pages(h, kBytes), kBytes / 4096) << before << " pages were cached before";
  } else {
    EXPECT_EQ(before, cached_pages(h, kBytes));
  }
  EXPECT_EQ(0, ::close(h));
}

TEST_F(RawFile, PositionalReadsReportShortReadsAs38) {
  std::string name = dir_.file("f");
  int32_t h = make_file(name, 10);
  char buf[16];
  EXPECT_EQ(0, tavrin::os_read_exact_at(h, 2, buf, 8));
  // From position 5 only 5 of the 8 bytes exist. The exact read treats that as a failure and
  // records it as the last error, unlike the raw read, which succeeds with a smaller count.
  EXPECT_EQ(XB_SHORT_READ, tavrin::os_read_exact_at(h, 5, buf, 8));
  EXPECT_EQ(XB_SHORT_READ, tavrin::os_last_error());
  // Writing past the end of the 10-byte file leaves a gap from 10 to 19, and the size becomes 20 +
  // 3 = 23.
  EXPECT_EQ(0, tavrin::os_write_all_at(h, 20, "abc", 3));
  EXPECT_EQ(23, file_size(name));
  EXPECT_EQ(0, close(h));
}

// ---- Fault seam ----------------------------------------------------------------------------

class FaultSeam : public RawFile {};

TEST_F(FaultSeam, TheNthCallOfAnOperationFailsWithTheChosenCode) {
  std::string name = dir_.file("f");
  int32_t h = make_file(name, 0);
  tavrin::os_fault_arm(OsOp::kWrite, 2, ENOSPC);
  EXPECT_EQ(0, write(h, "a", 1));
  EXPECT_EQ(ENOSPC, write(h, "b", 1));
  EXPECT_EQ(1, tavrin::os_fault_hits());
  ExtendedErrorPack err{GET_EXTENDED_ERROR_XB, 0, 0, 0, 0};
  engine_call(&err);
  EXPECT_EQ(ENOSPC, err.stat);  // a fault sets the last error like a real failure
  EXPECT_EQ(0, write(h, "c", 1));  // fired once only
  EXPECT_EQ(0, close(h));
  // The failed write left neither its byte nor a gap, so the third write lands directly behind the
  // first.
  EXPECT_EQ((std::vector<uint8_t>{'a', 'c'}), read_file(name));
}

TEST_F(FaultSeam, EachOperationKindCanFail) {
  std::string name = dir_.file("f");
  struct Case {
    OsOp op;
    int32_t (*run)(RawFile *, const std::string &);
  };
  write_file(name, {1, 2, 3});
  int32_t h = 0;
  ASSERT_EQ(0, open(name, 2, &h));
  // The steps are lambdas turned into plain function pointers, so they can't capture h; a static
  // local can be used without capture.
  static int32_t handle;
  handle = h;
  const Case cases[] = {
      {OsOp::kOpen, [](RawFile *t, const std::string &n) { int32_t x; return t->open(n, 2, &x); }},
      {OsOp::kCreate, [](RawFile *t, const std::string &n) { return t->create(n + "new"); }},
      {OsOp::kRead, [](RawFile *, const std::string &) {
         char b[2]; uint32_t got; return tavrin::os_read(handle, b, 2, &got); }},
      {OsOp::kWrite, [](RawFile *t, const std::string &) { return t->write(handle, "x", 1); }},
      {OsOp::kSeek, [](RawFile *t, const std::string &) { int32_t p; return t->seek(handle, 0, 0, &p); }},
      {OsOp::kSetEnd, [](RawFile *t, const std::string &) { return t->write(handle, nullptr, 0); }},
      {OsOp::kCommit, [](RawFile *, const std::string &) { return tavrin::os_commit(handle); }},
      {OsOp::kLock, [](RawFile *, const std::string &) { return tavrin::os_lock_region(handle, 0, 1, 0); }},
      {OsOp::kDelete, [](RawFile *, const std::string &n) { return tavrin::os_delete((n + "none").c_str()); }},
      {OsOp::kRename, [](RawFile *, const std::string &n) { return tavrin::os_rename(n.c_str(), (n + "2").c_str()); }},
      {OsOp::kAlloc, [](RawFile *, const std::string &) {
         void *p; int32_t rc = tavrin::engine_alloc(16, &p); tavrin::engine_free(p); return rc; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // Arming starts the hit count afresh, which is why it is 1 in each round. The code 1234 can't
    // come from the system: the delete step names a file that doesn't exist and would otherwise
    // give ENOENT.
    tavrin::os_fault_arm(c.op, 1, 1234);
    EXPECT_EQ(1234, c.run(this, name));
    EXPECT_EQ(1, tavrin::os_fault_hits());
  }
  tavrin::os_fault_arm(OsOp::kClose, 1, 1234);
  EXPECT_EQ(1234, close(h));
  tavrin::os_fault_disarm();
  EXPECT_EQ(0, close(h));  // the failed close left the file open
}

TEST_F(FaultSeam, PartialWriteWritesOnlyPartOfTheBytes) {
  std::string name = dir_.file("f");
  int32_t h = make_file(name, 0);
  // A code of 0 with a length limits the write without failing it: the call succeeds and count
  // reports 3 of the 8 bytes.
  tavrin::os_fault_arm(OsOp::kWrite, 1, 0, 3);
  int32_t written = 0;
  EXPECT_EQ(0, write(h, "abcdefgh", 8, &written));
  EXPECT_EQ(3, written);
  // A partial write of 0 bytes is a write that wrote nothing: disk full.
  tavrin::os_fault_arm(OsOp::kWrite, 1, 0, 0);
  EXPECT_EQ(XB_DISK_FULL, write(h, "abcdefgh", 8, &written));
  // The positional helper finishes a short write with a second call.
  tavrin::os_fault_arm(OsOp::kWrite, 1, 0, 2);
  EXPECT_EQ(0, tavrin::os_write_all_at(h, 3, "wxyz", 4));
  EXPECT_EQ(0, close(h));
  // The first write left abc, the one of 0 bytes added nothing, and the helper put wx and then yz
  // from position 3.
  EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 'c', 'w', 'x', 'y', 'z'}), read_file(name));
}

TEST_F(FaultSeam, TornWriteWritesPartOfTheBytesAndFails) {
  std::string name = dir_.file("f");
  int32_t h = make_file(name, 0);
  // Through the raw write: the first bytes reach the file, the call fails.
  tavrin::os_fault_arm_torn_write(1, EIO, 3);
  // The write fails, but abc is in the file. The next one, at position 1, gets only wx in before
  // it fails, giving awx.
  EXPECT_EQ(EIO, write(h, "abcdefgh", 8));
  EXPECT_EQ(1, tavrin::os_fault_hits());
  // The positional helper stops at the failure: no second call finishes the write.
  tavrin::os_fault_arm_torn_write(1, ENOSPC, 2);
  EXPECT_EQ(ENOSPC, tavrin::os_write_all_at(h, 1, "wxyz", 4));
  // The count is 1 although the raw write came before, so arming also resets the call counts; a
  // retry by the helper would make it 2.
  EXPECT_EQ(1, tavrin::os_call_count(OsOp::kWrite));
  // A torn length past the buffer writes all of it and still fails.
  tavrin::os_fault_arm_torn_write(1, EIO, 100);
  EXPECT_EQ(EIO, tavrin::os_write_all_at(h, 6, "PQ", 2));
  // Sticky: the nth write is torn and every one after it writes nothing.
  tavrin::os_fault_arm_torn_write(2, EIO, 1, true);
  EXPECT_EQ(0, tavrin::os_write_all_at(h, 10, "12", 2));
  // This is the second write since arming: only the 3 reaches position 12. The next call fails
  // without writing, so position 13 stays zero.
  EXPECT_EQ(EIO, tavrin::os_write_all_at(h, 12, "34", 2));
  EXPECT_EQ(EIO, tavrin::os_write_all_at(h, 13, "56", 2));
  EXPECT_EQ(2, tavrin::os_fault_hits());
  // Limited to one handle: the writes to another neither count nor fail.
  int32_t other = make_file(dir_.file("g"), 0);
  tavrin::os_fault_arm_torn_write(1, EIO, 1, true, h);
  EXPECT_EQ(0, tavrin::os_write_all_at(other, 0, "78", 2));
  // Had the write to the other file been counted, this would be the second call and not the first.
  // Only the 9 arrives, at position 14.
  EXPECT_EQ(EIO, tavrin::os_write_all_at(h, 14, "90", 2));
  EXPECT_EQ(0, tavrin::os_write_all_at(other, 2, "9", 1));
  EXPECT_EQ(1, tavrin::os_fault_hits());
  tavrin::os_fault_disarm();
  EXPECT_EQ(0, close(h));
  EXPECT_EQ(0, close(other));
  // Zeros mark positions that no write reached: 3 to 5 before PQ, 8 and 9 before 12, and 13, where
  // the sticky fault let nothing through.
  EXPECT_EQ((std::vector<uint8_t>{'a', 'w', 'x', 0, 0, 0, 'P', 'Q', 0, 0, '1', '2', '3', 0, '9'}),
            read_file(name));
  EXPECT_EQ((std::vector<uint8_t>{'7', '8', '9'}), read_file(dir_.file("g")));
}

TEST_F(FaultSeam, StickyFaultsFailEveryCallFromTheNthOn) {
  std::string name = dir_.file("f");
  int32_t h = make_file(name, 0);
  // The -1 asks for no partial write, and true keeps the fault active after its first hit, so
  // calls 2 and 3 both fail until it is disarmed.
  tavrin::os_fault_arm(OsOp::kWrite, 2, EIO, -1, true);
  EXPECT_EQ(0, write(h, "a", 1));
  EXPECT_EQ(EIO, write(h, "a", 1));
  EXPECT_EQ(EIO, write(h, "a", 1));
  EXPECT_EQ(2, tavrin::os_fault_hits());
  tavrin::os_fault_disarm();
  EXPECT_EQ(0, write(h, "a", 1));
  EXPECT_EQ(0, close(h));
}

TEST_F(FaultSeam, CallsAreCountedByKind) {
  std::string name = dir_.file("f");
  int32_t h = make_file(name, 0);
  // Reset after the file is set up, so that the calls made for that don't enter the counts.
  tavrin::os_call_count_reset();
  write(h, "a", 1);
  write(h, "b", 1);
  int32_t pos;
  seek(h, 0, 0, &pos);
  EXPECT_EQ(2, tavrin::os_call_count(OsOp::kWrite));
  // Just the explicit seek is counted, so the raw writes do not seek on their own.
  EXPECT_EQ(1, tavrin::os_call_count(OsOp::kSeek));
  EXPECT_EQ(0, tavrin::os_call_count(OsOp::kRead));
  EXPECT_EQ(0, close(h));
}

}  // namespace
}  // namespace tavrin_test
