// The fixture of the tool's tests: the tool run as a user runs it, and PEOPLE.DBF with its
// memo file and index written through the engine, to be damaged byte by byte.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavrin_test {
namespace {

constexpr uint32_t kRecordLength = 1 + 12 + 3 + 10;  // NAME C 12, AGE N 3, NOTE M 10
constexpr uint32_t kHeaderLength = 32 + 3 * 32 + 1;

struct ToolRun {
  int status;          // the exit status; -1 when the tool did not end normally
  std::string output;  // standard output and standard error together
};

class ToolTest : public EngineTest {
 protected:
  std::string path(const char *name) const { return dir_.file(name); }
  // A path quoted for the shell, for names such as the demo's that begin with $.
  std::string quoted(const std::string &name) const { return "'" + dir_.file(name) + "'"; }

  ToolRun tool(const std::string &arguments) const {
    std::string out;
    // A rebuild's work file goes to $TMP: the test's own directory, so that tests running at
    // once never meet on a clock-made work-file name.
    int raw = run_command("TMP='" + dir_.path() + "' " + std::string(TAVRIN_CLI_PATH) + " " +
                              arguments + " 2>&1",
                          &out);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
  }

  static bool has(const ToolRun &r, const std::string &text) {
    return r.output.find(text) != std::string::npos;
  }

  // PEOPLE.DBF with a memo file and PEOPLE.IX3 on UPPER(NAME), three people, closed.
  // Record 2 is deleted; records 1 and 3 have memos (blocks 1 and 2 in the DBT layout).
  void make_people(int32_t file_id = XB_FILE_ID_MEMO) {
    std::vector<XbFieldDescriptor> fields(3);
    auto set = [](XbFieldDescriptor &f, const char *name, char type, int len) {
      std::strcpy(f.name, name);
      f.type = type;
      f.length = static_cast<uint8_t>(len);
    };
    set(fields[0], "name", 'C', 12);
    set(fields[1], "AGE", 'N', 3);
    set(fields[2], "NOTE", 'M', 10);
    std::string dbf = path("PEOPLE.DBF"), ix3 = path("PEOPLE.IX3");
    CreateDataPack create{CREATE_DATA_XB, 0, dbf.c_str(), 3, fields.data(), file_id};
    ASSERT_EQ(0, call(&create));
    OpenDataPack open{OPEN_DATA_XB, 0, 0, dbf.c_str(), XB_OPEN_EXCLUSIVE};
    ASSERT_EQ(0, call(&open));
    CreateIndexPack ci{CREATE_INDEX_XB, 0, ix3.c_str(), "UPPER(NAME)", open.handle,
                       XB_SORT_BYTES, 0, 0, nullptr, XB_NODE_512};
    ASSERT_EQ(0, call(&ci));
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, ix3.c_str(), XB_OPEN_EXCLUSIVE, open.handle};
    ASSERT_EQ(0, call(&oi));
    struct Person { const char *name, *age, *note; uint8_t mark; };
    const Person people[] = {{"Smith", "42", "likes \"tea\", not coffee", XB_RECORD_ACTIVE},
                             {"jones", "7", nullptr, XB_RECORD_DELETED},
                             {"Adams", "100", "line one\nline two", XB_RECORD_ACTIVE}};
    for (const Person &p : people) {
      char record[kRecordLength + 1];
      char memo[11] = "";
      if (p.note != nullptr) {
        MemoPack add{ADD_MEMO_XB, 0, open.handle, 0, const_cast<char *>(p.note), 0, 0,
                     static_cast<int32_t>(std::strlen(p.note))};
        ASSERT_EQ(0, call(&add));
        std::snprintf(memo, sizeof memo, "%010d", add.block);
      }
      std::snprintf(record, sizeof record, "%c%-12s%3s%-10s", p.mark, p.name, p.age, memo);
      AccessPack rec{ADD_RECORD_XB, 0, open.handle, 0, record, nullptr, nullptr};
      ASSERT_EQ(0, call(&rec));
      uint8_t key[XB_MAX_KEY_LENGTH];
      AccessPack build{BUILD_KEY_XB, 0, oi.handle, 0, record, key, nullptr};
      ASSERT_EQ(0, call(&build));
      AccessPack store{STORE_KEY_XB, 0, oi.handle, rec.recno, nullptr, key, nullptr};
      ASSERT_EQ(0, call(&store));
    }
    HandlePack ci_close{CLOSE_INDEX_XB, 0, oi.handle, 0};
    ASSERT_EQ(0, call(&ci_close));
    HandlePack cd_close{CLOSE_DATA_XB, 0, open.handle, 0};
    ASSERT_EQ(0, call(&cd_close));
  }

 public:
  // Damages for CheckFindsEachDamage, each on a fresh set of files.
  void cut_last_record();
  void append_unflushed_record();
  void bad_delete_mark();
  void text_as_dbf();
  void chain_into_memo();
  void chain_loop();
  void record_names_free_block();
  void swap_keys();
  void cut_index();
  void rename_record();
  void record_without_key();
  void add_records_without_keys(int count);

  void poke(const char *name, size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> file = read_file(path(name));
    ASSERT_LE(at + bytes.size(), file.size());
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(at));
    write_file(path(name), file);
  }
};

// Offsets: record r starts at 129 + (r - 1) * 26; memo block b at b * 512; key i of the one
// index node at 1024 + 5 + i * 20.
inline void ToolTest::cut_last_record() {
  std::vector<uint8_t> f = read_file(path("PEOPLE.DBF"));
  f.resize(kHeaderLength + 2 * kRecordLength + 5);
  write_file(path("PEOPLE.DBF"), f);
}
inline void ToolTest::append_unflushed_record() {
  std::vector<uint8_t> f = read_file(path("PEOPLE.DBF"));
  f.pop_back();  // the 0x1A
  f.insert(f.end(), kRecordLength, ' ');
  write_file(path("PEOPLE.DBF"), f);
}
inline void ToolTest::bad_delete_mark() { poke("PEOPLE.DBF", kHeaderLength, {'A'}); }
inline void ToolTest::text_as_dbf() {
  std::string text(4000, ' ');
  for (size_t i = 0; i < text.size(); i += 60) text.replace(i, 10, "some text\n");
  write_file(path("PEOPLE.DBF"), std::vector<uint8_t>(text.begin(), text.end()));
}
inline void ToolTest::chain_into_memo() { poke("PEOPLE.DBT", 0, {1, 0, 0, 0}); }
inline void ToolTest::chain_loop() {
  // Memo 2 freed by hand: the head names block 2, whose link names block 2 again.
  poke("PEOPLE.DBT", 0, {2, 0, 0, 0});
  poke("PEOPLE.DBT", 2 * 512, {2, 0, 0, 0});
}
inline void ToolTest::record_names_free_block() {
  poke("PEOPLE.DBF", kHeaderLength + 16, {'0', '0', '0', '0', '0', '0', '0', '0', '0', '3'});
}
inline void ToolTest::swap_keys() {
  // Keys are ADAMS, JONES, SMITH in the root node; make the first sort last.
  poke("PEOPLE.IX3", 1024 + 5, {'Z'});
}
inline void ToolTest::cut_index() {
  std::vector<uint8_t> f = read_file(path("PEOPLE.IX3"));
  f.resize(1024 + 100);
  write_file(path("PEOPLE.IX3"), f);
}
inline void ToolTest::rename_record() { poke("PEOPLE.DBF", kHeaderLength + 1, {'X'}); }
inline void ToolTest::record_without_key() { add_records_without_keys(1); }
inline void ToolTest::add_records_without_keys(int count) {
  std::vector<uint8_t> f = read_file(path("PEOPLE.DBF"));
  f.pop_back();
  char rec[kRecordLength + 1];
  std::snprintf(rec, sizeof rec, " %-12s%3s%-10s", "Zed", "99", "");
  for (int i = 0; i < count; ++i) f.insert(f.end(), rec, rec + kRecordLength);
  f.push_back(0x1A);
  f[4] = static_cast<uint8_t>(3 + count);  // record count
  write_file(path("PEOPLE.DBF"), f);
}

}  // namespace
}  // namespace tavrin_test
