// SPDX-License-Identifier: MIT
// The device record and the device snapshot as byte layouts.
//
// The offsets are those of the public header; this header gives them typed
// names for the core and checks that the fields lie end to end, that the
// record is 234 bytes, the snapshot 1874 and the register device request the
// record's first 222. Every field is little-endian and byte-packed, so most
// lie at odd offsets: read and write them only through wire::Load/Store.
#ifndef KAVRIMOD_SRC_REGISTRY_RECORD_LAYOUT_H_
#define KAVRIMOD_SRC_REGISTRY_RECORD_LAYOUT_H_

#include <stddef.h>
#include <stdint.h>

#include "connection/request_shapes.h"
#include "kavrimod.h"
#include "protocol/wire_format.h"

namespace kavri::registry {

inline constexpr uint32_t kMaxDevices = KAVRI_MAX_DEVICES;
inline constexpr uint32_t kMaxPorts = KAVRI_MAX_PORTS;

// Within a device record.
inline constexpr size_t kNameOffset = KAVRI_RECORD_NAME_OFFSET;
inline constexpr size_t kBusOffset = KAVRI_RECORD_BUS_OFFSET;
inline constexpr size_t kSlotOffset = KAVRI_RECORD_SLOT_OFFSET;
inline constexpr size_t kIrqOffset = KAVRI_RECORD_IRQ_OFFSET;
inline constexpr size_t kMemSizeOffset = KAVRI_RECORD_MEM_SIZE_OFFSET;
inline constexpr size_t kPhysAddrOffset = KAVRI_RECORD_PHYS_ADDR_OFFSET;
inline constexpr size_t kPortsInUseOffset = KAVRI_RECORD_PORTS_IN_USE_OFFSET;
inline constexpr size_t kPortsOffset = KAVRI_RECORD_PORTS_OFFSET;
inline constexpr size_t kIdOffset = KAVRI_RECORD_ID_OFFSET;
inline constexpr size_t kOpenFlagOffset = KAVRI_RECORD_OPEN_FLAG_OFFSET;
inline constexpr size_t kProcessIdOffset = KAVRI_RECORD_PROCESS_ID_OFFSET;
inline constexpr size_t kLinAddrOffset = KAVRI_RECORD_LIN_ADDR_OFFSET;
inline constexpr size_t kRecordSize = KAVRI_RECORD_SIZE;

// Within a device snapshot.
inline constexpr size_t kCountOffset = KAVRI_SNAPSHOT_COUNT_OFFSET;
inline constexpr size_t kRecordsOffset = KAVRI_SNAPSHOT_RECORDS_OFFSET;
inline constexpr size_t kSnapshotSize = KAVRI_SNAPSHOT_SIZE;

// The slot that the library registers.
inline constexpr uint16_t kRegisteredSlot = 0xFFFF;

// Each field begins at the byte that follows the previous one.
static_assert(kNameOffset == 0);
static_assert(kBusOffset == kNameOffset + KAVRI_NAME_FIELD_SIZE);
static_assert(KAVRI_NAME_FIELD_SIZE == wire::kNameFieldSize);
static_assert(kSlotOffset == kBusOffset + 4);
static_assert(kIrqOffset == kSlotOffset + 2);
static_assert(kMemSizeOffset == kIrqOffset + 2);
static_assert(kPhysAddrOffset == kMemSizeOffset + 4);
static_assert(kPortsInUseOffset == kPhysAddrOffset + 4);
static_assert(kPortsOffset == kPortsInUseOffset + 4);
static_assert(kIdOffset == kPortsOffset + 4 * size_t{kMaxPorts});
static_assert(kOpenFlagOffset == kIdOffset + KAVRI_ID_FIELD_SIZE);
static_assert(kProcessIdOffset == kOpenFlagOffset + 4);
static_assert(kLinAddrOffset == kProcessIdOffset + 4);
static_assert(kRecordSize == kLinAddrOffset + 4);
static_assert(kRecordSize == 234);

static_assert(kCountOffset == 0);
static_assert(kRecordsOffset == kCountOffset + 2);
static_assert(kSnapshotSize == kRecordsOffset + kMaxDevices * kRecordSize);
static_assert(kSnapshotSize == 1874);

// The requests of this subsystem carry these layouts.
static_assert(kRegisterDevice.in_size == kOpenFlagOffset);
static_assert(kRegisterDevice.in_size == 222);
static_assert(protocol::MakeDeviceSnapshotOut::kSnapshot.size == kSnapshotSize);
static_assert(protocol::DiscardDeviceIn::kName.size == wire::kNameFieldSize);
static_assert(protocol::RenameDeviceIn::kName.size == wire::kNameFieldSize &&
              protocol::RenameDeviceIn::kNewName.size == wire::kNameFieldSize);
static_assert(protocol::OpenDeviceIn::kName.size == wire::kNameFieldSize);

}  // namespace kavri::registry

#endif  // KAVRIMOD_SRC_REGISTRY_RECORD_LAYOUT_H_
