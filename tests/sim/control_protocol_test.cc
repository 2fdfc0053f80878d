// SPDX-License-Identifier: MIT
// The control channel as a program meets it: the greeting, request ids,
// refusals with their classes, the command list against what is accepted,
// the monitor's events and the counts, `ctl`'s exit statuses, against a
// simulator of the test's own with kavri as its client processes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "control/control_client.h"
#include "control/json_lines.h"
#include "simulator.h"
#include "temp_dir.h"
#include "time_scale.h"

namespace {

using kavri::sim::ControlClient;
using kavri::sim::ControlRefusal;
using kavri::sim::ErrorClass;
using kavri::testing::ChildOptions;
using kavri::testing::ChildProcess;
using kavri::testing::Scaled;
using nlohmann::json;

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    sim_ = kavri::testing::StartSimulator(KAVRI_SIM_PATH, dir_.path(), &error);
    ASSERT_NE(sim_, nullptr) << error;
    // A device to act on, registered as a client would.
    ASSERT_EQ(
        Kavri({"register", "cmd0", "--phys", "0xD0000", "--size", "4096", "--port", "0x300", "--port", "0x301"}).status,
        0);
  }

  kavri::testing::ChildResult Run(const std::vector<std::string>& argv) {
    ChildProcess child(argv, ChildOptions{{{"KAVRIMOD_DEVICE_DIR", dir_.path()}}});
    return child.Finish(Scaled(20000));
  }
  kavri::testing::ChildResult Kavri(std::vector<std::string> args) {
    args.insert(args.begin(), KAVRI_TOOL_PATH);
    return Run(args);
  }
  kavri::testing::ChildResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {KAVRI_SIM_PATH, "ctl"});
    return Run(args);
  }

  // A connection that sends lines as they stand and reads lines back.
  struct Raw {
    explicit Raw(const std::string& dir) {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      const std::string path = dir + "/kavrimod.ctl";
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      reader = std::make_unique<kavri::sim::LineReader>(fd);
    }
    ~Raw() { close(fd); }
    json Next() {
      std::string line;
      return reader->Next(&line) ? json::parse(line, nullptr, false) : json();
    }
    json Ask(const std::string& line) {
      EXPECT_TRUE(kavri::sim::SendLine(fd, line));
      return Next();
    }
    int fd = -1;
    bool connected = false;
    std::unique_ptr<kavri::sim::LineReader> reader;
  };

  kavri::testing::TempDir dir_{"kavri-control"};
  std::unique_ptr<ChildProcess> sim_;
};

// Both ends read lines with one reader: a peer that never ends its line
// cannot make the other end buffer without bound.
TEST(ControlLines, ALineLongerThanTheBoundEndsTheStreamAndShorterOnesArrive) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread writer([&] {
    EXPECT_TRUE(kavri::sim::SendLine(fds[1], "{}"));
    EXPECT_TRUE(kavri::sim::SendLine(fds[1], std::string(kavri::sim::kMaxControlLine, 'x')));
    const std::string endless(kavri::sim::kMaxControlLine + 4096, 'y');
    send(fds[1], endless.data(), endless.size(), MSG_NOSIGNAL);  // may fail once the reader gives up
    shutdown(fds[1], SHUT_WR);
  });
  kavri::sim::LineReader reader(fds[0]);
  std::string line;
  ASSERT_TRUE(reader.Next(&line));
  EXPECT_EQ(line, "{}");
  ASSERT_TRUE(reader.Next(&line)) << "a line of the bound itself is taken";
  EXPECT_EQ(line.size(), kavri::sim::kMaxControlLine);
  EXPECT_FALSE(reader.Next(&line));
  close(fds[0]);
  writer.join();
  close(fds[1]);
}

TEST_F(ControlTest, GreetsFirstWithProtocolVersionAndCapabilities) {
  Raw raw(dir_.path());
  ASSERT_TRUE(raw.connected);
  const json greeting = raw.Next();
  ASSERT_TRUE(greeting.contains("greeting")) << greeting;
  EXPECT_EQ(greeting["greeting"]["protocol"], "kavrimod-control");
  EXPECT_EQ(greeting["greeting"]["version"], 2);
  EXPECT_EQ(greeting["greeting"]["simulator"].get<std::string>().rfind("kavrimod-sim ", 0), 0u);
  const std::set<std::string> capabilities = greeting["greeting"]["capabilities"];
  for (const char* needed : {"ids", "error-classes", "events", "commands", "monitor", "stats"})
    EXPECT_TRUE(capabilities.contains(needed)) << needed;
}

TEST_F(ControlTest, AnswersEchoTheIdAndRefusalsCarryTheirClass) {
  Raw raw(dir_.path());
  raw.Next();
  struct Case {
    const char* line;
    json id;  // null: no id in the answer
    const char* error_class;
  } cases[] = {
      {R"({"op":"state","id":"a"})", "a", nullptr},
      {R"({"op":"port","device":"cmd0","port":"0x300","id":{"n":[1,2]}})", json{{"n", {1, 2}}}, nullptr},
      {R"({"op":"state"})", nullptr, nullptr},
      {"not json", nullptr, "invalid-request"},
      {R"([1,2])", nullptr, "invalid-request"},
      {R"({"id":3})", 3, "invalid-request"},
      {R"({"op":"peek","device":"cmd0","offset":0,"id":4})", 4, "invalid-request"},
      {R"({"op":"peek","device":"cmd0","offset":0,"length":1,"lenght":1,"id":5})", 5, "invalid-request"},
      {R"({"op":"peek","device":"cmd0","offset":"ten","length":1,"id":6})", 6, "invalid-request"},
      {R"({"op":"nonsense","id":7})", 7, "unknown-command"},
      {R"({"op":"peek","device":"nosuch","offset":0,"length":1,"id":8})", 8, "not-found"},
      {R"({"op":"answer","read":99,"value":0,"id":9})", 9, "not-found"},
      {R"({"op":"peek","device":"cmd0","offset":0,"length":2000000,"id":10})", 10, "refused"},
      {R"({"op":"peek","device":"cmd0","offset":4095,"length":2,"id":11})", 11, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const json answer = raw.Ask(c.line);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_FALSE(answer.contains("event"));
    if (c.id.is_null()) {
      EXPECT_FALSE(answer.contains("id")) << answer;
    } else {
      EXPECT_EQ(answer.value("id", json()), c.id) << answer;
    }
    EXPECT_EQ(answer["ok"], c.error_class == nullptr) << answer;
    if (c.error_class != nullptr) {
      EXPECT_EQ(answer.value("class", ""), c.error_class) << answer;
      EXPECT_TRUE(answer["error"].is_string());
    }
  }
}

// The list is made from the table that checks the arguments: every argument
// it names is taken, every required one is asked for, and one it does not
// name is refused.
TEST_F(ControlTest, CommandListAgreesWithWhatEachCommandAccepts) {
  ControlClient control(dir_.path());
  const json commands = control.Expect({{"op", "commands"}})["commands"];
  std::set<std::string> names;
  for (const json& command : commands) {
    const std::string name = command["name"];
    SCOPED_TRACE(name);
    names.insert(name);
    json request = {{"op", name}, {"not_an_argument", 1}};
    try {
      control.Expect(request);
      ADD_FAILURE() << "an unknown argument was taken";
    } catch (const ControlRefusal& e) {
      EXPECT_EQ(e.error_class(), ErrorClass::kInvalidRequest) << e.what();
    }
    for (const json& argument : command["arguments"]) {
      const std::string type = argument["type"];
      ASSERT_TRUE(type == "number" || type == "text" || type == "boolean" || type == "array") << type;
      // A value of another type is refused as that argument's.
      const json wrong = type == "boolean" ? json("yes") : json::object();
      const json answer = control.Call({{"op", name}, {argument["name"], wrong}});
      EXPECT_EQ(answer["class"], "invalid-request") << answer;
      EXPECT_NE(answer["error"].get<std::string>().find(argument["name"].get<std::string>()), std::string::npos)
          << answer;
      EXPECT_EQ(answer["error"].get<std::string>().find("takes no argument"), std::string::npos) << answer;
      if (argument["required"]) {
        const json missing = control.Call({{"op", name}});
        EXPECT_EQ(missing["class"], "invalid-request") << missing;
      }
    }
  }
  for (const char* expected : {"commands", "state", "stats", "fail", "delay", "card", "peek", "poke", "port", "record",
                               "subscribe", "answer", "monitor"})
    EXPECT_TRUE(names.contains(expected)) << expected;
}

TEST_F(ControlTest, MonitorShowsEachClientsOpeningsPortAccessesAndEnd) {
  ControlClient monitor(dir_.path());
  monitor.Expect({{"op", "monitor"}, {"devices", {"cmd0"}}});
  ASSERT_EQ(Kavri({"outport", "cmd0", "0x300", "0x5a"}).status, 0);
  ASSERT_EQ(Kavri({"inport", "cmd0", "0x300"}).status, 0);
  ControlClient control(dir_.path());
  control.Expect({{"op", "fail"}, {"request", "read_port"}, {"status", "ILLEGAL_CALL"}});
  EXPECT_NE(Kavri({"inport", "cmd0", "0x300"}).status, 0);
  std::vector<std::string> kinds;
  json write, read;
  std::set<uint32_t> pids;
  while (kinds.size() < 7) {
    std::optional<json> event = monitor.NextEvent();
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->contains("ok"));
    const std::string kind = (*event)["event"];
    if (kind == "planted") {
      EXPECT_EQ((*event)["request"], "read_port");
      EXPECT_EQ((*event)["status"], 6);
    } else {
      EXPECT_EQ((*event)["device"], "cmd0") << *event;
      pids.insert((*event)["pid"].get<uint32_t>());
    }
    if (kind == "port-write") write = *event;
    if (kind == "port-read") read = *event;
    kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"open", "port-write", "close", "open", "port-read", "close", "open"}));
  EXPECT_EQ(write["port"], 0x300);
  EXPECT_EQ(write["value"], 0x5a);
  EXPECT_EQ(read["value"], 0x5a) << "a read answers the latched value";
  EXPECT_EQ(pids.size(), 3u) << "three client processes";
  const std::optional<json> planted = monitor.NextEvent();
  ASSERT_TRUE(planted);
  EXPECT_EQ((*planted)["event"], "planted");
}

TEST_F(ControlTest, MonitorFiltersByKindAndProcess) {
  ControlClient by_kind(dir_.path());
  by_kind.Expect({{"op", "monitor"}, {"kinds", {"port-write"}}});
  ControlClient by_pid(dir_.path());
  by_pid.Expect({{"op", "monitor"}, {"pids", {1}}});
  EXPECT_EQ(by_kind.Call({{"op", "monitor"}, {"kinds", {"no-such-kind"}}})["class"], "invalid-request");
  ASSERT_EQ(Kavri({"outport", "cmd0", "0x301", "7"}).status, 0);
  const std::optional<json> event = by_kind.NextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event"], "port-write");
  EXPECT_EQ((*event)["port"], 0x301);
  // Only the port write came to the first; nothing at all to the second.
  EXPECT_EQ(by_kind.Call({{"op", "state"}})["ok"], true);
  EXPECT_EQ(by_pid.Call({{"op", "state"}})["ok"], true);
  by_kind.Shut();
  by_pid.Shut();
  EXPECT_FALSE(by_kind.NextEvent());
  EXPECT_FALSE(by_pid.NextEvent());
}

TEST_F(ControlTest, MonitorOfAMemoryRangeShowsAClientsWriteToIt) {
  ControlClient monitor(dir_.path());
  monitor.Expect({{"op", "monitor"},
                  {"kinds", {"memory-write"}},
                  {"memory", {{{"device", "cmd0"}, {"offset", 0x40}, {"length", 8}}}}});
  const json state = monitor.Expect({{"op", "state"}})["state"];
  ASSERT_EQ(state["watched"].size(), 1u) << state;
  EXPECT_EQ(state["watched"][0]["by"], "subscription");
  ASSERT_EQ(Kavri({"write", "cmd0", "0x3e", "11223344"}).status, 0) << "0x3e to 0x41: two bytes in the range";
  const std::optional<json> event = monitor.NextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event"], "memory-write");
  EXPECT_EQ((*event)["device"], "cmd0");
  EXPECT_EQ((*event)["offset"], 0x40) << *event;
  EXPECT_EQ((*event)["hex"], "3344") << *event;
}

TEST_F(ControlTest, StatsCountRequestsPerKindAndDevice) {
  ControlClient control(dir_.path());
  const json first = control.Expect({{"op", "stats"}})["stats"];
  EXPECT_TRUE(first["requests"].empty()) << "counting begins with the first stats";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Kavri({"inport", "cmd0", "0x300"}).status, 0);
  const json stats = control.Expect({{"op", "stats"}})["stats"];
  auto row = [](const json& rows, const char* key, const char* name) {
    for (const json& r : rows) {
      if (r[key] == name) return r;
    }
    return json();
  };
  const json reads = row(stats["requests"], "request", "read_port");
  ASSERT_FALSE(reads.is_null()) << stats;
  EXPECT_EQ(reads["count"], 3);
  EXPECT_EQ(reads["failures"], 0);
  EXPECT_GE(reads["max_ns"].get<uint64_t>() * 3, reads["total_ns"].get<uint64_t>());
  const json device = row(stats["devices"], "device", "cmd0");
  ASSERT_FALSE(device.is_null()) << stats;
  EXPECT_EQ(device["count"], 9) << "an open, a read and a close each time";
}

TEST_F(ControlTest, CtlExitStatusesTellRefusalsFromUsageAndNoSimulator) {
  EXPECT_EQ(Ctl({"--device-dir", dir_.path(), "port", "cmd0", "0x300"}).status, 0);
  const kavri::testing::ChildResult refused = Ctl({"--device-dir", dir_.path(), "peek", "nosuch", "0", "1"});
  EXPECT_EQ(refused.status, 3) << refused;
  EXPECT_NE(refused.err.find("not-found"), std::string::npos) << refused;
  const kavri::testing::ChildResult unknown = Ctl({"--device-dir", dir_.path(), "staet"});
  EXPECT_EQ(unknown.status, 64) << unknown;
  for (const char* name : {"fail", "delay", "card", "peek", "poke", "port", "record", "state", "stats", "commands"})
    EXPECT_NE(unknown.err.find(name), std::string::npos) << name << unknown;
  kavri::testing::TempDir empty("kavri-control-none");
  EXPECT_EQ(Ctl({"--device-dir", empty.path(), "state"}).status, 1);
}

}  // namespace
