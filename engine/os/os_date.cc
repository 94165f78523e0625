/*
 * Reads the system clock and converts it to a local calendar date.
 */
#include "os/os_date.h"

#include <ctime>

namespace tavrin {

OsDate os_local_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_mon counts from 0, so January becomes 1.
  return OsDate{local.tm_year, local.tm_mon + 1, local.tm_mday};
}

}  // namespace tavrin
