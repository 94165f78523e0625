// Tables exchanged with third-party DBF programs (Debian's python3-dbf, python3-dbfread, the
// Perl XBase module, GDAL, LibreOffice): running them, and what the tests do here with their
// tables: read the memos, build an index and look every record up, add records with memos.
// The tables of these tests hold NAME C 10 at record position 1 and a memo field at 11.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/data_fixture.h"

namespace tavrin_test {

inline bool perl_has_xbase() {
  std::string out;
  return run_command("perl -MXBase -e 1 2>/dev/null", &out) == 0;
}

inline bool have_program(const std::string &program) {
  std::string out;
  return run_command("command -v " + program + " >/dev/null 2>&1", &out) == 0;
}

class InteropTest : public DataTest {
 protected:
  void run(const std::string &command, std::string *out) {
    ASSERT_EQ(0, run_command(command + " 2>&1", out)) << command << "\n" << *out;
  }
  void python(const std::string &script, const std::string &arg, std::string *out) {
    run(std::string(kSystemPython) + " -c '" + script + "' '" + arg + "'", out);
  }
  void perl(const std::string &script, const std::string &arg, std::string *out) {
    run("perl -MXBase -e '" + script + "' '" + arg + "'", out);
  }

  // The memo block of record recno's memo field (digits, or 4 bytes little-endian for a
  // field of length 4 as Visual FoxPro keeps it), at record position 11.
  int32_t memo_block(int32_t handle, int32_t recno, uint32_t field_len) {
    std::vector<uint8_t> rec(stat(handle).record_length);
    EXPECT_EQ(0, get(handle, recno, &rec));
    if (field_len == 4) return static_cast<int32_t>(u32_at(rec, 11));
    std::string digits(rec.begin() + 11, rec.begin() + 11 + field_len);
    return std::atoi(digits.c_str());
  }
  std::string memo_text(int32_t handle, int32_t block) {
    MemoPack size{GET_MEMO_SIZE_XB, 0, handle, 0, nullptr, block, 0, 0};
    EXPECT_EQ(0, engine_call(&size));
    std::string out(static_cast<size_t>(size.count), '\0');
    MemoPack get{GET_MEMO_XB, 0, handle, 0, out.data(), block, 0, size.count};
    EXPECT_EQ(0, engine_call(&get));
    out.resize(static_cast<size_t>(get.count));
    return out;
  }

  // Builds NAME.ix3 beside the table on the expression with REINDEX_XB, then finds each
  // record through its own key with GET_EQUAL_XB.
  void expect_index_finds_every_record(const std::string &table, const char *expression) {
    set_sysvar(XB_SV_WORK_DIR, reinterpret_cast<intptr_t>(dir_.path().c_str()));
    std::string index = table.substr(0, table.rfind('.')) + ".ix3";
    int32_t data = 0;
    ASSERT_EQ(0, open(table, &data));
    CreateIndexPack ci{CREATE_INDEX_XB, 0, index.c_str(), expression, data, XB_SORT_BYTES, 0, 0,
                       nullptr, XB_NODE_512};
    ASSERT_EQ(0, engine_call(&ci));
    OpenIndexPack oi{OPEN_INDEX_XB, 0, 0, index.c_str(), XB_OPEN_EXCLUSIVE, data};
    ASSERT_EQ(0, engine_call(&oi));
    AccessPack rebuild{REINDEX_XB, 0, oi.handle, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(0, engine_call(&rebuild));
    uint32_t count = static_cast<uint32_t>(stat(data).record_count);
    std::vector<uint8_t> rec(stat(data).record_length), found(rec.size());
    for (uint32_t r = 1; r <= count; ++r) {
      SCOPED_TRACE(r);
      ASSERT_EQ(0, get(data, static_cast<int32_t>(r), &rec));
      uint8_t key[XB_MAX_KEY_LENGTH];
      AccessPack build{BUILD_KEY_XB, 0, oi.handle, 0, rec.data(), key, nullptr};
      ASSERT_EQ(0, engine_call(&build));
      AccessPack equal{GET_EQUAL_XB, 0, oi.handle, 0, found.data(), key, nullptr};
      EXPECT_EQ(0, engine_call(&equal));
      EXPECT_EQ(static_cast<int32_t>(r), equal.recno);
      EXPECT_EQ(rec, found);
    }
    HandlePack close_index{CLOSE_INDEX_XB, 0, oi.handle, 0};
    EXPECT_EQ(0, engine_call(&close_index));
    EXPECT_EQ(0, close(data));
  }

  // Appends a copy of record 1 (blanks in an empty table) with NAME name and the memo text
  // (none when empty) to the table, the memo reference in digits right-aligned, or 4 bytes
  // for a field of length 4. The copy keeps what else the writer has in its records (Visual
  // FoxPro's null flags).
  void add_record_with_memo(const std::string &table, const std::string &name,
                            const std::string &memo, uint32_t field_len) {
    int32_t handle = 0;
    ASSERT_EQ(0, open(table, &handle));
    std::vector<uint8_t> rec(stat(handle).record_length, ' ');
    ASSERT_GE(rec.size(), 11 + field_len);
    if (stat(handle).record_count != 0) {
      ASSERT_EQ(0, get(handle, 1, &rec));
    }
    std::fill(rec.begin() + 1, rec.begin() + 11 + field_len, ' ');
    std::copy(name.begin(), name.end(), rec.begin() + 1);
    int32_t block = 0;
    if (!memo.empty()) {
      MemoPack m{ADD_MEMO_XB, 0, handle, 0, const_cast<char *>(memo.data()), 0, 0,
                 static_cast<int32_t>(memo.size())};
      ASSERT_EQ(0, engine_call(&m));
      block = m.block;
    }
    if (field_len == 4) {
      for (int i = 0; i < 4; ++i) rec[11 + i] = static_cast<uint8_t>(block >> (8 * i));
    } else if (block != 0) {
      std::string digits = std::to_string(block);
      std::copy(digits.begin(), digits.end(), rec.begin() + 11 + field_len - digits.size());
    }
    ASSERT_EQ(0, add(handle, rec));
    ASSERT_EQ(0, close(handle));
  }
};

}  // namespace tavrin_test
