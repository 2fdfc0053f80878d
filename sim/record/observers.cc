// SPDX-License-Identifier: MIT
#include "record/observers.h"

#include <stdexcept>

namespace kavri::sim {

void Observers::StartRecord(const std::string& path, Driver& driver) {
  if (path.empty()) return;
  // Recorder::Start reports failure as text, so any nonempty result is turned into the exception
  // the callers get.
  const std::string error = recorder_.Start(path, driver);
  if (!error.empty()) throw std::runtime_error(error);
}

}  // namespace kavri::sim
