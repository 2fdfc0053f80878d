// SPDX-License-Identifier: MIT
#include "control/activity.h"

#include <algorithm>

#include "control_client/json_lines.h"
#include "protocol/requests.h"
#include "protocol/wire_format.h"
#include "testbench/card_memory.h"

namespace kavri::sim {

using nlohmann::json;

namespace {

uint32_t Word(const uint8_t* bytes, const protocol::Field& field) {
  return field.size == 2 ? wire::Load16(bytes + field.offset) : wire::Load32(bytes + field.offset);
}

std::string NameAt(const uint8_t* bytes, const protocol::Field& field) {
  return NameText(ReadName(bytes + field.offset));
}

}  // namespace

void Activity::Counts::Add(bool failed, uint64_t ns) {
  ++count;
  if (failed) ++failures;
  total_ns += ns;
  max_ns = std::max(max_ns, ns);
}

void Activity::UpdateActive() { active_.store(counting_ || !subscribers_.empty(), std::memory_order_relaxed); }

void Activity::LearnHandles() {
  if (driver_ == nullptr) return;
  handles_.clear();  // what was learnt before may have closed since
  for (const Driver::DeviceFacts& device : driver_->Devices()) {
    if (device.state != OpenState::kClosed) handles_[{device.owner_pid, device.handle}] = NameText(device.reg.name);
  }
}

std::string Activity::DeviceOfHandle(uint32_t pid, uint32_t handle) {
  auto it = handles_.find({pid, handle});
  if (it != handles_.end()) return it->second;
  if (driver_ == nullptr) return "";
  const std::optional<Name> name = driver_->NameOfHandle(handle, pid);
  if (!name) return "";
  return handles_[{pid, handle}] = NameText(*name);
}

std::string Activity::DeviceOf(const HandledRequest& request) {
  namespace p = protocol;
  const uint32_t code = request.code;
  if (code == p::kOpenDevice.code || code == p::kDiscardDevice.code || code == p::kRenameDevice.code)
    return NameAt(request.in, p::OpenDeviceIn::kName);
  if (code == p::kRegisterDevice.code) return NameAt(request.in, p::RegisterDeviceIn::kRecord);
  if (const std::optional<p::Field> handle = p::HandleField(code)) {
    return DeviceOfHandle(request.peer.pid, Word(request.in, *handle));
  }
  return "";
}

Activity::Decoded Activity::Decode(const HandledRequest& request) {
  namespace p = protocol;
  Decoded decoded;
  const uint32_t code = request.code;
  const uint32_t pid = request.peer.pid;
  const uint8_t* in = request.in;
  if (!request.ok && !request.planted) return decoded;  // not of the request's sizes: nothing to read
  decoded.device = DeviceOf(request);
  if (request.planted) {
    decoded.event = {{"event", "planted"}, {"request", request.name}, {"pid", pid}};
    if (!decoded.device.empty()) decoded.event["device"] = decoded.device;
    if (request.ok) {
      decoded.event["status"] = request.status();
    } else {
      decoded.event["error"] = request.error;
    }
    return decoded;
  }
  const int32_t status = request.status();
  json event;
  if (code == p::kOpenDevice.code) {
    event = {{"event", "open"}};
    if (status == 0) {
      const uint32_t handle = Word(request.out, p::OpenDeviceOut::kHandle);
      event["handle"] = handle;
      handles_[{pid, handle}] = decoded.device;
    }
  } else if (code == p::kCloseDevice.code) {
    const uint32_t handle = Word(in, p::CloseDeviceIn::kHandle);
    if (status == 0) handles_.erase({pid, handle});
    event = {{"event", "close"}, {"handle", handle}};
  } else if (code == p::kRegisterDevice.code) {
    event = {{"event", "register"}};
  } else if (code == p::kDiscardDevice.code) {
    event = {{"event", "discard"}};
  } else if (code == p::kRenameDevice.code) {
    const std::string to = NameAt(in, p::RenameDeviceIn::kNewName);
    event = {{"event", "rename"}, {"to", to}};
    if (status == 0) {
      for (auto& [key, device] : handles_) {
        if (device == decoded.device) device = to;
      }
    }
  } else if (code == p::kControlDevice.code) {
    event = {{"event", "control"}, {"value", static_cast<int32_t>(Word(in, p::ControlDeviceIn::kValue))}};
  } else if (code == p::kReadPort.code || code == p::kWritePort.code) {
    const bool read = code == p::kReadPort.code;
    const uint32_t width = Word(in, p::ReadPortIn::kWidth);
    event = {{"event", read ? "port-read" : "port-write"}, {"port", Word(in, p::ReadPortIn::kPort)}, {"width", width}};
    uint32_t value = read ? Word(request.out, p::ReadPortOut::kData) : Word(in, p::WritePortIn::kData);
    if (width < 4) value &= (1u << (8 * width)) - 1;
    if (status == 0 || !read) event["value"] = value;
  } else if (code == p::kProcessDetach.code) {
    event = {{"event", "process-gone"}, {"how", "detach"}};
  } else {
    return decoded;
  }
  if (!decoded.device.empty()) event["device"] = decoded.device;
  event["pid"] = pid;
  event["status"] = status;
  decoded.event = std::move(event);
  return decoded;
}

void Activity::Handled(const HandledRequest& request) {
  if (!active_.load(std::memory_order_relaxed)) return;
  Decoded decoded;
  {
    MutexLock lock(mu_);
    decoded = Decode(request);
    if (counting_) {
      if (std::chrono::steady_clock::now() > counting_until_) {
        counting_ = false;
        UpdateActive();
      } else {
        const bool failed = !request.ok || request.status() != 0;
        const auto ns = static_cast<uint64_t>(request.duration.count());
        requests_[request.name != nullptr ? request.name : "unknown"].Add(failed, ns);
        if (!decoded.device.empty()) devices_[decoded.device].Add(failed, ns);
      }
    }
    if (subscribers_.empty()) return;
  }
  if (!decoded.event.is_null()) Publish(decoded.event, decoded.device);
}

void Activity::ProcessGone(uint32_t pid) {
  if (!active_.load(std::memory_order_relaxed)) return;
  {
    MutexLock lock(mu_);
    std::erase_if(handles_, [&](const auto& entry) { return entry.first.first == pid; });
    if (subscribers_.empty()) return;
  }
  Publish({{"event", "process-gone"}, {"how", "exit"}, {"pid", pid}}, "");
}

void Activity::Publish(const json& event, const std::string& device) {
  const std::string kind = event.at("event").get<std::string>();
  const uint32_t pid = event.value("pid", 0u);
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    MutexLock lock(mu_);
    for (const Subscriber& subscriber : subscribers_) {
      const MonitorFilter& filter = subscriber.filter;
      if (!filter.kinds.empty() && !filter.kinds.contains(kind)) continue;
      if (!filter.devices.empty() && !filter.devices.contains(device)) continue;
      if (!filter.pids.empty() && !filter.pids.contains(pid)) continue;
      sinks.push_back(subscriber.sink);
    }
  }
  if (sinks.empty()) return;
  const std::string line = JsonLine(event);
  for (const std::shared_ptr<EventSink>& sink : sinks) {
    if (!sink->Send(line)) Unmonitor(sink.get());
  }
}

void Activity::Monitor(const std::shared_ptr<EventSink>& sink, MonitorFilter filter) {
  MutexLock lock(mu_);
  if (!active_.load(std::memory_order_relaxed)) LearnHandles();
  subscribers_.push_back(Subscriber{sink, std::move(filter)});
  UpdateActive();
}

void Activity::Unmonitor(const EventSink* sink) {
  MutexLock lock(mu_);
  std::erase_if(subscribers_, [&](const Subscriber& subscriber) { return subscriber.sink.get() == sink; });
  UpdateActive();
}

json Activity::Stats() {
  MutexLock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!counting_) {
    if (!active_.load(std::memory_order_relaxed)) LearnHandles();
    counting_ = true;
    counting_since_ = now;
    requests_.clear();
    devices_.clear();
  }
  counting_until_ = now + kStatsLinger;
  UpdateActive();
  auto list = [](const std::map<std::string, Counts>& counts, const char* key) {
    json rows = json::array();
    for (const auto& [name, c] : counts) {
      rows.push_back(
          {{key, name}, {"count", c.count}, {"failures", c.failures}, {"total_ns", c.total_ns}, {"max_ns", c.max_ns}});
    }
    return rows;
  };
  return {{"seconds", std::chrono::duration<double>(now - counting_since_).count()},
          {"requests", list(requests_, "request")},
          {"devices", list(devices_, "device")}};
}

}  // namespace kavri::sim
