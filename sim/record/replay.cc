// SPDX-License-Identifier: MIT
#include "record/replay.h"

#include <unistd.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "driver/driver.h"
#include "kavrimod.h"
#include "record/record_file.h"
#include "transport/protocol.h"
#include "transport/requests.h"
#include "transport/wire_format.h"

namespace kavri::sim {

namespace {

// The process that puts the header's table back: no recorded process has
// id 0.
constexpr Peer kRestorer{0, 0};
// Where a request's handle, and an open's reply handle, lie: the same
// offset in every request that takes one.
constexpr uint32_t kHandleOffset = protocol::CloseDeviceIn::kHandle.offset;
constexpr uint32_t kReplyHandleOffset = protocol::OpenDeviceOut::kHandle.offset;
static_assert(protocol::ReadPortIn::kHandle.offset == kHandleOffset &&
              protocol::WritePortIn::kHandle.offset == kHandleOffset &&
              protocol::ControlDeviceIn::kHandle.offset == kHandleOffset);
constexpr uint32_t kPortNumber = protocol::WritePortIn::kPort.offset;
constexpr uint32_t kPortWidth = protocol::WritePortIn::kWidth.offset;
constexpr uint32_t kPortData = protocol::WritePortIn::kData.offset;

bool TakesHandle(uint32_t code) {
  for (const protocol::RequestShape& shape :
       {protocol::kCloseDevice, protocol::kGetPhysicalMemory, protocol::kGetMemorySize, protocol::kReadPort,
        protocol::kWritePort, protocol::kControlDevice}) {
    if (shape.code == code) return true;
  }
  return false;
}

struct Reply {
  Outcome outcome;
  std::vector<uint8_t> out;
  int32_t status() const { return wire::LoadS32(out.data()); }
};

class Replayer {
 public:
  explicit Replayer(const RecordHeader& header) : driver_(Options(header)) {}

  // Registers the header's devices again; throws std::runtime_error when one
  // cannot be.
  void Restore(const RecordHeader& header);

  // Sends one recorded request; returns how its reply differs ("" when it
  // does not).
  std::string Send(const RecordedRequest& recorded);

 private:
  static DriverOptions Options(const RecordHeader& header) {
    DriverOptions options;
    options.max_window_size = header.max_window_size;
    return options;
  }

  Reply Call(const Peer& peer, uint32_t code, std::vector<uint8_t> in, uint32_t out_size,
             std::optional<uint32_t> mapped) {
    Reply reply;
    reply.out.assign(out_size, 0);
    reply.outcome = driver_.Serve(peer, code, in.data(), static_cast<uint32_t>(in.size()), out_size, reply.out.data());
    if (reply.outcome.grant) {
      const uint32_t token = reply.outcome.grant->token;
      reply.outcome = driver_.FinishGrant(peer, token, mapped.value_or(0), reply.out.data());
    }
    return reply;
  }

  // Opens the device named by a registration for `peer`; returns the handle.
  uint32_t Open(const Peer& peer, const uint8_t* name, uint32_t address);

  uint32_t Replayed(uint32_t recorded) const {
    auto it = handles_.find(recorded);
    return it == handles_.end() ? recorded : it->second;
  }

  Driver driver_;
  std::map<uint32_t, uint32_t> handles_;  // recorded -> replayed
};

uint32_t Replayer::Open(const Peer& peer, const uint8_t* name, uint32_t address) {
  std::vector<uint8_t> in(protocol::kOpenDevice.in_size, 0);
  std::copy(name, name + KAVRI_NAME_FIELD_SIZE, in.begin());
  wire::Store32(in.data() + KAVRI_NAME_FIELD_SIZE, peer.pid);
  const Reply reply = Call(peer, protocol::kOpenDevice.code, in, protocol::kOpenDevice.out_size, address);
  if (!reply.outcome.ok || reply.status() != KAVRI_STATUS_SUCCESS) {
    throw std::runtime_error("a device of the header could not be opened again");
  }
  return wire::Load32(reply.out.data() + kReplyHandleOffset);
}

void Replayer::Restore(const RecordHeader& header) {
  for (const DeviceState& device : header.table) {
    const uint8_t* name = device.registration.data() + KAVRI_RECORD_NAME_OFFSET;
    const std::vector<uint8_t> registration(device.registration.begin(), device.registration.end());
    const Reply registered =
        Call(kRestorer, protocol::kRegisterDevice.code, registration, protocol::kRegisterDevice.out_size, {});
    if (!registered.outcome.ok || registered.status() != KAVRI_STATUS_SUCCESS) {
      throw std::runtime_error("a device of the header could not be registered again (status " +
                               std::to_string(registered.status()) + ")");
    }
    // The port values and the control value are set through an opening of
    // our own, ended before the recorded processes come.
    const uint32_t handle = Open(kRestorer, name, /*address=*/1);
    for (const auto& [port, value] : device.ports) {
      std::vector<uint8_t> in(protocol::kWritePort.in_size, 0);
      wire::Store32(in.data() + kHandleOffset, handle);
      wire::Store16(in.data() + kPortNumber, port);
      wire::Store32(in.data() + kPortWidth, 1);
      in[kPortData] = value;
      Call(kRestorer, protocol::kWritePort.code, in, protocol::kWritePort.out_size, {});
    }
    std::vector<uint8_t> control(protocol::kControlDevice.in_size, 0);
    wire::Store32(control.data() + kHandleOffset, handle);
    wire::Store32(control.data() + 4, static_cast<uint32_t>(device.control_value));
    Call(kRestorer, protocol::kControlDevice.code, control, protocol::kControlDevice.out_size, {});
    std::vector<uint8_t> close(protocol::kCloseDevice.in_size, 0);
    wire::Store32(close.data() + kHandleOffset, handle);
    Call(kRestorer, protocol::kCloseDevice.code, close, protocol::kCloseDevice.out_size, {});
    if (device.open) {
      handles_[device.handle] = Open({device.owner_pid, 0}, name, device.linear_address);
    }
  }
  driver_.trace().set_level(header.trace_level);
}

std::string Describe(bool ok, uint32_t error, const std::vector<uint8_t>& out) {
  if (!ok) return "error " + std::to_string(error);
  return "status " + std::to_string(out.size() >= 4 ? wire::LoadS32(out.data()) : 0) + " out " +
         Hex(out.data(), out.size());
}

std::string Replayer::Send(const RecordedRequest& recorded) {
  std::vector<uint8_t> in = recorded.in;
  if (TakesHandle(recorded.code) && in.size() >= kHandleOffset + 4) {
    wire::Store32(in.data() + kHandleOffset, Replayed(wire::Load32(in.data() + kHandleOffset)));
  }
  Reply reply =
      Call({recorded.pid, static_cast<uint32_t>(getuid())}, recorded.code, in, recorded.out_size, recorded.mapped);
  std::vector<uint8_t> replayed;
  if (reply.outcome.ok) replayed.assign(reply.out.begin(), reply.out.begin() + reply.outcome.returned);
  std::vector<uint8_t> expected = recorded.out;
  const bool both_ok = reply.outcome.ok && recorded.ok && expected.size() >= 4 && replayed.size() >= 4;
  if (both_ok && recorded.code == protocol::kOpenDevice.code && wire::Load32(expected.data()) == KAVRI_STATUS_SUCCESS &&
      reply.status() == KAVRI_STATUS_SUCCESS && expected.size() == protocol::kOpenDevice.out_size) {
    // The recorded handle stands for the replayed one from here on.
    const uint32_t handle = wire::Load32(replayed.data() + kReplyHandleOffset);
    handles_[wire::Load32(expected.data() + kReplyHandleOffset)] = handle;
    wire::Store32(expected.data() + kReplyHandleOffset, handle);
  }
  if (both_ok && recorded.code == protocol::kTraceGetData.code) {
    expected.resize(4);
    replayed.resize(4);
  }
  const bool same =
      reply.outcome.ok == recorded.ok && (recorded.ok ? replayed == expected : reply.outcome.error == recorded.error);
  if (same) return "";
  return recorded.request + " from pid " + std::to_string(recorded.pid) + ": recorded " +
         Describe(recorded.ok, recorded.error, expected) + ", replayed " +
         Describe(reply.outcome.ok, reply.outcome.error, replayed);
}

}  // namespace

int Replay(const std::string& path, std::ostream& report, std::ostream& errors) {
  std::string error;
  const std::optional<Record> record = ReadRecordFile(path, &error);
  if (!record) {
    errors << "kavrimod-sim: replay: " << error << "\n";
    return kReplayBadRecord;
  }
  Replayer replayer(record->header);
  try {
    replayer.Restore(record->header);
  } catch (const std::runtime_error& e) {
    errors << "kavrimod-sim: replay: " << path << " line 1: " << e.what() << "\n";
    return kReplayBadRecord;
  }
  size_t requests = 0;
  size_t differences = 0;
  for (const NumberedLine& numbered : record->lines) {
    // The card's own writes are the bench's, not the driver's: they change
    // no reply of the driver model.
    const auto* recorded = std::get_if<RecordedRequest>(&numbered.line);
    if (recorded == nullptr || recorded->planted) continue;
    ++requests;
    const std::string difference = replayer.Send(*recorded);
    if (difference.empty()) continue;
    ++differences;
    report << "line " << numbered.number << ": " << difference << "\n";
  }
  report << "replayed " << requests << (requests == 1 ? " request" : " requests") << " of " << path << ": ";
  if (differences == 0) {
    report << "no difference\n";
  } else {
    report << differences << (differences == 1 ? " reply differs\n" : " replies differ\n");
  }
  return differences == 0 ? kReplaySame : kReplayDiffers;
}

}  // namespace kavri::sim
