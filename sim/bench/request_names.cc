#include "bench/request_names.h"

#include <cstdio>

#include "bench/status_names.h"
#include "connection/request_codes.h"

namespace kavri::sim {

namespace {

struct NamedRequest {
  const char* name;
  uint32_t code;
};

constexpr NamedRequest kNamedRequests[] = {
    {"check-version", kCheckVersion.code},    {"make-device-snapshot", kMakeDeviceSnapshot.code},
    {"trace-control", kTraceControl.code},    {"trace-get-data", kTraceGetData.code},
    {"process-detach", kProcessDetach.code},  {"register-device", kRegisterDevice.code},
    {"discard-device", kDiscardDevice.code},  {"open-device", kOpenDevice.code},
    {"close-device", kCloseDevice.code},      {"get-physical-memory", kGetPhysicalMemory.code},
    {"get-memory-size", kGetMemorySize.code}, {"read-port", kReadPort.code},
    {"write-port", kWritePort.code},          {"rename-device", kRenameDevice.code},
    {"control-device", kControlDevice.code},
};

}  // namespace

std::optional<uint32_t> RequestCode(const std::string& text) {
  for (const NamedRequest& request : kNamedRequests) {
    if (text == request.name) return request.code;
  }
  const std::optional<uint32_t> value = NumberOf(text);
  if (!value) return std::nullopt;
  for (const NamedRequest& request : kNamedRequests) {
    if (*value == request.code) return request.code;
  }
  return std::nullopt;
}

std::string RequestName(uint32_t code) {
  for (const NamedRequest& request : kNamedRequests) {
    if (code == request.code) return request.name;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", code);
  return hex;
}

}  // namespace kavri::sim
