/*
 * Builds the descriptor table from a constant field list, working on a local copy so that a
 * variant never alters the list for later callers.
 */
#include "employee_table.h"

namespace demo {

namespace {

const FieldSpec kEmployeeFields[kEmployeeFieldCount] = {{"SSN", 'C', 9, 0},
                                                        {"LNAME", 'C', 16, 0},
                                                        {"FNAME", 'C', 16, 0},
                                                        {"HIRED", 'D', 8, 0},
                                                        {"DEPT", 'C', 6, 0}};

}  // namespace

void fill_employee_fields(uint8_t *table, const FieldVariant *variant) {
  FieldSpec fields[kEmployeeFieldCount];
  for (int i = 0; i < kEmployeeFieldCount; ++i) fields[i] = kEmployeeFields[i];
  // Indexes the copy directly, so slot must lie between 0 and 4.
  if (variant != nullptr) fields[variant->slot] = variant->field;
  fill_field_table(table, fields, kEmployeeFieldCount);
}

}  // namespace demo
