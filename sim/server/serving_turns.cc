// SPDX-License-Identifier: MIT
#include "server/serving_turns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kavri::sim {
namespace {

int ProcessorsOfThisProcess() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN)));
}

int64_t Ns(ServingTurns::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The first number of /proc/loadavg's fourth field ("running/total").
int ServingTurns::TasksRunningNow() {
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return -1;
  text[length] = '\0';
  const char* at = text;
  for (int field = 0; field < 3 && at != nullptr; ++field) {
    at = std::strchr(at, ' ');
    if (at != nullptr) ++at;
  }
  if (at == nullptr) return -1;
  char* end = nullptr;
  const long running = std::strtol(at, &end, 10);
  return end != at && *end == '/' && running > 0 ? static_cast<int>(std::min<long>(running, 1 << 20)) : -1;
}

ServingTurns::ServingTurns(const Options& options)
    : processors_(options.processors > 0 ? options.processors : ProcessorsOfThisProcess()),
      running_tasks_(options.running_tasks),
      stuck_(options.stuck),
      allowed_(Allowed(processors_, -1, 0)) {
  recent_.fill(allowed_.load());
}

int ServingTurns::Allowed(int processors, int running, int holders) {
  const int half = std::max(1, processors / 2);
  if (running < 0) return half;
  // The asking thread runs: it holds a turn, or asks for one.
  const int others = std::max(0, running - std::max(1, 2 * holders));
  return std::clamp((processors - others) / 2, 1, half);
}

void ServingTurns::Serve(Place& place, Clock::time_point now) {
  const int64_t at = Ns(now);
  if (place.holds() && at - looked_ns_.load(std::memory_order_relaxed) < std::chrono::nanoseconds(kLookEvery).count() &&
      (waiting_count_.load(std::memory_order_relaxed) == 0 ||
       at - place.since_ns_.load(std::memory_order_relaxed) < std::chrono::nanoseconds(kTurn).count())) {
    return;
  }
  MutexLock lock(mu_);
  if (at - looked_ns_.load(std::memory_order_relaxed) >= std::chrono::nanoseconds(kLookEvery).count()) {
    looked_ns_.store(at, std::memory_order_relaxed);
    // The most of the last looks: a moment's crowd of threads just woken
    // (a turn handed on wakes two) does not take turns away.
    const int looked = Allowed(processors_, running_tasks_(), static_cast<int>(holders_.size()));
    recent_[next_recent_++ % recent_.size()] = looked;
    allowed_.store(*std::max_element(recent_.begin(), recent_.end()), std::memory_order_relaxed);
    HandOut(now);
  }
  if (place.holds()) {
    const bool too_many = static_cast<int>(holders_.size()) > allowed();
    const bool overdue = !waiting_.empty() && at - place.since_ns_.load(std::memory_order_relaxed) >=
                                                  std::chrono::nanoseconds(kTurn).count();
    if (!too_many && !overdue) return;
    Drop(place);
  }
  Queue(place, /*first=*/false);
  HandOut(now);
  while (!place.holds()) {
    // A turn handed to it can be taken again before it woke to use it (its
    // thread kept off the processors for the stuck limit): it is first in line then.
    if (!place.queued_) {
      Queue(place, /*first=*/true);
      HandOut(Clock::now());
      continue;
    }
    if (waiting_.front() != &place) {
      place.turn_.Wait(mu_);
    } else if (!place.turn_.WaitUntil(mu_, Clock::now() + stuck_)) {
      const Clock::time_point later = Clock::now();
      TakeFromStuck(later);
      HandOut(later);
    }
  }
}

void ServingTurns::Give(Place& place) {
  if (!place.holds()) return;
  MutexLock lock(mu_);
  if (!place.holds()) return;
  Drop(place);
  HandOut(Clock::now());
}

void ServingTurns::ShowPrompt(Place& place, bool prompt) {
  if (place.slot_ == nullptr) return;
  place.slot_->word(request_slot::kSpinOffset).store(prompt ? 1 : 0, std::memory_order_seq_cst);
  if (prompt) place.slot_->WakeClient();
}

void ServingTurns::Leave(Place& place) {
  MutexLock lock(mu_);
  if (place.holds()) Drop(place);
  place.slot_ = nullptr;
  if (place.queued_) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &place));
    place.queued_ = false;
    waiting_count_.fetch_sub(1, std::memory_order_relaxed);
  }
  HandOut(Clock::now());
}

void ServingTurns::Queue(Place& place, bool first) {
  if (first) {
    waiting_.push_front(&place);
  } else {
    waiting_.push_back(&place);
  }
  place.queued_ = true;
  ShowPrompt(place, false);
  waiting_count_.fetch_add(1, std::memory_order_relaxed);
}

void ServingTurns::Drop(Place& place) {
  holders_.erase(std::find(holders_.begin(), holders_.end(), &place));
  place.holds_.store(false, std::memory_order_release);
}

void ServingTurns::HandOut(Clock::time_point now) {
  bool handed = false;
  while (!waiting_.empty() && static_cast<int>(holders_.size()) < allowed()) {
    Place* next = waiting_.front();
    waiting_.pop_front();
    next->queued_ = false;
    waiting_count_.fetch_sub(1, std::memory_order_relaxed);
    holders_.push_back(next);
    next->since_ns_.store(Ns(now), std::memory_order_relaxed);
    next->holds_.store(true, std::memory_order_release);
    ShowPrompt(*next, true);
    next->turn_.NotifyOne();
    handed = true;
  }
  // The one first in line now watches the holders for one that is stuck.
  if (handed && !waiting_.empty()) waiting_.front()->turn_.NotifyOne();
}

void ServingTurns::TakeFromStuck(Clock::time_point now) {
  const int64_t at = Ns(now);
  for (size_t i = 0; i < holders_.size();) {
    Place* holder = holders_[i];
    if (at - holder->since_ns_.load(std::memory_order_relaxed) >= std::chrono::nanoseconds(stuck_).count()) {
      Drop(*holder);
      ShowPrompt(*holder, false);
    } else {
      ++i;
    }
  }
}

}  // namespace kavri::sim
