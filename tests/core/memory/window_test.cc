// SPDX-License-Identifier: MIT
// The card memory window: the two window requests, and the copies through
// the exports with real card memory.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attached_test.h"
#include "card_memory.h"
#include "kavrimod.h"

namespace kavri::testing {
namespace {

struct WindowQuery {
  const char* name;
  decltype(&KavriGetPhysMem) call;
  uint32_t code;
};

void PrintTo(const WindowQuery& q, std::ostream* os) { *os << q.name; }

class WindowQueryTest : public AttachedTest, public ::testing::WithParamInterface<WindowQuery> {};

TEST_P(WindowQueryTest, SendsHandleAndStoresReplyWord) {
  fake().ReplyStatus(0, {0xBB, 0xAA, 0x99, 0x88});
  uint32_t value = 0x5A5A5A5A;
  EXPECT_EQ(GetParam().call(0x04030201, &value), KAVRI_STATUS_SUCCESS);
  EXPECT_EQ(value, 0x8899AABBu);
  ASSERT_EQ(fake().RequestCount(), 1u);
  const IoctlCall request = fake().LastRequest();
  EXPECT_EQ(request.code, GetParam().code);
  EXPECT_EQ(request.in, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(request.in_size, 4u);
  EXPECT_EQ(request.out_size, 8u);
}

// The value is the driver's: 0 is passed on like any other.
TEST_P(WindowQueryTest, PassesZeroOnUnchanged) {
  fake().ReplyStatus(0, Le32(0));
  uint32_t value = 0x5A5A5A5A;
  EXPECT_EQ(GetParam().call(7, &value), KAVRI_STATUS_SUCCESS);
  EXPECT_EQ(value, 0u);
}

// A refusal, whatever its code, or a failed request leaves the variable as
// it was, even when the reply carries a value.
TEST_P(WindowQueryTest, FailureLeavesVariableUnchanged) {
  struct Case {
    const char* what;
    bool fail;
    uint32_t status_or_error;
    int32_t expected;
  } cases[] = {
      {"driver refuses the handle", false, KAVRI_STATUS_UNKNOWN_DEVICE, KAVRI_STATUS_UNKNOWN_DEVICE},
      {"driver status outside the table", false, 0x12345, 0x12345},
      {"request fails, invalid parameter", true, ERROR_INVALID_PARAMETER, KAVRI_STATUS_ILLEGAL_CALL},
      {"request fails, access denied", true, ERROR_ACCESS_DENIED, KAVRI_STATUS_GENERAL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fail) {
      fake().FailNext(c.status_or_error);
    } else {
      fake().ReplyStatus(static_cast<int32_t>(c.status_or_error), Le32(0x11223344));
    }
    uint32_t value = 0x5A5A5A5A;
    EXPECT_EQ(GetParam().call(1, &value), c.expected);
    EXPECT_EQ(value, 0x5A5A5A5Au);
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, WindowQueryTest,
                         ::testing::Values(WindowQuery{"GetPhysMem", &KavriGetPhysMem, 0x85702024u},
                                           WindowQuery{"GetMemSize", &KavriGetMemSize, 0x85702028u}),
                         [](const ::testing::TestParamInfo<WindowQuery>& p) { return std::string(p.param.name); });

// The copies run on the real exports over memory mapped below 4 GiB, so the
// base travels as 32 bits as a window's does.
class CopyTest : public AttachedTest {
 protected:
  void SetUp() override {
    AttachedTest::SetUp();
    ASSERT_TRUE(card_.ok());
    for (size_t i = 0; i < card_.size(); ++i) card_.bytes()[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  CardMemory card_{1, /*guard_page=*/true};
};

// Every length from 0 to 9 at every alignment of base + offset: exactly the
// length bytes move, and no byte around them changes on either side.
TEST_F(CopyTest, CopiesExactlyLengthBytesBothWays) {
  for (uint32_t length = 0; length <= 9; ++length) {
    for (uint32_t offset = 100; offset < 104; ++offset) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " offset " << offset);
      uint8_t dest[16];
      memset(dest, 0x5A, sizeof dest);
      KavriReadPhysMem(card_.base(), offset, dest + 1, length);
      EXPECT_EQ(0, memcmp(dest + 1, card_.bytes() + offset, length));
      EXPECT_EQ(dest[0], 0x5A);
      EXPECT_EQ(dest[1 + length], 0x5A);

      uint8_t before[32];
      memcpy(before, card_.bytes() + 96, sizeof before);
      const uint8_t src[10] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9};
      KavriWritePhysMem(card_.base(), offset, src, length);
      uint8_t expected[32];
      memcpy(expected, before, sizeof expected);
      memcpy(expected + (offset - 96), src, length);
      EXPECT_EQ(0, memcmp(card_.bytes() + 96, expected, sizeof expected));
      memcpy(card_.bytes() + 96, before, sizeof before);
    }
  }
}

// Right before a page that may not be touched: a copy that read or wrote
// past its last byte (a widened last access) would fault here.
TEST_F(CopyTest, LastAccessEndsAtLastByte) {
  for (uint32_t length : {1u, 3u, 4u, 7u, 8u}) {
    SCOPED_TRACE(length);
    const uint32_t offset = static_cast<uint32_t>(card_.size()) - length;
    uint8_t data[8];
    KavriReadPhysMem(card_.base(), offset, data, length);
    EXPECT_EQ(0, memcmp(data, card_.bytes() + offset, length));
    KavriWritePhysMem(card_.base(), offset, data, length);
  }
}

// A length of 0 touches neither side: the card address lies in the page that
// may not be touched, and the caller's buffer keeps its contents.
TEST_F(CopyTest, LengthZeroTouchesNothing) {
  uint8_t buffer[4] = {0x5A, 0x5A, 0x5A, 0x5A};
  const uint32_t guard = static_cast<uint32_t>(card_.size());
  KavriReadPhysMem(card_.base(), guard, buffer, 0);
  KavriWritePhysMem(card_.base(), guard, buffer, 0);
  EXPECT_EQ(buffer[0], 0x5A);
}

// The copies never look at the connection: with the status 11 of a failed
// attach they still copy, and make no seam call.
TEST_F(CopyTest, CopiesWithoutConnection) {
  AttachFailingWithNotEnoughMemory();
  uint32_t size = 0x5A5A5A5A;
  ASSERT_EQ(KavriGetMemSize(1, &size), KAVRI_STATUS_NOT_ENOUGH_MEMORY);
  const uint8_t src[5] = {1, 2, 3, 4, 5};
  KavriWritePhysMem(card_.base(), 10, src, 5);
  uint8_t dest[5] = {};
  KavriReadPhysMem(card_.base(), 10, dest, 5);
  EXPECT_EQ(0, memcmp(dest, src, 5));
  EXPECT_EQ(fake().Calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavri::testing
