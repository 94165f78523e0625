// tavrin load: appends the rows of a CSV file to a data file. The header row names the
// fields (in any order and case; missing ones stay blank); a column headed "*" gives the
// delete mark, so a dump loads back. Every row is checked before the first is added, so a
// refused file adds nothing. Memo fields take the memo's text: it is added to the memo file
// and the field gets its block number, ten digits wide (a 4-byte number in a Visual FoxPro
// binary reference). The binary fields of Visual FoxPro tables (I, Y, T, B) take their
// values as dump writes them and store them in their binary form, so that such a table
// loads back too; pictures and objects (G, P) are not loaded from text. Indexes are not
// updated.
#include <cstdio>
#include <cstring>

#include "csv.h"
#include "encoding.h"
#include "field_forms.h"
#include "tool.h"

namespace cli {

namespace {

struct Column {
  int field;  // index into the fields, -1 for the delete-mark column
  FieldForm form;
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
    out->push_back({found, FieldForm::kText});
  }
  return true;
}

bool is_blank(const std::string &s) { return s.find_first_not_of(' ') == std::string::npos; }

// A number as a field of length and decimals takes it: an optional sign, digits with at most
// one point, no more digits after the point than the field has decimals (none when it has
// none), and room before the point for the digits and sign left of it.
std::string number_misfit(const Field &f, const std::string &v) {
  size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  size_t digits = 0, point = std::string::npos;
  for (size_t j = i; j < v.size(); ++j) {
    if (v[j] >= '0' && v[j] <= '9') ++digits;
    else if (v[j] == '.' && point == std::string::npos) point = j;
    else return "\"" + v + "\" is not a number";
  }
  if (digits == 0) return "\"" + v + "\" is not a number";
  size_t fraction = point == std::string::npos ? 0 : v.size() - point - 1;
  if (point != std::string::npos && f.decimals == 0) {
    return "\"" + v + "\" has a fraction, the field has no decimals";
  }
  if (fraction > f.decimals) {
    return "\"" + v + "\" has " + counted(fraction, "decimal") + ", the field " +
           std::to_string(f.decimals);
  }
  size_t whole = point == std::string::npos ? v.size() : point;
  size_t room = f.decimals == 0 ? f.length
                                : (f.length > f.decimals ? f.length - f.decimals - 1 : 0);
  if (whole > room) {
    return "\"" + v + "\" does not fit " + std::to_string(f.length) + "," +
           std::to_string(f.decimals) + ": " + counted(room, "place") + " before the point";
  }
  return "";
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// YYYYMMDD naming a day of the calendar, years 1 to 9999.
bool is_date(const std::string &s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(4, 2)), d = std::stoi(s.substr(6));
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  int days = kDays[m - 1] + (m == 2 && is_leap_year(y) ? 1 : 0);
  return d <= days;
}

// Why a value does not fit its field, or empty when it does. Memo texts fit any length; a
// value of blanks (or none) is a blank field, which is how a table stores "unknown".
std::string misfit(const Field &f, FieldForm form, const std::string &v) {
  if (form == FieldForm::kBinaryMemo && f.type != 'M' && !is_blank(v)) {
    return "a picture or object memo (type " + std::string(1, f.type) + ") is not loaded from text";
  }
  if (f.type == 'M' || form == FieldForm::kBinaryMemo) return "";
  if (form != FieldForm::kText && form != FieldForm::kTextMemo) {
    uint8_t bytes[8];
    std::string why;
    return binary_value_bytes(form, v, f.length, bytes, &why) ? "" : why;
  }
  if (v.size() > f.length) {
    return std::to_string(v.size()) + " characters for a field of " + std::to_string(f.length);
  }
  if (is_blank(v)) return "";
  if (f.type == 'N' || f.type == 'F') return number_misfit(f, v);
  if (f.type == 'D' && !is_date(v)) return "\"" + v + "\" is not a date YYYYMMDD";
  if (f.type == 'L' && std::strchr("TtFfYyNn?", v[0]) == nullptr) {
    return "\"" + v + "\" is not a logical value (T, F, Y, N, ? or blank)";
  }
  return "";
}

// Why a row cannot be added, each reason once: the count of values, the * column, the values.
std::vector<std::string> row_misfits(const CsvRow &row, const std::vector<Column> &columns,
                                     const std::vector<Field> &fields) {
  std::vector<std::string> out;
  if (row.size() != columns.size()) {
    out.push_back(counted(row.size(), "value") + " for " + counted(columns.size(), "column"));
    return out;
  }
  for (size_t c = 0; c < row.size(); ++c) {
    if (columns[c].field < 0) {
      if (!row[c].empty() && row[c] != "*") {
        out.push_back("the * column holds \"" + row[c] + "\": only * or nothing");
      }
      continue;
    }
    const Field &f = fields[columns[c].field];
    std::string why = misfit(f, columns[c].form, row[c]);
    if (!why.empty()) out.push_back(f.name + ": " + why);
  }
  return out;
}

constexpr size_t kMaxListed = 20;  // bad values listed; the rest are counted

// Every row checked; each reason a row is refused reported (the first ones, the rest
// counted). The number of bad rows.
size_t report_bad_rows(const CsvRows &csv, const std::vector<Column> &columns,
                       const std::vector<Field> &fields, const std::string &csv_path) {
  size_t bad_rows = 0, listed = 0, unlisted = 0;
  for (size_t r = 1; r < csv.rows.size(); ++r) {
    std::vector<std::string> why = row_misfits(csv.rows[r], columns, fields);
    if (why.empty()) continue;
    ++bad_rows;
    for (const std::string &w : why) {
      if (listed++ < kMaxListed) complain(csv_path + ":" + std::to_string(csv.lines[r]), w);
      else ++unlisted;
    }
  }
  if (unlisted != 0) complain(csv_path, "and " + counted(unlisted, "more problem") + " not listed");
  if (bad_rows != 0) {
    complain(csv_path, counted(bad_rows, "row") + " refused of " +
                           std::to_string(csv.rows.size() - 1) + ": nothing added");
  }
  return bad_rows;
}

bool memo_texts_given(const CsvRows &csv, const std::vector<Column> &columns,
                      const std::vector<Field> &fields) {
  for (size_t r = 1; r < csv.rows.size(); ++r) {
    for (size_t c = 0; c < columns.size() && c < csv.rows[r].size(); ++c) {
      int at = columns[c].field;
      if (at >= 0 && fields[at].type == 'M' && !csv.rows[r][c].empty()) return true;
    }
  }
  return false;
}

// Places a value in its field: numbers right-aligned, everything else left-aligned.
void put_value(const Field &f, const std::string &v, uint8_t *record) {
  uint8_t *to = record + f.position;
  std::memset(to, ' ', f.length);
  size_t at = (f.type == 'N' || f.type == 'F') ? f.length - v.size() : 0;
  std::memcpy(to + at, v.data(), v.size());
}

int32_t put_memo(const DataFile &data, const Field &f, FieldForm form, const std::string &text,
                 uint8_t *record, std::string *error) {
  std::memset(record + f.position, form == FieldForm::kBinaryMemo ? 0 : ' ', f.length);
  if (text.empty()) return XB_OK;
  MemoPack add{ADD_MEMO_XB, 0, data.handle(), 0, const_cast<char *>(text.data()), 0, 0,
               static_cast<int32_t>(text.size())};
  if (int32_t rc = engine_call(&add)) return rc;
  if (form == FieldForm::kBinaryMemo) {
    put_u32le(record + f.position, static_cast<uint32_t>(add.block));
    return XB_OK;
  }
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
  for (Column &c : columns) {
    if (c.field >= 0) c.form = form_of(static_cast<uint8_t>(data.stat().file_id), fields[c.field]);
  }
  if (report_bad_rows(csv, columns, fields, csv_path) != 0) return kProblem;
  bool memo_wanted = memo_texts_given(csv, columns, fields);
  if (memo_wanted && !data.has_memo()) {
    complain(data_path, "memo texts given, but the table has no memo file");
    return kProblem;
  }
  // Fields the CSV leaves out are blank: spaces, and zeros in the binary ones.
  std::vector<uint8_t> blank(data.record_length(), ' '), record;
  for (const Field &f : fields) {
    FieldForm form = form_of(static_cast<uint8_t>(data.stat().file_id), f);
    if (form != FieldForm::kText && form != FieldForm::kTextMemo) {
      std::memset(blank.data() + f.position, 0, f.length);
    }
  }
  for (size_t r = 1; r < csv.rows.size(); ++r) {
    record = blank;
    const CsvRow &row = csv.rows[r];
    for (size_t c = 0; c < row.size(); ++c) {
      if (columns[c].field < 0) {
        if (row[c] == "*") record[0] = XB_RECORD_DELETED;
        continue;
      }
      const Field &f = fields[columns[c].field];
      FieldForm form = columns[c].form;
      if (form == FieldForm::kBinaryMemo && f.type != 'M') {
        std::memset(record.data() + f.position, 0, f.length);  // blank: checked above
      } else if (form != FieldForm::kText && form != FieldForm::kTextMemo &&
                 form != FieldForm::kBinaryMemo) {
        binary_value_bytes(form, row[c], f.length, record.data() + f.position, &error);
      } else if (f.type != 'M') {
        put_value(f, row[c], record.data());
      } else if (int32_t rc = put_memo(data, f, form, row[c], record.data(), &error)) {
        complain(data_path, error.empty() ? "memo not added" : error, rc);
        return kProblem;
      }
    }
    AccessPack add{ADD_RECORD_XB, 0, data.handle(), 0, record.data(), nullptr, nullptr};
    if (int32_t rc = engine_call(&add)) {
      complain(data_path, "record not added after " + counted(r - 1, "record"), rc);
      return kProblem;
    }
  }
  if (int32_t rc = data.close()) {
    complain(data_path, "close failed: the header may not count the new records", rc);
    return kProblem;
  }
  std::printf("%s: %s added (indexes of this table are not updated)\n", data_path.c_str(),
              counted(csv.rows.size() - 1, "record").c_str());
  return kDone;
}

}  // namespace cli
