// SPDX-License-Identifier: MIT
#include "time_scale.h"

#include <errno.h>
#include <stdlib.h>

#include <climits>

namespace kavri::testing {

// Reads the factor from the environment at each call and multiplies time limits by it.
int TimeScale() {
  const char* text = getenv("KAVRI_TEST_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  errno = 0;
  const long factor = strtol(text, &end, 10);
  // INT_MAX / 3600000 is 596, so "596" is taken and "597" gives 1.
  if (errno != 0 || *end != '\0' || factor < 1 || factor > INT_MAX / 3600000) return 1;
  return static_cast<int>(factor);
}

std::chrono::milliseconds Scaled(int ms) { return std::chrono::milliseconds(static_cast<int64_t>(ms) * TimeScale()); }

}  // namespace kavri::testing
