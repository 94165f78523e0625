// engine_call: the one entry point of the packs (call_serialized runs the plain functions of
// tavrin_tools.h the same way). Checks the function number, creates the engine mutex on first
// use, takes it for the serialized functions with the wait of XB_SV_MUTEX_WAIT, refuses
// everything but INIT_XB and MEMORY_XB before the engine is started, and dispatches; at the
// end of the outermost serialized call it commits the journaled files the call marked.
//
// The engine mutex is os's (os_mutex.h); XB_SV_MUTEX holds its address while it
// exists. A caller's hook may call back into the engine on the same thread: its take nests.
#include <cstdint>

#include "api/dispatch.h"
#include "core/engine_state.h"
#include "os/os.h"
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

// Serialized calls of this thread under way (a hook may call back into the engine).
thread_local int t_call_depth = 0;

// The journal's commit of the files the call marked: its failure becomes the call's when the
// call itself succeeded (pack-list functions name their first pack).
[[gnu::cold, gnu::noinline]] int32_t commit_marked_files(XbPack *head, int32_t func,
                                                         int32_t result) {
  int32_t rc = os_journal_commit_marked();
  if (rc == 0 || result != 0) return result;
  head->stat = rc;
  bool list = func == INSERT_XB || func == UPDATE_XB || func == REINDEX_XB || func == LOCK_XB ||
              func == UNLOCK_XB || func == RELOCK_XB;
  return list ? 1 : rc;
}

}  // namespace

void engine_mutex_close() { os_mutex_close(sysvar_set_mutex_handle); }

int32_t call_serialized(int32_t (*work)(void *), void *arg) {
  if (int32_t rc = os_mutex_ensure(sysvar_set_mutex_handle)) return rc;
  if (int32_t rc = os_mutex_take(sysvar_u32(XB_SV_MUTEX_WAIT))) return rc;
  int32_t result = engine_started() ? work(arg) : XB_NOT_STARTED;
  os_mutex_release();
  return result;
}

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
  ++t_call_depth;
  int32_t result = run_handler(head, func, *row);
  // A hook's call back into the engine ends inside the outer call: only that one commits.
  if (--t_call_depth == 0 && __builtin_expect(os_journal_marked(), 0)) {
    result = commit_marked_files(head, func, result);
  }
  os_mutex_release();
  return result;
}
