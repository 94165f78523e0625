// The employee table the examples create: its field descriptors and where each field stands
// in a record. Most examples create it as it is; those whose table differs name the one field
// that takes the place of another.
#pragma once

#include <cstdint>

#include "engine_io.h"

namespace demo {

// SSN C 9, LNAME C 16, FNAME C 16, HIRED D 8, DEPT C 6: 56 bytes a record with the delete
// mark.
constexpr int kEmployeeFieldCount = 5;
constexpr int kEmployeeTableBytes = kEmployeeFieldCount * 32;
constexpr int kEmployeeRecordLength = 56;

// Slots of the table, in field order.
constexpr int kHiredSlot = 3;
constexpr int kDeptSlot = 4;

// Offsets of the fields in a record buffer (the delete mark is byte 0). A field put in the
// place of HIRED or DEPT starts where that field did.
constexpr int kSsnAt = 1;
constexpr int kLnameAt = 10;
constexpr int kFnameAt = 26;
constexpr int kHiredAt = 42;
constexpr int kDeptAt = 50;

// One field that stands in a slot of the table in place of the field there.
struct FieldVariant {
  int slot;
  FieldSpec field;
};

// Writes the employee table's descriptors into table (kEmployeeTableBytes); with a variant,
// its field takes the place of the one in its slot.
void fill_employee_fields(uint8_t *table, const FieldVariant *variant = nullptr);

}  // namespace demo
