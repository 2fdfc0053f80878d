// SPDX-License-Identifier: MIT
// The control endpoint (StartControlServer, over a real socket, with the
// driver model, the test bench and the socket server behind it) reading
// whatever bytes the fuzzer sends on one control connection: JSON lines of
// any shape, depth and length, bytes that are not UTF-8, lines without an
// end. Behind it are a device whose name is cut inside a character and one
// with ports and memory, so that "state", "peek", "port" and "subscribe"
// meet them.
//
// What must hold: every line is answered, in order, by one JSON object of
// valid UTF-8 with a boolean "ok" (and an "error" text when it is false);
// other lines are events, and only after a subscription was answered ok.
// A line longer than the endpoint's bound is answered "line too long" and
// ends the connection; otherwise the connection ends when the client's
// stream does. The simulator keeps serving: a fresh connection's "state" is
// answered afterwards. Its memory is bounded by the endpoint's limits (small
// here): a line whose parse would pass them is answered, not parsed.
//
// Input: the bytes of the stream as they are. A line whose request is
// "record" is replaced by a "state" request before it is sent (a record
// writes a file wherever its request says).
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "control/activity.h"
#include "control/control_server.h"
#include "control_socket.h"
#include "driver/driver.h"
#include "fuzz_support.h"
#include "record/recorder.h"
#include "request_builders.h"
#include "server/server.h"

namespace {

using kavri::sim::testing::ControlSocket;
using kavri::sim::testing::Ok;
using nlohmann::json;
namespace sim = kavri::sim;

constexpr sim::Peer kOwner{4242, 1000};

sim::ControlLimits Limits() {
  sim::ControlLimits limits;
  limits.max_line = 2048;
  limits.memory = 64 << 10;
  limits.queued_events = 4096;
  return limits;
}

// One simulator for the whole run, in a directory of its own.
struct Endpoint {
  Endpoint() {
    char base[] = "/tmp/kavri-fuzz-control-XXXXXX";
    KAVRI_FUZZ_CHECK(mkdtemp(base) != nullptr, "a scratch directory");
    sim::ServerOptions options;
    options.device_dir = std::string(base) + "/dev";
    options.log = [](const std::string&) {};
    server = sim::MakeSocketServer(driver, options);
    server->Start();
    RegisterDevices();
    control = sim::StartControlServer(
        {driver, bench, *server, recorder, [this] { return Reset(); }, activity}, options.device_dir,
        [](const std::string&) {}, Limits());
    path = options.device_dir + "/kavrimod.ctl";
  }

  // The devices the run starts with, and comes back to at a reset.
  void RegisterDevices() {
    Register("abcdefg\xc3", {}, 0xD0000000);
    Register("card", {0x300, 0x301}, 0xD0010000);
  }

  std::string Reset() {
    recorder.Stop();
    bench.Reset();
    driver.Reset();
    RegisterDevices();
    return "";
  }

  void Register(const std::string& name, const std::vector<uint32_t>& ports, uint32_t phys_addr) {
    sim::testing::DeviceFields fields;
    fields.name = name;
    fields.ports = ports;
    fields.phys_addr = phys_addr;
    const sim::testing::Bytes in = sim::testing::RegisterInput(fields);
    uint8_t out[4] = {};
    driver.Serve(kOwner, sim::testing::kCodeRegister, in.data(), static_cast<uint32_t>(in.size()), 4, out);
    KAVRI_FUZZ_CHECK(kavri::wire::LoadS32(out) == 0, "the devices register");
  }

  sim::Driver driver{sim::DriverOptions{}};
  sim::Bench bench{driver, sim::BenchOptions{}};
  sim::Activity activity;  // "monitor" and "stats" are taken; the driver tells it nothing
  sim::Recorder recorder{[](const std::string&) {}};
  std::unique_ptr<sim::Server> server;
  std::unique_ptr<sim::ControlServer> control;
  std::string path;
};

// The input's lines as they are sent.
struct Line {
  size_t length = 0;
  bool ended = false;      // a newline follows it
  bool subscribe = false;  // a "subscribe" request
};
struct Stream {
  std::string bytes;
  std::vector<Line> lines;
};

Stream StreamOf(const uint8_t* data, size_t size) {
  Stream stream;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < input.size()) {
    const size_t end = input.find('\n', start);
    std::string text = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const json parsed = json::parse(text, nullptr, false);
    const bool has_op = parsed.is_object() && parsed.contains("op");
    if (has_op && parsed["op"] == "record") text = R"({"op":"state"})";
    stream.bytes += text;
    stream.lines.push_back(Line{text.size(), end != std::string::npos, has_op && parsed["op"] == "subscribe"});
    if (end == std::string::npos) break;
    stream.bytes += '\n';
    start = end + 1;
  }
  return stream;
}

// The next line from the endpoint, checked to be a JSON object of valid
// UTF-8; nothing at the end of the connection.
std::optional<json> NextObject(ControlSocket& control) {
  const std::optional<std::string> text = control.NextText();
  if (!text) return std::nullopt;
  const json object = json::parse(*text, nullptr, false);
  KAVRI_FUZZ_CHECK(!object.is_discarded(), "what the endpoint sends is JSON of valid UTF-8");
  KAVRI_FUZZ_CHECK(object.is_object(), "an answer or event is an object");
  return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Endpoint* endpoint = new Endpoint;  // lives for the whole run
  const Stream stream = StreamOf(data, size);
  const size_t max_line = Limits().max_line;

  ControlSocket control(endpoint->path);
  KAVRI_FUZZ_CHECK(control.connected(), "the endpoint takes a connection");
  // Sent from a thread of its own: the endpoint answers as it reads, and
  // waits for its answers to be taken.
  std::thread sender([&] {
    control.SendWithoutEnd(stream.bytes);
    control.ShutWrite();
  });
  bool subscribed = false;
  for (const Line& line : stream.lines) {
    const bool too_long = line.length > max_line;
    if (!line.ended && !too_long) break;  // the stream ends inside it: no answer
    std::optional<json> reply;
    while ((reply = NextObject(control)) && reply->contains("event")) {
      KAVRI_FUZZ_CHECK(subscribed, "events come only after a subscription");
    }
    KAVRI_FUZZ_CHECK(reply.has_value(), "every line is answered");
    KAVRI_FUZZ_CHECK(reply->contains("ok") && (*reply)["ok"].is_boolean(), "an answer says ok or not");
    const bool ok = (*reply)["ok"].get<bool>();
    if (!ok) KAVRI_FUZZ_CHECK(reply->contains("error") && (*reply)["error"].is_string(), "a refusal says why");
    if (too_long) {
      KAVRI_FUZZ_CHECK(*reply == json({{"ok", false}, {"error", "line too long"}, {"class", "invalid-request"}}),
                       "a long line is refused so");
      break;
    }
    subscribed |= ok && line.subscribe;
  }
  // Nothing but events until the end: with the stream's, or at a long line.
  while (std::optional<json> rest = NextObject(control)) {
    KAVRI_FUZZ_CHECK(subscribed && rest->contains("event"), "nothing follows the answers but events");
  }
  KAVRI_FUZZ_CHECK(control.Ended(), "the connection ends with the stream or at a long line");
  sender.join();
  KAVRI_FUZZ_CHECK(Ok(ControlSocket(endpoint->path).Call(R"({"op":"state"})")), "the endpoint keeps serving");
  return 0;
}
