// tavrin dump: a data file's records as CSV on standard output. The header row names the
// fields after a first column "*", which holds "*" for a deleted record. Character fields
// lose their trailing blanks, other fields their blanks on both sides; a memo field shows
// the memo's text. With --index the records come in the index's key order.
#include <cstdio>

#include "csv.h"
#include "tavrin_tools.h"
#include "tool.h"

namespace cli {

namespace {

int32_t record_row(const DataFile &data, uint32_t recno, CsvRow *row) {
  std::vector<uint8_t> record;
  if (int32_t rc = data.read_record(recno, &record)) return rc;
  row->assign(1, record[0] == XB_RECORD_DELETED ? "*" : "");
  for (const Field &f : data.fields()) {
    if (f.type != 'M') {
      row->push_back(field_text(f, record.data()));
      continue;
    }
    std::string text;
    if (int32_t rc = data.read_memo(memo_block_of(record.data() + f.position, f.length), &text)) {
      return rc;
    }
    row->push_back(text);
  }
  return XB_OK;
}

// Fails with the record number that could not be read in *recno.
int32_t dump_in_file_order(const DataFile &data, uint32_t *recno) {
  CsvRow row;
  for (*recno = 1; *recno <= data.record_count(); ++*recno) {
    if (int32_t rc = record_row(data, *recno, &row)) return rc;
    write_csv_row(stdout, row);
  }
  return XB_OK;
}

int32_t dump_in_key_order(const DataFile &data, const IndexFile &index, uint32_t *recno) {
  uint8_t key[XB_MAX_KEY_LENGTH];
  AccessPack step{FIRST_KEY_XB, 0, index.handle(), 0, nullptr, key, nullptr};
  CsvRow row;
  for (int32_t rc = engine_call(&step); rc != XB_END_OF_INDEX; rc = engine_call(&step)) {
    step.func = NEXT_KEY_XB;
    *recno = 0;
    if (rc == XB_INDEX_EMPTY) return XB_OK;
    if (rc != XB_OK) return rc;
    *recno = static_cast<uint32_t>(step.recno);
    if (int32_t rrc = record_row(data, *recno, &row)) return rrc;
    write_csv_row(stdout, row);
  }
  return XB_OK;
}

}  // namespace

int run_dump(const std::vector<std::string> &args) {
  std::string index_path;
  std::vector<std::string> files;
  bool bad = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--index" && i + 1 < args.size()) index_path = args[++i];
    else if (args[i].rfind("--", 0) == 0) bad = true;
    else files.push_back(args[i]);
  }
  if (bad || files.size() != 1) {
    std::fprintf(stderr, "usage: tavrin dump FILE.DBF [--index FILE.IX3]\n");
    return kUsage;
  }
  const std::string &data_path = files[0];
  DataFile data;
  if (int32_t rc = data.open(data_path, false)) {
    complain(data_path, "not opened as a data file", rc);
    return kProblem;
  }
  IndexFile index;
  if (!index_path.empty()) {
    if (int32_t rc = index.open(index_path, data.handle())) {
      complain(index_path, "not opened as an index of " + data_path, rc);
      return kProblem;
    }
    // A damaged tree could lead a walk in circles: only a sound one is walked.
    XbTreeCheck report{};
    if (int32_t rc = xb_check_tree(index.handle(), &report)) {
      complain(index_path, report.problem[0] != '\0' ? "damaged: " + std::string(report.problem)
                                                      : "tree not read: " + describe(rc));
      return kProblem;
    }
  }
  CsvRow head(1, "*");
  for (const Field &f : data.fields()) head.push_back(f.name);
  write_csv_row(stdout, head);
  uint32_t recno = 0;
  int32_t rc = index_path.empty() ? dump_in_file_order(data, &recno)
                                  : dump_in_key_order(data, index, &recno);
  std::fflush(stdout);
  if (rc != XB_OK) {
    std::string what = recno != 0 ? "record " + std::to_string(recno) + " not read"
                                   : "walk in key order stopped";
    complain(recno != 0 ? data_path : index_path, what, rc);
    return kProblem;
  }
  return kDone;
}

}  // namespace cli
