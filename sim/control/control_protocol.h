// SPDX-License-Identifier: MIT
// What both ends of the control channel agree on: the protocol's name and
// version as the greeting gives them, and the classes of a refusal.
#ifndef KAVRIMOD_SIM_CONTROL_CONTROL_PROTOCOL_H_
#define KAVRIMOD_SIM_CONTROL_CONTROL_PROTOCOL_H_

#include <optional>
#include <string_view>
#include <utility>

namespace kavri::sim {

inline constexpr const char* kControlProtocolName = "kavrimod-control";
inline constexpr int kControlProtocolVersion = 2;

// The kinds of the monitor's events, as their "event" names them.
inline constexpr const char* kMonitorKinds[] = {
    "open",      "close",      "register", "discard",      "rename",       "control",
    "port-read", "port-write", "planted",  "process-gone", "memory-write",
};

// Why a request was refused: the "class" of a failed answer.
enum class ErrorClass {
  kInvalidRequest,  // not a JSON object, a missing, unknown or ill-typed argument
  kUnknownCommand,  // an "op" that names no command
  kNotFound,        // no such device, no port read waiting for that answer
  kRefused,         // a limit or a state of the simulator does not allow it
  kNoMemory,        // the simulator ran out of memory carrying it out
  kInternal,        // a fault of the simulator
};

inline constexpr std::pair<ErrorClass, const char*> kErrorClasses[] = {
    {ErrorClass::kInvalidRequest, "invalid-request"},
    {ErrorClass::kUnknownCommand, "unknown-command"},
    {ErrorClass::kNotFound, "not-found"},
    {ErrorClass::kRefused, "refused"},
    {ErrorClass::kNoMemory, "no-memory"},
    {ErrorClass::kInternal, "internal"},
};

constexpr const char* ErrorClassName(ErrorClass error_class) {
  for (const auto& [value, name] : kErrorClasses) {
    if (value == error_class) return name;
  }
  return "internal";
}

inline std::optional<ErrorClass> ErrorClassNamed(std::string_view name) {
  for (const auto& [value, text] : kErrorClasses) {
    if (name == text) return value;
  }
  return std::nullopt;
}

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_CONTROL_PROTOCOL_H_
