// SPDX-License-Identifier: MIT
#include "transport/request_slot.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace kavri::request_slot {

using Clock = std::chrono::steady_clock;

bool View::Post(State state, uint32_t length, Side peer) const {
  word(kLengthOffset).store(length, std::memory_order_relaxed);
  this->state().store(state, std::memory_order_seq_cst);
  if (peer == Side::kServer) {
    if (word(kServerSleepingOffset).load(std::memory_order_seq_cst) == 0) return false;
    RingServerBell();
    return true;
  }
  return WakeClient();
}

bool View::WakeClient() const {
  if (word(kClientSleepingOffset).load(std::memory_order_seq_cst) == 0) return false;
  syscall(SYS_futex, base_ + kStateOffset, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  return true;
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

std::chrono::nanoseconds SpinBound::Next() {
  if (average_ <= kMaxSpin) {
    last_ = std::min<std::chrono::nanoseconds>(2 * average_ + kMinSpin, kMaxSpin);
  } else if (++skipped_ >= kProbeEvery) {
    skipped_ = 0;
    last_ = kMaxSpin;
  } else {
    last_ = std::chrono::nanoseconds(0);
  }
  return last_;
}

void SpinBound::Learn(std::chrono::nanoseconds gap) {
  // One long gap (the other side off its processor for a while) moves the
  // average by at most a quarter of kMaxSpin.
  if (last_.count() != 0) average_ = (average_ * 7 + std::min<std::chrono::nanoseconds>(gap, 2 * kMaxSpin)) / 8;
}

Spun Spin(const View& view, uint32_t awaited, std::chrono::nanoseconds bound, bool while_spin_word) {
  Spun spun{view.state().load(std::memory_order_acquire), std::chrono::nanoseconds(0)};
  if ((Bit(spun.state) & awaited) != 0 || bound.count() == 0) return spun;
  if (while_spin_word && view.word(kSpinOffset).load(std::memory_order_relaxed) == 0) return spun;
  // The clock is first read after 64 passes: most waits end before that.
  Clock::time_point first{};
  for (unsigned i = 1;; ++i) {
    spun.state = view.state().load(std::memory_order_acquire);
    if ((Bit(spun.state) & awaited) != 0) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0) {
      if (while_spin_word && view.word(kSpinOffset).load(std::memory_order_relaxed) == 0) break;
      const Clock::time_point now = Clock::now();
      if (i == 64) first = now;
      spun.spun = now - first;
      if (spun.spun >= bound) break;
    }
  }
  return spun;
}

}  // namespace kavri::request_slot
