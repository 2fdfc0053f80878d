// SPDX-License-Identifier: MIT
// Latch: setting the flag, and the waits on it (a spin first where asked).
#include "latch.h"

#include <chrono>

namespace kavri::platform {
namespace {

// How long a spinning wait polls the flag before it sleeps: about one
// wake-up of a sleeping thread on a virtualised machine, so that a flag set
// by a thread that was just woken is seen without a second wake-up.
constexpr auto kSpinLimit = std::chrono::microseconds(50);

// How long before its time-out a timed wait stops sleeping and polls the
// flag instead: a sleeping thread wakes a timer's slack (50 us by default)
// and a scheduling late, which the time-out would otherwise overshoot by.
constexpr auto kWakeMargin = std::chrono::microseconds(200);

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls the flag until it is set (true) or `deadline` has passed (false).
bool SpinUntilSet(const std::atomic<uint32_t>& flag, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (Latch::IsSet(flag)) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

bool Latch::SpinBriefly(const std::atomic<uint32_t>& flag) {
  return SpinUntilSet(flag, std::chrono::steady_clock::now() + kSpinLimit);
}

void Latch::Set(std::atomic<uint32_t>& flag) {
  {
    MutexLock lock(mu_);
    flag.store(1, std::memory_order_release);
  }
  cv_.NotifyAll();
}

bool Latch::Wait(std::atomic<uint32_t>& flag, DWORD milliseconds, bool spin_first) {
  if (IsSet(flag)) return true;
  if (milliseconds == 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (spin_first && SpinUntilSet(flag, now + kSpinLimit)) return true;
  const auto deadline = now + std::chrono::milliseconds(milliseconds);
  {
    MutexLock lock(mu_);
    if (milliseconds == INFINITE) {
      while (!IsSet(flag)) cv_.Wait(mu_);
      return true;
    }
    while (!IsSet(flag)) {
      if (!cv_.WaitUntil(mu_, deadline - kWakeMargin)) break;
    }
    if (IsSet(flag)) return true;
  }
  return SpinUntilSet(flag, deadline);
}

}  // namespace kavri::platform
