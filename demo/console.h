// Console services shared by the demo's examples: line and number input, yes/no questions,
// elapsed seconds, and the program's own pseudo-random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace demo {

// Reads up to a newline (not stored) into buf and terminates it; characters beyond size - 1
// are read and dropped. Returns false at the end of input when nothing was read.
bool read_line(char *buf, size_t size);

// A line read as a decimal integer: leading white space, an optional sign, digits; no digits
// give 0 (as does the end of input).
long read_number();

// Prints the question, reads one line and tells whether its first character is `answer`
// (questions test a lower-case y or n only).
bool ask_first_char(const char *question, char answer);

// Prints the question and reads a record or key count; below 1 or above 9999999 it is 1.
long ask_count(const char *question);

// The decimal number at the start of a field of len bytes that need not end in a NUL.
long field_number(const char *field, size_t len);

// Wall-clock seconds, for the "took N secs." messages.
inline unsigned long now_seconds() { return static_cast<unsigned long>(std::time(nullptr)); }

// Sleeps for ms milliseconds.
void sleep_ms(unsigned ms);

// The program's generator: a 32-bit state, state * 1103515245 + 12345 per draw, bits 16 to
// 30 of the new state drawn (0 to 32767). Used from the menu's thread only.
void seed_random(uint32_t seed);
int next_random();

}  // namespace demo
