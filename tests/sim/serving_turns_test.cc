// SPDX-License-Identifier: MIT
// The turns of the slot links: how many are allowed, who holds one, who
// waits for one and in which order, and the turns taken back from holders
// that keep them too long or leave.
#include "server/serving_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavri::sim {
namespace {

using Place = ServingTurns::Place;
using Clock = ServingTurns::Clock;

int NotKnown() { return -1; }

// The turns of a machine of `processors`, whose holders are taken for stuck
// only where a case asks for it.
ServingTurns::Options Machine(int processors, std::chrono::milliseconds stuck = std::chrono::hours(1)) {
  ServingTurns::Options options;
  options.processors = processors;
  options.running_tasks = NotKnown;
  options.stuck = stuck;
  return options;
}

// The head of a link's slot, where its spin word is.
struct SlotHead {
  alignas(64) uint8_t bytes[64] = {};
  request_slot::View view{bytes};
  uint32_t spin() const { return view.word(request_slot::kSpinOffset).load(); }
};

TEST(ServingTurnsTest, AllowsHalfTheProcessorsLessWhatOthersRunAndOneAtLeast) {
  const struct {
    const char* label;
    int processors, running, holders, allowed;
  } cases[] = {
      {"an idle machine: half the processors", 16, 1, 0, 8},        {"the holders' pairs are not others", 16, 16, 8, 8},
      {"eight pairs and four others leave six", 16, 20, 8, 6},      {"a busy machine leaves a few", 16, 10, 0, 3},
      {"an oversubscribed machine still serves one", 16, 64, 2, 1}, {"one processor", 1, 1, 0, 1},
      {"an unreadable count: half the processors", 15, -1, 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ServingTurns::Allowed(c.processors, c.running, c.holders), c.allowed);
  }
}

TEST(ServingTurnsTest, TurnsBeyondTheAllowedWaitInLineAndTheSpinWordShowsWhoHolds) {
  ServingTurns turns(Machine(4));  // two turns
  ASSERT_EQ(turns.allowed(), 2);
  SlotHead slots[4];
  Place first(turns, &slots[0].view), second(turns, &slots[1].view), third(turns, &slots[2].view),
      fourth(turns, &slots[3].view);
  turns.Serve(first, Clock::now());
  turns.Serve(second, Clock::now());
  EXPECT_TRUE(first.holds() && second.holds());
  EXPECT_EQ(slots[0].spin(), 1u);

  std::atomic<int> served_order{0};
  int third_served = 0, fourth_served = 0;
  std::thread third_link([&] {
    turns.Serve(third, Clock::now());
    third_served = ++served_order;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // third in line first
  std::thread fourth_link([&] {
    turns.Serve(fourth, Clock::now());
    fourth_served = ++served_order;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(third.holds() || fourth.holds());
  EXPECT_EQ(slots[2].spin(), 0u);

  turns.Give(first);  // its link went to sleep: the first in line serves
  third_link.join();
  EXPECT_FALSE(first.holds());
  EXPECT_EQ(slots[0].spin(), 1u) << "a link asleep is still served at once when woken";
  EXPECT_TRUE(third.holds());
  EXPECT_EQ(slots[2].spin(), 1u);

  second.Leave();  // a link that ends hands its turn on
  fourth_link.join();
  EXPECT_TRUE(fourth.holds());
  EXPECT_EQ(third_served, 1);
  EXPECT_EQ(fourth_served, 2);
}

TEST(ServingTurnsTest, AHolderGoesToTheBackOfTheLineAfterItsTurnWhileAnotherWaits) {
  ServingTurns turns(Machine(2));  // one turn
  Place holder(turns, nullptr), waiter(turns, nullptr);
  const Clock::time_point start = Clock::now();
  turns.Serve(holder, start);
  // Nobody waits: the turn lasts.
  turns.Serve(holder, start + 10 * ServingTurns::kTurn);
  EXPECT_TRUE(holder.holds());

  std::thread waiting([&] { turns.Serve(waiter, Clock::now()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread yielding([&] { turns.Serve(holder, Clock::now() + 2 * ServingTurns::kTurn); });
  waiting.join();
  EXPECT_TRUE(waiter.holds());
  EXPECT_FALSE(holder.holds());
  turns.Give(waiter);
  yielding.join();
  EXPECT_TRUE(holder.holds());
}

TEST(ServingTurnsTest, ATurnKeptPastTheStuckLimitIsTakenByTheFirstWaiter) {
  ServingTurns turns(Machine(2, std::chrono::milliseconds(5)));  // one turn
  SlotHead slot;
  Place stuck(turns, &slot.view), waiter(turns, nullptr);
  turns.Serve(stuck, Clock::now());   // and then serves something that blocks
  turns.Serve(waiter, Clock::now());  // returns once the turn is taken from it
  EXPECT_TRUE(waiter.holds());
  EXPECT_FALSE(stuck.holds());
  EXPECT_EQ(slot.spin(), 0u);
  // The stuck link waits in line again at its next request.
  std::thread back([&] { turns.Serve(stuck, Clock::now()); });
  turns.Give(waiter);
  back.join();
  EXPECT_TRUE(stuck.holds());
}

}  // namespace
}  // namespace kavri::sim
