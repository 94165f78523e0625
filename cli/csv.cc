// CSV writing and parsing for dump and load.
#include "csv.h"

namespace cli {

namespace {

// Writes rows of text fields as CSV and parses them back. Fields holding a comma, a quote or a
// line break are quoted with their inner quotes doubled, and the parser undoes this. Beside each
// row the parser keeps the line it began on.
bool needs_quotes(const std::string &s) {
  return s.find_first_of(",\"\r\n") != std::string::npos;
}

}  // namespace

void write_csv_row(std::FILE *out, const CsvRow &row) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) std::fputc(',', out);
    const std::string &s = row[i];
    if (!needs_quotes(s)) {
      std::fwrite(s.data(), 1, s.size(), out);
      continue;
    }
    std::fputc('"', out);
    for (char c : s) {
      // A quote inside the field is written twice: a"b becomes "a""b".
      if (c == '"') std::fputc('"', out);
      std::fputc(c, out);
    }
    std::fputc('"', out);
  }
  std::fputc('\n', out);
}

bool parse_csv(const std::string &text, CsvRows *out, std::string *error, size_t *error_line) {
  out->rows.clear();
  out->lines.clear();
  size_t i = 0, line = 1;
  while (i < text.size()) {
    CsvRow row;
    size_t row_line = line;
    for (;;) {
      std::string field;
      if (i < text.size() && text[i] == '"') {
        size_t opened = line;
        ++i;
        for (;;) {
          if (i >= text.size()) {
            *error = "a quoted field is not closed";
            *error_line = opened;
            return false;
          }
          char c = text[i++];
          if (c == '"') {
            if (i < text.size() && text[i] == '"') {
              field += '"';
              ++i;
              continue;
            }
            break;
          }
          if (c == '\n') ++line;
          field += c;
        }
        if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          *error = "text after a closing quote";
          *error_line = line;
          return false;
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          field += text[i++];
        }
      }
      row.push_back(field);
      // A comma always leads to another field, so a row ending in one gets an empty last field.
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') {
      ++i;
      ++line;
    }
    // A blank line is no row.
    if (!(row.size() == 1 && row[0].empty())) {
      out->rows.push_back(row);
      out->lines.push_back(row_line);
    }
  }
  return true;
}

}  // namespace cli
