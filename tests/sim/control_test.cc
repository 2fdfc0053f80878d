// SPDX-License-Identifier: MIT
// The control endpoint under misuse, in process: the driver model, the test
// bench and the socket server of this process behind a control server with
// small limits, and raw connections that send it what a careless or hostile
// peer would. The same endpoint in a kavrimod-sim of its own, under descriptor
// and address-space limits, is control_flood_test.cc.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testbench/bench.h"
#include "child_process.h"
#include "control/activity.h"
#include "control/control_requests.h"
#include "control/control_server.h"
#include "control_socket.h"
#include "driver/driver.h"
#include "record/recorder.h"
#include "request_builders.h"
#include "server/server.h"
#include "temp_dir.h"
#include "testbench/card_memory.h"
#include "time_scale.h"

namespace kavri::sim::testing {
namespace {

using kavri::testing::Scaled;
using kavri::testing::TempDir;
using nlohmann::json;

constexpr Peer kOwner{4100, 1000};
constexpr uint16_t kPort = 0x300;

// The commands as an unknown one's refusal lists them.
std::string CommandList() {
  std::string list;
  for (const std::string& name : ControlCommandNames()) list += (list.empty() ? "" : ", ") + name;
  return list;
}

class ControlTest : public ::testing::Test {
 protected:
  ControlTest() : bench_(driver_, BenchOptions{std::chrono::milliseconds(2), Scaled(20000), nullptr}) {}

  void Start(const ControlLimits& limits = {}) {
    ServerOptions options;
    options.device_dir = dir_.path() + "/dev";
    options.log = [](const std::string&) {};
    server_ = MakeSocketServer(driver_, options);
    server_->Start();
    control_ = StartControlServer(
        {driver_, bench_, *server_, recorder_,
         [this] {
           bench_.Reset();
           driver_.Reset();
           return std::string();
         },
         activity_},
        options.device_dir, [](const std::string&) {}, limits);
  }
  void TearDown() override {
    if (control_) control_->Stop();
    if (server_) server_->Stop();
  }

  std::string Endpoint() const { return dir_.path() + "/dev/kavrimod.ctl"; }

  Bytes Serve(const Peer& peer, uint32_t code, const Bytes& in, uint32_t out_size) {
    Bytes out(out_size, 0);
    Outcome outcome = driver_.Serve(peer, code, in.data(), static_cast<uint32_t>(in.size()), out_size, out.data());
    if (outcome.grant) outcome = driver_.FinishGrant(peer, outcome.grant->token, 0x40000000, out.data());
    return out;
  }
  // Registers `fields` and opens the device for `peer`; its handle.
  uint32_t RegisterAndOpen(const DeviceFields& fields, const Peer& peer) {
    EXPECT_EQ(wire::LoadS32(Serve(peer, kCodeRegister, RegisterInput(fields), 4).data()), 0);
    const Bytes opened = Serve(peer, kCodeOpen, OpenInput(fields.name, peer.pid), 8);
    EXPECT_EQ(wire::LoadS32(opened.data()), 0);
    return wire::Load32(opened.data() + 4);
  }
  void Discard(const std::string& name, uint32_t handle) {
    EXPECT_EQ(wire::LoadS32(Serve(kOwner, kCodeClose, Word(handle), 4).data()), 0);
    EXPECT_EQ(wire::LoadS32(Serve(kOwner, kCodeDiscard, NameInput(name), 4).data()), 0);
  }
  // A client's write to card memory: no request tells the simulator of it.
  void ClientWrites(const std::string& device, uint32_t offset, const Bytes& bytes) {
    Name name;
    ASSERT_TRUE(NameFromText(device, &name));
    ASSERT_EQ(WriteCardMemory(driver_, name, offset, bytes.data(), static_cast<uint32_t>(bytes.size())), "");
  }
  // A request that names the device by `handle`: its watches are compared
  // before it is served.
  void Look(uint32_t handle) { Serve(kOwner, kCodeGetMemSize, Word(handle), 8); }
  // The byte at `offset` of the device's memory once it is `value`, or as it
  // is at a scaled time limit.
  uint8_t ByteOnceItIs(const std::string& device, uint32_t offset, uint8_t value) {
    Name name;
    EXPECT_TRUE(NameFromText(device, &name));
    const auto deadline = std::chrono::steady_clock::now() + Scaled(10000);
    uint8_t byte = 0;
    while (ReadCardMemory(driver_, name, offset, 1, &byte).empty() && byte != value &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return byte;
  }

  TempDir dir_{"kavri-control"};
  Driver driver_{DriverOptions{}};
  TestBench bench_;
  Activity activity_;  // told nothing by the driver: no case here monitors
  Recorder recorder_{[](const std::string&) {}};
  std::unique_ptr<Server> server_;
  std::unique_ptr<ControlServer> control_;
};

TEST_F(ControlTest, StateCarriesNamesIdsAndCommandLinesThatAreNotUtf8) {
  Start();
  // A name cut inside a two-byte character, an id of raw bytes, and an
  // owner whose command line holds a byte that is no UTF-8.
  kavri::testing::ChildOptions options;
  options.stdin_pipe = true;
  kavri::testing::ChildProcess holder({"/bin/sh", "-c", "read line",
                                       "hold\xff"
                                       "open"},
                                      options);
  ASSERT_TRUE(holder.started()) << holder.error();
  const Peer owner{static_cast<uint32_t>(holder.pid()), 1000};
  DeviceFields fields;
  fields.name = "abcdefg\xc3";
  fields.id = "raw\xfe\xff";
  RegisterAndOpen(fields, owner);

  ControlSocket control(Endpoint());
  const json reply = control.Call(R"({"op":"state"})");
  ASSERT_TRUE(Ok(reply)) << reply;
  const json& device = reply["state"]["devices"].at(0);
  EXPECT_EQ(device["name"], "abcdefg\xEF\xBF\xBD");
  EXPECT_EQ(device["id"], "raw\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_NE(device["command"].get<std::string>().find("hold\xEF\xBF\xBDopen"), std::string::npos) << device;
  // The endpoint goes on serving.
  EXPECT_TRUE(Ok(ControlSocket(Endpoint()).Call(R"({"op":"state"})")));
}

TEST_F(ControlTest, PortReadIsAnsweredOnlyByTheConnectionItWasSentTo) {
  Start();
  DeviceFields fields;
  fields.name = "answer";
  fields.ports = {kPort};
  const uint32_t handle = RegisterAndOpen(fields, kOwner);
  ControlSocket model(Endpoint());
  ControlSocket other(Endpoint());
  ASSERT_TRUE(Ok(model.Call(R"({"op":"subscribe","device":"answer","port_reads":true})")));

  Bytes read;
  std::thread client([&] { read = Serve(kOwner, kCodeReadPort, ReadPortInput(handle, kPort, 1), 8); });
  const json event = model.NextLine();
  ASSERT_EQ(event.value("event", ""), "port-read") << event;
  const uint64_t pending = event["read"];
  const json stolen = other.Call(json{{"op", "answer"}, {"read", pending}, {"value", 7}}.dump());
  EXPECT_TRUE(Refused(stolen)) << stolen;
  const json answered = model.Call(json{{"op", "answer"}, {"read", pending}, {"value", 0x42}}.dump());
  EXPECT_TRUE(Ok(answered)) << answered;
  client.join();
  EXPECT_EQ(wire::LoadS32(read.data()), 0);
  EXPECT_EQ(read[4], 0x42);
}

// Watches belong to the device name: a memory rule fires for the device
// registered again under it, as for the first one.
TEST_F(ControlTest, MemoryRuleFiresForTheDeviceRegisteredAgainUnderItsName) {
  DeviceFields fields;
  fields.name = "ruled";
  CardRule rule;
  ASSERT_TRUE(NameFromText(fields.name, &rule.device));
  rule.trigger = CardRule::Trigger::kMemoryWrite;
  rule.at = 0x10;
  rule.value = 1;
  rule.then = {CardChange{CardChange::Target::kMemory, 0x20, 0x55}};
  uint32_t handle = RegisterAndOpen(fields, kOwner);
  ASSERT_EQ(bench_.AddRule(rule), "");
  for (int registration = 0; registration < 2; ++registration) {
    if (registration > 0) {
      Discard(fields.name, handle);
      handle = RegisterAndOpen(fields, kOwner);
    }
    ClientWrites(fields.name, 0x10, {1});
    EXPECT_EQ(ByteOnceItIs(fields.name, 0x20, 0x55), 0x55) << "registration " << registration;
  }
}

// A subscription's memory events come from the device that has the name now,
// from its bytes as they were when it got the name; while that device's
// memory does not hold the range, nothing is compared.
TEST_F(ControlTest, MemoryEventsComeFromTheDeviceRegisteredAgainUnderTheName) {
  Start();
  DeviceFields fields;
  fields.name = "model";
  uint32_t handle = RegisterAndOpen(fields, kOwner);
  ControlSocket model(Endpoint());
  ASSERT_TRUE(Ok(model.Call(R"({"op":"subscribe","device":"model","memory":[{"offset":64,"length":4}]})")));
  ClientWrites(fields.name, 0x40, {0xaa});
  Look(handle);
  EXPECT_EQ(model.NextLine().value("hex", ""), "aa");

  Discard(fields.name, handle);
  fields.mem_size = 0x20;
  handle = RegisterAndOpen(fields, kOwner);
  Look(handle);
  json watched = ControlSocket(Endpoint()).Call(R"({"op":"state"})")["state"]["watched"];
  ASSERT_EQ(watched.size(), 1u) << watched;
  EXPECT_EQ(watched[0]["compared"], false) << "a range past the new memory is not compared";

  Discard(fields.name, handle);
  fields.mem_size = 0x1000;
  handle = RegisterAndOpen(fields, kOwner);
  Look(handle);
  ClientWrites(fields.name, 0x41, {0xbb});
  Look(handle);
  const json event = model.NextLine();
  EXPECT_EQ(event.value("offset", 0), 0x41) << event;
  EXPECT_EQ(event.value("hex", ""), "bb") << event;
  watched = ControlSocket(Endpoint()).Call(R"({"op":"state"})")["state"]["watched"];
  EXPECT_EQ(watched.at(0)["compared"], true) << watched;
}

// A rename takes the watched name from one device and gives it to another:
// the watch follows the name, and the bytes the other device had when it got
// the name are no write.
TEST_F(ControlTest, MemoryEventsFollowTheNameFromDeviceToDeviceOnRename) {
  Start();
  DeviceFields first;
  first.name = "card";
  DeviceFields second;
  second.name = "spare";
  second.phys_addr = 0xD0100000;
  RegisterAndOpen(first, kOwner);
  const uint32_t handle = RegisterAndOpen(second, kOwner);
  ControlSocket model(Endpoint());
  ASSERT_TRUE(Ok(model.Call(R"({"op":"subscribe","device":"card","memory":[{"offset":64,"length":4}]})")));
  ClientWrites(second.name, 0x40, {0x99});
  ASSERT_EQ(wire::LoadS32(Serve(kOwner, kCodeRename, RenameInput("card", "gone"), 4).data()), 0);
  ASSERT_EQ(wire::LoadS32(Serve(kOwner, kCodeRename, RenameInput("spare", "card"), 4).data()), 0);
  ClientWrites("gone", 0x40, {0x11});
  ClientWrites("card", 0x42, {0x22});
  Look(handle);
  const json event = model.NextLine();
  EXPECT_EQ(event.value("device", ""), "card") << event;
  EXPECT_EQ(event.value("offset", 0), 0x42) << event;
  EXPECT_EQ(event.value("hex", ""), "22") << event;
}

TEST_F(ControlTest, SubscriberThatFallsBehindIsToldAndDroppedWhileRequestsGoOn) {
  ControlLimits limits;
  limits.queued_events = 4096;
  Start(limits);
  DeviceFields fields;
  fields.name = "busy";
  fields.ports = {kPort};
  const uint32_t handle = RegisterAndOpen(fields, kOwner);
  ControlSocket stalled(Endpoint());
  ASSERT_TRUE(Ok(stalled.Call(R"({"op":"subscribe","device":"busy","port_writes":true})")));

  // The model reads nothing while the client writes the port far more often
  // than the socket's buffer and the event queue hold; each write is served
  // at once, and so are the requests of another connection.
  ControlSocket other(Endpoint());
  for (int i = 0; i < 20000; ++i) {
    const Bytes written = Serve(kOwner, kCodeWritePort, WritePortInput(handle, kPort, 1, {1}), 4);
    ASSERT_EQ(wire::LoadS32(written.data()), 0);
    if (i % 5000 == 0) {
      ASSERT_TRUE(Ok(other.Call(R"({"op":"state"})")));
    }
  }
  std::vector<json> lines;
  while (std::optional<json> line = stalled.MaybeNextLine()) lines.push_back(*line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("event", ""), "dropped") << lines.back();
  for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i].value("event", ""), "port-write") << lines[i];
  EXPECT_TRUE(stalled.Ended());
}

TEST_F(ControlTest, ConnectionOverTheLimitIsRefusedAndAnEndedOneMakesRoom) {
  ControlLimits limits;
  limits.connections = 3;
  Start(limits);
  std::vector<std::unique_ptr<ControlSocket>> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(std::make_unique<ControlSocket>(Endpoint()));
    ASSERT_TRUE(Ok(served.back()->Call(R"({"op":"state"})")));
  }
  ControlSocket refused(Endpoint());
  const json refusal = refused.NextLine();
  EXPECT_EQ(refusal, json({{"ok", false}, {"error", "too many control connections"}, {"class", "refused"}}));
  EXPECT_TRUE(refused.Ended());

  served.pop_back();
  const json reply = StateOnceServed(Endpoint());
  EXPECT_TRUE(Ok(reply)) << reply;
}

TEST_F(ControlTest, LinesPastTheBoundsAreAnsweredAndTheEndpointGoesOn) {
  ControlLimits limits;
  limits.max_line = 16 << 10;
  limits.memory = 256 << 10;
  Start(limits);
  struct Case {
    const char* what;
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"nested too deeply", std::string(200, '[') + std::string(200, ']'), "too deeply nested"},
      {"too many values for the memory", "[" + std::string(6000, ',') + "]", "not enough memory"},
      {"brackets in a string are text", "{\"op\":\"\\\"" + std::string(40, '[') + "\"}",
       "unknown command \"\"" + std::string(40, '[') + "\" (the commands: " + CommandList() + ")"},
      {"not JSON", "{\"op\":", "a request line is one JSON object"},
      {"bytes that are not UTF-8", "{\"op\":\"st\xff\"}", "a request line is one JSON object"},
  };
  ControlSocket control(Endpoint());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json reply = control.Call(c.line);
    EXPECT_TRUE(Refused(reply)) << reply;
    EXPECT_EQ(reply.value("error", ""), c.error) << reply;
  }
  EXPECT_TRUE(Ok(control.Call(R"({"op":"state"})")));
}

TEST_F(ControlTest, LineTooLongIsAnsweredAndItsConnectionClosedAtOnce) {
  ControlLimits limits;
  limits.max_line = 16 << 10;
  Start(limits);
  ControlSocket control(Endpoint());
  control.SendWithoutEnd(std::string(64 << 10, ' '));
  EXPECT_EQ(control.NextLine(), json({{"ok", false}, {"error", "line too long"}, {"class", "invalid-request"}}));
  EXPECT_TRUE(control.Ended());
  EXPECT_TRUE(Ok(ControlSocket(Endpoint()).Call(R"({"op":"state"})")));
}

}  // namespace
}  // namespace kavri::sim::testing
