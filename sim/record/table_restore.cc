// SPDX-License-Identifier: MIT
#include "record/table_restore.h"

#include <stdexcept>
#include <string>

#include "kavrimod.h"

namespace kavri::sim {

namespace {

constexpr Peer kRestorer{0, 0};
constexpr uint32_t kPortNumber = protocol::WritePortIn::kPort.offset;
constexpr uint32_t kPortWidth = protocol::WritePortIn::kWidth.offset;
constexpr uint32_t kPortData = protocol::WritePortIn::kData.offset;

// Opens the device named by a registration for `peer`; returns the handle.
uint32_t Open(Driver& driver, const Peer& peer, const uint8_t* name, uint32_t address) {
  std::vector<uint8_t> in(protocol::kOpenDevice.in_size, 0);
  std::copy(name, name + KAVRI_NAME_FIELD_SIZE, in.begin());
  wire::Store32(in.data() + protocol::OpenDeviceIn::kPid.offset, peer.pid);
  const Reply reply = CallDriver(driver, peer, protocol::kOpenDevice.code, in, protocol::kOpenDevice.out_size, address);
  if (!reply.outcome.ok || reply.status() != KAVRI_STATUS_SUCCESS) {
    throw std::runtime_error("a device of the header could not be opened again");
  }
  return wire::Load32(reply.out.data() + protocol::OpenDeviceOut::kHandle.offset);
}

}  // namespace

Reply CallDriver(Driver& driver, const Peer& peer, uint32_t code, const std::vector<uint8_t>& in, uint32_t out_size,
                 std::optional<uint32_t> mapped) {
  Reply reply;
  reply.out.assign(out_size, 0);
  reply.outcome = driver.Serve(peer, code, in.data(), static_cast<uint32_t>(in.size()), out_size, reply.out.data());
  if (reply.outcome.grant) {
    const uint32_t token = reply.outcome.grant->token;
    reply.outcome = driver.FinishGrant(peer, token, mapped.value_or(0), reply.out.data());
  }
  return reply;
}

std::map<uint32_t, uint32_t> RestoreTable(Driver& driver, const RecordHeader& header, bool with_openings) {
  std::map<uint32_t, uint32_t> handles;
  for (const DeviceState& device : header.table) {
    const uint8_t* name = device.registration.data() + KAVRI_RECORD_NAME_OFFSET;
    const std::vector<uint8_t> registration(device.registration.begin(), device.registration.end());
    const Reply registered = CallDriver(driver, kRestorer, protocol::kRegisterDevice.code, registration,
                                        protocol::kRegisterDevice.out_size, {});
    if (!registered.outcome.ok || registered.status() != KAVRI_STATUS_SUCCESS) {
      throw std::runtime_error("a device of the header could not be registered again (status " +
                               std::to_string(registered.status()) + ")");
    }
    // The port values and the control value are set through an opening of
    // our own, ended before the recorded processes come.
    const uint32_t handle = Open(driver, kRestorer, name, /*address=*/1);
    for (const auto& [port, value] : device.ports) {
      std::vector<uint8_t> in(protocol::kWritePort.in_size, 0);
      wire::Store32(in.data() + protocol::WritePortIn::kHandle.offset, handle);
      wire::Store16(in.data() + kPortNumber, port);
      wire::Store32(in.data() + kPortWidth, 1);
      in[kPortData] = value;
      CallDriver(driver, kRestorer, protocol::kWritePort.code, in, protocol::kWritePort.out_size, {});
    }
    std::vector<uint8_t> control(protocol::kControlDevice.in_size, 0);
    wire::Store32(control.data() + protocol::ControlDeviceIn::kHandle.offset, handle);
    wire::Store32(control.data() + protocol::ControlDeviceIn::kValue.offset,
                  static_cast<uint32_t>(device.control_value));
    CallDriver(driver, kRestorer, protocol::kControlDevice.code, control, protocol::kControlDevice.out_size, {});
    std::vector<uint8_t> close(protocol::kCloseDevice.in_size, 0);
    wire::Store32(close.data() + protocol::CloseDeviceIn::kHandle.offset, handle);
    CallDriver(driver, kRestorer, protocol::kCloseDevice.code, close, protocol::kCloseDevice.out_size, {});
    if (with_openings && device.open) {
      handles[device.handle] = Open(driver, {device.owner_pid, 0}, name, device.linear_address);
    }
  }
  driver.trace().set_level(header.trace_level);
  return handles;
}

}  // namespace kavri::sim
