// Name upper-casing through the generated code-page table.
#include "core/upcase.h"

#include <cstring>

namespace tavrin {

size_t upcase_text(uint8_t *text, size_t n) {
  size_t len = 0;
  while (len < n && text[len] != 0) {
    text[len] = kUpcaseTable[text[len]];
    ++len;
  }
  return len;
}

size_t upcase_text_fill(uint8_t *text, size_t n) {
  size_t len = upcase_text(text, n);
  if (len < n) std::memset(text + len, 0, n - len);
  return len;
}

}  // namespace tavrin
