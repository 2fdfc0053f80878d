// SPDX-License-Identifier: MIT
// The connection gate: every driver-bound export returns a connection status
// that is not 0 before it looks at any argument, sends nothing and leaves
// every output untouched.
//
// Built twice: in connection_test with the status 11 of an attach whose
// section view did not map, and in unattached_test (KAVRI_TEST_UNATTACHED),
// a process in which attach never ran, with the status 1.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attached_test.h"
#include "kavrimod.h"

namespace kavri::testing {
namespace {

// Large enough for every output of every export; pre-filled with a pattern.
struct Outputs {
  uint8_t bytes[KAVRI_SNAPSHOT_SIZE + 64];
  uint32_t word = 0x5A5A5A5A;
  int32_t level = 0x5A5A5A5A;
};

struct GateCase {
  const char* name;
  // Calls the export with arguments that would otherwise be refused or
  // answered, writing only into `o`.
  std::function<int32_t(Outputs& o)> call;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

// 33 non-zero ports and the ending 0.
const uint32_t* ThirtyThreePorts() {
  static const std::vector<uint32_t> ports = [] {
    std::vector<uint32_t> list;
    for (uint32_t j = 0; j < 33; ++j) list.push_back(0x300 + j);
    list.push_back(0);
    return list;
  }();
  return ports.data();
}

const std::vector<GateCase>& GateCases() {
  static const std::vector<GateCase> cases = {
      {"CheckVersion", [](Outputs& o) { return KavriCheckVersion(0, reinterpret_cast<char*>(o.bytes), 300); }},
      {"TraceFlush", [](Outputs&) { return KavriTraceFlush(); }},
      {"TraceGetLevel", [](Outputs& o) { return KavriTraceGetLevel(&o.level); }},
      {"TraceSetLevel", [](Outputs&) { return KavriTraceSetLevel(3); }},
      {"TraceGetData", [](Outputs& o) { return KavriTraceGetData(o.bytes, 1024, &o.word, 1); }},
      {"MakeDeviceSnapshot", [](Outputs& o) { return KavriMakeDeviceSnapshot(o.bytes); }},
      // 33 ports would otherwise give 20 ("Too many ports").
      {"RegisterDevice",
       [](Outputs&) { return KavriRegisterDevice("CARD0", 0xFEDC0000u, 0x10000, 11, ThirtyThreePorts()); }},
      {"DiscardDevice", [](Outputs&) { return KavriDiscardDevice("CARD0"); }},
      {"RenameDevice", [](Outputs&) { return KavriRenameDevice("CARD0", "CARD1"); }},
      {"OpenDevice", [](Outputs& o) { return KavriOpenDevice("CARD0", &o.word); }},
      {"CloseDevice", [](Outputs&) { return KavriCloseDevice(7); }},
      {"ControlDevice", [](Outputs&) { return KavriControlDevice(7, 1); }},
      {"GetPhysMem", [](Outputs& o) { return KavriGetPhysMem(7, &o.word); }},
      {"GetMemSize", [](Outputs& o) { return KavriGetMemSize(7, &o.word); }},
      // Width 3 and length 5 would otherwise give 6 ("Illegal call").
      {"ReadPort", [](Outputs& o) { return KavriReadPort(7, 0x300, 3, o.bytes); }},
      {"WritePort", [](Outputs& o) { return KavriWritePort(7, 0x300, 3, o.bytes); }},
      {"WaitForMemValue", [](Outputs& o) { return KavriWaitForMemValue(7, 0, 5, o.bytes, 0); }},
      {"WaitForMemChange", [](Outputs& o) { return KavriWaitForMemChange(7, 0, 5, o.bytes, 0); }},
  };
  return cases;
}

class ConnectionGate : public ::testing::TestWithParam<GateCase> {
 protected:
  void SetUp() override {
    FakeWin32::Get().Reset();
#ifndef KAVRI_TEST_UNATTACHED
    FakeWin32::Get().view_fails = true;
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    FakeWin32::Get().ClearCalls();
#endif
  }

#ifdef KAVRI_TEST_UNATTACHED
  static constexpr int32_t kExpected = KAVRI_STATUS_INTERNAL_ERROR;
#else
  static constexpr int32_t kExpected = KAVRI_STATUS_NOT_ENOUGH_MEMORY;
#endif
};

TEST_P(ConnectionGate, ReturnsStatusWithoutAnyCallOrWrite) {
  Outputs outputs;
  memset(outputs.bytes, 0x5A, sizeof outputs.bytes);
  EXPECT_EQ(GetParam().call(outputs), kExpected);
  EXPECT_EQ(FakeWin32::Get().Calls(), std::vector<std::string>{});
  for (uint8_t b : outputs.bytes) ASSERT_EQ(b, 0x5A);
  EXPECT_EQ(outputs.word, 0x5A5A5A5Au);
  EXPECT_EQ(outputs.level, 0x5A5A5A5A);
}

INSTANTIATE_TEST_SUITE_P(DriverBoundExports, ConnectionGate, ::testing::ValuesIn(GateCases()),
                         [](const ::testing::TestParamInfo<GateCase>& p) { return std::string(p.param.name); });

// The sixteen exports that never reach the driver work whatever the
// connection status.
TEST(WithoutConnection, ErrorTextStillWorks) {
  char text[32];
  EXPECT_EQ(KavriGetErrorText(KAVRI_STATUS_DRIVER_NOT_FOUND, text, sizeof text), 1);
  EXPECT_STREQ(text, "Driver not found");
}

}  // namespace
}  // namespace kavri::testing
