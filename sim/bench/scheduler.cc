// SPDX-License-Identifier: MIT
#include "bench/scheduler.h"

namespace kavri::sim {

// Keeps work in a multimap sorted by due time. After inserts an entry and wakes the thread, where
// Loop waits until the earliest entry is due, runs it and looks again.
Scheduler::Scheduler() : thread_([this] { Loop(); }) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void Scheduler::After(std::chrono::milliseconds delay, std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    due_.emplace(Clock::now() + delay, std::move(work));
  }
  changed_.notify_one();
}

void Scheduler::Clear() {
  std::lock_guard lock(mu_);
  due_.clear();
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = due_.begin();
    // A copy: the wait reads its deadline again once it wakes, and a Clear
    // meanwhile frees the entry it came from.
    const Clock::time_point when = first->first;
    if (when > Clock::now()) {
      changed_.wait_until(lock, when);
      continue;
    }
    std::function<void()> work = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace kavri::sim
