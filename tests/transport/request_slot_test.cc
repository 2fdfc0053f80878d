// SPDX-License-Identifier: MIT
// The request slot's spin budget: how many threads of a side may spin,
// from the processors and what the rest of the machine runs.
#include "transport/request_slot.h"

#include <gtest/gtest.h>

namespace kavri::request_slot {
namespace {

TEST(SpinBudgetTest, LeavesTheProcessorsThatOthersRunOnAndHalfAtMost) {
  const struct {
    const char* label;
    int processors, running, own_spinners, allowed;
  } cases[] = {
      {"an idle machine: half the processors", 16, 1, 0, 8},
      {"one pair: its other side runs", 16, 2, 0, 8},
      {"this side's own spinners are no others", 16, 9, 8, 8},
      {"eight pairs spinning: the others' eight leave eight", 16, 17, 8, 8},
      {"a busy machine leaves a few", 16, 14, 0, 3},
      {"an oversubscribed machine leaves none", 15, 40, 2, 0},
      {"one processor still lets one spin when idle", 1, 1, 0, 1},
      {"an unreadable count: half the processors", 16, -1, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SpinBudget::Allowed(c.processors, c.running, c.own_spinners), c.allowed);
  }
}

}  // namespace
}  // namespace kavri::request_slot
