/*
 * Formats each problem into a stack buffer, so the sink's text lasts only for that call; counts
 * sinkless ones too.
 */
#include "core/problems.h"

#include <cstdarg>
#include <cstdio>

namespace tavrin {

void Problems::add(int32_t code, const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ++count_;
  if (sink_ != nullptr) sink_(context_, text, code);
}

}  // namespace tavrin
