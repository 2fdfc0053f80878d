// SPDX-License-Identifier: MIT
// The simulator as a test bench, across real processes: a private
// kavrimod-sim serves each test with a device fixture, the test reaches it
// through the public API and through the control endpoint, as kavrimod-sim
// ctl and card models do. The library finds its driver as it loads, so each
// test loads it (dlopen) once its simulator serves: one test per process, as
// CTest runs them (or one --gtest_filter at a time).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "control_client/card_model.h"
#include "control_client/control_client.h"
#include "kavrimod.h"
#include "temp_dir.h"
#include "tests/support/simulator.h"
#include "time_scale.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavri::testing::ChildProcess;
using nlohmann::json;

// How long a line of a program's output or its end may take; only a hung
// program reaches it.
const std::chrono::milliseconds kLineLimit = kavri::testing::Scaled(20000);

// A time-out for the library, scaled.
uint32_t ScaledMs(int ms) { return static_cast<uint32_t>(kavri::testing::Scaled(ms).count()); }

// The exports this test calls, from the library loaded at run time.
struct Library {
  void* handle = nullptr;
// Makes one member for an export, its type taken from the header: for OpenDevice, a pointer named
// OpenDevice with the type of &KavriOpenDevice. The operand of decltype is not evaluated, so this
// needs no link to the library.
#define KAVRI_BENCH_EXPORT_(name) decltype(&::Kavri##name) name = nullptr;
// The members and the lookups are both made from this one list, so a further export is added here
// and nowhere else.
#define KAVRI_BENCH_EXPORTS_(X) \
  X(OpenDevice)                 \
  X(CloseDevice)                \
  X(RegisterDevice)             \
  X(GetPhysMem) X(ReadPhysMem) X(WritePhysMem) X(ReadPort) X(WritePort) X(WaitForMemValue) X(MakeDeviceSnapshot)
  KAVRI_BENCH_EXPORTS_(KAVRI_BENCH_EXPORT_)
#undef KAVRI_BENCH_EXPORT_

  bool Load() {
    // Nothing unloads the library, so handle stays set after the first test of a process. A second
    // load would hand back the same library, still attached to a simulator that has gone, so the
    // test fails here with the reason.
    if (handle != nullptr) {
      ADD_FAILURE() << "the library is attached to an earlier test's simulator: run one test per process";
      return false;
    }
    // RTLD_NOW resolves the library's undefined symbols at once, so a missing one fails here and
    // not in the middle of a test. RTLD_LOCAL keeps its names out of the global scope, and the
    // exports are reached through dlsym.
    handle = dlopen(KAVRI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
// #name makes a string that joins the prefix: OpenDevice is looked up as KavriOpenDevice. A name
// that is not found leaves its pointer null.
#define KAVRI_BENCH_RESOLVE_(name) name = reinterpret_cast<decltype(name)>(dlsym(handle, "Kavri" #name));
    KAVRI_BENCH_EXPORTS_(KAVRI_BENCH_RESOLVE_)
#undef KAVRI_BENCH_RESOLVE_
    return OpenDevice != nullptr && MakeDeviceSnapshot != nullptr;
  }
};
Library lib;

std::string Fixture(const char* name) { return std::string(KAVRI_FIXTURES_DIR) + "/" + name; }

// A private simulator serving in a fresh directory, with a fixture; this
// process's library is pointed at it (each test is a process of its own).
class TestBenchTest : public ::testing::Test {
 protected:
  void Start(const std::string& fixture = "") {
    temp_ = std::make_unique<kavri::testing::TempDir>("kavri-bench");
    ASSERT_FALSE(temp_->path().empty());
    dir_ = temp_->path();
    // Has to come before lib.Load(), since the library looks for its driver while loading. The
    // final 1 replaces a value inherited from the environment, which could name another
    // simulator's directory.
    setenv("KAVRIMOD_DEVICE_DIR", dir_.c_str(), 1);
    std::vector<std::string> arguments;
    if (!fixture.empty()) arguments = {"--devices", fixture};
    std::string error;
    sim_ = kavri::testing::StartSimulator(KAVRI_SIM_PATH, dir_, &error, {}, arguments);
    ASSERT_NE(sim_, nullptr) << error;
    control_ = std::make_unique<kavri::sim::ControlClient>(dir_);
    ASSERT_TRUE(lib.Load()) << dlerror();
  }
  // Also runs after a start that failed half way, and reset does nothing on a null pointer. The
  // client goes before the simulator it talks to, and the directory last, since the simulator
  // serves in it.
  void TearDown() override {
    control_.reset();
    sim_.reset();
    temp_.reset();
  }
  json Ctl(const json& request) { return control_->Expect(request); }
  uint32_t Open(const char* name) {
    uint32_t handle = 0;
    EXPECT_EQ(lib.OpenDevice(name, &handle), KAVRI_STATUS_SUCCESS) << name;
    return handle;
  }
  uint32_t Word(uint32_t handle, uint32_t offset) {
    uint32_t base = 0;
    EXPECT_EQ(lib.GetPhysMem(handle, &base), KAVRI_STATUS_SUCCESS);
    uint8_t bytes[4] = {};
    lib.ReadPhysMem(base, offset, bytes, 4);
    // Bytes are put together lowest first: 00 c0 ff ee in memory gives 0xEEFFC000. The cast on the
    // last byte keeps a value of 0x80 or more from being shifted into the sign bit of an int.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  }

  std::unique_ptr<kavri::testing::TempDir> temp_;
  std::string dir_;
  std::unique_ptr<kavri::testing::ChildProcess> sim_;
  std::unique_ptr<kavri::sim::ControlClient> control_;
};

const uint8_t kDone[4] = {1, 0, 0, 0};

TEST_F(TestBenchTest, FixtureRuleAnswersACommandThatTheClientWaitsFor) {
  Start(Fixture("command_card.toml"));
  const uint32_t handle = Open("cmd0");
  // The second round shows that the rule answers again and keeps its count: the word at 0x44 is 1
  // after the first command and 2 after the second.
  for (uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const uint8_t clear = 0, start = 1;
    ASSERT_EQ(lib.WritePort(handle, 0x300, 1, &clear), KAVRI_STATUS_SUCCESS);
    ASSERT_EQ(lib.WritePort(handle, 0x300, 1, &start), KAVRI_STATUS_SUCCESS);
    ASSERT_EQ(lib.WaitForMemValue(handle, 0x40, 4, kDone, ScaledMs(10000)), KAVRI_STATUS_SUCCESS);
    EXPECT_EQ(Word(handle, 0x44), round) << "the counter rule adds one per command";
    uint8_t status = 0;
    ASSERT_EQ(lib.ReadPort(handle, 0x301, 1, &status), KAVRI_STATUS_SUCCESS);
    EXPECT_EQ(status, 0x80);
  }
  EXPECT_EQ(lib.CloseDevice(handle), KAVRI_STATUS_SUCCESS);
}

TEST_F(TestBenchTest, CppCardModelAnswersACommandAndTheStatusPort) {
  Start();
  const uint32_t ports[] = {0x300, 0x301, 0};
  ASSERT_EQ(lib.RegisterDevice("cpp0", 0xD0000, 4096, 5, ports), KAVRI_STATUS_SUCCESS);
  kavri::sim::CardModel card(dir_, "cpp0");
  // The handlers capture card by reference and are set before Start. For a write of 1 to port
  // 0x300 the result is stored first and the flag at 0x40 last, because the client waits on the
  // flag and then reads the result at once.
  card.OnPortWrite([&](uint16_t port, uint32_t, uint32_t value) {
    if (port != 0x300 || value != 1) return;
    card.WriteValue(0x04, 2 * card.ReadValue(0x00, 4), 4);
    card.WriteValue(0x40, 1, 4);
  });
  // Readiness is worked out from the card's memory on each read of port 0x301: 0 until the word at
  // 0x40 is 1, then 0x80. Other ports answer 0 without the memory being read.
  card.OnPortRead([&](uint16_t port, uint32_t) { return port == 0x301 && card.ReadValue(0x40, 4) == 1 ? 0x80u : 0u; });
  card.Start();
  const uint32_t handle = Open("cpp0");
  uint32_t base = 0;
  ASSERT_EQ(lib.GetPhysMem(handle, &base), KAVRI_STATUS_SUCCESS);
  // These bytes are the word 0x10000015; doubled by the card, it is the 0x2000002A expected at
  // 0x04.
  const uint8_t argument[4] = {0x15, 0, 0, 0x10};
  lib.WritePhysMem(base, 0x00, argument, 4);
  // Starts at 0xFF so that the 0 expected next can only come from the read.
  uint8_t status = 0xFF;
  ASSERT_EQ(lib.ReadPort(handle, 0x301, 1, &status), KAVRI_STATUS_SUCCESS);
  EXPECT_EQ(status, 0) << "not ready before the command";
  const uint8_t command = 1;
  ASSERT_EQ(lib.WritePort(handle, 0x300, 1, &command), KAVRI_STATUS_SUCCESS);
  ASSERT_EQ(lib.WaitForMemValue(handle, 0x40, 4, kDone, ScaledMs(10000)), KAVRI_STATUS_SUCCESS);
  EXPECT_EQ(Word(handle, 0x04), 0x2000002Au);
  ASSERT_EQ(lib.ReadPort(handle, 0x301, 1, &status), KAVRI_STATUS_SUCCESS);
  EXPECT_EQ(status, 0x80);
  card.Stop();
  EXPECT_EQ(lib.CloseDevice(handle), KAVRI_STATUS_SUCCESS);
}

TEST_F(TestBenchTest, TimedCardChangeSatisfiesAWaitAndALaterOneLetsItTimeOut) {
  Start(Fixture("command_card.toml"));
  const uint32_t handle = Open("cmd0");
  const uint8_t value[2] = {0xEF, 0xBE};
  Ctl({{"op", "card"}, {"device", "cmd0"}, {"after_ms", 50}, {"memory", 0x80}, {"value", 0xBEEF}, {"width", 2}});
  EXPECT_EQ(lib.WaitForMemValue(handle, 0x80, 2, value, ScaledMs(10000)), KAVRI_STATUS_SUCCESS);
  // Due long after the wait ends: the wait times out, whatever the load.
  Ctl({{"op", "card"},
       {"device", "cmd0"},
       {"after_ms", ScaledMs(60000)},
       {"memory", 0x90},
       {"value", 0xBEEF},
       {"width", 2}});
  EXPECT_EQ(lib.WaitForMemValue(handle, 0x90, 2, value, 100), KAVRI_STATUS_TIMEOUT);
  // A timed port change: what the next read answers.
  Ctl({{"op", "card"}, {"device", "cmd0"}, {"after_ms", 0}, {"port", 0x301}, {"value", 0x5A}});
  uint8_t port = 0;
  // Reads until the changed value appears, because the change may take effect after Ctl has
  // returned even with a delay of 0. Without the deadline a lost change would hang the test.
  for (auto deadline = Clock::now() + kavri::testing::Scaled(10000); port != 0x5A && Clock::now() < deadline;) {
    ASSERT_EQ(lib.ReadPort(handle, 0x301, 1, &port), KAVRI_STATUS_SUCCESS);
  }
  EXPECT_EQ(port, 0x5A);
  EXPECT_EQ(lib.CloseDevice(handle), KAVRI_STATUS_SUCCESS);
}

TEST_F(TestBenchTest, EveryPlantedStatusReachesTheClientUnchanged) {
  Start(Fixture("command_card.toml"));
  const uint32_t handle = Open("cmd0");
  // Starts at 1 because 0 is success. Each turn plants one failure, uses it up with the first read
  // and proves with the second that nothing is left over for the next turn.
  for (int32_t status = 1; status < KAVRI_STATUS_COUNT; ++status) {
    SCOPED_TRACE(status);
    Ctl({{"op", "fail"}, {"request", "read-port"}, {"status", status}});
    uint8_t data = 0xA5;
    EXPECT_EQ(lib.ReadPort(handle, 0x300, 1, &data), status);
    EXPECT_EQ(data, 0xA5) << "no output on a failure";
    EXPECT_EQ(lib.ReadPort(handle, 0x300, 1, &data), KAVRI_STATUS_SUCCESS) << "one request only (count 1)";
  }
  // By name, with a count, on another request.
  Ctl({{"op", "fail"}, {"request", "make-device-snapshot"}, {"status", "TOO_MANY_DEVICES"}, {"count", 2}});
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  EXPECT_EQ(lib.MakeDeviceSnapshot(snapshot), KAVRI_STATUS_TOO_MANY_DEVICES);
  EXPECT_EQ(lib.MakeDeviceSnapshot(snapshot), KAVRI_STATUS_TOO_MANY_DEVICES);
  EXPECT_EQ(lib.MakeDeviceSnapshot(snapshot), KAVRI_STATUS_SUCCESS);
  EXPECT_EQ(lib.CloseDevice(handle), KAVRI_STATUS_SUCCESS);
}

TEST_F(TestBenchTest, PlatformErrorsReachTheClientAsTheirMappedStatus) {
  Start(Fixture("command_card.toml"));
  const uint32_t handle = Open("cmd0");
  // An error may be given by name or by its number as text; 87 is ERROR_INVALID_PARAMETER and
  // gives the same status. ERROR_IO_PENDING has a status of its own, and the other three errors
  // here all arrive as GENERAL_ERROR.
  const struct {
    const char* error;
    int32_t status;
  } cases[] = {
      {"ERROR_INVALID_PARAMETER", KAVRI_STATUS_ILLEGAL_CALL}, {"87", KAVRI_STATUS_ILLEGAL_CALL},
      {"ERROR_IO_PENDING", KAVRI_STATUS_IO_PENDING},          {"ERROR_INVALID_FUNCTION", KAVRI_STATUS_GENERAL_ERROR},
      {"ERROR_ACCESS_DENIED", KAVRI_STATUS_GENERAL_ERROR},    {"ERROR_GEN_FAILURE", KAVRI_STATUS_GENERAL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Ctl({{"op", "fail"}, {"request", "write-port"}, {"error", c.error}});
    const uint8_t data = 1;
    EXPECT_EQ(lib.WritePort(handle, 0x301, 1, &data), c.status);
    EXPECT_EQ(lib.WritePort(handle, 0x301, 1, &data), KAVRI_STATUS_SUCCESS);
  }
  EXPECT_EQ(lib.CloseDevice(handle), KAVRI_STATUS_SUCCESS);
}

TEST_F(TestBenchTest, ControlRefusesWhatItCannotDo) {
  Start(Fixture("command_card.toml"));
  // Among the rules broken here: a failure needs a status or an error, neither an error nor a
  // count may be 0, a range may not pass the end of the memory, hex digits come in pairs ("abc"
  // has three), and a value must fit its width, where one byte holds 0xFF at most.
  const json cases[] = {
      {{"op", "fail"}, {"request", "no-such-request"}, {"status", 6}},
      {{"op", "fail"}, {"request", "read-port"}},
      {{"op", "fail"}, {"request", "read-port"}, {"error", "0"}},
      {{"op", "fail"}, {"request", "read-port"}, {"status", 6}, {"count", 0}},
      {{"op", "peek"}, {"device", "nosuch"}, {"offset", 0}, {"length", 1}},
      {{"op", "peek"}, {"device", "cmd0"}, {"offset", 4095}, {"length", 2}},
      {{"op", "poke"}, {"device", "cmd0"}, {"offset", 0}, {"hex", "abc"}},
      {{"op", "port"}, {"device", "cmd0"}, {"port", 0x302}},
      {{"op", "card"}, {"device", "cmd0"}, {"memory", 0}, {"value", 0x100}, {"width", 1}},
      {{"op", "answer"}, {"read", 1}, {"value", 0}},
      {{"op", "nonsense"}},
  };
  for (const json& request : cases) {
    SCOPED_TRACE(request.dump());
    const json reply = control_->Call(request);
    // The defaults are the failing ones: a reply without ok reads as true and one without error as
    // empty, so an incomplete reply fails the test too.
    EXPECT_FALSE(reply.value("ok", true));
    EXPECT_FALSE(reply.value("error", std::string()).empty());
  }
}

TEST_F(TestBenchTest, DelayedRequestIsAnsweredNoSoonerThanPlanned) {
  Start(Fixture("command_card.toml"));
  const uint32_t handle = Open("cmd0");
  Ctl({{"op", "delay"}, {"request", "read-port"}, {"ms", 300}});
  uint8_t data = 0;
  const auto begin = Clock::now();
  EXPECT_EQ(lib.ReadPort(handle, 0x300, 1, &data), KAVRI_STATUS_SUCCESS);
  // Only the lower limit is checked, and unscaled: load can make the reply later but not earlier.
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(300));
  EXPECT_EQ(lib.CloseDevice(handle), KAVRI_STATUS_SUCCESS);
}

// A delay planted far beyond any test's life holds one request, not the
// simulator: other requests are served meanwhile, and SIGTERM ends it at once.
TEST_F(TestBenchTest, PlantedLongDelayHoldsNeitherOtherRequestsNorShutdown) {
  Start(Fixture("command_card.toml"));
  const uint32_t handle = Open("cmd0");
  Ctl({{"op", "delay"}, {"request", "read-port"}, {"ms", 600000}});
  // The held read blocks its caller, so it runs on a thread. Until join the checks are EXPECT, not
  // ASSERT: an early return would destroy a thread that is still joinable, which ends the program
  // through std::terminate.
  std::thread held([&] {
    uint8_t data = 0;
    lib.ReadPort(handle, 0x300, 1, &data);  // fails once the simulator has gone
  });
  std::this_thread::sleep_for(kavri::testing::Scaled(200));  // lets the read reach its delay
  const uint8_t value = 7;
  EXPECT_EQ(lib.WritePort(handle, 0x300, 1, &value), KAVRI_STATUS_SUCCESS);
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  EXPECT_EQ(lib.MakeDeviceSnapshot(snapshot), KAVRI_STATUS_SUCCESS);
  sim_->Signal(SIGTERM);
  EXPECT_EQ(sim_->Finish(kavri::testing::Scaled(10000)).status, 0)
      << "SIGTERM did not end the simulator within the limit";
  // Joined only after the simulator has ended, which makes the held read return; joined earlier,
  // it would wait out the ten minutes.
  held.join();
}

// Watched card memory is bounded per subscription and for the simulator as a
// whole; a subscription past either bound is refused and watches nothing.
TEST_F(TestBenchTest, WatchedMemoryIsBoundedPerSubscriptionAndInAll) {
  Start();
  ASSERT_EQ(lib.RegisterDevice("big", 0x800000, 1u << 20, 5, nullptr), KAVRI_STATUS_SUCCESS);
  constexpr uint32_t kQuarter = 256u << 10;  // what one subscription may watch
  auto subscribe = [&](std::vector<std::pair<uint32_t, uint32_t>> ranges) {
    json memory = json::array();
    for (const auto& [offset, length] : ranges) memory.push_back({{"offset", offset}, {"length", length}});
    return control_->Call({{"op", "subscribe"}, {"device", "big"}, {"memory", memory}});
  };
  // The bound is on the sum of a subscription's ranges, here 262144 + 1 bytes, as neither range
  // passes it alone. The refusal has to leave nothing counted, or the fourth quarter below would
  // be refused.
  const json too_wide = subscribe({{0, kQuarter}, {kQuarter, 1}});
  EXPECT_FALSE(too_wide.value("ok", true)) << too_wide.dump();
  EXPECT_NE(too_wide.value("error", std::string()).find("262144"), std::string::npos) << too_wide.dump();
  for (uint32_t i = 0; i < 4; ++i) {
    // Two halves of 131072 bytes reach the bound exactly and are accepted. After four rounds
    // 1048576 bytes are watched, all that the simulator allows.
    const json quarter = subscribe({{i * kQuarter, kQuarter / 2}, {i * kQuarter + kQuarter / 2, kQuarter / 2}});
    EXPECT_TRUE(quarter.value("ok", false)) << i << ": " << quarter.dump();
  }
  // Byte 0 is already watched by the first quarter, yet it is refused: the total adds up lengths
  // over subscriptions, not distinct bytes.
  const json past_all = subscribe({{0, 1}});
  EXPECT_FALSE(past_all.value("ok", true)) << past_all.dump();
  EXPECT_NE(past_all.value("error", std::string()).find("1048576"), std::string::npos) << past_all.dump();
}

// Reads byte by byte, so a field may lie at any offset of the snapshot without regard to
// alignment.
uint32_t Load32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

TEST_F(TestBenchTest, FixtureTableReadsBackInASnapshot) {
  Start(Fixture("two_cards.toml"));
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  ASSERT_EQ(lib.MakeDeviceSnapshot(snapshot), KAVRI_STATUS_SUCCESS);
  ASSERT_EQ(snapshot[KAVRI_SNAPSHOT_COUNT_OFFSET], 2);
  const uint8_t* net = snapshot + KAVRI_SNAPSHOT_RECORDS_OFFSET;
  const uint8_t* timer = net + KAVRI_RECORD_SIZE;
  EXPECT_STREQ(reinterpret_cast<const char*>(net + KAVRI_RECORD_NAME_OFFSET), "net0");
  EXPECT_EQ(Load32(net + KAVRI_RECORD_PHYS_ADDR_OFFSET), 0xC8000u);
  EXPECT_EQ(Load32(net + KAVRI_RECORD_MEM_SIZE_OFFSET), 8192u);
  EXPECT_EQ(net[KAVRI_RECORD_IRQ_OFFSET], 10);
  EXPECT_EQ(Load32(net + KAVRI_RECORD_BUS_OFFSET), 1u);
  EXPECT_EQ(net[KAVRI_RECORD_SLOT_OFFSET], 3);
  EXPECT_EQ(Load32(net + KAVRI_RECORD_PORTS_IN_USE_OFFSET), 4u);
  // Ports are four bytes each, so + 12 is the fourth and last of the four in use.
  EXPECT_EQ(Load32(net + KAVRI_RECORD_PORTS_OFFSET + 12), 0x283u);
  EXPECT_STREQ(reinterpret_cast<const char*>(net + KAVRI_RECORD_ID_OFFSET), "Kavrimod NE-2 network card");
  EXPECT_STREQ(reinterpret_cast<const char*>(timer + KAVRI_RECORD_NAME_OFFSET), "timer");
  EXPECT_EQ(Load32(timer + KAVRI_RECORD_MEM_SIZE_OFFSET), 0u);
  // The memory image: a file at 0, hex at 0x1000; seen by a client.
  const uint32_t handle = Open("net0");
  uint32_t base = 0;
  ASSERT_EQ(lib.GetPhysMem(handle, &base), KAVRI_STATUS_SUCCESS);
  // 13 bytes for the 12 read: the last stays 0 and ends the string for EXPECT_STREQ.
  char rom[13] = {};
  lib.ReadPhysMem(base, 0, rom, 12);
  EXPECT_STREQ(rom, "KAVRIMOD-ROM");
  EXPECT_EQ(Word(handle, 0x1000), 0xEEFFC000u);
  EXPECT_EQ(lib.CloseDevice(handle), KAVRI_STATUS_SUCCESS);
}

TEST_F(TestBenchTest, PeekPokeAndPortOfADeviceHeldByAnotherProcess) {
  Start(Fixture("command_card.toml"));
  ChildProcess holder({KAVRI_CLIENT_PATH, "hold-open", "cmd0"}, {.env = {}, .stdin_pipe = true});
  // Reading this line first makes sure that the holder has the device before the open below is
  // tried; otherwise the two opens would race.
  ASSERT_EQ(holder.ReadLine(kLineLimit), "open " + std::to_string(holder.pid()));
  uint32_t handle = 0;
  EXPECT_EQ(lib.OpenDevice("cmd0", &handle), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  EXPECT_EQ(Ctl({{"op", "peek"}, {"device", "cmd0"}, {"offset", 0x10}, {"length", 8}})["hex"], "4b617672696d6f64");
  Ctl({{"op", "poke"}, {"device", "cmd0"}, {"offset", 0x20}, {"hex", "c0ffee"}});
  // Five bytes from 0x1F take in one byte on each side of the three written at 0x20 to 0x22; both
  // must still be 00.
  EXPECT_EQ(Ctl({{"op", "peek"}, {"device", "cmd0"}, {"offset", 0x1F}, {"length", 5}})["hex"], "00c0ffee00");
  // A write of width 2 covers two ports, the low byte 0x34 at 0x300 and the high byte 0x12 at
  // 0x301, which is read next.
  Ctl({{"op", "port"}, {"device", "cmd0"}, {"port", 0x300}, {"value", 0x1234}, {"width", 2}});
  EXPECT_EQ(Ctl({{"op", "port"}, {"device", "cmd0"}, {"port", 0x301}})["value"], 0x12);
  // The driver's own view: still held, by that process, nothing changed.
  const json state = Ctl({{"op", "state"}})["state"];
  ASSERT_EQ(state["devices"].size(), 1u);
  EXPECT_EQ(state["devices"][0]["open"], "open");
  EXPECT_EQ(state["devices"][0]["pid"], holder.pid());
  EXPECT_NE(state["devices"][0]["command"].get<std::string>().find("hold-open cmd0"), std::string::npos);
  // The checks in the loop run only for the holder's entry; the flag makes the test fail when
  // there is no such entry.
  bool listed = false;
  for (const json& process : state["processes"]) {
    if (process["pid"] != holder.pid()) continue;
    listed = true;
    EXPECT_GE(process["connections"].get<int>(), 1);
    ASSERT_EQ(process["handles"].size(), 1u);
    EXPECT_EQ(process["handles"][0]["device"], "cmd0");
  }
  EXPECT_TRUE(listed);
}

// kavri --force goes through the control channel to a device another
// process holds; without it the refused open names the holder.
TEST_F(TestBenchTest, KavriForceReachesADeviceHeldByAnotherProcess) {
  Start(Fixture("command_card.toml"));
  ChildProcess holder({KAVRI_CLIENT_PATH, "hold-open", "cmd0"}, {.env = {}, .stdin_pipe = true});
  ASSERT_EQ(holder.ReadLine(kLineLimit), "open " + std::to_string(holder.pid()));
  // The cases run in this order and build on each other: the bytes c0 ff ee written at 0x20, with
  // the 00 after them, read back as 0x00eeffc0, and 0x1234 written to 0x300 leaves 0x12 at 0x301.
  // The first and the last go without --force and must be refused with nothing on standard output.
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"read", "cmd0", "0x10", "8"}, "", KAVRI_STATUS_DEVICE_ACCESS_ERROR},
      {{"read", "cmd0", "0x10", "8", "--force"}, "00000010: 4b61 7672 696d 6f64                      Kavrimod", 0},
      {{"write", "cmd0", "0x20", "c0ffee", "--force"}, "wrote 3 bytes at offset 0x20 of cmd0", 0},
      {{"read", "cmd0", "0x20", "--u32", "--force"}, "0x00eeffc0", 0},
      {{"outport", "cmd0", "0x300", "0x1234", "--width", "2", "--force"}, "wrote 0x1234 to port 0x300 of cmd0", 0},
      {{"inport", "cmd0", "0x301", "--force"}, "0x12", 0},
      {{"outport", "cmd0", "0x300", "0x12", "--force", "--quiet"}, "", 0},
      {{"inport", "cmd0", "0x301"}, "", KAVRI_STATUS_DEVICE_ACCESS_ERROR},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {KAVRI_TOOL_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ChildProcess kavri(argv);
    EXPECT_EQ(kavri.ReadLine(kLineLimit), c.out);
    EXPECT_EQ(kavri.Finish(kLineLimit).status, c.status);
  }
  // Merged stderr: under --json nothing but the document, which says how it went.
  ChildProcess kavri({KAVRI_TOOL_PATH, "--json", "inport", "cmd0", "0x301", "--force"},
                     {.env = {}, .stderr_to_stdout = true});
  std::string document;
  for (std::string line = kavri.ReadLine(kLineLimit); !line.empty(); line = kavri.ReadLine(kLineLimit)) {
    document += line;
  }
  EXPECT_EQ(kavri.Finish(kLineLimit).status, 0);
  const json forced = json::parse(document, nullptr, false);
  EXPECT_EQ(forced.value("forced", false), true) << document;
  // Still the high byte of 0x1234: the later write of 0x12 went to port 0x300 alone.
  EXPECT_EQ(forced.value("value", 0), 0x12) << document;
  EXPECT_EQ(Ctl({{"op", "state"}})["state"]["devices"][0]["pid"], holder.pid()) << "the opening is untouched";
}

// A fixture that is unfit stops the start, with the file, the line and why.
TEST(FixtureRefusal, UnfitFixtureStopsTheStartNamingWhereAndWhy) {
  // A plain TEST, as nothing here loads the library: each case starts the simulator as a child, so
  // all of them can share one process.
  const kavri::testing::TempDir temp("kavri-fixture");
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"[[device]]\nname = \"a\"\nsise = 4096\n", "bad.toml:3: unknown key \"sise\" in a [[device]]"},
      {"[[device]]\nname = \"toolongname\"\n", "bad.toml:1: a device needs a \"name\" of 1 to 8 characters"},
      {"[[device]]\nname = \"a\"\nports = [0]\n", "bad.toml:3: a port number is 1 to 0xFFFF"},
      {"[[device]]\nname = \"a\"\nsize = 16\nmemory = \"abc\"\n", "bad.toml:4: memory must be pairs of hex digits"},
      {"[[device]]\nname = \"a\"\nsize = 4\nmemory = \"0011223344\"\n",
       "fixture device a: offset 0 and length 5 pass the end"},
      {"[[device]]\nname = \"a\"\n[[device]]\nname = \"a\"\n",
       "fixture device a refused: Device already exists (status 14)"},
      {"[[device]]\nname = \"a\"\nsize = 16\n[[device.rule]]\nwhen = { port = 0x300 }\nthen = [{ memory = 15, value = "
       "1, width = 2 }]\n",
       "fixture device a rule: offset 15 and width 2 pass the end of the memory (16 bytes)"},
      {"[[device]]\nname = \"a\"\n[[device.rule]]\nwhen = { port = 1 }\nthen = []\n",
       "bad.toml:3: a rule needs \"then\""},
      {"[[device]\n", "bad.toml:1: "},
      // Memory files are checked before a byte of them is read.
      {"[[device]]\nname = \"a\"\nsize = 16\nmemory = [{ file = \".\" }]\n",
       "bad.toml:4: memory file " + dir + "/. is not a regular file"},
      {"[[device]]\nname = \"a\"\nsize = 16\nmemory = [{ file = \"/dev/zero\" }]\n",
       "bad.toml:4: memory file /dev/zero is not a regular file"},
      {"[[device]]\nname = \"a\"\nsize = 16\nmemory = [{ file = \"missing.bin\" }]\n",
       "bad.toml:4: cannot read memory file " + dir + "/missing.bin"},
      {"[[device]]\nname = \"a\"\nsize = 16\nmemory = [{ offset = 4, file = \"17.bin\" }]\n",
       "bad.toml:4: memory file " + dir + "/17.bin (17 bytes) does not fit at offset 4 of the 16-byte memory"},
  };
  {
    // Exactly 17 bytes, one more than the memory of the last case, which is the one that names
    // this file; at offset 4 they would end at 21. fputs writes no final zero.
    FILE* big = fopen((dir + "/17.bin").c_str(), "w");
    ASSERT_NE(big, nullptr);
    fputs("0123456789abcdefg", big);
    fclose(big);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = dir + "/bad.toml";
    FILE* out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(c.text, out);
    fclose(out);
    // The streams are merged so that ReadLine sees the refusal. Had the simulator accepted the
    // fixture, true would have run and ended with 0; 125 is the simulator's own failure.
    ChildProcess sim({KAVRI_SIM_PATH, "run", "--devices", file, "--", "true"}, {.env = {}, .stderr_to_stdout = true});
    const std::string line = sim.ReadLine(kLineLimit);
    EXPECT_EQ(sim.Finish(kLineLimit).status, 125);
    // rfind with position 0 matches only at the start of the line: the program's name must come
    // first, while the message may stand further on.
    EXPECT_EQ(line.rfind("kavrimod-sim: ", 0), 0u) << line;
    EXPECT_NE(line.find(c.message), std::string::npos) << line;
  }
}

}  // namespace
