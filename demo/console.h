// Console services shared by the demo's examples: line and number input, elapsed seconds.
#pragma once

#include <cstddef>
#include <ctime>

namespace demo {

// Reads up to a newline (not stored) into buf and terminates it; characters beyond size - 1
// are read and dropped. Returns false at the end of input when nothing was read.
bool read_line(char *buf, size_t size);

// A line read as a decimal integer: leading white space, an optional sign, digits; no digits
// give 0 (as does the end of input).
long read_number();

// Wall-clock seconds, for the "took N secs." messages.
inline unsigned long now_seconds() { return static_cast<unsigned long>(std::time(nullptr)); }

}  // namespace demo
