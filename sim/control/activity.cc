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

void Activity::Track(const HandledRequest& request, const std::string& device) {
  namespace p = protocol;
  if (request.status() != 0) return;
  const uint32_t pid = request.peer.pid;
  if (request.code == p::kOpenDevice.code) {
    handles_[{pid, Word(request.out, p::OpenDeviceOut::kHandle)}] = device;
  } else if (request.code == p::kCloseDevice.code) {
    handles_.erase({pid, Word(request.in, p::CloseDeviceIn::kHandle)});
  } else if (request.code == p::kRenameDevice.code) {
    const std::string to = NameAt(request.in, p::RenameDeviceIn::kNewName);
    for (auto& [key, name] : handles_) {
      if (name == device) name = to;
    }
  }
}

json Activity::EventOf(const HandledRequest& request, const std::string& device) {
  namespace p = protocol;
  const uint32_t code = request.code;
  const uint32_t pid = request.peer.pid;
  const uint8_t* in = request.in;
  json event;
  if (request.planted) {
    event = {{"event", "planted"}, {"request", request.name}, {"pid", pid}};
    if (!device.empty()) event["device"] = device;
    if (request.ok) {
      event["status"] = request.status();
    } else {
      event["error"] = request.error;
    }
    return event;
  }
  const int32_t status = request.status();
  if (code == p::kOpenDevice.code) {
    event = {{"event", "open"}};
    if (status == 0) event["handle"] = Word(request.out, p::OpenDeviceOut::kHandle);
  } else if (code == p::kCloseDevice.code) {
    event = {{"event", "close"}, {"handle", Word(in, p::CloseDeviceIn::kHandle)}};
  } else if (code == p::kRegisterDevice.code) {
    event = {{"event", "register"}};
  } else if (code == p::kDiscardDevice.code) {
    event = {{"event", "discard"}};
  } else if (code == p::kRenameDevice.code) {
    event = {{"event", "rename"}, {"to", NameAt(in, p::RenameDeviceIn::kNewName)}};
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
    return event;
  }
  if (!device.empty()) event["device"] = device;
  event["pid"] = pid;
  event["status"] = status;
  return event;
}

void Activity::Handled(const HandledRequest& request) {
  if (!active_.load(std::memory_order_relaxed)) return;
  // A request not of its sizes has nothing to read: it is only counted.
  const bool readable = request.ok || request.planted;
  json event;
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    MutexLock lock(mu_);
    const std::string device = readable ? DeviceOf(request) : "";
    if (readable && !request.planted) Track(request, device);
    if (counting_) {
      if (std::chrono::steady_clock::now() > counting_until_) {
        counting_ = false;
        UpdateActive();
      } else {
        const bool failed = !request.ok || request.status() != 0;
        const auto ns = static_cast<uint64_t>(request.duration.count());
        requests_[request.name != nullptr ? request.name : "unknown"].Add(failed, ns);
        if (!device.empty()) devices_[device].Add(failed, ns);
      }
    }
    // The event is made only for a monitor that shows it.
    if (!readable || subscribers_.empty()) return;
    event = EventOf(request, device);
    if (event.is_null()) return;
    sinks = SinksFor(event, device);
  }
  Send(event, sinks);
}

void Activity::ProcessGone(uint32_t pid) {
  if (!active_.load(std::memory_order_relaxed)) return;
  const json event = {{"event", "process-gone"}, {"how", "exit"}, {"pid", pid}};
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    MutexLock lock(mu_);
    std::erase_if(handles_, [&](const auto& entry) { return entry.first.first == pid; });
    sinks = SinksFor(event, "");
  }
  Send(event, sinks);
}

std::vector<std::shared_ptr<EventSink>> Activity::SinksFor(const json& event, const std::string& device) {
  std::vector<std::shared_ptr<EventSink>> sinks;
  if (subscribers_.empty()) return sinks;
  const std::string kind = event.at("event").get<std::string>();
  const uint32_t pid = event.value("pid", 0u);
  for (const Subscriber& subscriber : subscribers_) {
    const MonitorFilter& filter = subscriber.filter;
    if (!filter.kinds.empty() && !filter.kinds.contains(kind)) continue;
    if (!filter.devices.empty() && !filter.devices.contains(device)) continue;
    if (!filter.pids.empty() && !filter.pids.contains(pid)) continue;
    sinks.push_back(subscriber.sink);
  }
  return sinks;
}

void Activity::Send(const json& event, const std::vector<std::shared_ptr<EventSink>>& sinks) {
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
