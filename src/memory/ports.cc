// Port reads and writes, each one request to the driver.
#include <stdint.h>
#include <string.h>

#include "connection/connection.h"
#include "kavrimod.h"
#include "wire/wire_format.h"

namespace kavri {
namespace {

// Read port: handle at 0, port number at 4, width at 6 (unaligned); the reply
// carries the value in the first `width` bytes of its data field at 4.
// Write port: the same three fields, then a 4-byte data field at 10.
constexpr uint32_t kHandleOffset = 0;
constexpr uint32_t kPortOffset = 4;
constexpr uint32_t kWidthOffset = 6;
constexpr uint32_t kWriteDataOffset = 10;
constexpr uint32_t kReplyDataOffset = 4;

static_assert(kReadPort.in_size == kWidthOffset + 4 && kReadPort.out_size == kReplyDataOffset + 4);
static_assert(kWritePort.in_size == kWriteDataOffset + 4 && kWritePort.out_size == 4);

bool ValidWidth(uint32_t width) { return width == 1 || width == 2 || width == 4; }

void StorePortAccess(uint8_t* in, uint32_t handle, uint16_t port, uint32_t width) {
  wire::Store32(in + kHandleOffset, handle);
  wire::Store16(in + kPortOffset, port);
  wire::Store32(in + kWidthOffset, width);
}

}  // namespace
}  // namespace kavri

extern "C" {

KAVRI_EXPORT int32_t KAVRI_CALL KavriReadPort(uint32_t handle, uint16_t port, uint32_t width, void* dest) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  if (!ValidWidth(width)) return KAVRI_STATUS_ILLEGAL_CALL;
  uint8_t in[kReadPort.in_size];
  uint8_t out[kReadPort.out_size] = {};
  StorePortAccess(in, handle, port, width);
  const int32_t result = SendRequest(kReadPort, in, out);
  if (result != KAVRI_STATUS_SUCCESS) return result;
  memcpy(dest, out + kReplyDataOffset, width);
  return KAVRI_STATUS_SUCCESS;
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriWritePort(uint32_t handle, uint16_t port, uint32_t width, const void* src) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  if (!ValidWidth(width)) return KAVRI_STATUS_ILLEGAL_CALL;
  uint8_t in[kWritePort.in_size] = {};  // the data bytes behind the first `width` go as 0
  uint8_t out[kWritePort.out_size] = {};
  StorePortAccess(in, handle, port, width);
  memcpy(in + kWriteDataOffset, src, width);
  return SendRequest(kWritePort, in, out);
}

}  // extern "C"
