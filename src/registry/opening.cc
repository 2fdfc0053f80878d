// SPDX-License-Identifier: MIT
// Opening, closing and controlling devices. The device handle is
// the driver's; the library passes it on unchanged and keeps no copy.
#include <stdint.h>

#include "connection/connection.h"
#include "kavrimod.h"
#include "memory/closes.h"
#include "seam/win32.h"
#include "protocol/wire_format.h"

extern "C" {

// Asks the driver for a device by name. `*handle` is written only when the result is success, so
// after a failure the caller must not take its value for a handle.
KAVRI_EXPORT int32_t KAVRI_CALL KavriOpenDevice(const char* name, uint32_t* handle) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  uint8_t in[kOpenDevice.in_size] = {};
  wire::StoreNameField(in + protocol::OpenDeviceIn::kName.offset, name);
  // The request names the calling process, taken afresh on each call.
  wire::Store32(in + protocol::OpenDeviceIn::kPid.offset, GetCurrentProcessId());
  uint8_t out[kOpenDevice.out_size] = {};
  const int32_t result = SendRequest(kOpenDevice, in, out);
  if (result != KAVRI_STATUS_SUCCESS) return result;
  *handle = wire::Load32(out + protocol::OpenDeviceOut::kHandle.offset);
  return KAVRI_STATUS_SUCCESS;
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriCloseDevice(uint32_t handle) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  uint8_t in[kCloseDevice.in_size] = {};
  wire::Store32(in + protocol::CloseDeviceIn::kHandle.offset, handle);
  uint8_t out[kCloseDevice.out_size] = {};
  // Waits polling the device's window learn that it may be revoked under them.
  memory::BeginClose(handle);
  const int32_t result = SendRequest(kCloseDevice, in, out);
  memory::EndClose(handle);
  return result;
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriControlDevice(uint32_t handle, int32_t value) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  uint8_t in[kControlDevice.in_size] = {};
  wire::Store32(in + protocol::ControlDeviceIn::kHandle.offset, handle);
  // The request field is an unsigned word, so the cast carries the sign as its bit pattern: -1 is
  // sent as 0xFFFFFFFF.
  wire::Store32(in + protocol::ControlDeviceIn::kValue.offset, static_cast<uint32_t>(value));
  uint8_t out[kControlDevice.out_size] = {};
  // Nothing is read from `out` here; the caller gets only the status.
  return SendRequest(kControlDevice, in, out);
}

}  // extern "C"
