// SPDX-License-Identifier: MIT
// Port reads and writes, each one request to the driver.
#include <stdint.h>
#include <string.h>

#include "connection/connection.h"
#include "kavrimod.h"
#include "protocol/wire_format.h"

namespace kavri {
namespace {

namespace ReadPortIn = protocol::ReadPortIn;
namespace ReadPortOut = protocol::ReadPortOut;
namespace WritePortIn = protocol::WritePortIn;

// Read port and write port begin with the same three fields.
static_assert(ReadPortIn::kHandle.offset == WritePortIn::kHandle.offset &&
              ReadPortIn::kPort.offset == WritePortIn::kPort.offset &&
              ReadPortIn::kWidth.offset == WritePortIn::kWidth.offset);

// Fills the leading fields of both port requests. The read port offsets serve the write request
// too, which holds only while the assertion above does; a layout change that parts them stops the
// build.
void StorePortAccess(uint8_t* in, uint32_t handle, uint16_t port, uint32_t width) {
  wire::Store32(in + ReadPortIn::kHandle.offset, handle);
  wire::Store16(in + ReadPortIn::kPort.offset, port);
  wire::Store32(in + ReadPortIn::kWidth.offset, width);
}

}  // namespace
}  // namespace kavri

extern "C" {

// Stores exactly `width` bytes at `dest`, and only on success; on any earlier return the caller's
// buffer keeps its old contents.
KAVRI_EXPORT int32_t KAVRI_CALL KavriReadPort(uint32_t handle, uint16_t port, uint32_t width, void* dest) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  // Must come before the copy below, because `width` is also the byte count of that memcpy out of
  // the fixed-size reply.
  if (!protocol::ValidPortWidth(width)) return KAVRI_STATUS_ILLEGAL_CALL;
  uint8_t in[kReadPort.in_size];
  uint8_t out[kReadPort.out_size] = {};
  StorePortAccess(in, handle, port, width);
  const int32_t result = SendRequest(kReadPort, in, out);
  if (result != KAVRI_STATUS_SUCCESS) return result;
  memcpy(dest, out + ReadPortOut::kData.offset, width);
  return KAVRI_STATUS_SUCCESS;
}

// Reads `width` bytes from `src`, but only after the connection and width checks pass, so a
// refused call never touches `src`.
KAVRI_EXPORT int32_t KAVRI_CALL KavriWritePort(uint32_t handle, uint16_t port, uint32_t width, const void* src) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  if (!protocol::ValidPortWidth(width)) return KAVRI_STATUS_ILLEGAL_CALL;
  uint8_t in[kWritePort.in_size] = {};  // the data bytes behind the first `width` go as 0
  uint8_t out[kWritePort.out_size] = {};
  StorePortAccess(in, handle, port, width);
  // The bytes go in the caller's memory order, with no conversion through an integer: a width of
  // 2, if accepted, copies src[0] and src[1] to the start of the data field.
  memcpy(in + WritePortIn::kData.offset, src, width);
  return SendRequest(kWritePort, in, out);
}

}  // extern "C"
