// SPDX-License-Identifier: MIT
// The I/O ports of one device.
//
// Every registered port number holds one byte, its latch, 0 at registration.
// An access of width w (1, 2 or 4) at port p covers the ports p to p + w - 1,
// as on the bus: byte k of the data goes to, or comes from, port p + k. The
// access is allowed only when every port it covers is registered for the
// device; otherwise nothing is read or written.
#ifndef KAVRIMOD_SIM_DRIVER_PORTS_H_
#define KAVRIMOD_SIM_DRIVER_PORTS_H_

#include <stdint.h>

#include <array>

namespace kavri::sim {

inline constexpr uint32_t kMaxPorts = 32;

class PortBank {
 public:
  PortBank() = default;

  // REQUIRES: count <= kMaxPorts; the numbers are distinct and 1 to 0xFFFF.
  PortBank(const uint32_t* numbers, uint32_t count);

  bool Has(uint32_t port) const;

  // A width-`width` access at `port`: true, with the bytes moved, when every
  // covered port is registered; false, with nothing moved, otherwise.
  // REQUIRES: width is 1, 2 or 4.
  bool Read(uint16_t port, uint32_t width, uint8_t* data) const;
  bool Write(uint16_t port, uint32_t width, const uint8_t* data);

 private:
  // The index of `port`, or kMaxPorts when it is not registered.
  uint32_t IndexOf(uint32_t port) const;
  // The indexes of ports port .. port + width - 1, false if one is missing.
  bool Cover(uint16_t port, uint32_t width, uint32_t* indexes) const;

  std::array<uint32_t, kMaxPorts> numbers_{};
  std::array<uint8_t, kMaxPorts> latches_{};
  uint32_t count_ = 0;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_PORTS_H_
