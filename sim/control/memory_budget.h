// SPDX-License-Identifier: MIT
// A number of bytes shared by many threads: each takes a part before it
// allocates and gives it back afterwards, so that together they never hold
// more than the whole.
#ifndef KAVRIMOD_SIM_CONTROL_MEMORY_BUDGET_H_
#define KAVRIMOD_SIM_CONTROL_MEMORY_BUDGET_H_

#include <stddef.h>

#include "base/mutex.h"

namespace kavri::sim {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t total) : total_(total) {}

  // Takes `bytes`; false (taking nothing) when fewer are left.
  bool Take(size_t bytes) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (bytes > total_ - used_) return false;
    used_ += bytes;
    return true;
  }
  // Gives back `bytes` taken before.
  void Give(size_t bytes) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    used_ -= bytes;
  }
  size_t used() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return used_;
  }

 private:
  const size_t total_;
  Mutex mu_;
  size_t used_ GUARDED_BY(mu_) = 0;
};

// Bytes taken from a budget for as long as it lives; nothing when the budget
// had too few (then `held()` is false).
class BudgetHold {
 public:
  BudgetHold(MemoryBudget& budget, size_t bytes) : budget_(budget), bytes_(budget.Take(bytes) ? bytes : 0) {}
  ~BudgetHold() { budget_.Give(bytes_); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  bool held() const { return bytes_ != 0; }

 private:
  MemoryBudget& budget_;
  const size_t bytes_;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_MEMORY_BUDGET_H_
