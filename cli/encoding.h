// Text between a table's code page and UTF-8 for the tool's dump and load, through the C
// library's iconv. A table's code page comes from its language driver (header byte 29);
// --encoding overrides it. "raw" (and a table without a known driver) passes bytes as they are.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "csv.h"
#include "tool.h"

namespace cli {

// The code page a language-driver byte names ("1252"), or null for 0 and unknown bytes.
const char *code_page_of_driver(uint8_t driver);

class TextCodec {
 public:
  TextCodec() = default;
  ~TextCodec();
  TextCodec(const TextCodec &) = delete;
  TextCodec &operator=(const TextCodec &) = delete;

  // From an --encoding value (437, 850, 852, 866, 1250, 1251, 1252 with or without "cp", or
  // raw), or, when it is empty, from the table's language driver. false with *error for a
  // name not known or a code page the C library cannot convert.
  bool choose(const std::string &option, uint8_t driver, std::string *error);
  bool raw() const { return code_page_.empty(); }
  // "code page 1252", or "raw bytes".
  std::string label() const;

  // Table bytes to UTF-8, and back. false when a byte has no character in the code page, or
  // a character no byte (or the UTF-8 is not valid); *out then holds nothing useful.
  bool to_utf8(const std::string &in, std::string *out);
  bool from_utf8(const std::string &in, std::string *out);

 private:
  bool convert(iconv_t cd, const std::string &in, std::string *out);
  std::string code_page_;  // "1252"; empty for raw bytes
  iconv_t to_utf8_ = reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1));
  iconv_t from_utf8_ = reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1));
};

// Every value of the rows from UTF-8 into the codec's code page, in place. false with the
// index of the first row that does not convert in *row and its value in *value.
bool rows_from_utf8(TextCodec *codec, std::vector<CsvRow> *rows, size_t *row,
                    std::string *value);

// For load: the CSV's values from UTF-8 into the table's code page (its language driver, or
// encoding when not empty). 0, or an exit status after a message naming the CSV line.
int rows_to_code_page(const DataFile &data, const std::string &encoding, CsvRows *csv,
                      const std::string &csv_path);

// Takes "--encoding VALUE" out of args. false when --encoding has no value after it.
bool take_encoding_option(std::vector<std::string> *args, std::string *value);

}  // namespace cli
