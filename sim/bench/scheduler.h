// SPDX-License-Identifier: MIT
// Work to be done at a later time, on one thread of its own: the test
// bench's timed card changes and the delayed answers of card rules.
#ifndef KAVRIMOD_SIM_BENCH_SCHEDULER_H_
#define KAVRIMOD_SIM_BENCH_SCHEDULER_H_

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "base/mutex.h"

namespace kavri::sim {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  Scheduler();
  // Drops what is still due and joins the thread.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `work` on the scheduler's thread `delay` from now. Work due at the
  // same time runs in the order it was given.
  void After(std::chrono::milliseconds delay, std::function<void()> work);

  // Drops everything still due; work already running finishes.
  void Clear();

 private:
  void Loop();

  Mutex mu_;
  CondVar changed_;
  std::multimap<Clock::time_point, std::function<void()>> due_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_BENCH_SCHEDULER_H_
