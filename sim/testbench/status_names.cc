// SPDX-License-Identifier: MIT
#include "testbench/status_names.h"

#include <cstdlib>

#include "kavrimod.h"
#include "protocol/win32_errors.h"

namespace kavri::sim {

namespace {

struct NamedStatus {
  int32_t code;
  const char* name;
  const char* text;
};

constexpr NamedStatus kStatuses[] = {
#define KAVRI_SIM_STATUS_(code, name, text) {code, #name, text},
    KAVRI_STATUS_TABLE(KAVRI_SIM_STATUS_)
#undef KAVRI_SIM_STATUS_
};


}  // namespace

std::optional<uint32_t> NumberOf(const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = text.substr(hex ? 2 : 0);
  if (digits.empty() || digits.size() > (hex ? 8 : 10)) return std::nullopt;
  for (char c : digits) {
    if (!(c >= '0' && c <= '9') && !(hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))) return std::nullopt;
  }
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<int32_t> StatusCode(const std::string& text) {
  const std::string name = text.rfind("KAVRI_STATUS_", 0) == 0 ? text.substr(13) : text;
  for (const NamedStatus& status : kStatuses) {
    if (name == status.name) return status.code;
  }
  const std::optional<uint32_t> number = NumberOf(text);
  if (number && *number <= INT32_MAX) return static_cast<int32_t>(*number);
  return std::nullopt;
}

std::string StatusText(int32_t status) {
  for (const NamedStatus& named : kStatuses) {
    if (status == named.code) return named.text;
  }
  return "status " + std::to_string(status);
}

std::optional<uint32_t> Win32ErrorCode(const std::string& text) {
  for (const win32::NamedError& error : win32::kErrors) {
    if (error.value != 0 && text == error.name) return error.value;
  }
  const std::optional<uint32_t> number = NumberOf(text);
  if (number && *number != 0) return number;
  return std::nullopt;
}

}  // namespace kavri::sim
