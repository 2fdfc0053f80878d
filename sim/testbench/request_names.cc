// SPDX-License-Identifier: MIT
#include "testbench/request_names.h"

#include <algorithm>

#include "testbench/status_names.h"
#include "driver/driver.h"

namespace kavri::sim {

std::optional<uint32_t> RequestCode(const std::string& text) {
  std::string name = text;
  std::replace(name.begin(), name.end(), '-', '_');
  if (std::optional<uint32_t> code = Driver::CodeNamed(name)) return code;
  const std::optional<uint32_t> value = NumberOf(text);
  if (!value || Driver::ShapeOf(*value) == nullptr) return std::nullopt;
  return value;
}

}  // namespace kavri::sim
