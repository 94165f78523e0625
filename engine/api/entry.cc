// engine_call: the one entry point. Checks the function number, creates the engine mutex on
// first use, takes it for the serialized functions with the wait of XB_SV_MUTEX_WAIT,
// refuses everything but INIT_XB and MEMORY_XB before the engine is started, and dispatches.
//
// The engine mutex is os's (os_mutex.h); XB_SV_MUTEX holds its address while it
// exists. A caller's hook may call back into the engine on the same thread: its take nests.
#include <cstdint>

#include "api/dispatch.h"
#include "core/engine_state.h"
#include "os/os_mutex.h"
#include "tavrin.h"

namespace tavrin {

namespace {

// Stores a refusal's code in the pack's result field and returns it.
int32_t refuse(XbPack *head, int32_t rc) {
  head->stat = rc;
  return rc;
}

// The handler of a function after the entry's checks, and its result.
inline int32_t run_handler(XbPack *head, int32_t func, const FunctionRow &row) {
  if (!row.before_init && !engine_started()) return refuse(head, XB_NOT_STARTED);
  if (func != GET_EXTENDED_ERROR_XB) head->stat = 0;
  return row.handler(head);
}

}  // namespace

void engine_mutex_close() { os_mutex_close(sysvar_set_mutex_handle); }

}  // namespace tavrin

extern "C" int32_t engine_call(void *pack) {
  using namespace tavrin;
  if (pack == nullptr) return XB_BAD_FUNCTION;
  XbPack *head = static_cast<XbPack *>(pack);
  int32_t func = head->func;
  if (func <= 0 || func >= kFunctionCount) return refuse(head, XB_BAD_FUNCTION);
  if (int32_t rc = os_mutex_ensure(sysvar_set_mutex_handle)) return refuse(head, rc);
  const FunctionRow *row = kFunctionTable + func;
  if (!row->serialized) return run_handler(head, func, *row);
  if (int32_t rc = os_mutex_take(sysvar_u32(XB_SV_MUTEX_WAIT))) return refuse(head, rc);
  int32_t result = run_handler(head, func, *row);
  os_mutex_release();
  return result;
}
