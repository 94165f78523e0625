// The tool's code-page conversion: language-driver bytes to code pages, and iconv both ways.
#include "encoding.h"

#include <cerrno>

namespace cli {

namespace {

// iconv_open returns this value when it fails, and both descriptors of a new codec start with it,
// so one comparison covers "never opened" and "could not be opened".
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1));

struct DriverPage {
  uint8_t driver;
  const char *code_page;
};

// Language-driver bytes as the DBF readers in common use map them.
constexpr DriverPage kDriverPages[] = {
    {0x01, "437"},  {0x02, "850"},  {0x03, "1252"}, {0x26, "866"},  {0x57, "1252"},
    {0x64, "852"},  {0xC8, "1250"}, {0xC9, "1251"},
};

constexpr const char *kCodePages[] = {"437", "850", "852", "866", "1250", "1251", "1252"};

// Changes A to Z only, whatever the locale, which is enough to match "CP1252" or "RAW".
std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

}  // namespace

const char *code_page_of_driver(uint8_t driver) {
  for (const DriverPage &d : kDriverPages) {
    if (d.driver == driver) return d.code_page;
  }
  return nullptr;
}

// A raw codec has opened nothing, and after a failed choose one descriptor may be open without the
// other, so each is tested by itself.
TextCodec::~TextCodec() {
  if (to_utf8_ != kNoConverter) iconv_close(to_utf8_);
  if (from_utf8_ != kNoConverter) iconv_close(from_utf8_);
}

// An empty page means raw bytes, reached in two ways: the option "raw", or no option and a driver
// byte that the table lacks. A named page must be in kCodePages: "CP1252" becomes "cp1252", then
// "1252", and matches.
bool TextCodec::choose(const std::string &option, uint8_t driver, std::string *error) {
  std::string page;
  if (option.empty()) {
    const char *known = code_page_of_driver(driver);
    if (known != nullptr) page = known;
  } else if (lower(option) != "raw") {
    std::string name = lower(option);
    if (name.rfind("cp", 0) == 0) name = name.substr(2);
    for (const char *known : kCodePages) {
      if (name == known) page = known;
    }
    if (page.empty()) {
      *error = "encoding \"" + option + "\" is not one of 437, 850, 852, 866, 1250, 1251, "
               "1252 or raw";
      return false;
    }
  }
  code_page_ = page;
  if (page.empty()) return true;
  std::string iconv_name = "CP" + page;
  to_utf8_ = iconv_open("UTF-8", iconv_name.c_str());
  // Both directions are opened at once, so a page that iconv can convert only one way is refused
  // here and not halfway through the data.
  from_utf8_ = iconv_open(iconv_name.c_str(), "UTF-8");
  if (to_utf8_ == kNoConverter || from_utf8_ == kNoConverter) {
    *error = "the C library cannot convert code page " + page + " (iconv)";
    return false;
  }
  return true;
}

std::string TextCodec::label() const {
  return raw() ? "raw bytes" : "code page " + code_page_;
}

bool TextCodec::to_utf8(const std::string &in, std::string *out) {
  if (raw()) {
    *out = in;
    return true;
  }
  return convert(to_utf8_, in, out);
}

bool TextCodec::from_utf8(const std::string &in, std::string *out) {
  if (raw()) {
    *out = in;
    return true;
  }
  return convert(from_utf8_, in, out);
}

bool TextCodec::convert(iconv_t cd, const std::string &in, std::string *out) {
  out->clear();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
  // iconv takes a non-const pointer and moves it along as it reads, so it works on a copy of the
  // input.
  std::string source = in;
  char *from = source.data();
  size_t left = source.size();
  char buffer[1024];
  // Each round starts with an empty buffer and appends what it produced: 3000 ASCII bytes take
  // three rounds of 1024, 1024 and 952. Empty input skips the loop and succeeds with empty output.
  while (left > 0) {
    char *to = buffer;
    size_t room = sizeof buffer;
    size_t done = iconv(cd, &from, &left, &to, &room);
    out->append(buffer, static_cast<size_t>(to - buffer));
    // E2BIG only asks for more room; a byte or character without a counterpart, or a cut
    // UTF-8 sequence, ends the conversion: nothing is dropped or replaced in silence.
    if (done == static_cast<size_t>(-1) && errno != E2BIG) return false;
  }
  return true;
}

// Values are replaced as the loop goes, so after a failure the earlier ones are already in the
// code page and the rest still in UTF-8.
bool rows_from_utf8(TextCodec *codec, std::vector<CsvRow> *rows, size_t *row,
                    std::string *value) {
  if (codec->raw()) return true;
  std::string converted;
  for (size_t r = 0; r < rows->size(); ++r) {
    for (std::string &v : (*rows)[r]) {
      if (!codec->from_utf8(v, &converted)) {
        *row = r;
        *value = v;
        return false;
      }
      // The swap hands the old string's storage to converted, which convert clears before its next
      // use.
      v.swap(converted);
    }
  }
  return true;
}

int rows_to_code_page(const DataFile &data, const std::string &encoding, CsvRows *csv,
                      const std::string &csv_path) {
  TextCodec codec;
  std::string error;
  if (!codec.choose(encoding, static_cast<uint8_t>(data.stat().language_driver), &error)) {
    complain(csv_path, error);
    return kUsage;
  }
  size_t row = 0;
  std::string value;
  // row indexes csv->lines as well as csv->rows, so the two vectors must stay the same length.
  if (!rows_from_utf8(&codec, &csv->rows, &row, &value)) {
    complain(csv_path + ":" + std::to_string(csv->lines[row]),
             "\"" + value + "\" is no UTF-8 text that " + codec.label() +
                 " can hold (--encoding raw stores the bytes as they are)");
    return kProblem;
  }
  return 0;
}

// Only the first --encoding is taken out, with its value. A second one stays in args, where
// run_dump refuses it as an unknown option. Without the option, *value keeps what it had and the
// result is true.
bool take_encoding_option(std::vector<std::string> *args, std::string *value) {
  for (size_t i = 0; i < args->size(); ++i) {
    if ((*args)[i] != "--encoding") continue;
    if (i + 1 >= args->size()) return false;
    *value = (*args)[i + 1];
    args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
    return true;
  }
  return true;
}

}  // namespace cli
