// tavrin info: what a data, index or memo file's header says, through the engine's own view
// of it (STAT_DATA_XB, GET_DESCRIPTOR_XB, STAT_INDEX_XB) and the tree checker for the depth.
#include <cstdio>

#include "encoding.h"
#include "field_forms.h"
#include "tavrin_tools.h"
#include "tool.h"

namespace cli {

namespace {

// What the open found behind the header's record count (STAT_DATA_XB), and what mends it.
void print_tail_found(const std::string &path, uint32_t found) {
  // found packs a count of records in the bits of XB_TAIL_RECORDS_MASK with flags beside it; zero
  // means there is nothing to report and no line is printed.
  if (found == 0) return;
  uint32_t past = found & XB_TAIL_RECORDS_MASK;
  std::string what;
  if (past != 0) what = counted(past, "whole record") + " past that count";
  // Replaces the text about extra records, whereas a torn last record is added to whatever the
  // text already says.
  if (found & XB_TAIL_SHORT) what = "fewer records in the file than that count";
  if (found & XB_TAIL_TORN) what += std::string(what.empty() ? "" : ", ") + "a torn last record";
  // The two options are suggested only when whole records lie past the count, as the user then has
  // to choose between keeping and cutting them.
  std::printf("  after a crash     %s: tavrin recover %s [its indexes]%s\n", what.c_str(),
              path.c_str(), past != 0 ? " --keep-orphans or --cut-orphans" : "");
}

int info_data(const std::string &path) {
  DataFile data;
  if (int32_t rc = data.open(path, false)) {
    complain(path, "not opened as a data file", rc);
    return kProblem;
  }
  const StatDataPack &s = data.stat();
  std::printf("%s: data file\n", path.c_str());
  std::printf("  file id byte      0x%02X%s\n", static_cast<unsigned>(s.file_id),
              data.has_memo() ? " (with memo file)" : "");
  // The date is packed as year, month and day, with the year above bit 16: 0x07E80305 is
  // 2024-03-05. Month and day both zero mean no update, whatever the year bits hold.
  uint32_t date = static_cast<uint32_t>(s.update_date);
  if ((date & 0xFFFF) == 0) std::printf("  last update       never\n");
  else std::printf("  last update       %04u-%02u-%02u\n", date >> 16, (date >> 8) & 0xFF,
                   date & 0xFF);
  std::printf("  records           %u (deleted ones included)\n", data.record_count());
  print_tail_found(path, static_cast<uint32_t>(s.tail_found));
  std::printf("  record length     %u\n", data.record_length());
  uint8_t driver = static_cast<uint8_t>(s.language_driver);
  const char *page = code_page_of_driver(driver);
  // Driver 0 and a driver byte missing from the table both give a null page, so 0 is tested first
  // to get its own message.
  if (driver == 0) std::printf("  code page         none recorded (language driver 0)\n");
  else if (page == nullptr) std::printf("  code page         unknown (language driver 0x%02X)\n", driver);
  else std::printf("  code page         %s (language driver 0x%02X)\n", page, driver);
  std::printf("  fields            %d\n", s.field_count);
  for (const Field &f : data.fields()) {
    std::printf("    %-10s %c %5u", f.name.c_str(), f.type, f.length);
    if (f.decimals != 0) std::printf(".%u", f.decimals);
    // The position counts from the start of the record, whose first byte is the deletion mark.
    std::printf("  at %u", f.position);
    // Text fields and memo references in digits have no form name, so nothing is added for them.
    const char *form = form_name(form_of(static_cast<uint8_t>(s.file_id), f));
    if (form != nullptr) std::printf("  (%s)", form);
    std::printf("\n");
  }
  if (data.has_memo()) {
    std::printf("  memo file         %s, blocks of %d bytes\n", memo_name_for(path, s.file_id).c_str(),
                s.memo_block_size);
  }
  return kDone;
}

int info_index(const std::string &path) {
  IndexFile index;
  // The index is opened without its table: XB_UNBOUND stands where dump passes the data file's
  // handle.
  if (int32_t rc = index.open(path, XB_UNBOUND)) {
    complain(path, "not opened as an index file", rc);
    return kProblem;
  }
  const StatIndexPack &s = index.stat();
  // Only the low byte of sort_field is the function code, so the comparisons below use the masked
  // value.
  uint32_t code = static_cast<uint32_t>(s.sort_field) & 0xFF;
  std::printf("%s: index file\n", path.c_str());
  std::printf("  key expression    %s\n", s.key_expression);
  std::printf("  keys              %d\n", s.key_count);
  std::printf("  key length        %d%s\n", s.key_length,
              index.duplicates() ? " (2-byte duplicate enumerator included)" : "");
  std::printf("  sort function     %u, %s%s\n", code, sort_function_name(code),
              index.duplicates() ? ", duplicates allowed" : "");
  std::printf("  node size         %d\n", s.node_size);
  // One line is printed even if several flags are set; nodes past the end of the file take
  // precedence over the other message.
  if (s.header_found != 0) {
    std::printf("  header            %s: tavrin reindex %s --data FILE.DBF\n",
                (s.header_found & XB_INDEX_PAST_END) ? "names nodes past the end of the file"
                                                     : "root or free list past its next node",
                path.c_str());
  }
  // Code page and country are printed only for the national sort and the range of user sort
  // functions.
  if (code == XB_SORT_NATIONAL || (code >= XB_SORT_USER_FIRST && code <= XB_SORT_USER_LAST)) {
    std::printf("  code page         %d, country %d\n", s.code_page, s.country_code);
  }
  XbTreeCheck report{};
  // A tree that fails the check is reported as an unknown depth and the result is still kDone,
  // since the header has been shown. Dump, which walks the tree, stops on the same failure.
  int32_t rc = xb_check_tree(index.handle(), &report);
  if (rc == XB_OK) {
    std::printf("  depth             %u (%u nodes in the tree, %u free)\n", report.depth,
                report.tree_nodes, report.free_nodes);
  } else {
    // The checker's own text is preferred; it is empty when the check ended without describing a
    // problem, and then the engine code is described.
    std::printf("  depth             unknown: %s\n",
                report.problem[0] != '\0' ? report.problem : describe(rc).c_str());
  }
  return kDone;
}

int info_memo(const std::string &path) {
  XbMemoFileInfo memo{};
  if (int32_t rc = xb_memo_file_info(path.c_str(), &memo)) {
    // A file shorter than a header gets a plain message of its own in place of the engine code.
    if (rc == XB_SHORT_READ) {
      complain(path, "too short for a memo file header");
    } else {
      complain(path, "cannot be read", rc);
    }
    return kProblem;
  }
  // The DBT name stands unless the layout is one of the two append-only ones tested next.
  const char *name = "DBT layout";
  if (memo.layout == XB_LAYOUT_DBASE3) name = "dBASE III layout, append-only";
  if (memo.layout == XB_LAYOUT_FOXPRO) name = "FoxPro layout, append-only";
  std::printf("%s: memo file (%s)\n", path.c_str(), name);
  std::printf("  block size        %u\n", memo.block_size);
  // Only the DBT layout has a chain of free blocks to show; the other two give the next free
  // block.
  if (memo.layout == XB_LAYOUT_DBT) {
    std::printf("  free chain head   %u\n", memo.free_head);
  } else {
    std::printf("  next free block   %u\n", memo.next_free);
  }
  // With a block size of 0 the size line is left out, and the command still succeeds.
  if (memo.block_size != 0) {
    std::printf("  size              %u bytes, %u blocks\n", memo.size, memo.blocks);
  }
  return kDone;
}

}  // namespace

int run_info(const std::vector<std::string> &args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: tavrin info FILE...\n");
    return kUsage;
  }
  // The status keeps a failure once it is set, so the remaining files are still shown and a later
  // good one does not hide the earlier problem.
  int status = kDone;
  for (const std::string &path : args) {
    // A negative size means the file is not there; this is settled before kind_of picks which of
    // the three readers to use.
    if (file_size_of(path) < 0) {
      complain(path, "no such file");
      status = kProblem;
      continue;
    }
    int s = kDone;
    switch (kind_of(path)) {
      case FileKind::kIndex: s = info_index(path); break;
      case FileKind::kMemo: s = info_memo(path); break;
      case FileKind::kData: s = info_data(path); break;
    }
    if (s != kDone) status = s;
  }
  return status;
}

}  // namespace cli
