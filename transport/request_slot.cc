// SPDX-License-Identifier: MIT
#include "transport/request_slot.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kavri::request_slot {

using Clock = std::chrono::steady_clock;

void View::Post(State state, uint32_t length, Side peer) const {
  word(kLengthOffset).store(length, std::memory_order_relaxed);
  this->state().store(state, std::memory_order_seq_cst);
  if (peer == Side::kServer) {
    if (word(kServerSleepingOffset).load(std::memory_order_seq_cst) != 0) RingServerBell();
  } else if (word(kClientSleepingOffset).load(std::memory_order_seq_cst) != 0) {
    syscall(SYS_futex, base_ + kStateOffset, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
}

void View::RingServerBell() const {
  word(kServerBellOffset).fetch_add(1, std::memory_order_seq_cst);
  syscall(SYS_futex, base_ + kServerBellOffset, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

bool View::ClientSleep(uint32_t seen, std::chrono::nanoseconds timeout) const {
  word(kClientSleepingOffset).store(1, std::memory_order_seq_cst);
  const bool woken = state().load(std::memory_order_seq_cst) != seen || Wait(kStateOffset, seen, &timeout);
  word(kClientSleepingOffset).store(0, std::memory_order_relaxed);
  return woken;
}

bool View::Wait(uint32_t offset, uint32_t seen, const std::chrono::nanoseconds* timeout) const {
  timespec wait = {};
  if (timeout != nullptr) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
    wait = {static_cast<time_t>(seconds.count()), static_cast<long>((*timeout - seconds).count())};
  }
  return syscall(SYS_futex, base_ + offset, FUTEX_WAIT, seen, timeout != nullptr ? &wait : nullptr, nullptr, 0) == 0 ||
         errno != ETIMEDOUT;
}

void SpinBound::Learn(std::chrono::nanoseconds gap) {
  average_ = (average_ * 7 + gap) / 8;
  bound_ = average_ > kMaxSpin ? std::chrono::nanoseconds(0)
                               : std::min<std::chrono::nanoseconds>(2 * average_ + kMinSpin, kMaxSpin);
}

namespace {

// The tasks running on the machine now: the first number of /proc/loadavg's
// fourth field ("running/total"); -1 when it cannot be read.
int RunningTasks() {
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

int Processors() {
  static const int processors = static_cast<int>(std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN)));
  return processors;
}

}  // namespace

int SpinBudget::Allowed(int processors, int running, int own_spinners) {
  const int half = std::max(1, processors / 2);
  if (running < 0) return half;  // nothing to go by: the bound alone
  // Those of the others: the asking thread runs but does not spin yet.
  const int others = std::max(0, running - 1 - own_spinners);
  // None on a machine with no processor to spare: a spinner there keeps
  // the very thread it waits for from running, and one spinner in each of
  // many client processes makes many.
  return std::clamp(processors - others, 0, half);
}

bool SpinBudget::Take() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  int64_t looked = looked_ns_.load(std::memory_order_relaxed);
  if (now - looked >= std::chrono::nanoseconds(kLookEvery).count() &&
      looked_ns_.compare_exchange_strong(looked, now, std::memory_order_relaxed)) {
    allowed_.store(Allowed(Processors(), RunningTasks(), spinners_.load(std::memory_order_relaxed)),
                   std::memory_order_relaxed);
  }
  if (spinners_.fetch_add(1, std::memory_order_relaxed) < allowed_.load(std::memory_order_relaxed)) return true;
  spinners_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

uint32_t Spin(const View& view, uint32_t awaited, std::chrono::nanoseconds bound, SpinBudget& budget) {
  uint32_t state = view.state().load(std::memory_order_acquire);
  if ((Bit(state) & awaited) != 0 || bound.count() == 0 || !budget.Take()) return state;
  const Clock::time_point end = Clock::now() + bound;
  for (unsigned i = 1;; ++i) {
    state = view.state().load(std::memory_order_acquire);
    if ((Bit(state) & awaited) != 0) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && Clock::now() >= end) break;
  }
  budget.Release();
  return state;
}

}  // namespace kavri::request_slot
