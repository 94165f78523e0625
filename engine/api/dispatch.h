// The entry's tables: handlers by function number and the serialization set.
#pragma once

#include <cstdint>

#include "api/handlers.h"

namespace tavrin {

constexpr int kFunctionCount = 102;
extern const Handler kDispatchTable[kFunctionCount];

// Releases and closes the engine mutex (EXIT_XB, whose caller holds it, and the exit routine).
void engine_mutex_close();

}  // namespace tavrin
