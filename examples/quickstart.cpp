// Quickstart in C++: the same calling interface as from C, with a small helper that turns a
// failed call into an exception carrying the result code's name and meaning, and a session
// object that starts the engine and shuts it down. Run: quickstart_cpp [DIR].
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin.h"

namespace {

// Calls the engine; a result other than 0 (or an accepted one) becomes an exception.
template <typename Pack>
int32_t call(const char *what, Pack &pack, int32_t accepted = XB_OK) {
  int32_t rc = engine_call(&pack);
  if (rc != XB_OK && rc != accepted) {
    throw std::runtime_error(std::string(what) + ": " + xb_result_name(rc) + ": " +
                             xb_result_text(rc));
  }
  return rc;
}

// The engine from INIT_XB to EXIT_XB.
struct Session {
  Session() {
    InitPack init{INIT_XB, 0, 20, 0, 0, 0, nullptr};
    call("INIT_XB", init);
  }
  ~Session() {
    XbPack done{EXIT_XB, 0};
    engine_call(&done);
  }
};

XbFieldDescriptor field(const char *name, char type, int len) {
  XbFieldDescriptor f{};
  std::strncpy(f.name, name, sizeof f.name - 1);
  f.type = type;
  f.length = static_cast<uint8_t>(len);
  return f;
}

void remove_file(const std::string &name) {
  FilePack del{DELETE_FILE_XB, 0, name.c_str(), 0, 0, 0, 0, 0, nullptr, 0, nullptr};
  engine_call(&del);  // missing is fine
}

}  // namespace

int main(int argc, char **argv) try {
  std::string dir = argc > 1 ? argv[1] : ".";
  std::string dbf = dir + "/CITIES.DBF", ix3 = dir + "/CITIES.IX3";
  Session session;
  remove_file(dbf);
  remove_file(ix3);

  std::vector<XbFieldDescriptor> fields = {field("CITY", 'C', 16), field("PEOPLE", 'N', 8)};
  CreateDataPack create{CREATE_DATA_XB, 0, dbf.c_str(), static_cast<int32_t>(fields.size()),
                        fields.data(), XB_FILE_ID_PLAIN};
  call("CREATE_DATA_XB", create);
  OpenDataPack open_data{OPEN_DATA_XB, 0, 0, dbf.c_str(), XB_OPEN_EXCLUSIVE};
  call("OPEN_DATA_XB", open_data);

  // Sort function 5 orders the keys as signed 32-bit numbers built from the PEOPLE field.
  CreateIndexPack create_index{CREATE_INDEX_XB, 0, ix3.c_str(), "PEOPLE", open_data.handle,
                               XB_SORT_INT32 | XB_SORT_DUPLICATES, 0, 0, nullptr, XB_NODE_1024};
  call("CREATE_INDEX_XB", create_index);
  OpenIndexPack open_index{OPEN_INDEX_XB, 0, 0, ix3.c_str(), XB_OPEN_EXCLUSIVE,
                           open_data.handle};
  call("OPEN_INDEX_XB", open_index);

  struct City { const char *name; long people; };
  const City cities[] = {{"Lisbon", 545000}, {"Porto", 232000}, {"Braga", 193000},
                         {"Faro", 61000}, {"Evora", 61000}};
  for (const City &c : cities) {
    char record[1 + 16 + 8 + 1];
    std::snprintf(record, sizeof record, "%c%-16s%8ld", XB_RECORD_ACTIVE, c.name, c.people);
    AccessPack add{ADD_RECORD_XB, 0, open_data.handle, 0, record, nullptr, nullptr};
    call("ADD_RECORD_XB", add);
    // With duplicates allowed the caller picks the enumerator in the key's last two bytes:
    // count up from 0 until the store finds the key free.
    uint8_t key[XB_MAX_KEY_LENGTH];
    AccessPack build{BUILD_KEY_XB, 0, open_index.handle, 0, record, key, nullptr};
    call("BUILD_KEY_XB", build);
    for (int enumerator = 0;; ++enumerator) {
      key[4] = static_cast<uint8_t>(enumerator >> 8);
      key[5] = static_cast<uint8_t>(enumerator);
      AccessPack store{STORE_KEY_XB, 0, open_index.handle, add.recno, nullptr, key, nullptr};
      if (call("STORE_KEY_XB", store, XB_KEY_EXISTS) == XB_OK) break;
    }
  }

  // Largest first: LAST_KEY_XB, then PREV_KEY_XB until 8504.
  uint8_t key[XB_MAX_KEY_LENGTH];
  AccessPack step{LAST_KEY_XB, 0, open_index.handle, 0, nullptr, key, nullptr};
  while (call("walk", step, XB_START_OF_INDEX) == XB_OK) {
    char record[1 + 16 + 8];
    AccessPack get{GET_RECORD_XB, 0, open_data.handle, step.recno, record, nullptr, nullptr};
    call("GET_RECORD_XB", get);
    std::printf("%.16s %.8s\n", record + 1, record + 17);
    step.func = PREV_KEY_XB;
  }

  HandlePack close_index{CLOSE_INDEX_XB, 0, open_index.handle, 0};
  call("CLOSE_INDEX_XB", close_index);
  HandlePack close_data{CLOSE_DATA_XB, 0, open_data.handle, 0};
  call("CLOSE_DATA_XB", close_data);
  return 0;
} catch (const std::exception &e) {
  std::fprintf(stderr, "quickstart_cpp: %s\n", e.what());
  return 1;
}
