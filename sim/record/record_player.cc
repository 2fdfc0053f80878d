// SPDX-License-Identifier: MIT
#include "record/record_player.h"

#include <algorithm>

#include "kavrimod.h"
#include "record/table_restore.h"
#include "testbench/card_memory.h"

namespace kavri::sim {

namespace {

// Where an open's reply holds the handle it opened.
constexpr protocol::Field kOpened = protocol::OpenDeviceOut::kHandle;

// The fields that hold the calling process's id.
std::optional<uint32_t> PidOffset(uint32_t code) {
  if (code == protocol::kOpenDevice.code) return protocol::OpenDeviceIn::kPid.offset;
  if (code == protocol::kProcessDetach.code) return protocol::ProcessDetachIn::kPid.offset;
  return std::nullopt;
}

// The field of a request's input that holds its handle, when `in_size`
// bytes hold it.
std::optional<protocol::Field> HandleIn(uint32_t code, size_t in_size) {
  const std::optional<protocol::Field> field = protocol::HandleField(code);
  if (field && in_size >= field->offset + field->size) return field;
  return std::nullopt;
}

// The device a request (as the record has it) concerns, "" for none.
std::string GroupOf(uint32_t code, const std::vector<uint8_t>& in) {
  if (const std::optional<protocol::Field> handle = HandleIn(code, in.size())) {
    return "handle " + std::to_string(wire::Load32(in.data() + handle->offset));
  }
  if (code == protocol::kOpenDevice.code && in.size() == protocol::kOpenDevice.in_size) {
    return "device " + OpenedName(in.data());
  }
  return "";
}

std::string NameOf(uint32_t code) {
  const char* name = Driver::RequestName(code);
  return name != nullptr ? name : "unknown";
}

}  // namespace

RecordPlayer::RecordPlayer(Record record, std::string path, bool lenient, std::function<void(const std::string&)> log)
    : header_(std::move(record.header)), path_(std::move(path)), lenient_(lenient), log_(std::move(log)) {
  // The lines are moved out of `record` (not copied): the player holds the
  // record once.
  std::vector<std::pair<int64_t, size_t>> starts;  // request start -> index in expected_
  for (NumberedLine& line : record.lines) {
    if (auto* request = std::get_if<RecordedRequest>(&line.line)) {
      // A call of an unknown code or with other sizes never reaches the
      // hooks: the driver fails it by itself, in the record as now.
      const protocol::RequestShape* shape = Driver::ShapeOf(request->code);
      if (shape == nullptr || shape->in_size != request->in.size() || shape->out_size != request->out_size) continue;
      Expected expected;
      expected.number = line.number;
      expected.group = GroupOf(request->code, request->in);
      expected.request = std::move(*request);
      auto [part, first] = parts_.try_emplace(expected.request.pid);
      if (first) pid_order_.push_back(expected.request.pid);
      part->second.requests.push_back(expected_.size());
      part->second.waiting[expected.group].push_back(expected_.size());
      starts.emplace_back(expected.request.at_us, expected_.size());
      expected_.push_back(std::move(expected));
    } else if (auto* write = std::get_if<RecordedCardWrite>(&line.line)) {
      writes_.push_back(std::move(*write));
    }
  }
  std::stable_sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t w = 0; w < writes_.size(); ++w) {
    auto after = std::upper_bound(starts.begin(), starts.end(), writes_[w].at_us,
                                  [](int64_t at, const auto& start) { return at < start.first; });
    if (after == starts.begin()) {
      early_writes_.push_back(w);
    } else {
      expected_[std::prev(after)->second].writes.push_back(w);
    }
  }
}

void RecordPlayer::Start(Driver& driver) {
  driver_ = &driver;
  RestoreTable(driver, header_, /*with_openings=*/false);
  driver.set_hooks(this);
  for (size_t w : early_writes_) {
    scheduler_->After(std::chrono::milliseconds(writes_[w].at_us / 1000), [this, w] { MakeWrite(w); });
  }
}

void RecordPlayer::MakeWrite(size_t index) {
  const RecordedCardWrite& write = writes_[index];
  const std::string why = WriteCardMemory(*driver_, write.device, write.offset, write.bytes.data(),
                                          static_cast<uint32_t>(write.bytes.size()));
  if (!why.empty()) log_("replay: " + path_ + ": the card's write of " + NameText(write.device) + ": " + why);
}

void RecordPlayer::Depart(std::string line) { log_("replay: " + path_ + (line.front() == ':' ? "" : " ") + line); }

std::optional<uint32_t> RecordPlayer::RecordedPid(uint32_t pid) {
  if (auto it = pids_.find(pid); it != pids_.end()) return it->second;
  if (next_pid_ == pid_order_.size()) return std::nullopt;
  const uint32_t recorded = pid_order_[next_pid_++];
  pids_[pid] = recorded;
  return recorded;
}

std::vector<uint8_t> RecordPlayer::AsRecorded(uint32_t code, const uint8_t* in, uint32_t in_size, uint32_t pid,
                                              uint32_t recorded_pid) const {
  std::vector<uint8_t> bytes(in, in + in_size);
  if (const std::optional<protocol::Field> handle = HandleIn(code, in_size)) {
    if (auto it = handles_.find(wire::Load32(in + handle->offset)); it != handles_.end()) {
      wire::Store32(bytes.data() + handle->offset, it->second);
    }
  }
  if (const std::optional<uint32_t> offset = PidOffset(code); offset && in_size >= *offset + 4) {
    if (wire::Load32(in + *offset) == pid) wire::Store32(bytes.data() + *offset, recorded_pid);
  }
  return bytes;
}

std::optional<Outcome> RecordPlayer::Before(const Peer& peer, uint32_t code, const uint8_t* in, uint32_t out_size,
                                            uint8_t* out) {
  const protocol::RequestShape* shape = Driver::ShapeOf(code);
  const uint32_t in_size = shape->in_size;
  std::string departure;
  std::optional<Outcome> answer;
  std::vector<size_t> now;                        // card writes to make before the answer
  std::vector<std::pair<int64_t, size_t>> later;  // and after it: delay, write
  {
    MutexLock lock(mu_);
    const std::optional<uint32_t> recorded_pid = RecordedPid(peer.pid);
    const std::string sent = "pid " + std::to_string(peer.pid) + " sent " + NameOf(code);
    if (!recorded_pid) {
      departure =
          ": " + sent + ", but the record has no more processes (it has " + std::to_string(pid_order_.size()) + ")";
    } else {
      const std::vector<uint8_t> bytes = AsRecorded(code, in, in_size, peer.pid, *recorded_pid);
      const std::string group = GroupOf(code, bytes);
      // The process's first request not yet done, and the first of the
      // request's group (none done before it, none of its group between).
      Part& part = parts_.at(*recorded_pid);
      while (part.next < part.requests.size() && expected_[part.requests[part.next]].done) ++part.next;
      const auto waiting = part.waiting.find(group);
      if (waiting == part.waiting.end() || waiting->second.empty()) {
        departure = part.next == part.requests.size()
                        ? ": " + sent + ", but the record has no more requests of its process (pid " +
                              std::to_string(*recorded_pid) + ")"
                        : "line " + std::to_string(expected_[part.requests[part.next]].number) + ": " + sent + " (" +
                              (group.empty() ? "no device" : group) + "), the record has " +
                              expected_[part.requests[part.next]].request.request + " next";
      } else {
        Expected& expected = expected_[waiting->second.front()];
        waiting->second.pop_front();
        expected.done = true;
        const RecordedRequest& recorded = expected.request;
        for (size_t w : expected.writes) {
          const int64_t delay = writes_[w].at_us - recorded.at_us;
          if (delay <= recorded.duration_us) {
            now.push_back(w);
          } else {
            later.emplace_back(delay, w);
          }
        }
        if (recorded.code != code || recorded.in != bytes) {
          departure = "line " + std::to_string(expected.number) + ": " + sent + " in " +
                      Hex(bytes.data(), bytes.size()) + ", the record has " + recorded.request + " in " +
                      Hex(recorded.in.data(), recorded.in.size());
        } else {
          ++answered_;
          const bool opened = recorded.ok && recorded.status == KAVRI_STATUS_SUCCESS;
          if (recorded.planted || code == protocol::kReadPort.code || (code == protocol::kOpenDevice.code && !opened)) {
            Outcome recorded_outcome;
            recorded_outcome.ok = recorded.ok;
            recorded_outcome.error = recorded.error;
            if (recorded.ok) {
              const size_t size = std::min<size_t>(recorded.out.size(), out_size);
              std::copy(recorded.out.begin(), recorded.out.begin() + static_cast<ptrdiff_t>(size), out);
              recorded_outcome.returned = static_cast<uint32_t>(size);
            }
            answer = std::move(recorded_outcome);
          } else if (code == protocol::kOpenDevice.code && recorded.out.size() >= kOpened.offset + kOpened.size) {
            opens_[std::to_string(peer.pid) + " " + OpenedName(in)].push_back(
                wire::Load32(recorded.out.data() + kOpened.offset));
          }
        }
      }
    }
    if (!departure.empty()) ++departures_;
  }
  for (size_t w : now) MakeWrite(w);
  for (const auto& [delay, w] : later) {
    scheduler_->After(std::chrono::milliseconds(delay / 1000), [this, w = w] { MakeWrite(w); });
  }
  if (departure.empty()) return answer;
  Depart(departure + (lenient_ ? " (served by the driver model)" : ""));
  if (lenient_) return std::nullopt;
  Outcome failed;
  failed.error = kDepartureError;
  return failed;
}

void RecordPlayer::Handled(const HandledRequest& request) {
  if (request.code != protocol::kOpenDevice.code || request.planted || !request.ok ||
      request.returned < protocol::kOpenDevice.out_size || request.status() != KAVRI_STATUS_SUCCESS) {
    return;
  }
  MutexLock lock(mu_);
  auto it = opens_.find(std::to_string(request.peer.pid) + " " + OpenedName(request.in));
  if (it == opens_.end() || it->second.empty()) return;
  handles_[wire::Load32(request.out + kOpened.offset)] = it->second.front();
  it->second.pop_front();
}

void RecordPlayer::Stop() { scheduler_.reset(); }

bool RecordPlayer::Finish() {
  std::vector<std::string> lines;
  size_t departures = 0;
  size_t answered = 0;
  size_t recorded = 0;
  {
    MutexLock lock(mu_);
    for (const Expected& expected : expected_) {
      if (expected.done) continue;
      ++departures_;
      lines.push_back("line " + std::to_string(expected.number) + ": " + expected.request.request +
                      " of the record's pid " + std::to_string(expected.request.pid) + " was not asked for");
    }
    departures = departures_;
    answered = answered_;
    recorded = expected_.size();
  }
  for (std::string& line : lines) Depart(std::move(line));
  log_("replay: " + path_ + ": " + std::to_string(answered) + " of " + std::to_string(recorded) +
       " recorded requests answered alike, " +
       (departures == 0 ? "no departure"
                        : std::to_string(departures) + (departures == 1 ? " departure" : " departures")));
  return !lenient_ && departures > 0;
}

}  // namespace kavri::sim
