// SPDX-License-Identifier: MIT
#include "control/control_requests.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "control_client/control_protocol.h"
#include "control_client/process_command_line.h"
#include "kavrimod.h"
#include "protocol/requests.h"
#include "testbench/card_memory.h"
#include "testbench/hex.h"
#include "testbench/request_names.h"
#include "testbench/status_names.h"

namespace kavri::sim {

using nlohmann::json;

namespace {

// The largest peek: a reply stays one reasonable line.
constexpr uint32_t kMaxPeek = 1u << 20;

// The number of trace lines the state shows, the newest.
constexpr size_t kTraceTailLines = 20;

// A refusal of the request; its text is the reply's "error", its class the
// reply's "class".
struct Refusal : std::runtime_error {
  // The class travels with the exception up to HandleControlLine, which copies it and the text
  // into the failed answer.
  Refusal(ErrorClass of, const std::string& why) : std::runtime_error(why), error_class(of) {}
  // A refusal without a class counts as an invalid request, which fits the argument checks that
  // make up the bulk of the throws here.
  explicit Refusal(const std::string& why) : Refusal(ErrorClass::kInvalidRequest, why) {}
  ErrorClass error_class;
};

// Returns a reference into `request`, so the result is usable just as long as the request itself
// lives. A key that is present with the value null is found like any other; refusing its type is
// left to the caller.
const json& Field(const json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end()) throw Refusal(std::string("missing \"") + key + "\"");
  return *it;
}

std::optional<uint32_t> NumberValue(const json& value) {
  // The value is compared as 64 bits before it is narrowed: 4294967296 is refused here instead of
  // wrapping to 0. Negative and fractional JSON numbers are not unsigned in the JSON library, so
  // they fall through to nullopt.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX)
    return static_cast<uint32_t>(value.get<uint64_t>());
  if (value.is_string()) return NumberOf(value.get<std::string>());
  return std::nullopt;
}

// A number given as a JSON number or as text (decimal or 0x hex).
uint32_t Number(const json& request, const char* key, std::optional<uint32_t> fallback = std::nullopt) {
  // The fallback stands in for an absent key alone; a key that is present with a bad value is
  // still refused, so a mistyped number does not silently become the default.
  if (!request.contains(key)) {
    if (fallback) return *fallback;
    // The key is known to be absent here, so Field throws its "missing" refusal and control does
    // not come back to the lines below.
    Field(request, key);
  }
  const std::optional<uint32_t> number = NumberValue(request.at(key));
  if (!number) throw Refusal(std::string("\"") + key + "\" must be a number from 0 to 4294967295");
  return *number;
}

// An unsigned JSON number is accepted and rendered in decimal, so a code can be sent as 5 or as
// "5" and reaches the name lookups as the same text. A negative number has to be sent as text.
std::string Text(const json& request, const char* key) {
  const json& value = Field(request, key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  throw Refusal(std::string("\"") + key + "\" must be text");
}

// Checks the form of a name alone. Whether such a device is registered is the business of
// DeviceName, and MonitorCommand relies on that difference.
Name NameOf(const std::string& text) {
  Name name;
  if (!NameFromText(text, &name)) throw Refusal("\"" + text + "\" is not a device name (1 to 8 characters)");
  return name;
}

// The request's "device", which must be registered.
Name DeviceName(const json& request, Driver& driver) {
  // Malformed names fail in NameOf as invalid requests, unregistered ones here as not-found, so a
  // client can tell the two apart. The lookup holds for this moment; later driver calls report for
  // themselves if the device has gone since.
  const Name name = NameOf(Text(request, "device"));
  if (!driver.Describe(name)) throw Refusal(ErrorClass::kNotFound, "unknown device " + NameText(name));
  return name;
}

// Turns the request kind given as text into the code the bench plans by; text that RequestCode
// does not know is refused before anything is planned.
uint32_t RequestOf(const json& request) {
  const std::string text = Text(request, "request");
  const std::optional<uint32_t> code = RequestCode(text);
  if (!code) throw Refusal("unknown request \"" + text + "\"");
  return *code;
}

// Absent means 1. Zero is refused, so the bench is not handed a plan that would apply to no
// request.
uint32_t Count(const json& request) {
  const uint32_t count = Number(request, "count", 1);
  if (count == 0) throw Refusal("\"count\" must be 1 or more");
  return count;
}

// Absent means one byte. Port relies on the widths being 1, 2 or 4: it reads into a four byte
// buffer and loops over `width` bytes of it.
uint32_t Width(const json& request) {
  const uint32_t width = Number(request, "width", 1);
  if (!protocol::ValidPortWidth(width)) throw Refusal("\"width\" must be 1, 2 or 4");
  return width;
}

// What the bench refuses of a request whose device exists: a range, a
// width, a limit.
void Check(const std::string& why) {
  // The bench, the recorder and the card memory reader report by text: an empty string is success,
  // and anything else becomes the client's error message with class "refused".
  if (!why.empty()) throw Refusal(ErrorClass::kRefused, why);
}

// Plans failures for the coming requests of one kind. All arguments are read and looked up before
// the bench is called, so a refused command plans nothing.
json Fail(const json& request, TestBench& bench) {
  const uint32_t code = RequestOf(request);
  const uint32_t count = Count(request);
  // The two flags are equal when both keys are given or neither is; one comparison refuses both
  // cases.
  if (request.contains("status") == request.contains("error"))
    throw Refusal("fail takes one of \"status\" and \"error\"");
  if (request.contains("status")) {
    const std::string text = Text(request, "status");
    const std::optional<int32_t> status = StatusCode(text);
    if (!status) throw Refusal(ErrorClass::kInvalidRequest, "unknown status \"" + text + "\"");
    bench.FailWithStatus(code, *status, count);
  } else {
    const std::string text = Text(request, "error");
    const std::optional<uint32_t> error = Win32ErrorCode(text);
    if (!error)
      throw Refusal("unknown error \"" + text + "\" (a name such as ERROR_INVALID_PARAMETER, or a number above 0)");
    bench.FailWithError(code, *error, count);
  }
  // An empty result is JSON null; Carry turns it into an empty object, so the client sees just
  // "ok" and its "id".
  return {};
}

// Builds the delayed change from the request; it refuses bad arguments at once, while the client
// still waits for its answer, and not when the delay has run out.
CardChange ChangeOf(const json& request) {
  CardChange change;
  const bool memory = request.contains("memory");
  // As with "status" and "error" in Fail, equal flags mean both targets or none. Past this line
  // `memory` alone decides which of the two keys is read.
  if (memory == request.contains("port")) throw Refusal("a card change takes one of \"memory\" and \"port\"");
  change.target = memory ? CardChange::Target::kMemory : CardChange::Target::kPort;
  change.at = Number(request, memory ? "memory" : "port");
  // Offset 0 is a valid place in card memory, so the range check applies to ports alone.
  if (!memory && (change.at == 0 || change.at > 0xFFFF)) throw Refusal("a port number is 1 to 0xFFFF");
  change.value = Number(request, "value");
  change.width = Width(request);
  // Reads a boolean straight from the JSON; a value of another type would make the library throw,
  // but Carry has checked the type against the command table before the handler runs.
  change.add = request.value("add", false);
  return change;
}

json Peek(const json& request, Driver& driver) {
  const Name name = DeviceName(request, driver);
  const uint32_t offset = Number(request, "offset");
  const uint32_t length = Number(request, "length");
  // The length comes from the client and may be anything up to 4294967295, so it is bounded before
  // the buffer below is allocated. Exactly 1048576 bytes still pass.
  if (length > kMaxPeek)
    throw Refusal(ErrorClass::kRefused, "a peek is at most " + std::to_string(kMaxPeek) + " bytes");
  std::vector<uint8_t> bytes(length);
  Check(ReadCardMemory(driver, name, offset, length, bytes.data()));
  return {{"hex", HexOf(bytes.data(), bytes.size())}};
}

// Decodes the whole of "hex" before the bench is called, so malformed digits refuse the command
// with card memory untouched.
json Poke(const json& request, Driver& driver, TestBench& bench) {
  const Name name = DeviceName(request, driver);
  const uint32_t offset = Number(request, "offset");
  const std::optional<std::vector<uint8_t>> bytes = BytesOfHex(Text(request, "hex"));
  if (!bytes) throw Refusal("\"hex\" must be pairs of hex digits");
  Check(bench.Poke(name, offset, *bytes));
  return {};
}

// One command with two directions: with "value" it sets the port through the bench as a change
// made now, without it the port is read from the driver. Both share the device, port and width
// checks.
json Port(const json& request, Driver& driver, TestBench& bench) {
  const Name name = DeviceName(request, driver);
  const uint32_t port = Number(request, "port");
  if (port == 0 || port > 0xFFFF) throw Refusal("a port number is 1 to 0xFFFF");
  const uint32_t width = Width(request);
  // The presence of the key chooses the direction, not its value: "value": 0 writes a zero.
  if (request.contains("value")) {
    CardChange change{CardChange::Target::kPort, port, Number(request, "value"), width, false};
    Check(bench.Change(name, change));
    return {};
  }
  uint8_t bytes[4] = {};
  const int32_t status = driver.AccessPort(name, static_cast<uint16_t>(port), width, bytes, false);
  // DeviceName found the device a moment ago, yet it can be gone by the time of the access; this
  // keeps the class "not-found" for that case too.
  if (status == KAVRI_STATUS_UNKNOWN_DEVICE) throw Refusal(ErrorClass::kNotFound, "unknown device " + NameText(name));
  if (status != KAVRI_STATUS_SUCCESS)
    throw Refusal(ErrorClass::kRefused, "port " + std::to_string(port) + " (width " + std::to_string(width) +
                                            ") is not all of " + NameText(name) + "'s");
  uint32_t value = 0;
  // The lowest byte comes first: with width 2, bytes 0x34 and 0x12 give 0x34 | 0x12 << 8 = 0x1234,
  // answered as 4660. The cast comes before the shift so that the fourth byte, moved by 24, does
  // not overflow a signed int.
  for (uint32_t k = 0; k < width; ++k) value |= static_cast<uint32_t>(bytes[k]) << (8 * k);
  return {{"value", value}};
}

// Collects the whole subscription first and hands it to the bench in one call, together with the
// connection's sink, through which the events go out. EndControlConnection takes it back by the
// address of that sink.
json Subscribe(const json& request, Driver& driver, TestBench& bench, const std::shared_ptr<EventSink>& events) {
  Subscription subscription;
  subscription.device = DeviceName(request, driver);
  subscription.port_writes = request.value("port_writes", false);
  subscription.port_reads = request.value("port_reads", false);
  if (request.contains("memory")) {
    const json& ranges = request.at("memory");
    if (!ranges.is_array()) throw Refusal("\"memory\" is an array of {\"offset\", \"length\"}");
    for (const json& range : ranges) {
      // Carry has checked that "memory" is an array but not what is in it, so each element is
      // checked here before its fields are looked up.
      if (!range.is_object()) throw Refusal("\"memory\" is an array of {\"offset\", \"length\"}");
      subscription.memory.emplace_back(Number(range, "offset"), Number(range, "length"));
    }
  }
  // False flags and an empty array count as absent: {"port_reads": false, "memory": []} is
  // refused, since nothing would be delivered.
  if (!subscription.port_writes && !subscription.port_reads && subscription.memory.empty()) {
    throw Refusal("a subscription takes \"port_writes\", \"port_reads\" or \"memory\"");
  }
  Check(bench.Subscribe(events, subscription));
  return {};
}

// The switch has no default, so a compiler can warn when a state is added without a word for it;
// the return after it covers values outside the enumeration.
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
  // An absent "path" is the request to stop. An empty one is not: it fails the absolute path check
  // below.
  if (!request.contains("path")) {
    simulator.recorder.Stop();
    return {};
  }
  const std::string path = Text(request, "path");
  // A relative path would be resolved against the simulator's working directory, which a client on
  // the other end of the channel need not share.
  if (path.empty() || path.front() != '/') throw Refusal("\"path\" must be an absolute path");
  Check(simulator.recorder.Start(path, simulator.driver));
  return {};
}

// The newest lines of the trace, at most kTraceTailLines.
json TraceTail(Trace& trace) {
  std::vector<uint8_t> bytes(trace.size());
  // The buffer is cut to the number of bytes Get reports, so that unused zero bytes at its end are
  // not taken for trace text.
  bytes.resize(trace.Get(bytes.data(), static_cast<uint32_t>(bytes.size()), true));
  std::vector<std::string> lines;
  std::string line;
  for (uint8_t byte : bytes) {
    if (byte != '\n') {
      line += static_cast<char>(byte);
      continue;
    }
    // A line is added when its newline is met, so text after the last newline is left out of the
    // tail. The clear is needed because a moved-from string has no specified content.
    lines.push_back(std::move(line));
    line.clear();
  }
  json tail = json::array();
  // With 25 lines the loop starts at 5 and shows the last 20; with 20 or fewer it starts at 0. The
  // comparison comes first because the sizes are unsigned and 3 - 20 would wrap to a huge index.
  for (size_t i = lines.size() > kTraceTailLines ? lines.size() - kTraceTailLines : 0; i < lines.size(); ++i)
    tail.push_back(lines[i]);
  return tail;
}

// What a command's handler reaches.
struct Context {
  // Both members are references to what HandleControlLine was given, so a context is valid during
  // the call and must not be kept. A handler that registers for events passes on the shared
  // pointer instead.
  const Controlled& simulator;
  const std::shared_ptr<EventSink>& events;
};

// One row of a command's argument table. Carry enforces it before the handler runs, and
// CommandsCommand publishes it to clients, so the two cannot disagree.
struct Argument {
  const char* name;
  const char* type;  // "number" (JSON or text, decimal or 0x hex), "text", "boolean", "array"
  bool required;
};

// One row of kCommands. Dispatch, argument checks, the "commands" answer, the greeting's
// capabilities and ControlCommandNames all read these rows, so a new command needs just its row
// and its handler.
struct Command {
  const char* name;
  const char* summary;
  std::vector<Argument> arguments;
  // Returns the answer's fields beyond "ok" and "id".
  json (*run)(const json& request, const Context& context);
};

}  // namespace

// Builds the "state" answer from one list of devices and one of connections, taken at the start
// and used for both the device and the process sections. The plans, watches and trace are fetched
// later, so the parts need not describe the same instant.
json SimulatorState(const Controlled& simulator) {
  const std::vector<Driver::DeviceFacts> devices = simulator.driver.Devices();
  const std::map<uint32_t, uint32_t> connections = simulator.server.Connections();
  // The processes shown are those with a connection together with those that own a device. The set
  // lists a process once, in ascending order of its id, even when it is in both groups.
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
    json values = json::array();
    for (uint32_t i = 0; i < device.reg.ports_in_use; ++i) {
      uint8_t byte = 0;
      simulator.driver.AccessPort(device.reg.name, static_cast<uint16_t>(device.reg.ports[i]), 1, &byte, false);
      values.push_back(byte);
    }
    json entry = {{"name", NameText(device.reg.name)},
                  {"phys", device.reg.phys_addr},
                  {"size", device.reg.mem_size},
                  {"irq", device.reg.irq},
                  {"bus", device.reg.bus},
                  {"slot", device.reg.slot},
                  {"id", std::string(reinterpret_cast<const char*>(device.reg.id.data()))},
                  {"ports", ports},
                  {"port_values", values},
                  {"open", OpenText(device.state)},
                  {"control", device.control_value}};
    // The owner's fields exist just for a device that is open or being opened; for a closed one
    // the keys are absent, not null, and a client has to test for them.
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
    // An owner of a device may have no connection in the list; it is still shown, with a count of
    // 0.
    auto it = connections.find(pid);
    processes.push_back({{"pid", pid},
                         {"command", ProcessCommand(pid)},
                         {"connections", it == connections.end() ? 0 : it->second},
                         {"handles", handles}});
  }
  json planned = json::array();
  for (const TestBench::Plan& plan : simulator.bench.Plans()) {
    const char* request = Driver::RequestName(plan.code);
    json entry = {{"request", request != nullptr ? request : "unknown"}, {"remaining", plan.remaining}};
    // The plan's kind decides the key its value appears under, so an entry has one of "status",
    // "error" and "delay_ms". A status is signed: the bits 0xC0000001 are shown as -1073741823.
    switch (plan.kind) {
      case TestBench::Plan::Kind::kStatus:
        entry["status"] = static_cast<int32_t>(plan.value);
        break;
      case TestBench::Plan::Kind::kError:
        entry["error"] = plan.value;
        break;
      case TestBench::Plan::Kind::kDelay:
        entry["delay_ms"] = plan.value;
        break;
    }
    planned.push_back(entry);
  }
  json watched = json::array();
  for (const TestBench::WatchedRange& range : simulator.bench.WatchedRanges()) {
    watched.push_back({{"device", NameText(range.device)},
                       {"offset", range.offset},
                       {"length", range.length},
                       {"by", range.rule ? "rule" : "subscription"},
                       {"compared", range.compared}});
  }
  // The path is copied once, so the test for empty and the value shown agree even if a record
  // starts or stops meanwhile. No record is shown as null.
  const std::string record = simulator.recorder.path();
  return {{"devices", list},
          {"processes", processes},
          {"connections", total},
          {"trace_level", simulator.driver.trace().level()},
          {"trace_tail", TraceTail(simulator.driver.trace())},
          {"planned", planned},
          {"watched", watched},
          {"record", record.empty() ? json(nullptr) : json(record)},
          {"record_dropped", simulator.recorder.dropped()}};
}

namespace {

json State(const json&, const Context& context) { return {{"state", SimulatorState(context.simulator)}}; }

json Stats(const json&, const Context& context) { return {{"stats", context.simulator.activity.Stats()}}; }

json FailCommand(const json& request, const Context& context) { return Fail(request, context.simulator.bench); }

// The bench is called once all three arguments have been read, so a bad "ms" or "count" plans no
// delay. An "ms" of 0 is accepted.
json DelayCommand(const json& request, const Context& context) {
  const uint32_t code = RequestOf(request);
  context.simulator.bench.Delay(code, std::chrono::milliseconds(Number(request, "ms")), Count(request));
  return {};
}

// An absent "after_ms" means a delay of 0, still passed through ChangeLater. The change is built
// in full before that call, so a refused one is not scheduled.
json CardCommand(const json& request, const Context& context) {
  const Name name = DeviceName(request, context.simulator.driver);
  Check(context.simulator.bench.ChangeLater(name, std::chrono::milliseconds(Number(request, "after_ms", 0)),
                                            ChangeOf(request)));
  return {};
}

json PeekCommand(const json& request, const Context& context) { return Peek(request, context.simulator.driver); }

json PokeCommand(const json& request, const Context& context) {
  return Poke(request, context.simulator.driver, context.simulator.bench);
}

json PortCommand(const json& request, const Context& context) {
  return Port(request, context.simulator.driver, context.simulator.bench);
}

json RecordCommand(const json& request, const Context& context) { return Record(request, context.simulator); }

json SubscribeCommand(const json& request, const Context& context) {
  return Subscribe(request, context.simulator.driver, context.simulator.bench, context.events);
}

// The sink's address tells the bench which connection is answering; a read sent to another
// connection is refused as not-found, like a number that is not waiting.
json AnswerCommand(const json& request, const Context& context) {
  const uint32_t read = Number(request, "read");
  if (!context.simulator.bench.Answer(read, Number(request, "value"), context.events.get()))
    throw Refusal(ErrorClass::kNotFound,
                  "no port read sent to this connection waits for answer " + std::to_string(read));
  return {};
}

// An absent key and an empty array give the same empty set, and repeated texts collapse into one.
// That the value is an array has been checked by Carry; its elements are checked here.
std::set<std::string> Texts(const json& request, const char* key) {
  std::set<std::string> texts;
  if (!request.contains(key)) return texts;
  for (const json& value : request.at(key)) {
    if (!value.is_string()) throw Refusal(std::string("\"") + key + "\" is an array of texts");
    texts.insert(value.get<std::string>());
  }
  return texts;
}

// Reads the filter and the watched ranges completely, then registers the watches, then the
// monitor. A refusal while reading leaves nothing registered, and one from a watch ends the
// command before the monitor starts.
json MonitorCommand(const json& request, const Context& context) {
  MonitorFilter filter;
  // NameOf and not DeviceName: a filter may name a device that is not registered yet. The text is
  // turned into a name and back so that the set holds the form NameText gives.
  for (const std::string& device : Texts(request, "devices")) filter.devices.insert(NameText(NameOf(device)));
  filter.kinds = Texts(request, "kinds");
  for (const std::string& kind : filter.kinds) {
    // A misspelt kind is refused here instead of being taken into the filter, where it would match
    // none of the listed kinds.
    if (std::find_if(std::begin(kMonitorKinds), std::end(kMonitorKinds),
                     [&](const char* known) { return kind == known; }) == std::end(kMonitorKinds))
      throw Refusal("unknown event kind \"" + kind + "\"");
  }
  if (request.contains("pids")) {
    for (const json& pid : request.at("pids")) {
      const std::optional<uint32_t> number = NumberValue(pid);
      if (!number) throw Refusal("\"pids\" is an array of process ids");
      filter.pids.insert(*number);
    }
  }
  // Watched memory comes as the memory-write events of a subscription.
  std::vector<Subscription> watches;
  if (request.contains("memory")) {
    for (const json& range : request.at("memory")) {
      if (!range.is_object()) throw Refusal("\"memory\" is an array of {\"device\", \"offset\", \"length\"}");
      const Name device = DeviceName(range, context.simulator.driver);
      // Ranges of one device are gathered into one subscription: two ranges on A and one on B make
      // two subscriptions, the first with two ranges.
      auto it = std::find_if(watches.begin(), watches.end(), [&](const Subscription& s) { return s.device == device; });
      // Inserting may move the vector's elements, so the iterator is taken anew from insert before
      // it is used below.
      if (it == watches.end()) it = watches.insert(watches.end(), Subscription{device, false, false, {}});
      it->memory.emplace_back(Number(range, "offset"), Number(range, "length"));
    }
  }
  for (const Subscription& watch : watches) Check(context.simulator.bench.Subscribe(context.events, watch));
  context.simulator.activity.Monitor(context.events, std::move(filter));
  return {};
}

json ResetCommand(const json&, const Context& context) {
  Check(context.simulator.reset());
  return {};
}

// Declared ahead because the table needs its address, while its body walks the table and has to
// come after it.
json CommandsCommand(const json&, const Context&);

// Every command of the control channel: its name, what it does, its
// arguments and its handler. "op" and "id" belong to every request.
const Command kCommands[] = {
    {"commands", "the commands with their arguments", {}, CommandsCommand},
    {"state", "the simulator's view: devices, processes, plans, watches, the trace's last lines", {}, State},
    {"stats", "counts and latencies per request and per device since counting began", {}, Stats},
    {"fail",
     "answer the next requests of a kind with a status or a Win32 error",
     {{"request", "text", true}, {"status", "text", false}, {"error", "text", false}, {"count", "number", false}},
     FailCommand},
    {"delay",
     "hold the next requests of a kind",
     {{"request", "text", true}, {"ms", "number", true}, {"count", "number", false}},
     DelayCommand},
    {"card",
     "a change the card makes later: a memory write or a port value",
     {{"device", "text", true},
      {"after_ms", "number", false},
      {"memory", "number", false},
      {"port", "number", false},
      {"value", "number", true},
      {"width", "number", false},
      {"add", "boolean", false}},
     CardCommand},
    {"peek",
     "read card memory",
     {{"device", "text", true}, {"offset", "number", true}, {"length", "number", true}},
     PeekCommand},
    {"poke",
     "write card memory as the card",
     {{"device", "text", true}, {"offset", "number", true}, {"hex", "text", true}},
     PokeCommand},
    {"port",
     "read a port's latched value, or set it",
     {{"device", "text", true}, {"port", "number", true}, {"value", "number", false}, {"width", "number", false}},
     PortCommand},
    {"record",
     "start a record at an absolute path, or end the one under way",
     {{"path", "text", false}},
     RecordCommand},
    {"subscribe",
     "take a device's port accesses and memory writes as events, as a card model",
     {{"device", "text", true},
      {"port_writes", "boolean", false},
      {"port_reads", "boolean", false},
      {"memory", "array", false}},
     SubscribeCommand},
    {"answer", "answer a port-read event", {{"read", "number", true}, {"value", "number", true}}, AnswerCommand},
    {"reset",
     "back to the starting state: no devices but the fixture's, no plans, rules, models, trace or record",
     {},
     ResetCommand},
    {"monitor",
     "take what the driver does as events",
     {{"devices", "array", false}, {"kinds", "array", false}, {"pids", "array", false}, {"memory", "array", false}},
     MonitorCommand},
};

// Describes the table in its own order, including this command itself, so a client can learn
// names, types and required arguments without a list of its own.
json CommandsCommand(const json&, const Context&) {
  json list = json::array();
  for (const Command& command : kCommands) {
    json arguments = json::array();
    for (const Argument& argument : command.arguments) {
      arguments.push_back({{"name", argument.name}, {"type", argument.type}, {"required", argument.required}});
    }
    list.push_back({{"name", command.name}, {"summary", command.summary}, {"arguments", arguments}});
  }
  return {{"commands", list}};
}

// Whether `value` is of the argument type `type`, as the handlers read it.
bool OfType(const json& value, std::string_view type) {
  if (type == "number") return NumberValue(value).has_value();
  if (type == "text") return value.is_string() || value.is_number_unsigned();
  if (type == "boolean") return value.is_boolean();
  return value.is_array();
}

// Checks a parsed request against its row of the table, then runs the handler. Handlers rely on
// this: known keys, top-level types and required arguments are settled, which leaves them values,
// ranges and array elements.
json Carry(const json& request, const Context& context) {
  if (!request.is_object()) throw Refusal("a request is a JSON object");
  const json& op = Field(request, "op");
  if (!op.is_string()) throw Refusal("\"op\" must be text");
  const std::string name = op.get<std::string>();
  const Command* command = nullptr;
  for (const Command& row : kCommands) {
    if (name == row.name) command = &row;
  }
  if (command == nullptr) {
    std::string known;
    for (const Command& row : kCommands) known += std::string(known.empty() ? "" : ", ") + row.name;
    // The refusal lists the known commands from the table, so the text stays right when a row is
    // added.
    throw Refusal(ErrorClass::kUnknownCommand, "unknown command \"" + name + "\" (the commands: " + known + ")");
  }
  for (const auto& [key, value] : request.items()) {
    if (key == "op" || key == "id") continue;
    const Argument* argument = nullptr;
    for (const Argument& row : command->arguments) {
      if (key == row.name) argument = &row;
    }
    // An unknown key is refused, not ignored: a misspelt "cuont" would otherwise leave the count
    // quietly at its default of 1.
    if (argument == nullptr) throw Refusal(name + " takes no argument \"" + key + "\"");
    if (!OfType(value, argument->type))
      throw Refusal("\"" + key + "\" of " + name + " must be of type " + argument->type);
  }
  for (const Argument& argument : command->arguments) {
    if (argument.required && !request.contains(argument.name))
      throw Refusal(name + " needs \"" + std::string(argument.name) + "\"");
  }
  json answer = command->run(request, context);
  // Handlers with nothing to report return null, which update in HandleControlLine would reject
  // because it merges objects.
  if (answer.is_null()) answer = json::object();
  return answer;
}

}  // namespace

// `id` may be null, for a line that did not parse, was no object or carried no "id"; the key is
// then left out. Otherwise the client's value is echoed as it came, whatever its JSON type.
json FailedAnswer(const json* id, ErrorClass error_class, const std::string& why) {
  json answer = {{"ok", false}};
  if (id != nullptr) answer["id"] = *id;
  answer["error"] = why;
  answer["class"] = ErrorClassName(error_class);
  return answer;
}

// The capabilities are three fixed features followed by the command names, so a client can see
// from the greeting whether a command exists before sending it.
json Greeting() {
  json capabilities = json::array({"ids", "error-classes", "events"});
  for (const Command& command : kCommands) capabilities.push_back(command.name);
  return {{"greeting",
           {{"protocol", kControlProtocolName},
            {"version", kControlProtocolVersion},
            {"simulator", Driver::VersionText()},
            {"capabilities", capabilities}}}};
}

std::vector<std::string> ControlCommandNames() {
  std::vector<std::string> names;
  for (const Command& command : kCommands) names.emplace_back(command.name);
  return names;
}

json HandleControlLine(const std::string& line, const Controlled& simulator, const std::shared_ptr<EventSink>& events) {
  // Parsing with exceptions turned off yields a discarded value for malformed text, which is
  // answered below without an id because none could be read.
  const json request = json::parse(line, nullptr, false);
  if (request.is_discarded())
    return FailedAnswer(nullptr, ErrorClass::kInvalidRequest, "a request line is one JSON object");
  const json* id = nullptr;
  // Points into `request`, which outlives both the try block and its handlers, so the failed
  // answers can still echo the id.
  if (request.is_object() && request.contains("id")) id = &request.at("id");
  try {
    json answer = {{"ok", true}};
    if (id != nullptr) answer["id"] = *id;
    // The handler's fields are merged over "ok" and "id", so a handler must not return keys of
    // those names: they would replace the ones set above.
    answer.update(Carry(request, Context{simulator, events}));
    return answer;
  } catch (const Refusal& refusal) {
    // The specific handlers stand before std::exception, their common base; placed after it they
    // would not be reached, and refusals would be answered as "internal". The answer begun with
    // "ok": true is dropped.
    return FailedAnswer(id, refusal.error_class, refusal.what());
  } catch (const json::exception& e) {
    return FailedAnswer(id, ErrorClass::kInvalidRequest, std::string("bad request: ") + e.what());
  } catch (const std::bad_alloc&) {
    return FailedAnswer(id, ErrorClass::kNoMemory, "out of memory");
  } catch (const std::exception& e) {
    return FailedAnswer(id, ErrorClass::kInternal, e.what());
  }
}

// Undoes what "monitor" and "subscribe" registered for a connection. Registrations are found by
// address, so `events` has to be the same sink that was passed to HandleControlLine.
void EndControlConnection(const Controlled& simulator, const EventSink* events) {
  simulator.activity.Unmonitor(events);
  simulator.bench.Unsubscribe(events);
}

}  // namespace kavri::sim
