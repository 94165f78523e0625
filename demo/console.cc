#include "console.h"

#include <cstdio>
#include <cstdlib>

namespace demo {

bool read_line(char *buf, size_t size) {
  size_t len = 0;
  int c = 0;
  bool any = false;
  while ((c = std::getchar()) != EOF) {
    any = true;
    if (c == '\n') break;
    if (len + 1 < size) buf[len++] = static_cast<char>(c);
  }
  if (size > 0) buf[len] = '\0';
  return any;
}

long read_number() {
  char line[128];
  if (!read_line(line, sizeof line)) return 0;
  return std::strtol(line, nullptr, 10);
}

}  // namespace demo
