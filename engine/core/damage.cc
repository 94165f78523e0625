// The one function through which damage is reported.
#include "core/damage.h"

namespace tavrin {

__attribute__((noinline)) int32_t report_damage(int32_t code) { return code; }

}  // namespace tavrin
