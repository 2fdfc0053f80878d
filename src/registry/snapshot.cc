// SPDX-License-Identifier: MIT
// The device snapshot: one request that copies the driver's device
// table into the caller's buffer, and the thirteen readers of that buffer.
//
// The readers never look at the connection and never write. Besides the
// device index test against the count, they bound the index by 8 and a port
// index by 32, so that a buffer of a caller's own making (a count of 200,
// ports in use of 1000) never makes them touch a byte outside the 1874-byte
// snapshot; the failure values stay the documented ones. Each reader loads
// only the count, the field it tests and the field it reads, byte by byte.
#include <stdint.h>
#include <string.h>

#include "connection/connection.h"
#include "kavrimod.h"
#include "registry/record_layout.h"
#include "protocol/wire_format.h"

namespace kavri::registry {
namespace {

constexpr uint32_t kFailure32 = 0xFFFFFFFFu;
constexpr uint16_t kFailure16 = 0xFFFF;

// Record [device] of the snapshot, or null when the device index fails: it
// must be below the count and below 8.
const uint8_t* FindRecord(const void* snapshot, uint32_t device) {
  const auto* bytes = static_cast<const uint8_t*>(snapshot);
  const uint32_t count = wire::Load16(bytes + kCountOffset);
  if (device >= count || device >= kMaxDevices) return nullptr;
  return bytes + kRecordsOffset + kRecordSize * device;
}

uint32_t Field32(const void* snapshot, uint32_t device, size_t offset) {
  const uint8_t* record = FindRecord(snapshot, device);
  return record == nullptr ? kFailure32 : wire::Load32(record + offset);
}

// A field that has a meaning only while the device is open.
uint32_t OpenField32(const void* snapshot, uint32_t device, size_t offset) {
  const uint8_t* record = FindRecord(snapshot, device);
  if (record == nullptr || wire::Load32(record + kOpenFlagOffset) == 0) return kFailure32;
  return wire::Load32(record + offset);
}

}  // namespace
}  // namespace kavri::registry

extern "C" {

KAVRI_EXPORT int32_t KAVRI_CALL KavriMakeDeviceSnapshot(void* snapshot) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  const uint8_t in[kMakeDeviceSnapshot.in_size] = {};  // always 0
  uint8_t out[kMakeDeviceSnapshot.out_size] = {};
  const int32_t result = SendRequest(kMakeDeviceSnapshot, in, out);
  if (result != KAVRI_STATUS_SUCCESS) return result;
  // All of it, whatever the count.
  constexpr protocol::Field kSnapshot = protocol::MakeDeviceSnapshotOut::kSnapshot;
  static_assert(kSnapshot.size == registry::kSnapshotSize);
  memcpy(snapshot, out + kSnapshot.offset, kSnapshot.size);
  return KAVRI_STATUS_SUCCESS;
}

KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceCount(const void* snapshot) {
  return kavri::wire::Load16(static_cast<const uint8_t*>(snapshot) + kavri::registry::kCountOffset);
}

KAVRI_EXPORT const char* KAVRI_CALL KavriGetDeviceName(const void* snapshot, uint32_t device) {
  using namespace kavri::registry;
  const uint8_t* record = FindRecord(snapshot, device);
  return record == nullptr ? nullptr : reinterpret_cast<const char*>(record + kNameOffset);
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriGetDeviceBus(const void* snapshot, uint32_t device) {
  using namespace kavri::registry;
  return static_cast<int32_t>(Field32(snapshot, device, kBusOffset));
}

KAVRI_EXPORT uint16_t KAVRI_CALL KavriGetDeviceSlot(const void* snapshot, uint32_t device) {
  using namespace kavri::registry;
  const uint8_t* record = FindRecord(snapshot, device);
  return record == nullptr ? kFailure16 : kavri::wire::Load16(record + kSlotOffset);
}

KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceIrq(const void* snapshot, uint32_t device) {
  using namespace kavri::registry;
  const uint8_t* record = FindRecord(snapshot, device);
  return record == nullptr ? kFailure32 : kavri::wire::Load16(record + kIrqOffset);
}

KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceMemSize(const void* snapshot, uint32_t device) {
  using namespace kavri::registry;
  return Field32(snapshot, device, kMemSizeOffset);
}

KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDevicePhysAddr(const void* snapshot, uint32_t device) {
  using namespace kavri::registry;
  return Field32(snapshot, device, kPhysAddrOffset);
}

KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDevicePortsInUse(const void* snapshot, uint32_t device) {
  using namespace kavri::registry;
  return Field32(snapshot, device, kPortsInUseOffset);
}

KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDevicePort(const void* snapshot, uint32_t device, uint32_t port) {
  using namespace kavri::registry;
  const uint8_t* record = FindRecord(snapshot, device);
  if (record == nullptr) return kFailure32;
  const uint32_t in_use = kavri::wire::Load32(record + kPortsInUseOffset);
  if (port >= in_use || port >= kMaxPorts) return kFailure32;
  return kavri::wire::Load32(record + kPortsOffset + 4 * size_t{port});
}

KAVRI_EXPORT const char* KAVRI_CALL KavriGetDeviceId(const void* snapshot, uint32_t device) {
  using namespace kavri::registry;
  const uint8_t* record = FindRecord(snapshot, device);
  return record == nullptr ? nullptr : reinterpret_cast<const char*>(record + kIdOffset);
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriIsDeviceOpen(const void* snapshot, uint32_t device) {
  using namespace kavri::registry;
  const uint8_t* record = FindRecord(snapshot, device);
  return record == nullptr ? 0 : kavri::wire::LoadS32(record + kOpenFlagOffset);
}

KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceProcessId(const void* snapshot, uint32_t device) {
  using namespace kavri::registry;
  return OpenField32(snapshot, device, kProcessIdOffset);
}

KAVRI_EXPORT uint32_t KAVRI_CALL KavriGetDeviceLinAddr(const void* snapshot, uint32_t device) {
  using namespace kavri::registry;
  return OpenField32(snapshot, device, kLinAddrOffset);
}

}  // extern "C"
