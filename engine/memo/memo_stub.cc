// Stand-ins for the memo-file operations until the memo subsystem is built.
#include "memo/memo.h"

namespace tavrin {

int32_t memo_build_name(const char *, char *) { return XB_BAD_FUNCTION; }
int32_t memo_create_for(const char *) { return XB_BAD_FUNCTION; }
int32_t memo_attach(DataControlBlock *) { return XB_BAD_FUNCTION; }
int32_t memo_flush_header(DataControlBlock *) { return 0; }
int32_t memo_reload_header(DataControlBlock *) { return 0; }
int32_t memo_close(DataControlBlock *) { return 0; }

}  // namespace tavrin
