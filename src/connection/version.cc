// SPDX-License-Identifier: MIT
// The version handshake.
#include <stdint.h>

#include "connection/connection.h"
#include "kavrimod.h"
#include "protocol/wire_format.h"

// Checks versions at two levels: the driver judges the library's own version, and the library then
// judges the caller's against a fixed range.
extern "C" KAVRI_EXPORT int32_t KAVRI_CALL KavriCheckVersion(uint32_t client_version, char* text, uint32_t length) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  uint8_t in[kCheckVersion.in_size];
  uint8_t out[kCheckVersion.out_size] = {};
  wire::Store32(in + protocol::CheckVersionIn::kVersion.offset, KAVRI_LIBRARY_VERSION);
  const int32_t result = SendRequest(kCheckVersion, in, out);
  // The text is copied before the client check, so a caller refused for its own version still
  // receives it.
  if (result == KAVRI_STATUS_SUCCESS || result == KAVRI_STATUS_DRIVER_VERSION_ERROR) {
    const uint32_t n = length < KAVRI_VERSION_TEXT_MAX ? length : KAVRI_VERSION_TEXT_MAX;
    // With a length of 0, `text` is never touched and may be null.
    if (n != 0) wire::BoundedCopy(reinterpret_cast<uint8_t*>(text), reinterpret_cast<const char*>(out + protocol::CheckVersionOut::kText.offset), n);
  }
  // A driver failure takes precedence over an unsuitable client version.
  if (result == KAVRI_STATUS_SUCCESS &&
      (client_version < KAVRI_CLIENT_VERSION_MIN || client_version > KAVRI_CLIENT_VERSION_MAX)) {
    return KAVRI_STATUS_VERSION_ERROR;
  }
  return result;
}
