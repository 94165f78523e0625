// Field forms: the binary types of Visual FoxPro tables and memo references read as values.
#include "field_forms.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

// The binary fields are little-endian whatever the machine's order.
uint32_t get_u32le(const uint8_t *p) {
  // Each byte is widened before its shift; as a plain int, a high byte of 0x80 or more shifted by
  // 24 would run into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t get_u64le(const uint8_t *p) {
  return get_u32le(p) | static_cast<uint64_t>(get_u32le(p + 4)) << 32;
}

bool is_visual_foxpro(uint8_t file_id) { return file_id >= 0x30 && file_id <= 0x32; }

// Gregorian date of a Julian day number (the Fliegel and Van Flandern conversion).
void civil_from_julian(int64_t jd, int64_t *year, int *month, int *day) {
  // The steps rely on integer division dropping the remainder, so their order and grouping matter.
  // Day 2451545 gives n = 68, i = 99 and j = 11, and from these 2000-01-01.
  int64_t l = jd + 68569;
  int64_t n = 4 * l / 146097;
  l -= (146097 * n + 3) / 4;
  int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  int64_t j = 80 * l / 2447;
  *day = static_cast<int>(l - 2447 * j / 80);
  l = j / 11;
  *month = static_cast<int>(j + 2 - 12 * l);
  *year = 100 * (n - 49) + i + l;
}

std::string currency_text(int64_t v) {
  // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose positive
  // counterpart does not fit in int64_t.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char text[32];
  // The sign is printed apart from the number, because the whole part alone would lose it: -5 is
  // "-0.0005". The padding to four digits keeps 10005 as "1.0005".
  std::snprintf(text, sizeof text, "%s%" PRIu64 ".%04" PRIu64, v < 0 ? "-" : "",
                magnitude / 10000, magnitude % 10000);
  return text;
}

std::string date_time_text(const uint8_t *bytes) {
  int32_t day_number = static_cast<int32_t>(get_u32le(bytes));
  uint32_t ms = get_u32le(bytes + 4);
  // Both halves must be zero for a blank value. binary_value_bytes stores blanks as all zeros, so
  // an empty value survives a dump and a load.
  if (day_number == 0 && ms == 0) return "";
  int64_t year = 0;
  int month = 0, day = 0;
  civil_from_julian(day_number, &year, &month, &day);
  // Milliseconds beyond the whole second are cut off, not rounded: 45296789 shows as 12:34:56.
  uint32_t seconds = ms / 1000;
  char text[48];
  std::snprintf(text, sizeof text, "%04" PRId64 "-%02d-%02d %02u:%02u:%02u", year, month, day,
                seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

// Julian day number of a Gregorian date (Fliegel and Van Flandern, the inverse of above).
int64_t julian_from_civil(int64_t year, int month, int day) {
  // The division truncates toward zero, giving -1 for January and February and 0 for the other
  // months, so those two count as the end of the year before. 2000-01-01 comes out as 2451545.
  int64_t a = (month - 14) / 12;
  return (1461 * (year + 4800 + a)) / 4 + (367 * (month - 2 - 12 * a)) / 12 -
         (3 * ((year + 4900 + a) / 100)) / 4 + day - 32075;
}

void put_u64le(uint8_t *p, uint64_t v) {
  put_u32le(p, static_cast<uint32_t>(v));
  put_u32le(p + 4, static_cast<uint32_t>(v >> 32));
}

// Digits only, at least one, at most max_digits of them.
bool all_digits(const std::string &s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An optional sign, then digits with an optional point and at most `decimals` digits after
// it; the value times 10^decimals in *scaled, which must lie within [-limit - 1, limit].
bool parse_scaled(const std::string &text, unsigned decimals, uint64_t limit, int64_t *scaled) {
  // Reads text[0] first, so the text should not be empty; binary_value_bytes has dealt with empty
  // and blank text before it calls this.
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  bool negative = text[0] == '-';
  size_t point = text.find('.', i);
  std::string whole = text.substr(i, point == std::string::npos ? std::string::npos : point - i);
  std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  // Refuses a lone sign or point, while "5." and ".5" pass, as one side of the point is enough.
  if (whole.empty() && fraction.empty()) return false;
  if ((!whole.empty() && !all_digits(whole, 19)) || fraction.size() > decimals ||
      (!fraction.empty() && !all_digits(fraction, decimals))) {
    return false;
  }
  while (fraction.size() < decimals) fraction += '0';
  uint64_t magnitude = 0;
  // Once the fraction is padded, both parts read as one integer: "12.5" with 4 decimals becomes
  // the digits 12 and 5000, so 125000.
  for (char c : whole + fraction) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so magnitude never passes limit + 1. With limit 2147483647, a last
    // digit 8 after 214748364 still passes, since (2147483648 - 8) / 10 is 214748364; a 9 is
    // refused.
    if (magnitude > (limit + 1 - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // The loop lets limit + 1 through for both signs; only a negative number may keep it, so
  // -2147483648 is taken and 2147483648 is not.
  if (magnitude > limit + (negative ? 1 : 0)) return false;
  *scaled = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS", a day of the calendar from year 1 on.
bool parse_date_time(const std::string &text, int64_t *day_number, uint32_t *ms) {
  // The fixed lengths come first, because the indexing and substr calls below count on them. Ten
  // characters are a date alone, which gets midnight.
  if (text.size() != 10 && text.size() != 19) return false;
  if (text[4] != '-' || text[7] != '-') return false;
  std::string y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  // all_digits keeps signs and blanks away from std::stoi, which would accept "+1" or " 1" and
  // throws on text without a number.
  if (!all_digits(y, 4) || !all_digits(m, 2) || !all_digits(d, 2)) return false;
  int year = std::stoi(y), month = std::stoi(m), day = std::stoi(d);
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  // The month must already be known to lie in 1 to 12, as it indexes kDays. February gets its 29th
  // day in 2024 and 2000 but not in 1900.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  uint32_t seconds = 0;
  if (text.size() == 19) {
    if (text[10] != ' ' || text[13] != ':' || text[16] != ':') return false;
    std::string hh = text.substr(11, 2), mm = text.substr(14, 2), ss = text.substr(17, 2);
    if (!all_digits(hh, 2) || !all_digits(mm, 2) || !all_digits(ss, 2)) return false;
    int h = std::stoi(hh), mi = std::stoi(mm), se = std::stoi(ss);
    if (h > 23 || mi > 59 || se > 59) return false;
    seconds = static_cast<uint32_t>(h * 3600 + mi * 60 + se);
  }
  *day_number = julian_from_civil(year, month, day);
  *ms = seconds * 1000;
  return true;
}

}  // namespace

void put_u32le(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The letters I, Y, T and B mean binary values only under a Visual FoxPro file id; in other tables
// the same letters are read as text.
FieldForm form_of(uint8_t file_id, const Field &f) {
  bool vfp = is_visual_foxpro(file_id);
  switch (f.type) {
    case 'I': return vfp ? FieldForm::kInteger : FieldForm::kText;
    case 'Y': return vfp ? FieldForm::kCurrency : FieldForm::kText;
    case 'T': return vfp ? FieldForm::kDateTime : FieldForm::kText;
    case 'B': return vfp ? FieldForm::kDouble : FieldForm::kText;
    case 'M':
    case 'G':
    case 'P':
      // For memo types the length decides, whatever the file id: 4 bytes hold a binary number. At
      // other lengths only M is followed to its memo, and G and P are shown as the text in the
      // field.
      if (f.length == 4) return FieldForm::kBinaryMemo;
      return f.type == 'M' ? FieldForm::kTextMemo : FieldForm::kText;
    default: return FieldForm::kText;
  }
}

const char *form_name(FieldForm form) {
  switch (form) {
    case FieldForm::kInteger: return "integer, binary";
    case FieldForm::kCurrency: return "currency, binary";
    case FieldForm::kDateTime: return "date and time, binary";
    case FieldForm::kDouble: return "double, binary";
    case FieldForm::kBinaryMemo: return "memo reference, binary";
    default: return nullptr;
  }
}

bool binary_value_text(FieldForm form, const uint8_t *bytes, uint32_t length, std::string *out) {
  // Text and digit memo forms also get 8 here; they fall to the default case below and return
  // false.
  uint32_t want = form == FieldForm::kInteger ? 4 : 8;
  if (length != want) return false;
  char text[40];
  switch (form) {
    case FieldForm::kInteger:
      std::snprintf(text, sizeof text, "%" PRId32, static_cast<int32_t>(get_u32le(bytes)));
      *out = text;
      return true;
    case FieldForm::kCurrency:
      *out = currency_text(static_cast<int64_t>(get_u64le(bytes)));
      return true;
    case FieldForm::kDateTime:
      *out = date_time_text(bytes);
      return true;
    case FieldForm::kDouble: {
      uint64_t raw = get_u64le(bytes);
      double v = 0;
      std::memcpy(&v, &raw, sizeof v);
      // Seventeen significant digits are enough to read back the same double, at the price of
      // longer text: 0.1 shows as 0.10000000000000001.
      std::snprintf(text, sizeof text, "%.17g", v);
      *out = text;
      return true;
    }
    default: return false;
  }
}

bool binary_value_bytes(FieldForm form, const std::string &text, uint32_t length, uint8_t *out,
                        std::string *why) {
  uint32_t want = form == FieldForm::kInteger ? 4 : 8;
  // Must come before the length check, whose message builds a string from form_name, and that is
  // null for text and digit memo forms.
  if (form == FieldForm::kText || form == FieldForm::kTextMemo || form == FieldForm::kBinaryMemo) {
    *why = "not a binary field";
    return false;
  }
  if (length != want) {
    *why = std::string(form_name(form)) + " in " + std::to_string(length) + " bytes";
    return false;
  }
  uint8_t bytes[8] = {0};
  // Empty text counts as blank too, so the parsers below get at least one character that is not a
  // blank.
  if (text.find_first_not_of(' ') == std::string::npos) {
    std::memcpy(out, bytes, want);
    return true;
  }
  int64_t scaled = 0;
  switch (form) {
    case FieldForm::kInteger:
      if (!parse_scaled(text, 0, 0x7FFFFFFF, &scaled)) {
        *why = "\"" + text + "\" is not a whole number from -2147483648 to 2147483647";
        return false;
      }
      put_u32le(bytes, static_cast<uint32_t>(scaled));
      break;
    case FieldForm::kCurrency:
      if (!parse_scaled(text, 4, 0x7FFFFFFFFFFFFFFFu, &scaled)) {
        *why = "\"" + text + "\" is not an amount with at most 4 decimals";
        return false;
      }
      put_u64le(bytes, static_cast<uint64_t>(scaled));
      break;
    case FieldForm::kDateTime: {
      int64_t day_number = 0;
      uint32_t ms = 0;
      if (!parse_date_time(text, &day_number, &ms)) {
        *why = "\"" + text + "\" is not a date and time YYYY-MM-DD HH:MM:SS";
        return false;
      }
      put_u32le(bytes, static_cast<uint32_t>(day_number));
      put_u32le(bytes + 4, ms);
      break;
    }
    case FieldForm::kDouble: {
      char *end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      // strtod skips leading blanks and stops at the first character it cannot use. The three
      // tests refuse text without a number, text with something after it ("12x"), and a leading
      // blank.
      if (end == text.c_str() || *end != '\0' || text[0] == ' ') {
        *why = "\"" + text + "\" is not a number";
        return false;
      }
      uint64_t raw = 0;
      std::memcpy(&raw, &v, sizeof raw);
      put_u64le(bytes, raw);
      break;
    }
    default: break;
  }
  // Each failed parse has returned before this point, so out is touched only here and in the blank
  // case.
  std::memcpy(out, bytes, want);
  return true;
}

bool memo_reference(FieldForm form, const uint8_t *bytes, uint32_t length, uint32_t *block) {
  if (form == FieldForm::kBinaryMemo) {
    *block = get_u32le(bytes);
    // Some writers leave a binary reference blank rather than zero.
    if (std::memcmp(bytes, "    ", 4) == 0) *block = 0;
    return true;
  }
  uint64_t n = 0;
  // ended is set by the first blank or zero byte after a digit. Padding may stand on either side
  // of the number, but "12 3" is refused, and a field of blanks alone gives block 0.
  bool digits = false, ended = false;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t c = bytes[i];
    if (c >= '0' && c <= '9' && !ended) {
      n = n * 10 + (c - '0');
      digits = true;
      // Tested after each digit, so n stays far below the range of 64 bits however long the field
      // is, and the cast at the end loses nothing.
      if (n > 0xFFFFFFFFu) return false;
    } else if (c == ' ' || c == 0) {
      ended = digits;
    } else {
      return false;
    }
  }
  *block = static_cast<uint32_t>(n);
  return true;
}

}  // namespace cli
