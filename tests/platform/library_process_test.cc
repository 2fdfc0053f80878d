// SPDX-License-Identifier: MIT
// The library in real client processes under a simulator, for what only a
// whole process shows: its exit while other threads still use card memory,
// its unload, and children forked while its threads are busy. Each case
// starts a fresh helper program (helpers/library_user.cc) with posix_spawn
// and waits for it with a time-limit.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform_testing.h"
#include "simulator.h"

namespace kavri::platform::testing {
namespace {

using kavri::testing::ChildProcess;
using kavri::testing::ChildResult;

struct Case {
  const char* name;
  const char* helper;    // the build of library_user
  const char* scenario;  // its argument
  int runs;
};

std::string PrintCase(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LibraryProcessTest : public DeviceDirTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LibraryProcessTest, HelperEndsWithStatus0) {
  const Case& c = GetParam();
  const std::string device_dir = dir() + "/dev";
  for (int run = 0; run < c.runs; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run + 1 << " of " << c.runs);
    std::string error;
    std::unique_ptr<ChildProcess> sim = kavri::testing::StartSimulator(KAVRI_SIM_PATH, device_dir, &error);
    ASSERT_NE(sim, nullptr) << error;
    ChildProcess helper({c.helper, c.scenario}, {.env = {{"KAVRIMOD_DEVICE_DIR", device_dir}}});
    ASSERT_TRUE(helper.started()) << helper.error();
    const ChildResult result = helper.Finish(Scaled(120000));
    ASSERT_EQ(result.status, 0) << c.helper << " " << c.scenario << ": 128 + n is signal n (11: SIGSEGV), -1 a hang; "
                                << result;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryProcessTest,
                         ::testing::Values(
                             // main returns while another thread is inside the library on card
                             // memory: the exit-time detach must leave the windows mapped.
                             Case{"ExitWhileWaitingLinked", KAVRI_USER_LINKED, "exit-while-waiting", 10},
                             Case{"ExitWhileWaitingLoaded", KAVRI_USER_LOADED, "exit-while-waiting", 10},
                             Case{"ExitWhileCopyingLinked", KAVRI_USER_LINKED, "exit-while-copying", 10},
                             Case{"ExitWhileCopyingLoaded", KAVRI_USER_LOADED, "exit-while-copying", 10},
                             // ... while dlclose in a process that goes on still unmaps them.
                             Case{"UnloadUnmapsTheWindows", KAVRI_USER_LOADED, "unload-unmaps", 1},
                             // No lock of the library is inherited held by a forked child.
                             Case{"ForkedChildrenOpenAndReadAPort", KAVRI_USER_LINKED, "fork-children", 1}),
                         PrintCase);

}  // namespace
}  // namespace kavri::platform::testing
