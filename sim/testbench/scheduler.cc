// SPDX-License-Identifier: MIT
#include "testbench/scheduler.h"

namespace kavri::sim {

Scheduler::Scheduler() : thread_([this] { Loop(); }) {}

Scheduler::~Scheduler() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.NotifyOne();
  thread_.join();
}

void Scheduler::After(std::chrono::milliseconds delay, std::function<void()> work) {
  {
    MutexLock lock(mu_);
    due_.emplace(Clock::now() + delay, std::move(work));
  }
  changed_.NotifyOne();
}

void Scheduler::Clear() {
  MutexLock lock(mu_);
  due_.clear();
}

void Scheduler::Loop() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.Wait(mu_);
      continue;
    }
    const auto first = due_.begin();
    // A copy: the wait reads its deadline again once it wakes, and a Clear
    // meanwhile frees the entry it came from.
    const Clock::time_point when = first->first;
    if (when > Clock::now()) {
      changed_.WaitUntil(mu_, when);
      continue;
    }
    std::function<void()> work = std::move(first->second);
    due_.erase(first);
    mu_.Unlock();
    work();
    mu_.Lock();
  }
}

}  // namespace kavri::sim
