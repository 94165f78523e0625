/*
 * Wraps standard input, sleeping and random draws for the examples. Each prompt consumes one whole
 * input line, however long, so the number and yes/no readers built on it never see leftovers of an
 * earlier answer. Random draws share one state, which seeding replaces.
 */
#include "console.h"

#include <time.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace demo {

namespace {
uint32_t random_state = 1;
}  // namespace

bool read_line(char *buf, size_t size) {
  size_t len = 0;
  int c = 0;
  bool any = false;
  while ((c = std::getchar()) != EOF) {
    any = true;
    if (c == '\n') break;
    // Keeps one byte free for the NUL: with size 4, the input abcdef is stored as abc.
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

bool ask_first_char(const char *question, char answer) {
  std::printf("%s", question);
  char line[128];
  read_line(line, sizeof line);
  return line[0] == answer;
}

long ask_count(const char *question) {
  std::printf("%s", question);
  long count = read_number();
  return count < 1 || count > 9999999 ? 1 : count;
}

long field_number(const char *field, size_t len) {
  char text[32];
  if (len >= sizeof text) len = sizeof text - 1;
  std::memcpy(text, field, len);
  text[len] = '\0';
  return std::strtol(text, nullptr, 10);
}

void sleep_ms(unsigned ms) {
  struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so after a signal only the remainder is slept.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void seed_random(uint32_t seed) { random_state = seed; }

int next_random() {
  random_state = random_state * 1103515245u + 12345u;
  return static_cast<int>((random_state >> 16) & 0x7FFF);
}

}  // namespace demo
