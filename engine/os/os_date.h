// Today's date on the local clock, as the data files' headers record the day of their last
// update.
#pragma once

namespace tavrin {

struct OsDate {
  int years_since_1900;
  int month;  // 1 to 12
  int day;    // 1 to 31
};
OsDate os_local_date();

}  // namespace tavrin
