// Field forms: the binary types of Visual FoxPro tables and memo references read as values.
#include "field_forms.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>


namespace cli {

namespace {

// The binary fields are little-endian whatever the machine's order.
uint32_t get_u32le(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t get_u64le(const uint8_t *p) {
  return get_u32le(p) | static_cast<uint64_t>(get_u32le(p + 4)) << 32;
}

bool is_visual_foxpro(uint8_t file_id) { return file_id >= 0x30 && file_id <= 0x32; }

// Gregorian date of a Julian day number (the Fliegel and Van Flandern conversion).
void civil_from_julian(int64_t jd, int64_t *year, int *month, int *day) {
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
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char text[32];
  std::snprintf(text, sizeof text, "%s%" PRIu64 ".%04" PRIu64, v < 0 ? "-" : "",
                magnitude / 10000, magnitude % 10000);
  return text;
}

std::string date_time_text(const uint8_t *bytes) {
  int32_t day_number = static_cast<int32_t>(get_u32le(bytes));
  uint32_t ms = get_u32le(bytes + 4);
  if (day_number == 0 && ms == 0) return "";
  int64_t year = 0;
  int month = 0, day = 0;
  civil_from_julian(day_number, &year, &month, &day);
  uint32_t seconds = ms / 1000;
  char text[48];
  std::snprintf(text, sizeof text, "%04" PRId64 "-%02d-%02d %02u:%02u:%02u", year, month, day,
                seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

}  // namespace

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
      std::snprintf(text, sizeof text, "%.17g", v);
      *out = text;
      return true;
    }
    default: return false;
  }
}

bool memo_reference(FieldForm form, const uint8_t *bytes, uint32_t length, uint32_t *block) {
  if (form == FieldForm::kBinaryMemo) {
    *block = get_u32le(bytes);
    // Some writers leave a binary reference blank rather than zero.
    if (std::memcmp(bytes, "    ", 4) == 0) *block = 0;
    return true;
  }
  uint64_t n = 0;
  bool digits = false, ended = false;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t c = bytes[i];
    if (c >= '0' && c <= '9' && !ended) {
      n = n * 10 + (c - '0');
      digits = true;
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
