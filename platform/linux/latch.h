// SPDX-License-Identifier: MIT
// A latch: a flag that is set once and then stays set, and the waits on it.
#ifndef KAVRIMOD_PLATFORM_LINUX_LATCH_H_
#define KAVRIMOD_PLATFORM_LINUX_LATCH_H_

#include <stdint.h>

#include <atomic>

#include "base/mutex.h"
#include "seam/win32.h"

namespace kavri::platform {

// The waits on a flag word (0: not set, 1: set). The word lives where its
// owner chooses (an event keeps it in its handle slot, so that it can be read
// without the event); every store to it is a release.
class Latch {
 public:
  void Set(std::atomic<uint32_t>& flag);
  static bool IsSet(const std::atomic<uint32_t>& flag) { return flag.load(std::memory_order_acquire) != 0; }
  // Polls the flag for about one wake-up of a sleeping thread (the spin of a
  // wait with `spin_first`). Returns whether it was set meanwhile.
  static bool SpinBriefly(const std::atomic<uint32_t>& flag);
  // Waits until the flag is set or `milliseconds` have passed (INFINITE: no
  // limit). Returns whether it is set. With `spin_first`, a wait with a
  // time-out other than 0 first polls the flag for a few microseconds (about
  // one wake-up of a sleeping thread) before it sleeps. A wait with a
  // time-out polls the flag again for its last fraction of a millisecond,
  // so that it ends at its time-out rather than a wake-up's lateness after.
  bool Wait(std::atomic<uint32_t>& flag, DWORD milliseconds, bool spin_first = false);

 private:
  Mutex mu_;  // held while the flag is set, so that a wait cannot miss it
  CondVar cv_;
};

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_LATCH_H_
