// tavrin dump: a data file's records as CSV on standard output, in UTF-8. The header row
// names the fields after a first column "*", which holds "*" for a deleted record. Character
// fields lose their trailing blanks, other fields their blanks on both sides; a memo field
// shows the memo's text; the binary types of Visual FoxPro tables show their values. Text
// is converted from the table's code page (its language driver, or --encoding). With
// --index the records come in the index's key order. A value that cannot be shown as it is
// (a memo that cannot be read, a byte without a character in the code page) stops the dump
// with a message: a dump never passes a value off as empty.
#include <cstdio>

#include "csv.h"
#include "encoding.h"
#include "field_forms.h"
#include "tavrin_tools.h"
#include "tool.h"

namespace cli {

namespace {

// A record as a CSV row; a field that cannot be shown gives the problem in *why.
class RowReader {
 public:
  RowReader(const DataFile &data, TextCodec *codec) : data_(data), codec_(codec) {}

  // XB_OK, an engine code, or kUnshown with *why.
  static constexpr int32_t kUnshown = -1;
  int32_t read(uint32_t recno, CsvRow *row, std::string *why) {
    std::vector<uint8_t> record;
    if (int32_t rc = data_.read_record(recno, &record)) return rc;
    row->assign(1, record[0] == XB_RECORD_DELETED ? "*" : "");
    uint8_t file_id = static_cast<uint8_t>(data_.stat().file_id);
    for (const Field &f : data_.fields()) {
      std::string value;
      int32_t rc = field_value(form_of(file_id, f), f, record.data() + f.position, &value, why);
      if (rc != XB_OK) {
        if (rc == kUnshown) *why = "field " + f.name + ": " + *why;
        return rc;
      }
      row->push_back(value);
    }
    return XB_OK;
  }

 private:
  int32_t field_value(FieldForm form, const Field &f, const uint8_t *bytes, std::string *value,
                      std::string *why) {
    std::string text;
    if (form == FieldForm::kText) {
      text = field_text(f, bytes - f.position);
    } else if (form != FieldForm::kTextMemo && form != FieldForm::kBinaryMemo) {
      if (binary_value_text(form, bytes, f.length, value)) return XB_OK;
      *why = std::string(form_name(form)) + " in " + std::to_string(f.length) + " bytes";
      return kUnshown;
    } else if (int32_t rc = memo_text(form, f, bytes, &text, why)) {
      return rc;
    }
    if (!codec_->to_utf8(text, value)) {
      *why = "bytes without a character in " + codec_->label() +
             " (--encoding raw passes them as they are)";
      return kUnshown;
    }
    return XB_OK;
  }

  int32_t memo_text(FieldForm form, const Field &f, const uint8_t *bytes, std::string *text,
                    std::string *why) {
    uint32_t block = 0;
    if (!memo_reference(form, bytes, f.length, &block)) {
      *why = "holds no memo block number";
      return kUnshown;
    }
    if (block == 0) return XB_OK;
    if (data_.memo_unreadable()) return XB_OK;  // left empty: said once after the rows
    if (!data_.has_memo()) {
      *why = "refers to memo block " + std::to_string(block) +
             ", but no memo file is open for this table";
      return kUnshown;
    }
    if (int32_t rc = data_.read_memo(block, text)) {
      *why = "memo block " + std::to_string(block) + " not read: " + describe(rc);
      return kUnshown;
    }
    return XB_OK;
  }

  const DataFile &data_;
  TextCodec *codec_;
};

// Fails with the record number that could not be read in *recno.
int32_t dump_in_file_order(const DataFile &data, RowReader *reader, uint32_t *recno,
                           std::string *why) {
  CsvRow row;
  for (*recno = 1; *recno <= data.record_count(); ++*recno) {
    if (int32_t rc = reader->read(*recno, &row, why)) return rc;
    write_csv_row(stdout, row);
  }
  return XB_OK;
}

int32_t dump_in_key_order(const IndexFile &index, RowReader *reader, uint32_t *recno,
                          std::string *why) {
  uint8_t key[XB_MAX_KEY_LENGTH];
  AccessPack step{FIRST_KEY_XB, 0, index.handle(), 0, nullptr, key, nullptr};
  CsvRow row;
  for (int32_t rc = engine_call(&step); rc != XB_END_OF_INDEX; rc = engine_call(&step)) {
    step.func = NEXT_KEY_XB;
    *recno = 0;
    if (rc == XB_INDEX_EMPTY) return XB_OK;
    if (rc != XB_OK) return rc;
    *recno = static_cast<uint32_t>(step.recno);
    if (int32_t rrc = reader->read(*recno, &row, why)) return rrc;
    write_csv_row(stdout, row);
  }
  return XB_OK;
}

}  // namespace

int run_dump(const std::vector<std::string> &arguments) {
  std::vector<std::string> args = arguments;
  std::string index_path, encoding;
  std::vector<std::string> files;
  bool bad = !take_encoding_option(&args, &encoding);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--index" && i + 1 < args.size()) index_path = args[++i];
    else if (args[i].rfind("--", 0) == 0) bad = true;
    else files.push_back(args[i]);
  }
  if (bad || files.size() != 1) {
    std::fprintf(stderr,
                 "usage: tavrin dump FILE.DBF [--index FILE.IX3] [--encoding CODE_PAGE|raw]\n");
    return kUsage;
  }
  const std::string &data_path = files[0];
  DataFile data;
  if (int32_t rc = data.open(data_path, false)) {
    complain(data_path, "not opened as a data file", rc);
    return kProblem;
  }
  TextCodec codec;
  std::string error;
  if (!codec.choose(encoding, static_cast<uint8_t>(data.stat().language_driver), &error)) {
    complain(data_path, error);
    return kUsage;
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
  for (const Field &f : data.fields()) {
    std::string name;
    if (!codec.to_utf8(f.name, &name)) name = f.name;
    head.push_back(name);
  }
  write_csv_row(stdout, head);
  RowReader reader(data, &codec);
  uint32_t recno = 0;
  std::string why;
  int32_t rc = index_path.empty() ? dump_in_file_order(data, &reader, &recno, &why)
                                  : dump_in_key_order(index, &reader, &recno, &why);
  std::fflush(stdout);
  if (rc == RowReader::kUnshown) {
    complain(data_path, "record " + std::to_string(recno) + ", " + why + ": dump stopped");
    return kProblem;
  }
  if (rc != XB_OK) {
    std::string what = recno != 0 ? "record " + std::to_string(recno) + " not read"
                                   : "walk in key order stopped";
    complain(recno != 0 ? data_path : index_path, what, rc);
    return kProblem;
  }
  if (data.memo_unreadable()) {
    complain(data_path, "memo fields left empty", XB_MEMO_LAYOUT_UNKNOWN);
    return kProblem;
  }
  return kDone;
}

}  // namespace cli
