// SPDX-License-Identifier: MIT
// The port model: a width-w access at port p covers ports p .. p+w-1, each
// holding one byte; all of them must be registered for the device.
#include "driver_fixture.h"
#include "kavrimod.h"

namespace kavri::sim::testing {
namespace {

// Drives port reads and writes through the simulated driver and checks which bytes change and
// which accesses are refused. SetUp registers two devices and opens "dev" as kAlice, and the
// handle kept in handle_ goes into each Read and Write. Both helpers send as kAlice, so a test
// that opens the device for another user has to build its own call. Refused accesses are followed
// by a full read, to show that the stored bytes did not move.
class SimPortsTest : public SimDriverTest {
 protected:
  void SetUp() override {
    // Four ports in a row allow a width-4 access, 0x310 stands alone with gaps on both sides, and
    // 0xFFFF is the highest 16-bit port.
    ASSERT_EQ(Register({.name = "dev", .mem_size = 0, .ports = {0x300, 0x301, 0x302, 0x303, 0x310, 0xFFFF}}), 0);
    // 0x304 follows directly after 0x303, so an access running over the end of "dev" meets a port
    // that is registered, but to another device.
    ASSERT_EQ(Register({.name = "other", .mem_size = 0, .ports = {0x304}}), 0);
    handle_ = Open(kAlice, "dev").handle;
  }

  int32_t Write(uint16_t port, uint32_t width, const Bytes& data) {
    return Call(kAlice, kCodeWritePort, WritePortInput(handle_, port, width, data)).status();
  }
  // The status and the 4 data bytes of the reply.
  std::pair<int32_t, Bytes> Read(uint16_t port, uint32_t width) {
    Reply r = Call(kAlice, kCodeReadPort, ReadPortInput(handle_, port, width));
    // The status fills bytes 0 to 3, so the data starts at byte 4.
    return {r.status(), Bytes(r.out.begin() + 4, r.out.end())};
  }

  uint32_t handle_ = 0;
};

TEST_F(SimPortsTest, PortsReadBackTheLastBytesWrittenByteByPort) {
  EXPECT_EQ(Read(0x300, 4), std::make_pair(0, Bytes{0, 0, 0, 0})) << "zero at registration";
  ASSERT_EQ(Write(0x300, 4, {0x11, 0x22, 0x33, 0x44}), 0);
  const struct {
    uint16_t port;
    uint32_t width;
    Bytes data;
  } reads[] = {
      {0x300, 1, {0x11, 0, 0, 0}}, {0x301, 1, {0x22, 0, 0, 0}},       {0x303, 1, {0x44, 0, 0, 0}},
      {0x301, 2, {0x22, 0x33, 0, 0}}, {0x302, 2, {0x33, 0x44, 0, 0}}, {0x300, 4, {0x11, 0x22, 0x33, 0x44}},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(std::to_string(r.port) + " width " + std::to_string(r.width));
    EXPECT_EQ(Read(r.port, r.width), std::make_pair(0, r.data));
  }
  // A narrower write changes only the bytes it covers; data bytes past the
  // width are ignored.
  ASSERT_EQ(Write(0x301, 2, {0xAA, 0xBB, 0xCC, 0xDD}), 0);
  EXPECT_EQ(Read(0x300, 4), std::make_pair(0, Bytes{0x11, 0xAA, 0xBB, 0x44}));
  ASSERT_EQ(Write(0x310, 1, {0x7F, 0xFF, 0xFF, 0xFF}), 0);
  EXPECT_EQ(Read(0x310, 1), std::make_pair(0, Bytes{0x7F, 0, 0, 0}));
  EXPECT_EQ(Read(0x300, 4), std::make_pair(0, Bytes{0x11, 0xAA, 0xBB, 0x44})) << "ports are independent";
}

TEST_F(SimPortsTest, AnAccessReachingAnUnregisteredPortIsRefusedWholly) {
  ASSERT_EQ(Write(0x300, 4, {1, 2, 3, 4}), 0);
  // Several rows start on a port that "dev" owns and fail only further on: 0x302 with width 4
  // covers 0x302 to 0x305, and just the first two are its own. 0xFFFF with width 2 would need port
  // 0x10000, which must not wrap round to port 0.
  const struct {
    const char* label;
    uint16_t port;
    uint32_t width;
  } refused[] = {
      {"unregistered", 0x305, 1},      {"another_devices_port", 0x304, 1}, {"runs_past_the_last", 0x303, 2},
      {"runs_into_another", 0x302, 4}, {"gap", 0x30F, 2},                  {"past_0xffff", 0xFFFF, 2},
      {"below_the_first", 0x2FF, 2},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(Write(r.port, r.width, {9, 9, 9, 9}), KAVRI_STATUS_RESOURCE_ACCESS_ERROR);
    auto [status, data] = Read(r.port, r.width);
    EXPECT_EQ(status, KAVRI_STATUS_RESOURCE_ACCESS_ERROR);
    EXPECT_EQ(data, (Bytes{0, 0, 0, 0}));
  }
  EXPECT_EQ(Read(0x300, 4), std::make_pair(0, Bytes{1, 2, 3, 4})) << "no refused write left a byte behind";
  // Width 1 at the same port succeeds, so it was the width that got 0xFFFF refused above.
  EXPECT_EQ(Read(0xFFFF, 1).first, 0);
}

TEST_F(SimPortsTest, WidthsOtherThan124AreIllegal) {
  // 0x10001 would pass for 1 if the width were cut to 16 bits, and 0x300 + 0xFFFFFFFF wraps to
  // 0x2FF in 32 bits.
  for (uint32_t width : {0u, 3u, 5u, 8u, 0x10001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(width);
    EXPECT_EQ(Write(0x300, width, {1, 1, 1, 1}), KAVRI_STATUS_ILLEGAL_CALL);
    EXPECT_EQ(Read(0x300, width).first, KAVRI_STATUS_ILLEGAL_CALL);
  }
  EXPECT_EQ(Read(0x300, 4), std::make_pair(0, Bytes{0, 0, 0, 0}));
}

TEST_F(SimPortsTest, LatchesStartFromZeroForEachRegistration) {
  ASSERT_EQ(Write(0x310, 1, {0x42}), 0);
  ASSERT_EQ(Close(kAlice, handle_), 0);
  handle_ = Open(kBob, "dev").handle;
  EXPECT_EQ(Call(kBob, kCodeReadPort, ReadPortInput(handle_, 0x310, 1)).word(4), 0x42u) << "kept across openings";
  ASSERT_EQ(Close(kBob, handle_), 0);
  // The device has to be closed first, because discarding an open one is refused.
  ASSERT_EQ(Call(kAlice, kCodeDiscard, NameInput("dev")).status(), 0);
  ASSERT_EQ(Register({.name = "dev", .mem_size = 0, .ports = {0x310}}), 0);
  handle_ = Open(kAlice, "dev").handle;
  EXPECT_EQ(Read(0x310, 1), std::make_pair(0, Bytes{0, 0, 0, 0}));
}

}  // namespace
}  // namespace kavri::sim::testing
