// SPDX-License-Identifier: MIT
// The waits on card memory, run against real card memory mapped below 4 GiB
// and the fake seam's real events and threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "attached_test.h"
#include "card_memory.h"
#include "kavrimod.h"
#include "time_scale.h"

namespace kavri::testing {
namespace {

constexpr uint32_t kGetPhysMemCode = 0x85702024;
constexpr uint32_t kGetMemSizeCode = 0x85702028;
constexpr uint32_t kHandle = 0x04030201;
constexpr uint32_t kWindowSize = 64;

// Time-outs that a failing wait runs into are generous and scaled for slow
// machines (sanitizers, loaded hosts).
uint32_t Scaled(uint32_t ms) { return static_cast<uint32_t>(kavri::testing::Scaled(static_cast<int>(ms)).count()); }

// Runs one wait on a thread of its own. A wait that has not ended after a
// generous, scaled time hangs (a lost event, a watchdog that never fires):
// since nothing can stop it from outside, the test process then aborts with
// a message instead of hanging.
class WaitOnThread {
 public:
  explicit WaitOnThread(std::function<int32_t()> wait)
      : result_(promise_.get_future()), thread_([this, wait] { promise_.set_value(wait()); }) {}
  ~WaitOnThread() {
    EndedInTime();
    thread_.join();
  }
  WaitOnThread(const WaitOnThread&) = delete;
  WaitOnThread& operator=(const WaitOnThread&) = delete;

  int32_t Result() {
    EndedInTime();
    if (!taken_) {
      value_ = result_.get();
      taken_ = true;
    }
    return value_;
  }

 private:
  void EndedInTime() {
    if (taken_) return;
    if (result_.wait_for(std::chrono::milliseconds(Scaled(60000))) == std::future_status::ready) return;
    fprintf(stderr, "a wait on card memory did not end: aborting\n");
    abort();
  }

  std::promise<int32_t> promise_;
  std::future<int32_t> result_;
  std::thread thread_;
  bool taken_ = false;
  int32_t value_ = 0;
};

struct WaitFunction {
  const char* name;
  decltype(&KavriWaitForMemValue) call;
  bool ends_when_equal;  // Value: the bytes equal the reference; Change: they differ
};

void PrintTo(const WaitFunction& f, std::ostream* os) { *os << f.name; }

const WaitFunction kValue{"WaitForMemValue", &KavriWaitForMemValue, true};
const WaitFunction kChange{"WaitForMemChange", &KavriWaitForMemChange, false};

// The card bytes every test starts from, and bytes that differ from them in
// every position.
constexpr uint8_t kCard[4] = {0x11, 0x22, 0x33, 0x44};
constexpr uint8_t kOther[4] = {0xE1, 0xE2, 0xE3, 0xE4};

std::vector<std::string> Without(std::vector<std::string> lines, const std::string& line) {
  lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
  return lines;
}

class WaitTest : public AttachedTest, public ::testing::WithParamInterface<WaitFunction> {
 protected:
  void SetUp() override {
    AttachedTest::SetUp();
    ASSERT_TRUE(card_.ok());
    for (size_t at = 0; at + 4 <= card_.size(); at += 4) memcpy(card_.bytes() + at, kCard, 4);
  }
  void TearDown() override { EXPECT_EQ(fake().OpenObjects(), 0u) << "an event or a thread was left open"; }

  // Answers the window requests of the next wait: the card's base, then
  // `size`.
  void ScriptWindow(uint32_t size = kWindowSize) {
    fake().ReplyStatus(0, Le32(card_.base()));
    fake().ReplyStatus(0, Le32(size));
  }

  // Reference bytes for the card bytes at `offset` under which the wait's
  // condition holds at once, or never while the card stays as it is.
  std::vector<uint8_t> Reference(uint32_t offset, bool holds) const {
    std::vector<uint8_t> reference(card_.bytes() + offset, card_.bytes() + offset + 4);
    if (holds != GetParam().ends_when_equal) reference.assign(kOther, kOther + 4);
    return reference;
  }

  // The wait under test, on a thread of its own (see WaitOnThread).
  int32_t Wait(uint32_t offset, int32_t length, const void* reference, uint32_t timeout_ms) {
    const WaitFunction f = GetParam();
    return WaitOnThread([=] { return f.call(kHandle, offset, length, reference, timeout_ms); }).Result();
  }

  CardMemory card_;
};

// The window requests, exactly as the two window functions send them.
void ExpectWindowRequests(const std::vector<IoctlCall>& requests, size_t count) {
  ASSERT_EQ(requests.size(), count);
  const uint32_t codes[2] = {kGetPhysMemCode, kGetMemSizeCode};
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].code, codes[i]);
    EXPECT_EQ(requests[i].in, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(requests[i].in_size, 4u);
    EXPECT_EQ(requests[i].out_size, 8u);
  }
}

// A length over 4, or negative, is refused before any request; the reference
// is not read either (it is null here).
TEST_P(WaitTest, RefusesLengthOutsideZeroToFourBeforeAnyRequest) {
  for (int32_t length : {5, 6, INT32_MAX, -1, -4, INT32_MIN}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(Wait(0, length, nullptr, 0), KAVRI_STATUS_ILLEGAL_CALL);
  }
  EXPECT_EQ(fake().Calls(), std::vector<std::string>{});
}

// A failed window request is returned as it is, before any event or thread
// exists; the size is not asked for when the address was refused.
TEST_P(WaitTest, WindowRequestFailureIsReturnedUnchanged) {
  const struct {
    const char* what;
    std::function<void(FakeWin32&)> script;
    int32_t expected;
    size_t requests;
  } cases[] = {
      {"address refused", [](FakeWin32& f) { f.ReplyStatus(KAVRI_STATUS_UNKNOWN_DEVICE); }, KAVRI_STATUS_UNKNOWN_DEVICE,
       1},
      {"address request fails", [](FakeWin32& f) { f.FailNext(ERROR_INVALID_PARAMETER); }, KAVRI_STATUS_ILLEGAL_CALL,
       1},
      {"size refused",
       [this](FakeWin32& f) {
         f.ReplyStatus(0, Le32(card_.base()));
         f.ReplyStatus(KAVRI_STATUS_DEVICE_ACCESS_ERROR);
       },
       KAVRI_STATUS_DEVICE_ACCESS_ERROR, 2},
      {"size request fails",
       [this](FakeWin32& f) {
         f.ReplyStatus(0, Le32(card_.base()));
         f.FailNext(ERROR_ACCESS_DENIED);
       },
       KAVRI_STATUS_GENERAL_ERROR, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().ClearCalls();
    c.script(fake());
    EXPECT_EQ(Wait(0, 4, Reference(0, true).data(), 0), c.expected);
    ExpectWindowRequests(fake().Requests(), c.requests);
    EXPECT_EQ(fake().CallsTo("CreateEventA"), std::vector<std::string>{});
  }
}

// offset + length must be less than the window size, and the sum does not
// wrap at 32 bits: the compared bytes never include the window's last byte,
// and an offset near 2^32 is refused instead of reaching far past the window.
TEST_P(WaitTest, RangeCheckIsStrictAndDoesNotWrap) {
  const struct {
    const char* what;
    uint32_t offset;
    int32_t length;
    bool refused;
  } cases[] = {
      {"S-5, 4: last byte S-2", kWindowSize - 5, 4, false},
      {"S-4, 4: last byte is the window's last", kWindowSize - 4, 4, true},
      {"S-3, 4: one past the window", kWindowSize - 3, 4, true},
      {"S-2, 1", kWindowSize - 2, 1, false},
      {"S-1, 1", kWindowSize - 1, 1, true},
      {"S-1, 0", kWindowSize - 1, 0, false},
      {"S, 0", kWindowSize, 0, true},
      {"0, 4", 0, 4, false},
      {"0xFFFFFFFF, 1: 32-bit sum 0", 0xFFFFFFFFu, 1, true},
      {"0xFFFFFFFC, 4: 32-bit sum 0", 0xFFFFFFFCu, 4, true},
      {"0xFFFFFFFD, 4: 32-bit sum 1", 0xFFFFFFFDu, 4, true},
      {"0xFFFFFFFF, 0", 0xFFFFFFFFu, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake().ClearCalls();
    ScriptWindow();
    const std::vector<uint8_t> reference =
        c.refused ? std::vector<uint8_t>(kCard, kCard + 4) : Reference(c.offset, true);
    const int32_t result = Wait(c.offset, c.length, reference.data(), 0);
    ExpectWindowRequests(fake().Requests(), 2);
    if (c.refused) {
      EXPECT_EQ(result, KAVRI_STATUS_PHYSICAL_MEMORY_OVERRUN);
      EXPECT_EQ(fake().CallsTo("CreateEventA"), std::vector<std::string>{});
    } else {
      // With nothing to compare a change can never be seen.
      const bool can_hold = c.length > 0 || GetParam().ends_when_equal;
      EXPECT_EQ(result, can_hold ? KAVRI_STATUS_SUCCESS : KAVRI_STATUS_TIMEOUT);
      EXPECT_EQ(fake().CallsTo("CreateEventA").size(), 1u);
    }
    EXPECT_EQ(fake().OpenObjects(), 0u);
  }
}

// When the condition holds at the first pass: the two window requests, the
// event (manual reset, not set, unnamed) and the watchdog, no event test, the
// event set by the call, the watchdog joined and closed, then the event
// closed. The watchdog's own wait, on another thread, lies anywhere between
// its creation and its close.
TEST_P(WaitTest, ConditionAtFirstPassSetsEventJoinsAndClosesInOrder) {
  ScriptWindow();
  EXPECT_EQ(Wait(8, 4, Reference(8, true).data(), INFINITE), KAVRI_STATUS_SUCCESS);

  ExpectWindowRequests(fake().Requests(), 2);
  EXPECT_EQ(fake().ZeroTimeWaits(), 0u);
  const std::string watchdog_wait = "WaitForSingleObject event#1 4294967295";
  const std::vector<std::string> calls = fake().Calls();
  auto position = [&calls](const std::string& line) {
    return std::find(calls.begin(), calls.end(), line) - calls.begin();
  };
  const auto at = position(watchdog_wait);
  ASSERT_LT(at, std::ssize(calls)) << "the watchdog did not wait on the event without limit";
  EXPECT_LT(position("CreateThread 0 0 0 as thread#2"), at);
  EXPECT_LT(at, position("CloseHandle thread#2"));
  EXPECT_EQ(Without(calls, watchdog_wait), (std::vector<std::string>{
                                               "DeviceIoControl driver 0x85702024 4 8 0",
                                               "DeviceIoControl driver 0x85702028 4 8 0",
                                               "CreateEventA 0 1 0 0 as event#1",
                                               "CreateThread 0 0 0 as thread#2",
                                               "SetEvent event#1",
                                               "WaitForSingleObject thread#2 4294967295",
                                               "CloseHandle thread#2",
                                               "CloseHandle event#1",
                                           }));
}

// The comparison at each length against real card memory, with the time-out
// 0: the wait ends with 0 when its condition holds, else with 3. Card bytes
// at offset 12: 11 22 33 44.
TEST_P(WaitTest, ComparesExactlyLengthBytes) {
  const struct {
    const char* what;
    int32_t length;
    uint8_t reference[4];
    bool equal;
  } cases[] = {
      {"4 equal", 4, {0x11, 0x22, 0x33, 0x44}, true},
      {"4, last differs", 4, {0x11, 0x22, 0x33, 0x45}, false},
      {"4, first differs", 4, {0x10, 0x22, 0x33, 0x44}, false},
      {"3 equal, reference byte 3 ignored", 3, {0x11, 0x22, 0x33, 0x00}, true},
      {"3, third differs", 3, {0x11, 0x22, 0x00, 0x44}, false},
      {"2 equal", 2, {0x11, 0x22, 0x00, 0x00}, true},
      {"2, second differs", 2, {0x11, 0x23, 0x33, 0x44}, false},
      {"1 equal", 1, {0x11, 0xFF, 0xFF, 0xFF}, true},
      {"1 differs", 1, {0x12, 0x22, 0x33, 0x44}, false},
      {"0: nothing compared, equal", 0, {0xFF, 0xFF, 0xFF, 0xFF}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptWindow();
    const bool holds = c.equal == GetParam().ends_when_equal;
    EXPECT_EQ(Wait(12, c.length, c.reference, 0), holds ? KAVRI_STATUS_SUCCESS : KAVRI_STATUS_TIMEOUT);
  }
}

// A time-out of 0 still compares once before it looks at the event.
TEST_P(WaitTest, TimeOutZeroStillComparesFirst) {
  ScriptWindow();
  EXPECT_EQ(Wait(4, 4, Reference(4, true).data(), 0), KAVRI_STATUS_SUCCESS);
}

// A time-out: the watchdog alone sets the event, the call returns 3 and
// cleans up in order. It lasts at least the time-out.
TEST_P(WaitTest, TimeOutReturnsThreeAfterAtLeastTheTimeOut) {
  for (uint32_t timeout : {0u, 30u}) {
    SCOPED_TRACE(timeout);
    fake().Reset();  // numbers the handles from 1 again; the attach stays
    ScriptWindow();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Wait(4, 4, Reference(4, false).data(), timeout), KAVRI_STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout));
    EXPECT_GE(fake().ZeroTimeWaits(), 1u);

    // A zero-time wait is counted, not recorded, so the watchdog's wait
    // shows only for the time-out that is not 0.
    const std::string watchdog_wait = "WaitForSingleObject event#1 " + std::to_string(timeout);
    std::vector<std::string> calls = fake().Calls();
    if (timeout != 0) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), watchdog_wait), 1);
      calls = Without(calls, watchdog_wait);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "DeviceIoControl driver 0x85702024 4 8 0",
                         "DeviceIoControl driver 0x85702028 4 8 0",
                         "CreateEventA 0 1 0 0 as event#1",
                         "CreateThread 0 0 0 as thread#2",
                         "SetEvent event#1",  // by the watchdog
                         "WaitForSingleObject thread#2 4294967295",
                         "CloseHandle thread#2",
                         "CloseHandle event#1",
                     }));
  }
}

// With nothing to compare, a value wait ends at once and a change wait only
// by its time-out.
TEST_P(WaitTest, LengthZero) {
  ScriptWindow();
  const uint8_t unused[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Wait(kWindowSize - 1, 0, unused, GetParam().ends_when_equal ? INFINITE : 10),
            GetParam().ends_when_equal ? KAVRI_STATUS_SUCCESS : KAVRI_STATUS_TIMEOUT);
}

// Another thread stores the bytes that end the wait once the wait has polled
// a number of passes; until then the wait keeps polling.
class LateWriter {
 public:
  LateWriter(const CardMemory& card, uint32_t offset, const uint8_t* bytes, size_t n, uint64_t passes)
      : thread_([this, &card, offset, bytes, n, passes] {
          while (FakeWin32::Get().ZeroTimeWaits() < passes && !stop_.load()) std::this_thread::yield();
          card.AtomicStore(offset, bytes, n);
        }) {}
  ~LateWriter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr uint64_t kPassesBeforeWrite = 100;

// INFINITE: only the condition ends the wait, and the call's own setting of
// the event releases the watchdog. The window is asked for once per call, not
// per pass. The compared word lies at an offset that is not a multiple of 4.
TEST_P(WaitTest, WriteByAnotherThreadEndsInfiniteWait) {
  ScriptWindow();
  const std::vector<uint8_t> before(card_.bytes() + 5, card_.bytes() + 9);
  const uint8_t target[4] = {0xC1, 0xC2, 0xC3, 0xC4};
  // Value waits for the target to arrive; Change for the bytes to leave
  // what they were.
  const uint8_t* reference = GetParam().ends_when_equal ? target : before.data();
  int32_t result;
  {
    LateWriter writer(card_, 5, target, 4, kPassesBeforeWrite);
    result = Wait(5, 4, reference, INFINITE);
  }
  EXPECT_EQ(result, KAVRI_STATUS_SUCCESS);
  EXPECT_GE(fake().ZeroTimeWaits(), kPassesBeforeWrite);
  ExpectWindowRequests(fake().Requests(), 2);
  EXPECT_EQ(fake().CallsTo("SetEvent"), std::vector<std::string>{"SetEvent event#1"});
  // The watchdog's wait and the call's join, from two threads in either order.
  EXPECT_THAT(fake().CallsTo("WaitForSingleObject"),
              ::testing::UnorderedElementsAre("WaitForSingleObject event#1 4294967295",
                                              "WaitForSingleObject thread#2 4294967295"));
}

// The same with a time-out that is never reached, and a single byte.
TEST_P(WaitTest, WriteByAnotherThreadEndsWaitBeforeTimeOut) {
  ScriptWindow();
  const uint8_t before = card_.bytes()[kWindowSize - 2];
  const uint8_t target = 0x99;
  int32_t result;
  {
    LateWriter writer(card_, kWindowSize - 2, &target, 1, kPassesBeforeWrite);
    result = Wait(kWindowSize - 2, 1, GetParam().ends_when_equal ? &target : &before, Scaled(60000));
  }
  EXPECT_EQ(result, KAVRI_STATUS_SUCCESS);
  EXPECT_GE(fake().ZeroTimeWaits(), kPassesBeforeWrite);
}

TEST_P(WaitTest, EventCannotBeCreated) {
  ScriptWindow();
  fake().event_fails = true;
  EXPECT_EQ(Wait(0, 4, Reference(0, true).data(), INFINITE), KAVRI_STATUS_GENERAL_ERROR);
  EXPECT_EQ(fake().Calls(), (std::vector<std::string>{
                                "DeviceIoControl driver 0x85702024 4 8 0",
                                "DeviceIoControl driver 0x85702028 4 8 0",
                                "CreateEventA 0 1 0 0",
                            }));
}

TEST_P(WaitTest, ThreadCannotBeCreatedClosesTheEvent) {
  ScriptWindow();
  fake().thread_fails = true;
  EXPECT_EQ(Wait(0, 4, Reference(0, true).data(), INFINITE), KAVRI_STATUS_GENERAL_ERROR);
  EXPECT_EQ(fake().Calls(), (std::vector<std::string>{
                                "DeviceIoControl driver 0x85702024 4 8 0",
                                "DeviceIoControl driver 0x85702028 4 8 0",
                                "CreateEventA 0 1 0 0 as event#1",
                                "CreateThread 0 0 0",
                                "CloseHandle event#1",
                            }));
}

INSTANTIATE_TEST_SUITE_P(BothWaits, WaitTest, ::testing::Values(kValue, kChange),
                         [](const ::testing::TestParamInfo<WaitFunction>& p) { return std::string(p.param.name); });

class ConcurrentWaitTest : public AttachedTest {};

// Two waits at once, each with its own event and watchdog: the first one
// ending (and setting its event) does not end the second.
TEST_F(ConcurrentWaitTest, EachWaitKeepsItsOwnEventAndThread) {
  CardMemory card;
  ASSERT_TRUE(card.ok());
  memset(card.bytes(), 0, card.size());
  // The two calls' requests interleave in any order, so they are answered
  // by their code rather than from a queue.
  const uint32_t base = card.base();
  fake().SetResponder([base](const IoctlCall& call) {
    ScriptedReply reply;
    reply.bytes = Concat({Le32(0), Le32(call.code == kGetPhysMemCode ? base : kWindowSize)});
    return reply;
  });
  const uint8_t want_a[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  const uint8_t want_b[4] = {0xB1, 0xB2, 0xB3, 0xB4};
  WaitOnThread a([&] { return KavriWaitForMemValue(1, 8, 4, want_a, INFINITE); });
  WaitOnThread b([&] { return KavriWaitForMemValue(2, 16, 4, want_b, INFINITE); });
  while (fake().CallsTo("CreateThread").size() < 2) std::this_thread::yield();

  card.AtomicStore(8, want_a, 4);
  EXPECT_EQ(a.Result(), KAVRI_STATUS_SUCCESS);
  EXPECT_EQ(fake().OpenObjects(), 2u) << "the second wait's event and thread";

  card.AtomicStore(16, want_b, 4);
  EXPECT_EQ(b.Result(), KAVRI_STATUS_SUCCESS);
  EXPECT_EQ(fake().OpenObjects(), 0u);
  EXPECT_EQ(fake().RequestCount(), 4u);
  EXPECT_EQ(fake().CallsTo("SetEvent").size(), 2u);
}

}  // namespace
}  // namespace kavri::testing
