// SPDX-License-Identifier: MIT
// The one request routine: the reply status is the first word of the
// output, whatever the driver reports; failures of the platform call are
// mapped; concurrent requests each get their own reply.
#include <string.h>

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "attached_test.h"
#include "kavrimod.h"

namespace kavri::testing {
namespace {

using ::testing::ElementsAre;
using RequestChannel = AttachedTest;

TEST_F(RequestChannel, SendsOnDriverHandleWithoutOverlapped) {
  KavriTraceFlush();
  EXPECT_THAT(fake().CallsTo("DeviceIoControl"), ElementsAre("DeviceIoControl driver 0x85702008 8 8 0"));
}

TEST_F(RequestChannel, ReplyStatusIsReadEvenWhenDriverReportsFewerBytes) {
  fake().Reply(Le32(KAVRI_STATUS_UNKNOWN_DEVICE), /*returned=*/0);
  EXPECT_EQ(KavriTraceFlush(), KAVRI_STATUS_UNKNOWN_DEVICE);
}

TEST_F(RequestChannel, OutOfRangeDriverStatusIsPassedOnUnchanged) {
  for (int32_t status : {22, -5, INT32_MIN, 0x7FFF0000}) {
    SCOPED_TRACE(status);
    fake().ReplyStatus(status);
    EXPECT_EQ(KavriTraceSetLevel(1), status);
  }
}

TEST_F(RequestChannel, FailureLeavesConnectionUsable) {
  fake().FailNext(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KavriTraceFlush(), KAVRI_STATUS_ILLEGAL_CALL);
  EXPECT_EQ(KavriTraceFlush(), KAVRI_STATUS_SUCCESS);
  EXPECT_EQ(fake().RequestCount(), 2u);
}

TEST_F(RequestChannel, ConcurrentRequestsEachGetTheirOwnReply) {
  // The fake answers a trace data request with as many bytes as it asked
  // for, each byte holding the count asked.
  fake().SetResponder([](const IoctlCall& call) {
    const uint32_t asked = call.in[4] | (call.in[5] << 8);
    std::vector<uint8_t> reply = Concat({Le32(0), Le32(asked)});
    reply.resize(8 + asked, static_cast<uint8_t>(asked));
    return ScriptedReply{false, 0, reply};
  });
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      const uint32_t count = 100 + static_cast<uint32_t>(t);
      for (int i = 0; i < kRounds; ++i) {
        uint8_t data[KAVRI_TRACE_CHUNK_MAX];
        uint32_t delivered = 0;
        if (KavriTraceGetData(data, count, &delivered, 0) != 0 || delivered != count ||
            data[0] != count || data[count - 1] != count) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(mismatches, ::testing::Each(0));
}

}  // namespace
}  // namespace kavri::testing
