// System functions: INIT_XB and EXIT_XB, the system variables, STAT_HANDLE_XB,
// BACKUP_FILE_XB and the name upper-casing table.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/engine_state.h"
#include "core/upcase.h"
#include "os/os.h"
#include "index/index.h"
#include "support/test_support.h"

namespace tavrin_test {
namespace {

// Drives the engine through engine_call with parameter packs, then compares the result codes, the
// fields written back into the packs and the system variables read afterwards. The tests rely on
// the fixture handing them a started engine, so those that need a fresh INIT_XB send EXIT_XB
// first, and those that stop the engine start it again before they end. A derived fixture puts a
// hand-made control block in the registry for the handle and backup tests. The upper-casing tests
// at the end use neither fixture nor engine.
class System : public EngineTest {};

TEST_F(System, InitReportsVersionsAndTheExitRoutine) {
  // Without this EXIT_XB the INIT_XB below would return XB_ALREADY_STARTED and leave exit_routine
  // null.
  XbPack exit_pack{EXIT_XB, 0};
  ASSERT_EQ(0, engine_call(&exit_pack));
  InitPack init{INIT_XB, 0, 1030, 0, 0, 0, nullptr};
  ASSERT_EQ(0, engine_call(&init));
  EXPECT_GT(init.os_version, 0);
  EXPECT_EQ(2032, init.engine_version);
  EXPECT_EQ(5, init.constant5);
  EXPECT_NE(nullptr, init.exit_routine);
}

TEST_F(System, SystemVariableDefaults) {
  struct Item {
    int item;
    intptr_t value;
  };
  const Item defaults[] = {
      {7, 0},      {19, 0},   {22, 0},       {25, 0},       {27, 999},
      {28, 1024},  {30, 0},   {31, 0},       {32, 0},       {33, 0},
      {34, 100},   {35, 0},   {36, 0},       {37, 0},       {38, 512},
      {39, 'D' | ('B' << 8) | ('T' << 16)},  {40, 0x7FEFFFFF}, {41, 0x7FEFFFFF},
  };
  for (const Item &d : defaults) {
    SCOPED_TRACE(d.item);
    EXPECT_EQ(d.value, query_sysvar(d.item));
  }
  EXPECT_EQ(tavrin::sysvar_table_address(), query_sysvar(XB_SV_TABLE));
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(reinterpret_cast<intptr_t>(tavrin::builtin_compare), query_sysvar(i));
  }
  EXPECT_EQ(reinterpret_cast<intptr_t>(tavrin::builtin_key_builder), query_sysvar(20));
  EXPECT_EQ(reinterpret_cast<intptr_t>(tavrin::builtin_key_parser), query_sysvar(21));
  char ext[5] = {};
  intptr_t v = query_sysvar(XB_SV_MEMO_EXTENSION);
  // The low byte comes first in memory on a little-endian machine, so the four bytes copied read
  // as text; the fifth byte of ext stays zero and ends the string.
  std::memcpy(ext, &v, 4);
  EXPECT_STREQ("DBT", ext);
}

TEST_F(System, ItemNumbersAreCheckedAsUnsigned) {
  // 42 is the first number past the highest item in the defaults above, 41. -1 must get the same
  // refusal, so a signed comparison against the upper limit alone would not do. The value 7 shows
  // that a refused query leaves the pack's value alone.
  for (int32_t item : {42, -1, 1000}) {
    SCOPED_TRACE(item);
    SysvarPack q{QUERY_SYSVARS, 0, item, 7};
    EXPECT_EQ(XB_BAD_SYSVAR, engine_call(&q));
    EXPECT_EQ(7, q.value);
    SysvarPack s{SET_SYSVARS, 0, item, 7};
    EXPECT_EQ(XB_BAD_SYSVAR, engine_call(&s));
  }
}

TEST_F(System, ReadOnlyItemsRefuseSettingAndStayUnchanged) {
  for (int item = 22; item <= 29; ++item) {
    SCOPED_TRACE(item);
    intptr_t before = query_sysvar(item);
    SysvarPack s{SET_SYSVARS, 0, item, 12345};
    EXPECT_EQ(XB_SYSVAR_READ_ONLY, engine_call(&s));
    EXPECT_EQ(before, query_sysvar(item));
  }
}

TEST_F(System, SetReturnsTheOldValue) {
  EXPECT_EQ(0, set_sysvar(XB_SV_REINDEX_BUFFER, 393216));
  EXPECT_EQ(393216, query_sysvar(XB_SV_REINDEX_BUFFER));
  intptr_t parser = query_sysvar(XB_SV_KEY_PARSER);
  // The first call returns the parser and stores 0; the second returns that 0 and puts the parser
  // back.
  EXPECT_EQ(parser, set_sysvar(XB_SV_KEY_PARSER, 0));
  EXPECT_EQ(0, set_sysvar(XB_SV_KEY_PARSER, parser));
}

TEST_F(System, SecondInitFailsAndPutsTheDefaultsBack) {
  // Each of these values differs from its default (0, 512 and builtin_compare), so the reset made
  // by the failing INIT_XB shows up in the queries below.
  set_sysvar(XB_SV_REINDEX_BUFFER, 393216);
  set_sysvar(XB_SV_MEMO_BLOCK_SIZE, 1024);
  set_sysvar(3, 0);
  InitPack init{INIT_XB, 0, 0, 0, 0, 0, nullptr};
  EXPECT_EQ(XB_ALREADY_STARTED, engine_call(&init));
  EXPECT_EQ(XB_ALREADY_STARTED, init.stat);
  EXPECT_EQ(nullptr, init.exit_routine);
  EXPECT_EQ(0, query_sysvar(XB_SV_REINDEX_BUFFER));
  EXPECT_EQ(512, query_sysvar(XB_SV_MEMO_BLOCK_SIZE));
  EXPECT_EQ(reinterpret_cast<intptr_t>(tavrin::builtin_compare), query_sysvar(3));
  // Still started: the registry was kept.
  XbPack nop{NO_OPERATION_XB, 0};
  EXPECT_EQ(0, engine_call(&nop));
}

TEST_F(System, AllocationCountersAreNotResetByInit) {
  // The item packs two 16-bit counters into one number. The unsigned 32-bit cast lets the upper
  // one be shifted down without sign bits, and the masks below allow for wrap-around: 0xFFFF plus
  // 1 is expected as 0.
  uint32_t before = static_cast<uint32_t>(query_sysvar(XB_SV_ALLOC_COUNTS));
  XbPack exit_pack{EXIT_XB, 0};
  ASSERT_EQ(0, engine_call(&exit_pack));
  InitPack init{INIT_XB, 0, 0, 0, 0, 0, nullptr};
  ASSERT_EQ(0, engine_call(&init));
  uint32_t after = static_cast<uint32_t>(query_sysvar(XB_SV_ALLOC_COUNTS));
  // EXIT_XB released the registry, INIT_XB allocated a new one.
  EXPECT_EQ(((before & 0xFFFF) + 1) & 0xFFFF, after & 0xFFFF);
  EXPECT_EQ(((before >> 16) + 1) & 0xFFFF, after >> 16);
}

TEST_F(System, RegistryAllocationFailureLeavesTheEngineStopped) {
  XbPack exit_pack{EXIT_XB, 0};
  ASSERT_EQ(0, engine_call(&exit_pack));
  // Armed only after EXIT_XB, so that the first allocation to fail is the one made by INIT_XB. The
  // fault is spent by then, which is why the same pack succeeds at the end.
  tavrin::os_fault_arm(tavrin::OsOp::kAlloc, 1, ENOMEM);
  InitPack init{INIT_XB, 0, 0, 0, 0, 0, nullptr};
  EXPECT_EQ(ENOMEM, engine_call(&init));
  XbPack nop{NO_OPERATION_XB, 0};
  EXPECT_EQ(XB_NOT_STARTED, engine_call(&nop));
  ASSERT_EQ(0, engine_call(&init));
}

TEST_F(System, ExitStopsTheEngineAndTheExitRoutineAfterItIsHarmless) {
  InitPack init{INIT_XB, 0, 0, 0, 0, 0, nullptr};
  EXPECT_EQ(XB_ALREADY_STARTED, engine_call(&init));
  XbPack exit_pack{EXIT_XB, 0};
  ASSERT_EQ(0, engine_call(&exit_pack));
  // Read directly through tavrin::sysvar, since the engine is stopped here and refuses calls such
  // as the one below.
  EXPECT_EQ(0, tavrin::sysvar(XB_SV_MUTEX));
  HandlePack stat{STAT_HANDLE_XB, 0, 0, 0};
  EXPECT_EQ(XB_NOT_STARTED, engine_call(&stat));
  // This successful call fills in the exit_routine used next; the refused one at the top did not
  // supply it.
  ASSERT_EQ(0, engine_call(&init));
  init.exit_routine();   // shuts down like EXIT_XB
  init.exit_routine();   // and again finds nothing to do
  EXPECT_EQ(XB_NOT_STARTED, engine_call(&stat));
  ASSERT_EQ(0, engine_call(&init));
}

TEST_F(System, StatHandleOfUnknownHandlesIsMinusOne) {
  for (int32_t handle : {0, 1, 12345, -7}) {
    SCOPED_TRACE(handle);
    // An unknown handle is not an error: the call returns 0 and the answer is in kind. Starting
    // from 99 proves that -1 was written.
    HandlePack p{STAT_HANDLE_XB, 0, handle, 99};
    EXPECT_EQ(0, engine_call(&p));
    EXPECT_EQ(-1, p.kind);
  }
}

// A data control block of a plain file placed in the registry by hand, so that the registry
// and backup paths are tested without the data-file functions.
class RegisteredFile : public System {
 protected:
  // Opens the file and enters it in a free registry slot with the given state. The descriptor
  // itself serves as the engine handle, and must lie above the standard streams 0 to 2. The
  // fixture owns both descriptor and block until unregister_file.
  void register_file(const std::string &path, uint32_t state) {
    handle_ = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(handle_, 3);
    ASSERT_EQ(0, tavrin::engine_alloc_as(sizeof(DataControlBlock), &block_));
    block_->kind = XB_KIND_DATA;
    block_->state = state;
    ASSERT_EQ(0, tavrin::registry_find_free(&slot_));
    EngineMutexHold hold;
    tavrin::registry_set(slot_, handle_, block_);
  }
  // Takes the block out of the registry again and closes its file.
  void unregister_file() {
    {
      // The slot is emptied under the mutex before the block is freed, so the registry does not
      // point at released memory. The inner braces end the hold before the free.
      EngineMutexHold hold;
      tavrin::registry_set(slot_, 0, nullptr);
    }
    tavrin::engine_free(block_);
    block_ = nullptr;
    ::close(handle_);
  }
  void TearDown() override {
    // A null block_ means the test has already unregistered its file. Cleanup comes before the
    // base TearDown, while the fixture's own is still to run.
    if (block_ != nullptr) unregister_file();
    System::TearDown();
  }
  int32_t backup(const std::string &to) {
    HandleNamePack p{BACKUP_FILE_XB, 0, handle_, to.c_str()};
    return engine_call(&p);
  }
  int32_t handle_ = -1;
  int slot_ = 0;
  DataControlBlock *block_ = nullptr;
};

TEST_F(RegisteredFile, StatHandleTellsTheKind) {
  std::string path = dir_.file("t.dbf");
  write_file(path, {1, 2, 3});
  register_file(path, 0);
  HandlePack p{STAT_HANDLE_XB, 0, handle_, 99};
  EXPECT_EQ(0, engine_call(&p));
  EXPECT_EQ(1, p.kind);
  // Kind 0 is reported as it stands, distinct from the -1 of a handle without a registry entry.
  block_->kind = 0;
  EXPECT_EQ(0, engine_call(&p));
  EXPECT_EQ(0, p.kind);
}

TEST_F(RegisteredFile, BackupCopiesWholeFilesOfAnySize) {
  // The copy moves 8192 bytes at a time, so these sizes cover no data, a part block, exactly one
  // block, several full blocks, and one block plus a single byte.
  for (size_t size : {size_t{0}, size_t{100}, size_t{8192}, size_t{3 * 8192}, size_t{8193}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + size);
    std::string src = dir_.file("src" + std::to_string(size));
    std::string copy = dir_.file("copy" + std::to_string(size));
    write_file(src, bytes);
    register_file(src, 0);
    EXPECT_EQ(0, backup(copy));
    EXPECT_EQ(bytes, read_file(copy));
    // The source's position is left at its end.
    EXPECT_EQ(static_cast<off_t>(size), ::lseek(handle_, 0, SEEK_CUR));
    // register_file overwrites handle_ and block_, so each round must give up its own before the
    // next.
    unregister_file();
  }
}

TEST_F(RegisteredFile, BackupRefusals) {
  std::string src = dir_.file("src");
  std::string existing = dir_.file("existing");
  write_file(src, {1, 2, 3});
  write_file(existing, {9});
  register_file(src, 0);
  EXPECT_EQ(XB_FILE_EXISTS, backup(existing));
  EXPECT_EQ(std::vector<uint8_t>{9}, read_file(existing));

  // The refusal must come before the target is created, hence the check that no new file exists.
  block_->state = XB_STATE_CHANGED | XB_STATE_LOCKED | XB_STATE_SHARED;
  EXPECT_EQ(XB_BACKUP_SHARED_DIRTY, backup(dir_.file("new")));
  EXPECT_FALSE(file_exists(dir_.file("new")));

  // The target exists too, yet XB_NOT_OPEN is expected: the handle is checked before the target
  // name.
  HandleNamePack p{BACKUP_FILE_XB, 0, 999, existing.c_str()};
  EXPECT_EQ(XB_NOT_OPEN, engine_call(&p));
}

TEST_F(RegisteredFile, BackupFailingPartWayLeavesTheCopyAndReleasesItsBuffer) {
  std::string src = dir_.file("src");
  write_file(src, std::vector<uint8_t>(3 * 8192, 0x41));
  register_file(src, 0);
  // The second write fails, so just the first 8192 bytes reach the copy, which is left on disk.
  tavrin::os_fault_arm(tavrin::OsOp::kWrite, 2, ENOSPC);
  EXPECT_EQ(ENOSPC, backup(dir_.file("copy")));
  EXPECT_EQ(8192, file_size(dir_.file("copy")));
}

TEST(Upcase, TableFollowsTheConsoleAndSystemCodePages) {
  struct Case {
    uint8_t from, to;
  };
  // The bytes are code page 437 characters. A capital that 1252 has but 437 lacks falls back to
  // its base letter, while a character or capital missing from 1252 leaves the byte unchanged.
  const Case cases[] = {
      {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'1', '1'}, {0, 0},
      {0x82, 0x90},  // e acute -> E acute
      {0x87, 0x80},  // c cedilla -> C cedilla
      {0x84, 0x8E},  // a diaeresis -> A diaeresis
      {0xA4, 0xA5},  // n tilde -> N tilde
      {0xA0, 'A'},   // a acute: no capital in 437, the base letter
      {0x98, 'Y'},   // y diaeresis
      {0xE1, 0xE1},  // sharp s has no one-letter capital
      {0xE6, 0xE6},  // micro sign: its capital is not in 1252
      {0xE0, 0xE0},  // alpha: not in 1252
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from));
    EXPECT_EQ(c.to, tavrin::kUpcaseTable[c.from]);
  }
}

TEST(Upcase, TextStopsAtItsNulAndTheFillVariantClearsTheRest) {
  // The NUL at index 2 ends the text, so both calls return 2. The plain variant leaves 'c' at
  // index 3 in lower case; the fill variant zeroes indexes 3 to 7.
  uint8_t text[8] = {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g'};
  EXPECT_EQ(2u, tavrin::upcase_text(text, sizeof text));
  EXPECT_EQ('A', text[0]);
  EXPECT_EQ('c', text[3]);
  EXPECT_EQ(2u, tavrin::upcase_text_fill(text, sizeof text));
  EXPECT_EQ(0, text[3]);
  EXPECT_EQ(0, text[7]);
  // With no NUL the size given is the limit: the count is 3, the last letter is still converted
  // and nothing remains to clear.
  uint8_t full[3] = {'x', 'y', 'z'};
  EXPECT_EQ(3u, tavrin::upcase_text_fill(full, sizeof full));
  EXPECT_EQ('Z', full[2]);
}

}  // namespace
}  // namespace tavrin_test
