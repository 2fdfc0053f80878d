// SPDX-License-Identifier: MIT
// Which failures cost one call and which mean the driver is gone. A
// connection that ends, is refused or cannot be made fails at most the call
// that meets it; every other thread, and the next call, go on. Only the loss
// of the driver instance the handle was opened to (its listener killed or
// stopped, another one at its place) fails every later call at once.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform_testing.h"
#include "seam/win32.h"
#include "simulator.h"
#include "win32_errors.h"

namespace kavri::platform::testing {
namespace {

using kavri::testing::ChildProcess;
using kavri::testing::StartSimulator;

constexpr uint32_t kCode = 0x85702024;
// The simulator's status for a connection it cannot take on.
constexpr uint32_t kStatusNotEnoughMemory = 11;

struct Outcome {
  BOOL ok;
  DWORD error;     // when !ok
  uint32_t first;  // the output's first word, when ok
};

class DriverInstanceTest : public DeviceDirTest {
 protected:
  HANDLE Open() {
    HANDLE handle = CreateFileA("\\\\.\\kavrimod", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    return handle;
  }

  // One request whose 4-byte input the echoing driver sends back.
  static Outcome Call(HANDLE driver, uint32_t mark) {
    std::vector<uint8_t> in;
    Put32(&in, mark);
    std::vector<uint8_t> out(8, 0xEE);
    DWORD returned = 0;
    Outcome outcome{};
    outcome.ok = DeviceIoControl(driver, kCode, in.data(), 4, out.data(), 8, &returned, nullptr);
    outcome.error = outcome.ok ? 0 : GetLastError();
    outcome.first = Get32(out, 0);
    return outcome;
  }

  // The same from a thread of its own, which connects anew.
  static Outcome CallFromNewThread(HANDLE driver, uint32_t mark) {
    Outcome outcome{};
    std::thread([&] { outcome = Call(driver, mark); }).join();
    return outcome;
  }
};

// Connection 1 is the second thread's; it ends in one of these ways, the
// simulator's refusal of a connection it cannot take on among them (the
// request read, reading shut, the status-11 reply, the connection closed).
// That thread's calls A, B and C are made in turn, B once connection 1 has
// ended.
TEST_F(DriverInstanceTest, AnEndedOrRefusedConnectionCostsAtMostTheCallThatMeetsIt) {
  enum class Ending { kAfterAnswering, kRequestUnanswered, kRefusedAsAgreed };
  const struct {
    const char* what;
    Ending ending;
    Outcome a;  // B and C always succeed, on a new connection
  } cases[] = {
      {"closed after answering: the next request is sent anew", Ending::kAfterAnswering, {TRUE, 0, 0xA}},
      {"closed with a request unanswered", Ending::kRequestUnanswered, {FALSE, ERROR_BROKEN_PIPE, 0}},
      {"refused with status 11", Ending::kRefusedAsAgreed, {TRUE, 0, kStatusNotEnoughMemory}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriver driver(dir() + "/kavrimod", [&](int fd, int connection) {
      if (connection != 1) return EchoRequests(fd, connection);
      Message request = Receive(fd);
      if (request.bytes.empty()) return;
      switch (c.ending) {
        case Ending::kAfterAnswering:
          Send(fd, ReplyMessage(1, 0, {request.bytes.begin() + 16, request.bytes.end()}));
          break;
        case Ending::kRequestUnanswered:
          break;
        case Ending::kRefusedAsAgreed: {
          shutdown(fd, SHUT_RD);
          std::vector<uint8_t> out;
          Put32(&out, kStatusNotEnoughMemory);
          out.resize(Get32(request.bytes, 12), 0);
          Send(fd, ReplyMessage(1, 0, out));
          break;
        }
      }
    });
    HANDLE handle = Open();
    Outcome a{}, b{}, c_call{};
    bool ended = false;
    std::thread([&] {
      a = Call(handle, 0xA);
      ended = driver.WaitForEnded(1);
      b = Call(handle, 0xB);
      c_call = Call(handle, 0xC);
    }).join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(a.ok, c.a.ok);
    if (!c.a.ok) {
      EXPECT_EQ(a.error, c.a.error);
    } else {
      EXPECT_EQ(a.first, c.a.first);
    }
    EXPECT_TRUE(b.ok) << "error " << b.error << ": one ended connection cut the handle off";
    EXPECT_EQ(b.first, 0xBu);
    EXPECT_TRUE(c_call.ok) << "error " << c_call.error;
    EXPECT_EQ(c_call.first, 0xCu);
    const Outcome opener = Call(handle, 0xD);
    EXPECT_TRUE(opener.ok) << "the opening thread's connection was given up: error " << opener.error;
    EXPECT_EQ(opener.first, 0xDu);
    const Outcome other = CallFromNewThread(handle, 0xE);
    EXPECT_TRUE(other.ok) << "a new thread could not connect: error " << other.error;
    EXPECT_EQ(driver.accepted(), 4) << "open, the ended connection, its successor, the new thread's";
    CloseHandle(handle);
  }
}

// A connection that cannot be made (here: no descriptor left) fails that one
// call with its own error; the next call connects.
TEST_F(DriverInstanceTest, AFailedConnectionAttemptFailsOnlyThatCall) {
  FakeDriver driver(dir() + "/kavrimod", EchoRequests);
  HANDLE handle = Open();
  // Also lets a sanitizer's type checks of the handle's object meet it once
  // with descriptors to spare.
  ASSERT_TRUE(Call(handle, 0).ok);
  Outcome starved{}, later{};
  std::thread([&] {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    starved = Call(handle, 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    later = Call(handle, 2);
  }).join();
  EXPECT_FALSE(starved.ok);
  EXPECT_EQ(starved.error, ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_TRUE(later.ok) << "error " << later.error;
  EXPECT_EQ(later.first, 2u);
  const Outcome opener = Call(handle, 3);
  EXPECT_TRUE(opener.ok) << "error " << opener.error;
  CloseHandle(handle);
}

// A driver process that is killed, or stops and removes its endpoint, is
// gone for the handle: every later call fails at once with
// ERROR_BROKEN_PIPE, on the threads that had a connection and on new ones,
// also when a new driver listens at the same place by then.
TEST_F(DriverInstanceTest, AKilledOrStoppedDriverIsGoneForGood) {
  const struct {
    const char* what;
    int signal;
  } cases[] = {{"killed", SIGKILL}, {"stopped", SIGTERM}};
  const std::string device_dir = dir() + "/dev";
  ScopedEnv env("KAVRIMOD_DEVICE_DIR", device_dir.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    std::unique_ptr<ChildProcess> sim = StartSimulator(KAVRI_SIM_PATH, device_dir, &error);
    ASSERT_NE(sim, nullptr) << error;
    HANDLE handle = Open();
    const Outcome before = Call(handle, 1);
    EXPECT_TRUE(before.ok || before.error != ERROR_BROKEN_PIPE) << "the simulator did not answer";
    sim->Signal(c.signal);
    sim->Finish(Scaled(20000));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "nothing at its place" : "a new simulator at its place");
      const Outcome opener = Call(handle, 2);
      EXPECT_FALSE(opener.ok);
      EXPECT_EQ(opener.error, ERROR_BROKEN_PIPE);
      const Outcome other = CallFromNewThread(handle, 3);
      EXPECT_FALSE(other.ok);
      EXPECT_EQ(other.error, ERROR_BROKEN_PIPE);
      if (round == 0) {
        sim = StartSimulator(KAVRI_SIM_PATH, device_dir, &error);
        ASSERT_NE(sim, nullptr) << error;
      }
    }
    CloseHandle(handle);
    sim.reset();
  }
}

}  // namespace
}  // namespace kavri::platform::testing
