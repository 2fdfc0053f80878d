// SPDX-License-Identifier: MIT
// The test bench's scheduler: work dropped while its thread waits for it
// (a reset of the bench) leaves the thread waiting on nothing of the dropped
// work, and later work still runs.
#include "testbench/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "time_scale.h"

namespace kavri::sim {
namespace {

TEST(SchedulerTest, WorkClearedWhileTheThreadWaitsForItIsDroppedAndLaterWorkRuns) {
  Scheduler scheduler;
  std::atomic<bool> dropped_ran{false};
  std::mutex mu;
  std::condition_variable done;
  bool later_ran = false;
  // The thread waits until this work is due; the clear frees what it waits on.
  scheduler.After(std::chrono::hours(1), [&] { dropped_ran = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets the thread reach its wait
  scheduler.Clear();
  scheduler.After(std::chrono::milliseconds(0), [&] {
    std::lock_guard lock(mu);
    later_ran = true;
    done.notify_one();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(done.wait_for(lock, kavri::testing::Scaled(10000), [&] { return later_ran; }));
  EXPECT_FALSE(dropped_ran);
}

}  // namespace
}  // namespace kavri::sim
