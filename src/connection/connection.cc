// SPDX-License-Identifier: MIT
#include "connection/connection.h"

#include "connection/status.h"
#include "protocol/wire_format.h"

namespace kavri {
namespace {

int32_t connection_status = KAVRI_STATUS_INTERNAL_ERROR;
HANDLE driver_handle = INVALID_HANDLE_VALUE;

}  // namespace

int32_t ConnectionStatus() { return connection_status; }

HANDLE DriverHandle() { return driver_handle; }

void SetConnection(int32_t status, HANDLE driver) {
  connection_status = status;
  driver_handle = driver;
}

int32_t SendRequest(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size) {
  DWORD returned = 0;
  // METHOD_BUFFERED requests never write through the input pointer; the
  // platform signature simply does not say so.
  if (!DeviceIoControl(driver_handle, code, const_cast<uint8_t*>(in), in_size, out, out_size, &returned, nullptr)) {
    return StatusFromLastError();
  }
  return wire::LoadS32(out + protocol::kReplyStatus.offset);
}

}  // namespace kavri
