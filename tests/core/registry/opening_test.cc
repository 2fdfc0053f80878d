// SPDX-License-Identifier: MIT
// KavriOpenDevice, KavriCloseDevice and KavriControlDevice: the
// exact bytes of each request, the process id, and the handle that the
// driver returns. Failed requests are in sender_outcome_test.cc, the gate in
// gate_test.cc.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "attached_test.h"
#include "kavrimod.h"
#include "registry_test_support.h"

namespace kavri::testing {
namespace {

struct OpenCase {
  const char* label;
  std::string name;
  uint32_t process_id;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.label; }

class RegistryOpen : public AttachedTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(RegistryOpen, SendsTheNameFieldAndTheProcessIdUnaligned) {
  const OpenCase& c = GetParam();
  fake().process_id = c.process_id;
  fake().ReplyStatus(0, Le32(0xA1B2C3D4u));
  uint32_t handle = 0x5A5A5A5A;
  EXPECT_EQ(KavriOpenDevice(c.name.c_str(), &handle), 0);
  EXPECT_EQ(handle, 0xA1B2C3D4u);
  // The process id is asked for before the request is sent.
  EXPECT_EQ(fake().Calls(),
            (std::vector<std::string>{"GetCurrentProcessId", "DeviceIoControl driver 0x8570201c 13 8 0"}));
  const IoctlCall request = fake().LastRequest();
  EXPECT_EQ(request.code, 0x8570201Cu);
  EXPECT_EQ(request.in_size, 13u);
  EXPECT_EQ(request.out_size, 8u);
  EXPECT_EQ(request.in, Concat({NameField(c.name), Le32(c.process_id)}));
}

INSTANTIATE_TEST_SUITE_P(Requests, RegistryOpen,
                         ::testing::Values(OpenCase{"Typical", "CARD0", 0x00C0FFEEu},
                                           OpenCase{"EightCharacters", "ABCDEFGH", 4},
                                           OpenCase{"LongNameCutToEight", "ABCDEFGHIJKL", 0x12345678u},
                                           OpenCase{"EmptyName", "", 0},
                                           OpenCase{"AllOnesProcessId", "CARD1", 0xFFFFFFFFu}),
                         [](const auto& p) { return std::string(p.param.label); });

using RegistryOpening = AttachedTest;

TEST_F(RegistryOpening, EachOpenStoresTheHandleOfItsOwnReply) {
  fake().ReplyStatus(0, Le32(0x00000001u));
  fake().ReplyStatus(0, Le32(0x00000000u));
  fake().ReplyStatus(0, Le32(0xFFFFFFFFu));
  uint32_t first = 0x5A5A5A5A, second = 0x5A5A5A5A, third = 0x5A5A5A5A;
  EXPECT_EQ(KavriOpenDevice("CARD0", &first), 0);
  EXPECT_EQ(KavriOpenDevice("CARD0", &second), 0);
  EXPECT_EQ(KavriOpenDevice("CARD1", &third), 0);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(third, 0xFFFFFFFFu);
  EXPECT_EQ(fake().CallsTo("GetCurrentProcessId").size(), 3u);
}

TEST_F(RegistryOpening, HandleIsReadWhateverTheReturnedCount) {
  fake().Reply(Concat({Le32(0), Le32(0x0BADF00Du)}), /*returned=*/4);
  uint32_t handle = 0;
  EXPECT_EQ(KavriOpenDevice("CARD0", &handle), 0);
  EXPECT_EQ(handle, 0x0BADF00Du);
}

// Unloading with a device open sends the process-detach request alone: the
// library closes no handle by itself.
TEST_F(RegistryOpening, UnloadWithADeviceOpenSendsNoCloseRequest) {
  fake().ReplyStatus(0, Le32(7));
  uint32_t handle = 0;
  ASSERT_EQ(KavriOpenDevice("CARD0", &handle), 0);
  fake().ClearCalls();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  const std::vector<IoctlCall> requests = fake().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, 0x85702010u);
}

class RegistryClose : public AttachedTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RegistryClose, SendsTheHandleUnchanged) {
  EXPECT_EQ(KavriCloseDevice(GetParam()), 0);
  EXPECT_EQ(fake().Calls(), std::vector<std::string>{"DeviceIoControl driver 0x85702020 4 4 0"});
  const IoctlCall request = fake().LastRequest();
  EXPECT_EQ(request.code, 0x85702020u);
  EXPECT_EQ(request.in, Le32(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Handles, RegistryClose,
                         ::testing::Values(0u, 1u, 0x7Fu, 0x80000000u, 0xA1B2C3D4u, 0xFFFFFFFFu));

struct ControlCase {
  uint32_t handle;
  int32_t value;
};

class RegistryControl : public AttachedTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(RegistryControl, SendsTheHandleAndAll32BitsOfTheValue) {
  const ControlCase& c = GetParam();
  EXPECT_EQ(KavriControlDevice(c.handle, c.value), 0);
  EXPECT_EQ(fake().Calls(), std::vector<std::string>{"DeviceIoControl driver 0x85702038 8 4 0"});
  const IoctlCall request = fake().LastRequest();
  EXPECT_EQ(request.code, 0x85702038u);
  EXPECT_EQ(request.in, Concat({Le32(c.handle), Le32(static_cast<uint32_t>(c.value))}));
}

INSTANTIATE_TEST_SUITE_P(Values, RegistryControl,
                         ::testing::Values(ControlCase{0, 0}, ControlCase{1, 1}, ControlCase{0xA1B2C3D4u, -1},
                                           ControlCase{7, INT32_MIN}, ControlCase{0xFFFFFFFFu, INT32_MAX},
                                           ControlCase{0x80000000u, 0x12345678}));

}  // namespace
}  // namespace kavri::testing
