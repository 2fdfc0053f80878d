// SPDX-License-Identifier: MIT
#include "driver/ports.h"

namespace kavri::sim {

// Holds a device's port numbers and one latched byte for each, at the same index. Read and Write
// first have Cover resolve every port of the access, then copy bytes, so an access happens whole
// or not at all. IndexOf returns kMaxPorts for an absent port, which works only while count_ does
// not exceed it.
PortBank::PortBank(const uint32_t* numbers, uint32_t count) : count_(count) {
  for (uint32_t i = 0; i < count; ++i) numbers_[i] = numbers[i];
}

uint32_t PortBank::IndexOf(uint32_t port) const {
  for (uint32_t i = 0; i < count_; ++i) {
    if (numbers_[i] == port) return i;
  }
  return kMaxPorts;
}

bool PortBank::Has(uint32_t port) const { return IndexOf(port) < kMaxPorts; }

bool PortBank::Cover(uint16_t port, uint32_t width, uint32_t* indexes) const {
  for (uint32_t k = 0; k < width; ++k) {
    // Widened before adding, so 0xFFFF + 1 is 0x10000, not port 0.
    indexes[k] = IndexOf(static_cast<uint32_t>(port) + k);
    if (indexes[k] == kMaxPorts) return false;
  }
  return true;
}

bool PortBank::Read(uint16_t port, uint32_t width, uint8_t* data) const {
  uint32_t indexes[4];
  if (!Cover(port, width, indexes)) return false;
  for (uint32_t k = 0; k < width; ++k) data[k] = latches_[indexes[k]];
  return true;
}

bool PortBank::Write(uint16_t port, uint32_t width, const uint8_t* data) {
  uint32_t indexes[4];
  if (!Cover(port, width, indexes)) return false;
  for (uint32_t k = 0; k < width; ++k) latches_[indexes[k]] = data[k];
  return true;
}

}  // namespace kavri::sim
