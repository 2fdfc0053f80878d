// SPDX-License-Identifier: MIT
// One polling pass of a memory wait, as the core runs it on the platform
// layer (a 32-bit card read, then a zero-time test of the stop event),
// against a bare atomic flag test (the same read, then an acquire load).
#include <stdint.h>

#include <atomic>

#include "figures.h"
#include "memory/card_access.h"
#include "seam/win32.h"

namespace {

constexpr int kPasses = 50000000;

template <class Pass>
double NsPerPass(Pass pass) {
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const double start = kavri::bench::NowNs();
    for (int i = 0; i < kPasses; ++i) {
      if (pass()) return -1;
    }
    best = std::min(best, (kavri::bench::NowNs() - start) / kPasses);
  }
  return best;
}

}  // namespace

int main() {
  using kavri::memory::CardEquals;
  using kavri::memory::VolatileCardAccess;
  alignas(4) static uint8_t card[4] = {1, 2, 3, 4};
  const uint8_t reference[4] = {0, 0, 0, 0};
  const auto address = reinterpret_cast<uintptr_t>(card);
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  static std::atomic<uint32_t> flag{0};
  const double pass = NsPerPass([&] {
    return CardEquals<VolatileCardAccess>(address, reference, 4) || WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
  });
  const double bare = NsPerPass([&] {
    return CardEquals<VolatileCardAccess>(address, reference, 4) || flag.load(std::memory_order_acquire) != 0;
  });
  kavri::bench::Row("one polling pass of a wait", pass, "ns", "bare atomic flag test", bare);
  CloseHandle(stop);
  return 0;
}
