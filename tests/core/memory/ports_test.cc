// SPDX-License-Identifier: MIT
// Port reads and writes: the width check, the exact request bytes, and the
// bytes that reach the caller.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attached_test.h"
#include "kavrimod.h"

namespace kavri::testing {
namespace {

constexpr uint32_t kReadPortCode = 0x8570202C;
constexpr uint32_t kWritePortCode = 0x85702030;
constexpr uint32_t kHandle = 0x04030201;
constexpr uint16_t kPort = 0x0605;

class PortTest : public AttachedTest {};

// Any width but 1, 2 or 4 (those whose low bits look valid included) is
// refused before a request, and the caller's buffer is neither written nor
// read (a null buffer would fault).
TEST_F(PortTest, RefusesWidthsOtherThanOneTwoFour) {
  for (uint32_t width : {0u, 3u, 5u, 8u, 0x101u, 0x10002u, 0x80000004u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(width);
    EXPECT_EQ(KavriReadPort(kHandle, kPort, width, nullptr), KAVRI_STATUS_ILLEGAL_CALL);
    EXPECT_EQ(KavriWritePort(kHandle, kPort, width, nullptr), KAVRI_STATUS_ILLEGAL_CALL);
  }
  EXPECT_EQ(fake().Calls(), std::vector<std::string>{});
}

// Handle at 0, port at 4, width at 6 (unaligned), in 10 bytes; the first
// width bytes of the reply's data field reach the caller, and nothing more.
TEST_F(PortTest, ReadSendsRequestAndWritesOnlyWidthBytes) {
  for (uint32_t width : {1u, 2u, 4u}) {
    SCOPED_TRACE(width);
    fake().ClearCalls();
    fake().ReplyStatus(0, {0xA1, 0xA2, 0xA3, 0xA4});
    uint8_t dest[6];
    memset(dest, 0x5A, sizeof dest);
    EXPECT_EQ(KavriReadPort(kHandle, kPort, width, dest + 1), KAVRI_STATUS_SUCCESS);

    ASSERT_EQ(fake().RequestCount(), 1u);
    const IoctlCall request = fake().LastRequest();
    EXPECT_EQ(request.code, kReadPortCode);
    EXPECT_EQ(request.in_size, 10u);
    EXPECT_EQ(request.out_size, 8u);
    EXPECT_EQ(request.in, Concat({{0x01, 0x02, 0x03, 0x04}, {0x05, 0x06}, Le32(width)}));

    const uint8_t reply_data[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    EXPECT_EQ(0, memcmp(dest + 1, reply_data, width));
    EXPECT_EQ(dest[0], 0x5A);
    for (uint32_t i = 1 + width; i < sizeof dest; ++i) EXPECT_EQ(dest[i], 0x5A) << "byte " << i;
  }
}

TEST_F(PortTest, ReadFailureLeavesBufferUnchanged) {
  fake().ReplyStatus(KAVRI_STATUS_RESOURCE_ACCESS_ERROR, {0xA1, 0xA2, 0xA3, 0xA4});
  fake().FailNext(ERROR_INVALID_PARAMETER);
  uint8_t dest[4] = {0x5A, 0x5A, 0x5A, 0x5A};
  EXPECT_EQ(KavriReadPort(kHandle, kPort, 4, dest), KAVRI_STATUS_RESOURCE_ACCESS_ERROR);
  EXPECT_EQ(KavriReadPort(kHandle, kPort, 4, dest), KAVRI_STATUS_ILLEGAL_CALL);
  for (uint8_t b : dest) EXPECT_EQ(b, 0x5A);
}

// The data field carries the caller's first width bytes, in order, and zero
// bytes behind them; the caller's bytes past the width are not sent.
TEST_F(PortTest, WriteSendsWidthBytesThenZeros) {
  const uint8_t src[4] = {0xB1, 0xB2, 0xB3, 0xB4};
  const struct {
    uint32_t width;
    std::vector<uint8_t> data;
  } cases[] = {
      {1, {0xB1, 0x00, 0x00, 0x00}},
      {2, {0xB1, 0xB2, 0x00, 0x00}},
      {4, {0xB1, 0xB2, 0xB3, 0xB4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    fake().ClearCalls();
    EXPECT_EQ(KavriWritePort(kHandle, kPort, c.width, src), KAVRI_STATUS_SUCCESS);
    ASSERT_EQ(fake().RequestCount(), 1u);
    const IoctlCall request = fake().LastRequest();
    EXPECT_EQ(request.code, kWritePortCode);
    EXPECT_EQ(request.in_size, 14u);
    EXPECT_EQ(request.out_size, 4u);
    EXPECT_EQ(request.in, Concat({{0x01, 0x02, 0x03, 0x04}, {0x05, 0x06}, Le32(c.width), c.data}));
  }
}

TEST_F(PortTest, WriteReturnsRequestResult) {
  const uint8_t src[2] = {1, 2};
  fake().ReplyStatus(KAVRI_STATUS_UNKNOWN_RESOURCE);
  EXPECT_EQ(KavriWritePort(kHandle, kPort, 2, src), KAVRI_STATUS_UNKNOWN_RESOURCE);
  fake().FailNext(ERROR_IO_PENDING);
  EXPECT_EQ(KavriWritePort(kHandle, kPort, 2, src), KAVRI_STATUS_IO_PENDING);
}

}  // namespace
}  // namespace kavri::testing
