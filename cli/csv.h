// CSV as RFC 4180 has it: fields separated by commas, rows by CRLF or LF; a field holding a
// comma, a quote or a line break is quoted, quotes doubled inside.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

using CsvRow = std::vector<std::string>;

void write_csv_row(std::FILE *out, const CsvRow &row);

// Parses text into rows; each row keeps the line it starts on. false with *error (and the
// line in *error_line) for a quote that is not closed or text after a closing quote.
struct CsvRows {
  std::vector<CsvRow> rows;
  std::vector<size_t> lines;
};
bool parse_csv(const std::string &text, CsvRows *out, std::string *error, size_t *error_line);

}  // namespace cli
