// SPDX-License-Identifier: MIT
// The card memory window of an open device, and the copies through it.
#include "memory/window.h"

#include <stdint.h>

#include "connection/connection.h"
#include "kavrimod.h"
#include "memory/card_access.h"
#include "protocol/wire_format.h"

namespace kavri {
namespace {

namespace GetMemorySizeIn = protocol::GetMemorySizeIn;
namespace GetMemorySizeOut = protocol::GetMemorySizeOut;
namespace GetPhysicalMemoryIn = protocol::GetPhysicalMemoryIn;
namespace GetPhysicalMemoryOut = protocol::GetPhysicalMemoryOut;
static_assert(kGetPhysicalMemory.in_size == kGetMemorySize.in_size &&
              kGetPhysicalMemory.out_size == kGetMemorySize.out_size &&
              GetPhysicalMemoryIn::kHandle.offset == GetMemorySizeIn::kHandle.offset &&
              GetPhysicalMemoryOut::kAddress.offset == GetMemorySizeOut::kSize.offset);

// Both window requests carry the device handle alone and answer with one
// word behind the reply status; the word is stored only when the result is 0.
int32_t QueryWindow(const RequestShape& shape, uint32_t handle, uint32_t* value) {
  uint8_t in[kGetMemorySize.in_size];
  uint8_t out[kGetMemorySize.out_size] = {};
  wire::Store32(in + GetMemorySizeIn::kHandle.offset, handle);
  const int32_t result = SendRequest(shape, in, out);
  if (result != KAVRI_STATUS_SUCCESS) return result;
  *value = wire::Load32(out + GetMemorySizeOut::kSize.offset);
  return KAVRI_STATUS_SUCCESS;
}

}  // namespace

namespace memory {

int32_t WindowBase(uint32_t handle, uint32_t* base) { return QueryWindow(kGetPhysicalMemory, handle, base); }

int32_t WindowSize(uint32_t handle, uint32_t* size) { return QueryWindow(kGetMemorySize, handle, size); }

}  // namespace memory
}  // namespace kavri

extern "C" {

KAVRI_EXPORT int32_t KAVRI_CALL KavriGetPhysMem(uint32_t handle, uint32_t* base) {
  if (int32_t status = kavri::ConnectionStatus(); status != 0) return status;
  return kavri::memory::WindowBase(handle, base);
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriGetMemSize(uint32_t handle, uint32_t* size) {
  if (int32_t status = kavri::ConnectionStatus(); status != 0) return status;
  return kavri::memory::WindowSize(handle, size);
}

KAVRI_EXPORT void KAVRI_CALL KavriReadPhysMem(uint32_t base, uint32_t offset, void* dest, uint32_t length) {
  using namespace kavri::memory;
  CopyFromCard<VolatileCardAccess>(CardAddress(base, offset), static_cast<uint8_t*>(dest), length);
}

KAVRI_EXPORT void KAVRI_CALL KavriWritePhysMem(uint32_t base, uint32_t offset, const void* src, uint32_t length) {
  using namespace kavri::memory;
  CopyToCard<VolatileCardAccess>(CardAddress(base, offset), static_cast<const uint8_t*>(src), length);
}

}  // extern "C"
