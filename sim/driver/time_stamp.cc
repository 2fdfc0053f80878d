// SPDX-License-Identifier: MIT
#include "driver/time_stamp.h"

#include <time.h>

#include <cstdio>

namespace kavri::sim {

// Splits the moment into whole seconds, which gmtime_r turns into a UTC date, and a microsecond
// rest, which must not be negative when printed.
std::string TimeStamp(std::chrono::system_clock::time_point when) {
  using std::chrono::duration_cast;
  const auto since = when.time_since_epoch();
  const auto seconds = duration_cast<std::chrono::seconds>(since);
  // The cast to seconds rounds toward zero: 0.25 s before 1970 gives 0 seconds and -250000 micros,
  // which become second -1 and 750000, printed as 23:59:59.750000.
  auto micros = duration_cast<std::chrono::microseconds>(since - seconds).count();
  time_t whole = static_cast<time_t>(seconds.count());
  if (micros < 0) {  // before 1970: the fraction counts up from the second below
    micros += 1000000;
    --whole;
  }
  struct tm utc = {};
  gmtime_r(&whole, &utc);
  char text[40];
  const int n =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                    utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(micros));
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace kavri::sim
