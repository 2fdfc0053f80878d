// SPDX-License-Identifier: MIT
// The driver trace: one request per call, packed and unpacked exactly.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "attached_test.h"
#include "kavrimod.h"

namespace kavri::testing {
namespace {

using Trace = AttachedTest;

TEST_F(Trace, ControlRequestsCarryOperationAndLevel) {
  int32_t level = 0;
  // The three calls share one request code and differ in the first input word: 0 flushes, 1 gets
  // and 2 sets the level. Each request is fetched right after its call because LastRequest gives
  // only the newest.
  KavriTraceFlush();
  const IoctlCall flush = fake().LastRequest();
  KavriTraceGetLevel(&level);
  const IoctlCall get = fake().LastRequest();
  // Four different bytes with the top bit set: the value is negative as an int32_t and must go out
  // as 01 02 03 84, which shows both the byte order and that no bit is lost.
  KavriTraceSetLevel(static_cast<int32_t>(0x84030201));
  const IoctlCall set = fake().LastRequest();
  for (const IoctlCall* call : {&flush, &get, &set}) {
    EXPECT_EQ(call->code, 0x85702008u);
    EXPECT_EQ(call->in_size, 8u);
    EXPECT_EQ(call->out_size, 8u);
  }
  EXPECT_EQ(flush.in, Concat({Le32(0), Le32(0)}));
  EXPECT_EQ(get.in, Concat({Le32(1), Le32(0)}));
  EXPECT_EQ(set.in, Concat({Le32(2), Le32(0x84030201)}));
}

TEST_F(Trace, GetLevelStoresReplyLevelOnlyOnSuccess) {
  int32_t level = 0x5A5A5A5A;
  fake().ReplyStatus(0, Le32(0xFFFFFFFE));
  EXPECT_EQ(KavriTraceGetLevel(&level), 0);
  // The reply word 0xFFFFFFFE is read as a signed level.
  EXPECT_EQ(level, -2);
  level = 0x5A5A5A5A;
  // The refusal carries a level of 7, which must not reach the caller. The variable is not reset
  // before the second failure, so the last check covers both.
  fake().ReplyStatus(KAVRI_STATUS_NOT_SUPPORTED, Le32(7));
  EXPECT_EQ(KavriTraceGetLevel(&level), KAVRI_STATUS_NOT_SUPPORTED);
  fake().FailNext(ERROR_IO_PENDING);
  EXPECT_EQ(KavriTraceGetLevel(&level), KAVRI_STATUS_IO_PENDING);
  EXPECT_EQ(level, 0x5A5A5A5A);
}

TEST_F(Trace, SetLevelAndFlushReturnTheDriverStatus) {
  fake().ReplyStatus(KAVRI_STATUS_ILLEGAL_CALL, Le32(99));
  EXPECT_EQ(KavriTraceSetLevel(-1), KAVRI_STATUS_ILLEGAL_CALL);
  // 42 must come back unchanged, as the driver's status and not as a mapped error.
  fake().ReplyStatus(42);
  EXPECT_EQ(KavriTraceFlush(), 42);
}

// The first two fields are what the caller passes, the last two what the request must carry.
struct AskCase {
  uint32_t count;
  int32_t flag;
  uint32_t asked;
  uint32_t flag_sent;
};

TEST_F(Trace, GetDataAsksAtMost1024AndSendsFlagAsZeroOrOne) {
  // 1024 and 1025 sit on either side of the limit, and the flags 7 and -1 both become 1. A count
  // of 0 still sends a request.
  const AskCase cases[] = {{0, 0, 0, 0},         {1024, 7, 1024, 1}, {1025, -1, 1024, 1},
                           {0xFFFFFFFF, 0, 1024, 0}, {17, 1, 17, 1}};
  for (const AskCase& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<uint8_t> buffer(2048);
    uint32_t delivered;
    KavriTraceGetData(buffer.data(), c.count, &delivered, c.flag);
    const IoctlCall request = fake().LastRequest();
    EXPECT_EQ(request.code, 0x8570200Cu);
    // The output size stays the same whatever was asked: 4 bytes of status, 4 of count and 1024 of
    // data.
    EXPECT_EQ(request.out_size, 1032u);
    EXPECT_EQ(request.in, Concat({Le32(c.flag_sent), Le32(c.asked)}));
  }
}

// A reply of status 0 that claims `delivered` bytes and carries 1024 bytes
// of data numbered 1, 2, 3, ...
std::vector<uint8_t> DataReply(uint32_t delivered) {
  std::vector<uint8_t> reply = Concat({Le32(0), Le32(delivered)});
  // The numbering wraps at a byte: index 254 holds 255, index 255 holds 0 and index 256 holds 1.
  // The data stays 1024 bytes long even when the claim is 2000.
  for (int i = 0; i < 1024; ++i) reply.push_back(static_cast<uint8_t>(i + 1));
  return reply;
}

struct DeliverCase {
  uint32_t count;      // count wanted
  uint32_t claimed;    // count delivered in the reply
  uint32_t delivered;  // what the caller is told, and how many bytes it gets
};

TEST_F(Trace, GetDataCopiesNoMoreThanAsked) {
  // The caller gets the smallest of the count wanted, the count claimed and 1024. In the fourth
  // case the request is cut to 1024 first, and the claim of 2000 is then cut to that.
  const DeliverCase cases[] = {
      {100, 10, 10},          // the usual case
      {0, 0, 0},              // nothing asked, nothing written
      {100, 500, 100},        // a driver claiming more than asked is cut
      {0xFFFFFFFF, 2000, 1024},
      {1024, 1024, 1024},
  };
  for (const DeliverCase& c : cases) {
    SCOPED_TRACE(c.count);
    fake().Reply(DataReply(c.claimed));
    // Twice the largest delivery, so bytes written past 1024 land in the pattern and are found by
    // the second loop.
    std::vector<uint8_t> buffer(2048, 0x5A);
    uint32_t delivered = 0x5A5A5A5A;
    EXPECT_EQ(KavriTraceGetData(buffer.data(), c.count, &delivered, 0), 0);
    EXPECT_EQ(delivered, c.delivered);
    for (uint32_t i = 0; i < c.delivered; ++i) ASSERT_EQ(buffer[i], static_cast<uint8_t>(i + 1)) << i;
    for (size_t i = c.delivered; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x5A) << i;
  }
}

TEST_F(Trace, GetDataFailureLeavesBufferAndCount) {
  // Behind the failing status the reply claims 5 bytes and carries them; neither the count nor the
  // data may be taken.
  fake().Reply(Concat({Le32(KAVRI_STATUS_UNKNOWN_DEVICE), Le32(5), {1, 2, 3, 4, 5}}));
  uint8_t buffer[16];
  memset(buffer, 0x5A, sizeof buffer);
  uint32_t delivered = 0x5A5A5A5A;
  EXPECT_EQ(KavriTraceGetData(buffer, 16, &delivered, 0), KAVRI_STATUS_UNKNOWN_DEVICE);
  fake().FailNext(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(KavriTraceGetData(buffer, 16, &delivered, 0), KAVRI_STATUS_DRIVER_NOT_FOUND);
  // Checked once after both failures, the driver's refusal and the failed platform call, since
  // neither may write anything.
  for (uint8_t b : buffer) EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(delivered, 0x5A5A5A5Au);
}

}  // namespace
}  // namespace kavri::testing
