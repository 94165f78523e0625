// tavrin load: appends the rows of a CSV file to a data file. The header row names the
// fields (in any order and case; missing ones stay blank); a column headed "*" gives the
// delete mark, so a dump loads back. Every row is checked before the first is added, so a
// refused file adds nothing. Memo fields take the memo's text: it is added to the memo file
// and the field gets its block number, ten digits wide. Indexes are not updated.
#include <cstdio>
#include <cstring>

#include "csv.h"
#include "encoding.h"
#include "tool.h"

namespace cli {

namespace {

struct Column {
  int field;  // index into the fields, -1 for the delete-mark column
};

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

bool read_text(const std::string &path, std::string *text) {
  std::vector<uint8_t> bytes;
  if (path == "-") {
    int c;
    while ((c = std::getchar()) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  } else if (!read_file_bytes(path, &bytes)) {
    return false;
  }
  text->assign(bytes.begin(), bytes.end());
  return true;
}

// The columns of the header row; false with *error for a name that is no field or twice.
bool map_columns(const CsvRow &head, const std::vector<Field> &fields, std::vector<Column> *out,
                 std::string *error) {
  std::vector<bool> used(fields.size() + 1, false);
  for (const std::string &name : head) {
    int found = name == "*" ? -1 : -2;
    for (size_t i = 0; found == -2 && i < fields.size(); ++i) {
      if (fields[i].name == upper(name)) found = static_cast<int>(i);
    }
    if (found == -2) {
      *error = "column \"" + name + "\" names no field of the table";
      return false;
    }
    if (used[found + 1]) {
      *error = "column \"" + name + "\" comes twice";
      return false;
    }
    used[found + 1] = true;
    out->push_back({found});
  }
  return true;
}

bool is_number(const std::string &s) {
  size_t i = 0, digits = 0, points = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') ++digits;
    else if (s[i] == '.' && points++ == 0) continue;
    else return false;
  }
  return digits > 0;
}

bool is_date(const std::string &s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Why a value does not fit its field, or empty when it does. Memo texts fit any length.
std::string misfit(const Field &f, const std::string &v) {
  if (f.type == 'M' || v.empty()) return "";
  if (v.size() > f.length) {
    return std::to_string(v.size()) + " characters for a field of " + std::to_string(f.length);
  }
  if ((f.type == 'N' || f.type == 'F') && !is_number(v)) return "\"" + v + "\" is not a number";
  if (f.type == 'D' && !is_date(v)) return "\"" + v + "\" is not a date YYYYMMDD";
  if (f.type == 'L' && std::strchr("TtFfYyNn?", v[0]) == nullptr) {
    return "\"" + v + "\" is not a logical value (T, F, Y, N or ?)";
  }
  return "";
}

// Places a value in its field: numbers right-aligned, everything else left-aligned.
void put_value(const Field &f, const std::string &v, uint8_t *record) {
  uint8_t *to = record + f.position;
  std::memset(to, ' ', f.length);
  size_t at = (f.type == 'N' || f.type == 'F') ? f.length - v.size() : 0;
  std::memcpy(to + at, v.data(), v.size());
}

int32_t put_memo(const DataFile &data, const Field &f, const std::string &text,
                 uint8_t *record, std::string *error) {
  std::memset(record + f.position, ' ', f.length);
  if (text.empty()) return XB_OK;
  MemoPack add{ADD_MEMO_XB, 0, data.handle(), 0, const_cast<char *>(text.data()), 0, 0,
               static_cast<int32_t>(text.size())};
  if (int32_t rc = engine_call(&add)) return rc;
  char digits[16];
  int n = std::snprintf(digits, sizeof digits, "%010u", static_cast<unsigned>(add.block));
  if (static_cast<uint32_t>(n) > f.length) {
    // A narrower field takes the number without the leading zeros when it fits.
    n = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(add.block));
    if (static_cast<uint32_t>(n) > f.length) {
      *error = "memo block " + std::string(digits) + " does not fit field " + f.name;
      return XB_RECORD_TOO_LONG;
    }
  }
  std::memcpy(record + f.position + f.length - n, digits, static_cast<size_t>(n));
  return XB_OK;
}

}  // namespace

int run_load(const std::vector<std::string> &arguments) {
  std::vector<std::string> args = arguments;
  std::string encoding;
  if (!take_encoding_option(&args, &encoding) || args.size() != 2) {
    std::fprintf(stderr, "usage: tavrin load FILE.DBF FILE.CSV [--encoding CODE_PAGE|raw]"
                         "   (- reads standard input)\n");
    return kUsage;
  }
  const std::string &data_path = args[0], &csv_path = args[1];
  std::string text, error;
  size_t error_line = 0;
  CsvRows csv;
  if (!read_text(csv_path, &text)) {
    complain(csv_path, "cannot be read");
    return kProblem;
  }
  if (!parse_csv(text, &csv, &error, &error_line)) {
    complain(csv_path + ":" + std::to_string(error_line), error);
    return kProblem;
  }
  if (csv.rows.empty()) {
    complain(csv_path, "no header row naming the fields");
    return kProblem;
  }
  DataFile data;
  if (int32_t rc = data.open(data_path, true)) {
    complain(data_path, "not opened for writing", rc);
    return kProblem;
  }
  if (int status = rows_to_code_page(data, encoding, &csv, csv_path)) return status;
  const std::vector<Field> &fields = data.fields();
  std::vector<Column> columns;
  if (!map_columns(csv.rows[0], fields, &columns, &error)) {
    complain(csv_path + ":" + std::to_string(csv.lines[0]), error);
    return kProblem;
  }
  bool memo_wanted = false;
  for (size_t r = 1; r < csv.rows.size(); ++r) {
    std::string at = csv_path + ":" + std::to_string(csv.lines[r]);
    const CsvRow &row = csv.rows[r];
    if (row.size() != columns.size()) {
      complain(at, std::to_string(row.size()) + " values for " + std::to_string(columns.size()) +
                       " columns");
      return kProblem;
    }
    for (size_t c = 0; c < row.size(); ++c) {
      if (columns[c].field < 0) {
        if (!row[c].empty() && row[c] != "*") {
          complain(at, "the * column holds \"" + row[c] + "\": only * or nothing");
          return kProblem;
        }
        continue;
      }
      const Field &f = fields[columns[c].field];
      if (f.type == 'M' && !row[c].empty()) memo_wanted = true;
      std::string why = misfit(f, row[c]);
      if (!why.empty()) {
        complain(at, f.name + ": " + why);
        return kProblem;
      }
    }
  }
  if (memo_wanted && !data.has_memo()) {
    complain(data_path, "memo texts given, but the table has no memo file");
    return kProblem;
  }
  std::vector<uint8_t> record(data.record_length());
  for (size_t r = 1; r < csv.rows.size(); ++r) {
    std::memset(record.data(), ' ', record.size());
    const CsvRow &row = csv.rows[r];
    for (size_t c = 0; c < row.size(); ++c) {
      if (columns[c].field < 0) {
        if (row[c] == "*") record[0] = XB_RECORD_DELETED;
        continue;
      }
      const Field &f = fields[columns[c].field];
      if (f.type != 'M') {
        put_value(f, row[c], record.data());
      } else if (int32_t rc = put_memo(data, f, row[c], record.data(), &error)) {
        complain(data_path, error.empty() ? "memo not added" : error, rc);
        return kProblem;
      }
    }
    AccessPack add{ADD_RECORD_XB, 0, data.handle(), 0, record.data(), nullptr, nullptr};
    if (int32_t rc = engine_call(&add)) {
      complain(data_path, "record not added after " + std::to_string(r - 1), rc);
      return kProblem;
    }
  }
  if (int32_t rc = data.close()) {
    complain(data_path, "close failed: the header may not count the new records", rc);
    return kProblem;
  }
  std::printf("%s: %zu records added (indexes of this table are not updated)\n",
              data_path.c_str(), csv.rows.size() - 1);
  return kDone;
}

}  // namespace cli
