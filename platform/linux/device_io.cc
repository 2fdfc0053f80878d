// SPDX-License-Identifier: MIT
// DeviceIoControl: one synchronous request on a driver handle's link of the
// calling thread (driver_file.h).
#include "driver_file.h"
#include "seam/win32.h"
#include "transport/message_format.h"
#include "win32_errors.h"

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                            LPDWORD returned, LPOVERLAPPED overlapped) {
  namespace platform = kavri::platform;
  auto driver = platform::Lookup<platform::DriverFile>(device);
  if (!driver) return FALSE;
  // Only synchronous requests; the count of returned bytes is where a
  // synchronous request reports it, so it must be there.
  if (overlapped != nullptr || returned == nullptr || in_size > kavri::protocol::kMaxPayload ||
      out_size > kavri::protocol::kMaxPayload || (in_size != 0 && in == nullptr) || (out_size != 0 && out == nullptr)) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return driver->Call(code, in, in_size, out, out_size, returned) ? TRUE : FALSE;
}
