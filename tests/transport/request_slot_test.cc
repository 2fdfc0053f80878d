// SPDX-License-Identifier: MIT
// The request slot's spin bound: what it learns from the gaps a side waited.
#include "transport/request_slot.h"

#include <gtest/gtest.h>

namespace kavri::request_slot {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(SpinBoundTest, SpinsTwiceTheAverageGapAndTheLeastMoreAtMostTheMost) {
  SpinBound bound;
  EXPECT_EQ(bound.Next(), nanoseconds(kMinSpin));
  for (int i = 0; i < 64; ++i) {
    bound.Learn(microseconds(2));
    bound.Next();
  }
  const nanoseconds quick = bound.Next();
  EXPECT_GT(quick, nanoseconds(kMinSpin + microseconds(3)));
  EXPECT_LT(quick, nanoseconds(kMinSpin + microseconds(5)));
  // One long gap (the other side off its processor) does not stop the
  // spinning.
  bound.Learn(std::chrono::milliseconds(10));
  EXPECT_GT(bound.Next().count(), 0);
  for (int i = 0; i < 64; ++i) {
    bound.Learn(microseconds(40));
    bound.Next();
  }
  EXPECT_EQ(bound.Next(), nanoseconds(kMaxSpin));
}

TEST(SpinBoundTest, PastTheMostItSpinsOnlyToProbeAndComesBackWhenProbesAreQuick) {
  SpinBound bound;
  for (int i = 0; i < 64; ++i) {
    bound.Next();
    bound.Learn(microseconds(500));
  }
  int probes = 0, still = 0;
  for (unsigned i = 0; i < 2 * SpinBound::kProbeEvery; ++i) {
    const nanoseconds next = bound.Next();
    probes += next == nanoseconds(kMaxSpin);
    still += next.count() == 0;
    bound.Learn(microseconds(500));
  }
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(still, static_cast<int>(2 * SpinBound::kProbeEvery) - 2);
  // Quick gaps after waits that did not spin teach nothing (they hold the
  // waiting side's own wake-up): only the probes bring the spinning back.
  int waits = 0;
  for (nanoseconds next{0}; next.count() == 0 || next == nanoseconds(kMaxSpin); ++waits) {
    ASSERT_LT(waits, 100000);
    next = bound.Next();
    bound.Learn(microseconds(1));
  }
  EXPECT_GT(waits, static_cast<int>(2 * SpinBound::kProbeEvery));
}

}  // namespace
}  // namespace kavri::request_slot
