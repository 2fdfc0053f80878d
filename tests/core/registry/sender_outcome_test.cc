// SPDX-License-Identifier: MIT
// The seven registry exports that send a request, against every kind of
// failed request: the driver's status comes back unchanged, a failed platform
// call comes back mapped, exactly one request is sent, and no
// output of the caller is written.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "attached_test.h"
#include "kavrimod.h"
#include "registry_test_support.h"

namespace kavri::testing {
namespace {

// Every output of every sender, pre-filled with a pattern.
struct Outputs {
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  uint32_t handle = 0x5A5A5A5A;
};

struct Sender {
  const char* name;
  uint32_t code;
  std::function<int32_t(Outputs& o)> call;
};

void PrintTo(const Sender& s, std::ostream* os) { *os << s.name; }

const uint32_t kTwoPorts[] = {0x300, 0x378, 0};

const std::vector<Sender>& Senders() {
  static const std::vector<Sender> senders = {
      {"MakeDeviceSnapshot", 0x85702004u, [](Outputs& o) { return KavriMakeDeviceSnapshot(o.snapshot); }},
      {"RegisterDevice", 0x85702014u,
       [](Outputs&) { return KavriRegisterDevice("CARD0", 0xFEDC0000u, 0x10000, 11, kTwoPorts); }},
      {"DiscardDevice", 0x85702018u, [](Outputs&) { return KavriDiscardDevice("CARD0"); }},
      {"RenameDevice", 0x85702034u, [](Outputs&) { return KavriRenameDevice("CARD0", "CARD1"); }},
      {"OpenDevice", 0x8570201Cu, [](Outputs& o) { return KavriOpenDevice("CARD0", &o.handle); }},
      {"CloseDevice", 0x85702020u, [](Outputs&) { return KavriCloseDevice(7); }},
      {"ControlDevice", 0x85702038u, [](Outputs&) { return KavriControlDevice(7, 1); }},
  };
  return senders;
}

struct Outcome {
  const char* name;
  std::function<void(FakeWin32&)> script;
  int32_t expected;
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

// The driver's refusals carry reply data behind the status (a handle, a
// snapshot), which a sender must not take.
std::vector<uint8_t> ReplyData() { return std::vector<uint8_t>(KAVRI_SNAPSHOT_SIZE, 0x77); }

const std::vector<Outcome>& Outcomes() {
  static const std::vector<Outcome> outcomes = {
      {"DriverUnknownDevice", [](FakeWin32& f) { f.ReplyStatus(KAVRI_STATUS_UNKNOWN_DEVICE, ReplyData()); },
       KAVRI_STATUS_UNKNOWN_DEVICE},
      {"DriverDeviceAccessError", [](FakeWin32& f) { f.ReplyStatus(KAVRI_STATUS_DEVICE_ACCESS_ERROR, ReplyData()); },
       KAVRI_STATUS_DEVICE_ACCESS_ERROR},
      {"DriverTooManyPorts", [](FakeWin32& f) { f.ReplyStatus(KAVRI_STATUS_TOO_MANY_PORTS, ReplyData()); },
       KAVRI_STATUS_TOO_MANY_PORTS},
      {"DriverStatusOutOfRange", [](FakeWin32& f) { f.ReplyStatus(99, ReplyData()); }, 99},
      {"DriverStatusNegative", [](FakeWin32& f) { f.ReplyStatus(-5, ReplyData()); }, -5},
      {"InvalidParameter", [](FakeWin32& f) { f.FailNext(ERROR_INVALID_PARAMETER); }, KAVRI_STATUS_ILLEGAL_CALL},
      {"FileNotFound", [](FakeWin32& f) { f.FailNext(ERROR_FILE_NOT_FOUND); }, KAVRI_STATUS_DRIVER_NOT_FOUND},
      {"IoPending", [](FakeWin32& f) { f.FailNext(ERROR_IO_PENDING); }, KAVRI_STATUS_IO_PENDING},
      {"OtherSystemError", [](FakeWin32& f) { f.FailNext(ERROR_ACCESS_DENIED); }, KAVRI_STATUS_GENERAL_ERROR},
  };
  return outcomes;
}

class RegistrySenderOutcome : public AttachedTest, public ::testing::WithParamInterface<std::tuple<Sender, Outcome>> {};

TEST_P(RegistrySenderOutcome, ReturnsTheResultAndWritesNothing) {
  const auto& [sender, outcome] = GetParam();
  outcome.script(fake());
  Outputs outputs;
  memset(outputs.snapshot, 0x5A, sizeof outputs.snapshot);
  EXPECT_EQ(sender.call(outputs), outcome.expected);
  const std::vector<IoctlCall> requests = fake().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, sender.code);
  for (uint8_t b : outputs.snapshot) ASSERT_EQ(b, 0x5A);
  EXPECT_EQ(outputs.handle, 0x5A5A5A5Au);
}

INSTANTIATE_TEST_SUITE_P(FailedRequests, RegistrySenderOutcome,
                         ::testing::Combine(::testing::ValuesIn(Senders()), ::testing::ValuesIn(Outcomes())),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
                         });

using RegistrySender = AttachedTest;

// After a failed request the next one is sent the same way.
TEST_F(RegistrySender, ANewRequestFollowsAFailedOne) {
  fake().FailNext(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KavriCloseDevice(7), KAVRI_STATUS_ILLEGAL_CALL);
  EXPECT_EQ(KavriCloseDevice(7), 0);
  EXPECT_EQ(fake().RequestCount(), 2u);
}

}  // namespace
}  // namespace kavri::testing
