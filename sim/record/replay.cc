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
#include "record/table_restore.h"
#include "transport/message_format.h"
#include "protocol/requests.h"
#include "protocol/wire_format.h"

namespace kavri::sim {

namespace {

class Replayer {
 public:
  explicit Replayer(const RecordHeader& header) : driver_(Options(header)) {}

  // Registers the header's devices again; throws std::runtime_error when one
  // cannot be.
  void Restore(const RecordHeader& header) { handles_ = RestoreTable(driver_, header, /*with_openings=*/true); }

  // Sends one recorded request; returns how its reply differs ("" when it
  // does not).
  std::string Send(const RecordedRequest& recorded);

 private:
  // Only the window limit is needed when the driver is made. The trace level is set by Restore.
  static DriverOptions Options(const RecordHeader& header) {
    DriverOptions options;
    options.max_window_size = header.max_window_size;
    return options;
  }

  // A handle with no entry passes unchanged, so a request recorded with an invalid handle is still
  // sent with that value.
  uint32_t Replayed(uint32_t recorded) const {
    auto it = handles_.find(recorded);
    return it == handles_.end() ? recorded : it->second;
  }

  Driver driver_;
  std::map<uint32_t, uint32_t> handles_;  // recorded -> replayed
};

// An output shorter than four bytes has no status to load and is shown as status 0. Four zero
// bytes give "status 0 out 00000000".
std::string Describe(bool ok, uint32_t error, const std::vector<uint8_t>& out) {
  if (!ok) return "error " + std::to_string(error);
  return "status " + std::to_string(out.size() >= 4 ? wire::LoadS32(out.data()) : 0) + " out " +
         Hex(out.data(), out.size());
}

std::string Replayer::Send(const RecordedRequest& recorded) {
  std::vector<uint8_t> in = recorded.in;
  if (const std::optional<protocol::Field> handle = protocol::HandleField(recorded.code);
      handle && in.size() >= handle->offset + handle->size) {
    wire::Store32(in.data() + handle->offset, Replayed(wire::Load32(in.data() + handle->offset)));
  }
  Reply reply = CallDriver(driver_, {recorded.pid, static_cast<uint32_t>(getuid())}, recorded.code, in,
                           recorded.out_size, recorded.mapped);
  std::vector<uint8_t> replayed;
  if (reply.outcome.ok) replayed.assign(reply.out.begin(), reply.out.begin() + reply.outcome.returned);
  std::vector<uint8_t> expected = recorded.out;
  const bool both_ok = reply.outcome.ok && recorded.ok && expected.size() >= 4 && replayed.size() >= 4;
  if (both_ok && recorded.code == protocol::kOpenDevice.code && wire::Load32(expected.data()) == KAVRI_STATUS_SUCCESS &&
      reply.status() == KAVRI_STATUS_SUCCESS && expected.size() == protocol::kOpenDevice.out_size) {
    // The recorded handle stands for the replayed one from here on.
    constexpr uint32_t kAt = protocol::OpenDeviceOut::kHandle.offset;
    const uint32_t handle = wire::Load32(replayed.data() + kAt);
    handles_[wire::Load32(expected.data() + kAt)] = handle;
    wire::Store32(expected.data() + kAt, handle);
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
    return kExitBadRecord;
  }
  Replayer replayer(record->header);
  try {
    replayer.Restore(record->header);
  } catch (const std::runtime_error& e) {
    errors << "kavrimod-sim: replay: " << path << " line 1: " << e.what() << "\n";
    return kExitBadRecord;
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
