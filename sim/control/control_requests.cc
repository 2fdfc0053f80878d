// SPDX-License-Identifier: MIT
#include "control/control_requests.h"

#include <set>
#include <stdexcept>

#include "bench/card_memory.h"
#include "bench/hex.h"
#include "bench/request_names.h"
#include "bench/status_names.h"
#include "control/process_command.h"
#include "kavrimod.h"
#include "transport/requests.h"

namespace kavri::sim {

using nlohmann::json;

namespace {

// The largest peek: a reply stays one reasonable line.
constexpr uint32_t kMaxPeek = 1u << 20;

// A refusal of the request; its text is the reply's "error".
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const json& Field(const json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end()) throw Refusal(std::string("missing \"") + key + "\"");
  return *it;
}

// A number given as a JSON number or as text (decimal or 0x hex).
uint32_t Number(const json& request, const char* key, std::optional<uint32_t> fallback = std::nullopt) {
  if (!request.contains(key)) {
    if (fallback) return *fallback;
    Field(request, key);
  }
  const json& value = request.at(key);
  std::optional<uint32_t> number;
  if (value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX)
    number = static_cast<uint32_t>(value.get<uint64_t>());
  if (value.is_string()) number = NumberOf(value.get<std::string>());
  if (!number) throw Refusal(std::string("\"") + key + "\" must be a number from 0 to 4294967295");
  return *number;
}

std::string Text(const json& request, const char* key) {
  const json& value = Field(request, key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  throw Refusal(std::string("\"") + key + "\" must be text");
}

Name DeviceName(const json& request) {
  const std::string text = Text(request, "device");
  Name name;
  if (!NameFromText(text, &name)) throw Refusal("\"" + text + "\" is not a device name (1 to 8 characters)");
  return name;
}

uint32_t RequestOf(const json& request) {
  const std::string text = Text(request, "request");
  const std::optional<uint32_t> code = RequestCode(text);
  if (!code) throw Refusal("unknown request \"" + text + "\"");
  return *code;
}

uint32_t Count(const json& request) {
  const uint32_t count = Number(request, "count", 1);
  if (count == 0) throw Refusal("\"count\" must be 1 or more");
  return count;
}

uint32_t Width(const json& request) {
  const uint32_t width = Number(request, "width", 1);
  if (!protocol::ValidPortWidth(width)) throw Refusal("\"width\" must be 1, 2 or 4");
  return width;
}

void Check(const std::string& why) {
  if (!why.empty()) throw Refusal(why);
}

json Fail(const json& request, Bench& bench) {
  const uint32_t code = RequestOf(request);
  const uint32_t count = Count(request);
  if (request.contains("status") == request.contains("error"))
    throw Refusal("fail takes one of \"status\" and \"error\"");
  if (request.contains("status")) {
    const std::string text = Text(request, "status");
    const std::optional<int32_t> status = StatusCode(text);
    if (!status) throw Refusal("unknown status \"" + text + "\"");
    bench.FailWithStatus(code, *status, count);
  } else {
    const std::string text = Text(request, "error");
    const std::optional<uint32_t> error = Win32ErrorCode(text);
    if (!error)
      throw Refusal("unknown error \"" + text + "\" (a name such as ERROR_INVALID_PARAMETER, or a number above 0)");
    bench.FailWithError(code, *error, count);
  }
  return {{"ok", true}};
}

CardChange ChangeOf(const json& request) {
  CardChange change;
  const bool memory = request.contains("memory");
  if (memory == request.contains("port")) throw Refusal("a card change takes one of \"memory\" and \"port\"");
  change.target = memory ? CardChange::Target::kMemory : CardChange::Target::kPort;
  change.at = Number(request, memory ? "memory" : "port");
  if (!memory && (change.at == 0 || change.at > 0xFFFF)) throw Refusal("a port number is 1 to 0xFFFF");
  change.value = Number(request, "value");
  change.width = Width(request);
  change.add = request.value("add", false);
  return change;
}

json Peek(const json& request, Driver& driver) {
  const Name name = DeviceName(request);
  const uint32_t offset = Number(request, "offset");
  const uint32_t length = Number(request, "length");
  if (length > kMaxPeek) throw Refusal("a peek is at most " + std::to_string(kMaxPeek) + " bytes");
  std::vector<uint8_t> bytes(length);
  Check(ReadCardMemory(driver, name, offset, length, bytes.data()));
  return {{"ok", true}, {"hex", HexOf(bytes.data(), bytes.size())}};
}

json Poke(const json& request, Bench& bench) {
  const Name name = DeviceName(request);
  const uint32_t offset = Number(request, "offset");
  const std::optional<std::vector<uint8_t>> bytes = BytesOfHex(Text(request, "hex"));
  if (!bytes) throw Refusal("\"hex\" must be pairs of hex digits");
  Check(bench.Poke(name, offset, *bytes));
  return {{"ok", true}};
}

json Port(const json& request, Driver& driver, Bench& bench) {
  const Name name = DeviceName(request);
  const uint32_t port = Number(request, "port");
  if (port == 0 || port > 0xFFFF) throw Refusal("a port number is 1 to 0xFFFF");
  const uint32_t width = Width(request);
  if (request.contains("value")) {
    CardChange change{CardChange::Target::kPort, port, Number(request, "value"), width, false};
    Check(bench.Change(name, change));
    return {{"ok", true}};
  }
  uint8_t bytes[4] = {};
  const int32_t status = driver.AccessPort(name, static_cast<uint16_t>(port), width, bytes, false);
  if (status == KAVRI_STATUS_UNKNOWN_DEVICE) throw Refusal("unknown device " + NameText(name));
  if (status != KAVRI_STATUS_SUCCESS)
    throw Refusal("port " + std::to_string(port) + " (width " + std::to_string(width) + ") is not all of " +
                  NameText(name) + "'s");
  uint32_t value = 0;
  for (uint32_t k = 0; k < width; ++k) value |= static_cast<uint32_t>(bytes[k]) << (8 * k);
  return {{"ok", true}, {"value", value}};
}

json Subscribe(const json& request, Bench& bench, const std::shared_ptr<EventSink>& events) {
  Subscription subscription;
  subscription.device = DeviceName(request);
  subscription.port_writes = request.value("port_writes", false);
  subscription.port_reads = request.value("port_reads", false);
  if (request.contains("memory")) {
    const json& ranges = request.at("memory");
    if (!ranges.is_array()) throw Refusal("\"memory\" is an array of {\"offset\", \"length\"}");
    for (const json& range : ranges) {
      if (!range.is_object()) throw Refusal("\"memory\" is an array of {\"offset\", \"length\"}");
      subscription.memory.emplace_back(Number(range, "offset"), Number(range, "length"));
    }
  }
  if (!subscription.port_writes && !subscription.port_reads && subscription.memory.empty()) {
    throw Refusal("a subscription takes \"port_writes\", \"port_reads\" or \"memory\"");
  }
  Check(bench.Subscribe(events, subscription));
  return {{"ok", true}};
}

const char* OpenText(OpenState state) {
  switch (state) {
    case OpenState::kClosed:
      return "closed";
    case OpenState::kPending:
      return "opening";
    case OpenState::kOpen:
      return "open";
  }
  return "closed";
}

// With "path": starts a record there (ending the one under way); without:
// ends the record under way, if any.
json Record(const json& request, const Controlled& simulator) {
  if (!request.contains("path")) {
    simulator.recorder.Stop();
    return {{"ok", true}};
  }
  const std::string path = Text(request, "path");
  if (path.empty() || path.front() != '/') throw Refusal("\"path\" must be an absolute path");
  Check(simulator.recorder.Start(path, simulator.driver));
  return {{"ok", true}};
}

}  // namespace

json SimulatorState(const Controlled& simulator) {
  const std::vector<Driver::DeviceFacts> devices = simulator.driver.Devices();
  const std::map<uint32_t, uint32_t> connections = simulator.server.Connections();
  std::set<uint32_t> pids;
  uint32_t total = 0;
  for (const auto& [pid, count] : connections) {
    pids.insert(pid);
    total += count;
  }
  json list = json::array();
  for (const Driver::DeviceFacts& device : devices) {
    json ports = json::array();
    for (uint32_t i = 0; i < device.reg.ports_in_use; ++i) ports.push_back(device.reg.ports[i]);
    json entry = {{"name", NameText(device.reg.name)},
                  {"phys", device.reg.phys_addr},
                  {"size", device.reg.mem_size},
                  {"irq", device.reg.irq},
                  {"bus", device.reg.bus},
                  {"slot", device.reg.slot},
                  {"id", std::string(reinterpret_cast<const char*>(device.reg.id.data()))},
                  {"ports", ports},
                  {"open", OpenText(device.state)},
                  {"control", device.control_value}};
    if (device.state != OpenState::kClosed) {
      entry["pid"] = device.owner_pid;
      entry["handle"] = device.handle;
      entry["linear"] = device.linear_address;
      entry["command"] = ProcessCommand(device.owner_pid);
      pids.insert(device.owner_pid);
    }
    list.push_back(entry);
  }
  json processes = json::array();
  for (uint32_t pid : pids) {
    json handles = json::array();
    for (const Driver::DeviceFacts& device : devices) {
      if (device.state != OpenState::kClosed && device.owner_pid == pid) {
        handles.push_back({{"device", NameText(device.reg.name)}, {"handle", device.handle}});
      }
    }
    auto it = connections.find(pid);
    processes.push_back({{"pid", pid},
                         {"command", ProcessCommand(pid)},
                         {"connections", it == connections.end() ? 0 : it->second},
                         {"handles", handles}});
  }
  const std::string record = simulator.recorder.path();
  return {{"devices", list},
          {"processes", processes},
          {"connections", total},
          {"trace_level", simulator.driver.trace().level()},
          {"record", record.empty() ? json(nullptr) : json(record)},
          {"record_dropped", simulator.recorder.dropped()}};
}

json HandleControl(const json& request, const Controlled& simulator, const std::shared_ptr<EventSink>& events) {
  Driver& driver = simulator.driver;
  Bench& bench = simulator.bench;
  try {
    if (!request.is_object()) throw Refusal("a request is a JSON object");
    const std::string op = Text(request, "op");
    if (op == "fail") return Fail(request, bench);
    if (op == "delay") {
      const uint32_t code = RequestOf(request);
      bench.Delay(code, std::chrono::milliseconds(Number(request, "ms")), Count(request));
      return {{"ok", true}};
    }
    if (op == "card") {
      Check(bench.ChangeLater(DeviceName(request), std::chrono::milliseconds(Number(request, "after_ms", 0)),
                              ChangeOf(request)));
      return {{"ok", true}};
    }
    if (op == "peek") return Peek(request, driver);
    if (op == "poke") return Poke(request, bench);
    if (op == "port") return Port(request, driver, bench);
    if (op == "state") return {{"ok", true}, {"state", SimulatorState(simulator)}};
    if (op == "record") return Record(request, simulator);
    if (op == "subscribe") return Subscribe(request, bench, events);
    if (op == "reset") {
      Check(simulator.reset());
      return {{"ok", true}};
    }
    if (op == "answer") {
      const uint32_t id = Number(request, "id");
      if (!bench.Answer(id, Number(request, "value"), events.get()))
        throw Refusal("no port read sent to this connection waits for answer " + std::to_string(id));
      return {{"ok", true}};
    }
    throw Refusal("unknown op \"" + op + "\"");
  } catch (const Refusal& refusal) {
    return {{"ok", false}, {"error", refusal.what()}};
  } catch (const json::exception& e) {
    return {{"ok", false}, {"error", std::string("bad request: ") + e.what()}};
  }
}

}  // namespace kavri::sim
