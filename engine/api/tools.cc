// The plain C functions of tavrin_tools.h: each moves its arguments to the internal check or
// repair and runs it under the engine mutex, as engine_call runs a serialized function.
#include <cstring>

#include <cerrno>

#include "api/dispatch.h"
#include "composite/check.h"
#include "composite/composite.h"
#include "index/index.h"
#include "memo/memo.h"
#include "tavrin_tools.h"

namespace tavrin {
namespace {

// Runs fn(args) under the mutex: fn is a capture-free lambda taking the argument struct.
template <typename Args>
int32_t serialized(Args *args, int32_t (*fn)(Args *)) {
  // call_serialized takes a plain function and one untyped pointer, so the typed function and its
  // arguments travel together in this struct. It lives on this stack frame, which is enough
  // because the call has finished when its result is returned.
  struct Call {
    Args *args;
    int32_t (*fn)(Args *);
  } call{args, fn};
  return call_serialized([](void *p) {
    Call *c = static_cast<Call *>(p);
    return c->fn(c->args);
  }, &call);
}

// Shared by the two checks that report through a problem sink. The report is untyped because each
// check has its own report type, and the lambda must cast it back to the type its own entry
// function received.
struct SinkArgs {
  int32_t handle;
  XbProblemSink sink;
  void *context;
  void *report;
  uint32_t flags;
};

}  // namespace
}  // namespace tavrin

using namespace tavrin;

extern "C" int32_t xb_check_data(int32_t data_handle, XbProblemSink sink, void *context,
                                 XbDataCheck *report) {
  // The data check has no flags, so that member is a plain 0.
  SinkArgs args{data_handle, sink, context, report, 0};
  return serialized<SinkArgs>(&args, [](SinkArgs *a) {
    // Built and destroyed inside the serialized call, so problems are reported while the engine
    // mutex is held. A sink that calls one of the serialized functions here would ask for that
    // mutex again.
    Problems problems(a->sink, a->context);
    XbDataCheck out{};
    int32_t rc = check_data_file(a->handle, &problems, &out);
    // Copied whatever rc is, so after a failed check the caller can still read what was gathered
    // up to then. A null report is allowed and only drops the figures.
    if (a->report != nullptr) *static_cast<XbDataCheck *>(a->report) = out;
    return rc;
  });
}

extern "C" int32_t xb_check_keys(int32_t index_handle, uint32_t flags, XbProblemSink sink,
                                 void *context, XbKeyCheck *report) {
  SinkArgs args{index_handle, sink, context, report, flags};
  return serialized<SinkArgs>(&args, [](SinkArgs *a) {
    Problems problems(a->sink, a->context);
    XbKeyCheck out{};
    int32_t rc = check_index_keys(a->handle, a->flags, &problems, &out);
    if (a->report != nullptr) *static_cast<XbKeyCheck *>(a->report) = out;
    return rc;
  });
}

// The internal report is copied member by member into the public struct, so the two may differ in
// layout. As in the other checks, the report is filled even when the check fails.
extern "C" int32_t xb_check_tree(int32_t index_handle, XbTreeCheck *report) {
  struct Args {
    int32_t handle;
    XbTreeCheck *report;
  } args{index_handle, report};
  return serialized<Args>(&args, [](Args *a) {
    IndexCheckReport r{};
    int32_t rc = check_index_file(a->handle, &r);
    if (a->report != nullptr) {
      XbTreeCheck out{};
      out.keys = r.keys;
      out.tree_nodes = r.tree_nodes;
      out.free_nodes = r.free_nodes;
      out.depth = r.depth;
      out.bad_node = r.bad_node;
      // The copy below takes the size of the public array. If the two sizes came apart it could
      // read past the internal text or cut it off, so the build stops instead.
      static_assert(sizeof out.problem == sizeof r.problem, "the same problem text");
      std::memcpy(out.problem, r.problem, sizeof out.problem);
      *a->report = out;
    }
    return rc;
  });
}

namespace {

// kUnknown and kNone stay distinct for the caller: a layout that could not be told is not the same
// as no memo file. There is no default case, so compilers can warn about an enumerator left out,
// which would otherwise end up as XB_LAYOUT_NONE.
int32_t public_layout(tavrin::MemoLayout layout) {
  using tavrin::MemoLayout;
  switch (layout) {
    case MemoLayout::kDbt: return XB_LAYOUT_DBT;
    case MemoLayout::kDbase3: return XB_LAYOUT_DBASE3;
    case MemoLayout::kFoxPro: return XB_LAYOUT_FOXPRO;
    case MemoLayout::kUnknown: return XB_LAYOUT_UNREAD;
    case MemoLayout::kNone: break;
  }
  return XB_LAYOUT_NONE;
}

}  // namespace

extern "C" int32_t xb_memo_file_info(const char *memo_name, XbMemoFileInfo *info) {
  struct Args {
    const char *name;
    XbMemoFileInfo *info;
  } args{memo_name, info};
  return serialized<Args>(&args, [](Args *a) {
    // Unlike the optional reports of the checks, info is the whole purpose of this call, so null
    // is refused before the file is touched.
    if (a->name == nullptr || a->info == nullptr) return static_cast<int32_t>(EFAULT);
    MemoFileHeader head{};
    if (int32_t rc = memo_file_info(a->name, &head)) return rc;
    XbMemoFileInfo out{};
    out.block_size = head.block_size;
    out.free_head = head.free_head;
    out.size = head.size;
    out.layout = public_layout(head.layout);
    out.next_free = head.next_free;
    // Rounds up, so a partly filled last block counts: 1025 bytes in blocks of 512 give (1025 +
    // 511) / 512 = 3. The sum is made in 64 bits because a size near the 32-bit limit would wrap,
    // and a block size of 0 gives 0 instead of a division by zero.
    out.blocks = out.block_size == 0
                     ? 0
                     : static_cast<uint32_t>((uint64_t{out.size} + out.block_size - 1) /
                                             out.block_size);
    *a->info = out;
    return 0;
  });
}

// The array parameter is really a pointer, so its length is not checked: the caller must supply
// XB_MAX_PATH bytes.
extern "C" int32_t xb_memo_name(const char *data_name, char memo_name[XB_MAX_PATH]) {
  struct Args {
    const char *data_name;
    char *memo_name;
  } args{data_name, memo_name};
  return serialized<Args>(&args, [](Args *a) {
    if (a->data_name == nullptr || a->memo_name == nullptr) return static_cast<int32_t>(EFAULT);
    return memo_build_name(a->data_name, a->memo_name);
  });
}

extern "C" int32_t xb_memo_file_name(const char *data_name, int32_t file_id,
                                     char memo_name[XB_MAX_PATH]) {
  struct Args {
    const char *data_name;
    int32_t file_id;
    char *memo_name;
  } args{data_name, file_id, memo_name};
  return serialized<Args>(&args, [](Args *a) {
    if (a->data_name == nullptr || a->memo_name == nullptr) return static_cast<int32_t>(EFAULT);
    // Only the low byte counts, so the packed value that run_create_data_xb accepts works too:
    // 0x00016503 is looked up as 0x03.
    MemoLayout layout = memo_layout_for_id(static_cast<uint8_t>(a->file_id & 0xFF));
    // A name that is found wins. Otherwise the code of the search is dropped and a name is built
    // for the layout, so the caller sees only the code of the building step.
    if (memo_find_name(a->data_name, layout, a->memo_name) == 0) return 0;
    return memo_build_name(a->data_name, a->memo_name, layout);
  });
}

// Runs without the mutex, unlike the other functions here, because it works on its argument alone
// and uses no handle or caller's buffer.
extern "C" int32_t xb_memo_layout(int32_t file_id) {
  return public_layout(memo_layout_for_id(static_cast<uint8_t>(file_id & 0xFF)));
}

extern "C" int32_t xb_survey_data(int32_t data_handle, XbDataSurvey *survey) {
  struct Args {
    int32_t handle;
    XbDataSurvey *survey;
  } args{data_handle, survey};
  return serialized<Args>(&args, [](Args *a) {
    XbDataSurvey out{};
    // On failure the caller's struct is left untouched, unlike in the checks above, so it must not
    // be read after a nonzero code.
    if (int32_t rc = survey_data(a->handle, &out)) return rc;
    if (a->survey != nullptr) *a->survey = out;
    return 0;
  });
}

// The figures go out only on success, so a failed repair does not tell how far it got. Passing
// null for repair still runs the repair.
extern "C" int32_t xb_repair_records(int32_t data_handle, uint32_t flags, XbDataRepair *repair) {
  struct Args {
    int32_t handle;
    uint32_t flags;
    XbDataRepair *repair;
  } args{data_handle, flags, repair};
  return serialized<Args>(&args, [](Args *a) {
    XbDataRepair out{};
    if (int32_t rc = repair_records(a->handle, a->flags, &out)) return rc;
    if (a->repair != nullptr) *a->repair = out;
    return 0;
  });
}

extern "C" int32_t xb_find_duplicate_records(int32_t data_handle, XbDuplicateSink sink,
                                             void *context, uint32_t *pairs) {
  struct Args {
    int32_t handle;
    XbDuplicateSink sink;
    void *context;
    uint32_t *pairs;
  } args{data_handle, sink, context, pairs};
  return serialized<Args>(&args, [](Args *a) {
    uint32_t n = 0;
    // The sink goes to the search directly, without the Problems wrapper of the checks. The pair
    // count is stored only on success, so after a failure a caller has to rely on what its sink
    // received.
    if (int32_t rc = find_duplicate_records(a->handle, a->sink, a->context, &n)) return rc;
    if (a->pairs != nullptr) *a->pairs = n;
    return 0;
  });
}

// Takes the handle of the data file, not one of the memo file. A null repair drops only the
// figures, not the rebuild.
extern "C" int32_t xb_rebuild_memo_chain(int32_t data_handle, XbMemoRepair *repair) {
  struct Args {
    int32_t handle;
    XbMemoRepair *repair;
  } args{data_handle, repair};
  return serialized<Args>(&args, [](Args *a) {
    XbMemoRepair out{};
    if (int32_t rc = rebuild_memo_chain(a->handle, &out)) return rc;
    if (a->repair != nullptr) *a->repair = out;
    return 0;
  });
}
