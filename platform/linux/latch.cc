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

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool SpinUntilSet(const std::atomic<uint32_t>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinLimit;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (Latch::IsSet(flag)) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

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
  if (spin_first && SpinUntilSet(flag)) return true;
  MutexLock lock(mu_);
  if (milliseconds == INFINITE) {
    while (!IsSet(flag)) cv_.Wait(mu_);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!IsSet(flag)) {
    if (!cv_.WaitUntil(mu_, deadline)) return IsSet(flag);
  }
  return true;
}

}  // namespace kavri::platform
