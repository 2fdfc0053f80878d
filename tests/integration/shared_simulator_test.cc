// SPDX-License-Identifier: MIT
// One simulator for the process, reset before each test: every test finds
// the driver as it started, whatever the one before it left (an open
// device, memory written, a planted failure, the trace level, a record),
// when all of them run in one process as when each runs alone. And a reset
// drops the card changes still due and registers the devices of the
// simulator's fixture again, as at its start.
#include "shared_simulator.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kavrimod.h"

namespace kavri::testing {
namespace {

class FreshDriverTest : public SharedSimulatorTest {
 protected:
  // Checks that the driver is as it started, then leaves behind what the
  // next test would trip over if it were not reset.
  void FindFreshThenLeaveAMess() {
    std::vector<uint8_t> snapshot(KAVRI_SNAPSHOT_SIZE);
    ASSERT_EQ(KAVRI_LIBRARY_EXPORT(KavriMakeDeviceSnapshot)(snapshot.data()), KAVRI_STATUS_SUCCESS);
    EXPECT_EQ(KAVRI_LIBRARY_EXPORT(KavriGetDeviceCount)(snapshot.data()), 0u);
    int32_t level = -1;
    ASSERT_EQ(KAVRI_LIBRARY_EXPORT(KavriTraceGetLevel)(&level), KAVRI_STATUS_SUCCESS);
    EXPECT_EQ(level, 0);
    char version[KAVRI_VERSION_TEXT_MAX + 1] = {};
    EXPECT_EQ(KAVRI_LIBRARY_EXPORT(KavriCheckVersion)(KAVRI_LIBRARY_VERSION, version, KAVRI_VERSION_TEXT_MAX),
              KAVRI_STATUS_SUCCESS);
    const ChildResult state = simulator().Ctl({"state"});
    EXPECT_NE(state.out.find("\"record\": null"), std::string::npos) << state;
    if (last_handle_ != 0) {
      EXPECT_EQ(KAVRI_LIBRARY_EXPORT(KavriCloseDevice)(last_handle_), KAVRI_STATUS_UNKNOWN_DEVICE)
          << "the handle of an earlier test names nothing";
    }

    uint32_t ports[] = {0x300, 0};
    ASSERT_EQ(KAVRI_LIBRARY_EXPORT(KavriRegisterDevice)("card0", 0xD0000, 4096, 5, ports), KAVRI_STATUS_SUCCESS);
    uint32_t handle = 0;
    ASSERT_EQ(KAVRI_LIBRARY_EXPORT(KavriOpenDevice)("card0", &handle), KAVRI_STATUS_SUCCESS);
    uint32_t base = 0;
    ASSERT_EQ(KAVRI_LIBRARY_EXPORT(KavriGetPhysMem)(handle, &base), KAVRI_STATUS_SUCCESS);
    uint8_t word[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    KAVRI_LIBRARY_EXPORT(KavriReadPhysMem)(base, 0, word, sizeof word);
    EXPECT_EQ(std::vector<uint8_t>(word, word + 4), std::vector<uint8_t>(4, 0)) << "a new window";
    KAVRI_LIBRARY_EXPORT(KavriWritePhysMem)(base, 0, "dirt", 4);
    ASSERT_EQ(KAVRI_LIBRARY_EXPORT(KavriTraceSetLevel)(2), KAVRI_STATUS_SUCCESS);
    for (const std::vector<std::string>& request :
         {std::vector<std::string>{"fail", "check_version", "--status", "GENERAL_ERROR"},
          std::vector<std::string>{"record", simulator().dir() + "/../record.jsonl"}}) {
      const ChildResult done = simulator().Ctl(request);
      ASSERT_EQ(done.status, 0) << done;
    }
    last_handle_ = handle;  // left open
  }

  static inline uint32_t last_handle_ = 0;
};

TEST_F(FreshDriverTest, FirstTestLeavesAMess) { FindFreshThenLeaveAMess(); }
TEST_F(FreshDriverTest, SecondTestFindsTheDriverFresh) { FindFreshThenLeaveAMess(); }
TEST_F(FreshDriverTest, ThirdTestFindsItFreshAgain) { FindFreshThenLeaveAMess(); }

class ResetFixtureTest : public SimulatorTest {};

TEST_F(ResetFixtureTest, ResetRegistersTheFixturesDevicesAgainWithTheirMemory) {
  StartSimulator({}, std::string(KAVRI_FIXTURES_DIR) + "/command_card.toml");
  ASSERT_EQ(simulator().Ctl({"poke", "cmd0", "0x10", "00000000"}).status, 0);
  ASSERT_EQ(simulator().Ctl({"card", "cmd0", "after", "50", "write", "0x10", "0xFF"}).status, 0);
  const ChildResult reset = simulator().Ctl({"reset"});
  ASSERT_EQ(reset.status, 0) << reset;
  const ChildResult peek = simulator().Ctl({"peek", "cmd0", "0x10", "8"});
  EXPECT_EQ(peek.out, "4b617672696d6f64\n") << peek;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the dropped change
  EXPECT_EQ(simulator().Ctl({"peek", "cmd0", "0x10", "1"}).out, "4b\n") << "the timed change went with the reset";
  const ChildResult state = simulator().Ctl({"state"});
  EXPECT_NE(state.out.find("\"name\": \"cmd0\""), std::string::npos) << state;
}

}  // namespace
}  // namespace kavri::testing
