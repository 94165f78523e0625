// Damaged files: every place that finds an engine file damaged (a header, node, descriptor or
// memo chain that the engine cannot have written) returns its code through report_damage, so
// that a reader finds each such place by its name and a debugger catches them all with one
// breakpoint.
#pragma once

#include <cstdint>

namespace tavrin {

// Returns code unchanged. Kept out of line so that a breakpoint on it sees every report.
int32_t report_damage(int32_t code);

}  // namespace tavrin
