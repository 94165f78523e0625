// The built-in key-expression parser: the copy of a caller's expression into an index header,
// and its compilation into key-component descriptors against the fields of the data file.
// The parser works on a NUL-terminated copy of the header's 160-byte expression field, and no
// scan passes a NUL, so no text of any content makes it read outside that copy.
#include <cstring>

#include "core/upcase.h"
#include "data/data.h"
#include "index/index.h"
#include "index/ix3_format.h"
#include "index/keys.h"

namespace tavrin {

namespace {

constexpr uint32_t kMaxNameChars = 10;
constexpr uint32_t kMaxDistinctFields = 16;
constexpr uint32_t kSubstrReach = 6;     // characters read looking for a comma or ")"
constexpr uint32_t kNumberChars = 15;    // characters read for a SUBSTR start or count
constexpr uint32_t kMaxPlainField = 64;  // longest field that may stand alone in a key
constexpr uint8_t kSeparatorMax = 32;    // blanks and control characters separate tokens
constexpr uint8_t kNameMin = '0';        // names are runs of characters from "0" up

enum class TokenKind { kEnd, kPlus, kOpen, kClose, kSubstr, kUpper, kField };

struct Token {
  TokenKind kind;
  uint32_t start;  // position of its first character
  uint32_t end;    // position after its last character
  FieldInfo field;  // for kField
};

struct MetField {
  char name[kMaxNameChars + 1];
  FieldInfo info;
};

struct Parser {
  const DataControlBlock *data;
  uint8_t *header;
  uint32_t code;                             // sort-function code of the index
  uint8_t text[ix3::kExpressionSize + 1];    // the expression, always NUL-terminated
  uint32_t pos;                              // next character to read
  Token tok;                                 // the token read last
  uint32_t upper_depth;                      // UPPER operands open around the parse
  int32_t length;                            // summed length of the components appended
  MetField met[kMaxDistinctFields];          // distinct field names of this expression
  uint32_t met_count;
};

bool is_integer_code(uint32_t code) { return code >= 3 && code <= 6; }

bool name_is(const char *name, uint32_t len, const char *word) {
  return std::strlen(word) == len && std::memcmp(name, word, len) == 0;
}

// Function names first, then the fields already met, then the data file's fields.
int32_t resolve_name(Parser &p, uint32_t len) {
  char name[kMaxNameChars + 1] = {};
  std::memcpy(name, p.text + p.tok.start, len);
  if (name_is(name, len, "SUBSTR") || name_is(name, len, "UPPER")) {
    p.tok.kind = name[0] == 'S' ? TokenKind::kSubstr : TokenKind::kUpper;
    return 0;
  }
  p.tok.kind = TokenKind::kField;
  for (uint32_t i = 0; i < p.met_count; ++i) {
    if (std::memcmp(p.met[i].name, name, kMaxNameChars) == 0) {
      p.tok.field = p.met[i].info;
      return 0;
    }
  }
  if (find_field(p.data, name, &p.tok.field) != 0) return XB_EXPR_BAD_NAME;
  if (p.met_count == kMaxDistinctFields) return XB_EXPR_TOO_MANY;
  MetField &m = p.met[p.met_count++];
  std::memcpy(m.name, name, sizeof name);
  m.info = p.tok.field;
  return 0;
}

// Reads the next token; a name must be valid and name a function or a field.
int32_t next_token(Parser &p) {
  while (p.text[p.pos] != 0 && p.text[p.pos] <= kSeparatorMax) ++p.pos;
  p.tok = Token{TokenKind::kEnd, p.pos, p.pos, {}};
  uint8_t c = p.text[p.pos];
  if (c == 0) return 0;
  if (c == '+' || c == '(' || c == ')') {
    p.tok.kind = c == '+' ? TokenKind::kPlus : (c == '(' ? TokenKind::kOpen : TokenKind::kClose);
    p.tok.end = ++p.pos;
    return 0;
  }
  if (c < kNameMin) return XB_EXPR_BAD_NAME;  // an empty name: names nothing
  while (p.text[p.pos] >= kNameMin) ++p.pos;
  p.tok.end = p.pos;
  uint32_t len = p.tok.end - p.tok.start;
  if (len > kMaxNameChars) return XB_EXPR_NAME_TOO_LONG;
  return resolve_name(p, len);
}

// Appends one component. A plain field stands alone and may be at most 64 long; an integer
// key takes one field whose text length goes into descriptor 1.
int32_t append_component(Parser &p, const FieldInfo &field, uint32_t length, uint32_t offset,
                         bool plain) {
  uint32_t count = ix3::header_u32(p.header, ix3::kComponentCountAt);
  if (count >= ix3::kMaxComponents) return XB_EXPR_TOO_MANY;
  if (plain && length > kMaxPlainField) return XB_BAD_KEY_LENGTH;
  bool integer = is_integer_code(p.code);
  if (integer && count >= 1) return XB_EXPR_TOO_MANY;
  uint8_t type = field.type == 'C' && p.upper_depth > 0 ? ix3::kUpperCharType : field.type;
  uint32_t bytes = integer ? (p.code <= 4 ? 2u : 4u) : length;
  ix3::KeyComponent c{type, static_cast<uint8_t>(bytes), static_cast<uint16_t>(offset)};
  ix3::set_component_at(p.header, count, ix3::encode_component(c));
  if (integer) ix3::set_component_at(p.header, ix3::kTextLengthDescriptor, field.length);
  ix3::set_header_u32(p.header, ix3::kComponentCountAt, count + 1);
  p.length += static_cast<int32_t>(bytes);
  return 0;
}

// Looks for ch among at most 6 characters from position from; p.pos goes past it.
int32_t find_within_reach(Parser &p, uint32_t from, uint8_t ch) {
  for (uint32_t i = 0; i < kSubstrReach; ++i) {
    uint8_t c = p.text[from + i];
    if (c == 0) return XB_EXPR_BAD_SUBSTR;
    if (c == ch) {
      p.pos = from + i + 1;
      return 0;
    }
  }
  return XB_EXPR_BAD_SUBSTR;
}

// A SUBSTR start or count at p.pos; p.pos is left on the character that ended it.
int32_t read_position(Parser &p) {
  uint32_t used = 0;
  int32_t v = static_cast<int32_t>(numeric_text_value(p.text + p.pos, kNumberChars, &used));
  p.pos += used;
  return v;
}

// SUBSTR, with the word read: one character skipped, a field name, then ",start,count)",
// each separator looked for within a short reach of what came before it.
int32_t parse_substr(Parser &p) {
  if (is_integer_code(p.code)) return XB_EXPR_BAD_SUBSTR;
  if (p.text[p.pos] != 0) ++p.pos;  // normally the "("
  if (int32_t rc = next_token(p)) return rc;
  // Any token but a field name is a field of length 0, which fails the range check below.
  FieldInfo field = p.tok.kind == TokenKind::kField ? p.tok.field : FieldInfo{};
  uint32_t last = p.tok.kind == TokenKind::kEnd ? p.tok.start : p.tok.end - 1;
  if (int32_t rc = find_within_reach(p, last, ',')) return rc;
  int32_t start = read_position(p);
  if (start < 1) return XB_EXPR_BAD_SUBSTR;
  if (int32_t rc = find_within_reach(p, p.pos, ',')) return rc;
  int32_t count = read_position(p);
  if (count < 1) return XB_EXPR_BAD_SUBSTR;
  if (int32_t rc = find_within_reach(p, p.pos, ')')) return rc;
  if (static_cast<int64_t>(start) + count - 1 > static_cast<int64_t>(field.length)) {
    return XB_EXPR_SUBSTR_RANGE;
  }
  uint32_t offset = field.position + static_cast<uint32_t>(start) - 1;
  if (int32_t rc = append_component(p, field, static_cast<uint32_t>(count), offset, false)) {
    return rc;
  }
  return next_token(p);
}

int32_t parse_expression(Parser &p);

// primary: field name | SUBSTR call | UPPER primary | "(" expression ")"
int32_t parse_primary(Parser &p) {
  switch (p.tok.kind) {
    case TokenKind::kEnd:
    case TokenKind::kPlus:
    case TokenKind::kClose:
      return XB_EXPR_BAD_NAME;
    case TokenKind::kOpen: {
      if (int32_t rc = next_token(p)) return rc;
      if (int32_t rc = parse_expression(p)) return rc;
      if (p.tok.kind != TokenKind::kClose) return XB_EXPR_UNCLOSED;
      return next_token(p);
    }
    case TokenKind::kUpper: {
      if (int32_t rc = next_token(p)) return rc;
      ++p.upper_depth;
      int32_t rc = parse_primary(p);
      --p.upper_depth;
      return rc;
    }
    case TokenKind::kSubstr:
      return parse_substr(p);
    case TokenKind::kField: {
      FieldInfo f = p.tok.field;
      if (int32_t rc = append_component(p, f, f.length, f.position, true)) return rc;
      return next_token(p);
    }
  }
  return XB_EXPR_BAD_NAME;
}

// expression: primary { "+" primary }; it ends at the first token after a primary that is
// not "+".
int32_t parse_expression(Parser &p) {
  if (int32_t rc = parse_primary(p)) return rc;
  while (p.tok.kind == TokenKind::kPlus) {
    if (int32_t rc = next_token(p)) return rc;
    if (int32_t rc = parse_primary(p)) return rc;
  }
  return 0;
}

}  // namespace

int32_t copy_key_expression(uint8_t *header, const char *text) {
  uint8_t *field = header + ix3::kExpressionAt;
  size_t n = 0;
  if (text != nullptr) {
    while (n < ix3::kExpressionSize && text[n] != 0) ++n;
    if (n == ix3::kExpressionSize) return XB_EXPR_UNTERMINATED;
    std::memmove(field, text, n);  // the text may be this field itself
  }
  std::memset(field + n, 0, ix3::kExpressionSize - n);
  upcase_text_fill(field, ix3::kExpressionSize);
  return 0;
}

int32_t compile_key_expression(const DataControlBlock *data, IndexControlBlock *index,
                               int32_t *keylen) {
  if (index->data_handle == -1 || data == nullptr) return XB_NO_DATA_FILE;
  Parser p{};
  p.data = data;
  p.header = index->header;
  p.code = ix3::sort_code(ix3::header_u32(p.header, ix3::kSortFieldAt));
  std::memcpy(p.text, p.header + ix3::kExpressionAt, ix3::kExpressionSize);
  if (int32_t rc = next_token(p)) return rc;
  if (p.tok.kind == TokenKind::kEnd) return XB_EXPR_EMPTY;
  if (int32_t rc = parse_expression(p)) return rc;
  if (keylen != nullptr) *keylen = p.length;
  return 0;
}

int32_t builtin_key_parser(DataControlBlock *data, IndexControlBlock *index, int32_t *keylen) {
  return compile_key_expression(data, index, keylen);
}

}  // namespace tavrin
