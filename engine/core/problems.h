// The problems a check finds, handed one at a time to the caller's sink (tavrin_tools.h) as
// text and code, and counted. Texts longer than a line's buffer are cut.
#pragma once

#include <cstdint>

#include "tavrin_tools.h"

namespace tavrin {

class Problems {
 public:
  Problems(XbProblemSink sink, void *context) : sink_(sink), context_(context) {}
  // One problem: the text from format, and the code behind it (0 for none).
  void add(int32_t code, const char *format, ...) __attribute__((format(printf, 3, 4)));
  uint32_t count() const { return count_; }

 private:
  XbProblemSink sink_;
  void *context_;
  uint32_t count_ = 0;
};

}  // namespace tavrin
