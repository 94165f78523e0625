// The function table by number, made from the rows of api/function_table.h: for each row the
// one entry that hands the pack to its handler as the row's pack type. Each row is checked at
// compile time: its number is its place in the list and the public name has that number, so no
// function number lacks its row and no row sits at the wrong number.
#include "api/dispatch.h"

#include "api/function_table.h"
#include "api/handlers.h"
#include "tavrin.h"

namespace tavrin {

namespace {

// The entry of a row: the untyped pack as the row's pack type, to the row's handler.
template <typename Pack, int32_t (*handler)(typename PackArg<Pack>::type)>
int32_t typed_entry(void *pack) {
  return handler(PackArg<Pack>::from(pack));
}

constexpr Handler kInvalidEntry = typed_entry<XbPack, run_invalid_function>;

// The numbers of the rows in list order; row i must hold number i + 1.
constexpr int kRowNumbers[] = {
#define TAVRIN_ROW_NUMBER(n, name, Pack, handler, serialized, before_init) n,
#define TAVRIN_NONE_NUMBER(n) n,
    TAVRIN_FUNCTION_ROWS(TAVRIN_ROW_NUMBER, TAVRIN_NONE_NUMBER)
#undef TAVRIN_ROW_NUMBER
#undef TAVRIN_NONE_NUMBER
};

constexpr bool rows_are_numbered_in_order() {
  for (int i = 0; i < static_cast<int>(sizeof kRowNumbers / sizeof kRowNumbers[0]); ++i) {
    if (kRowNumbers[i] != i + 1) return false;
  }
  return true;
}

static_assert(sizeof kRowNumbers / sizeof kRowNumbers[0] == kFunctionCount - 1,
              "the function list needs one row for every number from 1 to 103");
static_assert(rows_are_numbered_in_order(), "function rows must run 1, 2, 3 ... 103");

#define TAVRIN_CHECK_NAME(n, name, Pack, handler, serialized, before_init) \
  static_assert(name == n, #name " has another number than its row");
#define TAVRIN_SKIP(n)
TAVRIN_FUNCTION_ROWS(TAVRIN_CHECK_NAME, TAVRIN_SKIP)
#undef TAVRIN_CHECK_NAME
#undef TAVRIN_SKIP

}  // namespace

const FunctionRow kFunctionTable[kFunctionCount] = {
    {kInvalidEntry, kUnlocked, kAfterInit},  // 0
#define TAVRIN_ROW(n, name, Pack, handler, serialized, before_init) \
  {typed_entry<Pack, handler>, serialized, before_init},
#define TAVRIN_NONE(n) {kInvalidEntry, kUnlocked, kAfterInit},
    TAVRIN_FUNCTION_ROWS(TAVRIN_ROW, TAVRIN_NONE)
#undef TAVRIN_ROW
#undef TAVRIN_NONE
};

}  // namespace tavrin
