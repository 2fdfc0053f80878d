// SPDX-License-Identifier: MIT
#include "errors.h"

namespace kavri::tool {

// Both functions walk kExitMeanings, MeaningOf skipping rows that span a range, so status 5 gives
// nullptr although the 1 to 21 row covers it.
const ExitMeaning* MeaningOf(int exit_status) {
  for (const ExitMeaning& meaning : kExitMeanings) {
    if (meaning.first == exit_status && meaning.last == exit_status) return &meaning;
  }
  return nullptr;
}

std::string ExitTableText() {
  std::string out = "Exit status:\n";
  for (const ExitMeaning& meaning : kExitMeanings) {
    std::string statuses = std::to_string(meaning.first);
    if (meaning.last != meaning.first) statuses += " to " + std::to_string(meaning.last);
    // Pads to nine columns; longer status text would underflow the count.
    out += "  " + statuses + std::string(9 - statuses.size(), ' ') + meaning.text + "\n";
  }
  return out;
}

}  // namespace kavri::tool
