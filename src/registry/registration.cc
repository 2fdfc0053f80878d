// SPDX-License-Identifier: MIT
// Device registration: register, discard and rename a device.
// Each is one request; the library refuses only a port list of more than 32.
#include <stdint.h>

#include "connection/connection.h"
#include "kavrimod.h"
#include "registry/record_layout.h"
#include "protocol/wire_format.h"

extern "C" {

KAVRI_EXPORT int32_t KAVRI_CALL KavriRegisterDevice(const char* name, uint32_t phys_addr, uint32_t mem_size,
                                                    uint16_t irq, const uint32_t* ports) {
  using namespace kavri;
  using namespace kavri::registry;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  // The record's first 222 bytes; every byte not written below stays 0,
  // which also makes the id the empty text.
  uint8_t in[kRegisterDevice.in_size] = {};
  wire::StoreNameField(in + kNameOffset, name);
  wire::Store32(in + kBusOffset, 0);
  wire::Store16(in + kSlotOffset, kRegisteredSlot);
  wire::Store16(in + kIrqOffset, irq);
  wire::Store32(in + kMemSizeOffset, mem_size);
  wire::Store32(in + kPhysAddrOffset, phys_addr);
  uint32_t in_use = 0;
  if (ports != nullptr) {
    // The ending 0 is not stored; a 33rd port refuses the list before any
    // word after it is read.
    for (const uint32_t* port = ports; *port != 0; ++port) {
      if (in_use == kMaxPorts) return KAVRI_STATUS_TOO_MANY_PORTS;
      wire::Store32(in + kPortsOffset + 4 * size_t{in_use}, *port);
      ++in_use;
    }
  }
  wire::Store32(in + kPortsInUseOffset, in_use);
  uint8_t out[kRegisterDevice.out_size] = {};
  return SendRequest(kRegisterDevice, in, out);
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriDiscardDevice(const char* name) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  uint8_t in[kDiscardDevice.in_size] = {};
  wire::StoreNameField(in + protocol::DiscardDeviceIn::kName.offset, name);
  uint8_t out[kDiscardDevice.out_size] = {};
  return SendRequest(kDiscardDevice, in, out);
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriRenameDevice(const char* name, const char* new_name) {
  using namespace kavri;
  if (int32_t status = ConnectionStatus(); status != 0) return status;
  uint8_t in[kRenameDevice.in_size] = {};
  wire::StoreNameField(in + protocol::RenameDeviceIn::kName.offset, name);
  wire::StoreNameField(in + protocol::RenameDeviceIn::kNewName.offset, new_name);
  uint8_t out[kRenameDevice.out_size] = {};
  return SendRequest(kRenameDevice, in, out);
}

}  // extern "C"
