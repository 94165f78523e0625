// The entry's tables, made from the one function list: the handler of each function number
// and whether it runs under the engine mutex or before INIT_XB.
#pragma once

#include <cstdint>

#include "api/handlers.h"

namespace tavrin {

constexpr int kFunctionCount = 104;  // numbers 0 to 103; 0 has no function

struct FunctionRow {
  Handler handler;
  bool serialized;   // runs holding the engine mutex
  bool before_init;  // runs before INIT_XB has started the engine
};

extern const FunctionRow kFunctionTable[kFunctionCount];

// Runs work(arg) as engine_call runs a serialized function: the engine mutex taken with the
// wait of system variable 31 (its codes when it cannot be had), 8302 before INIT_XB. For the
// plain C functions beside engine_call (tavrin_tools.h).
int32_t call_serialized(int32_t (*work)(void *), void *arg);

// Releases and closes the engine mutex (EXIT_XB, whose caller holds it, and the exit routine).
void engine_mutex_close();

}  // namespace tavrin
