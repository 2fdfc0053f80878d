// SPDX-License-Identifier: MIT
// Closes of devices, as the waits on card memory see them.
//
// A close revokes the device's window, and another thread may be polling
// that window at the time. The platform keeps every address it ever mapped
// as a window readable (a revoked window's pages become private zero pages),
// so no access faults; what a wait needs besides is to learn that the bytes
// it reads may no longer be the card's. Each close brackets its request with
// two counters of a slot chosen by the handle (BeginClose, EndClose), and a
// wait takes the slot's counters once, before it asks for the window
// (CloseWatch). While they stand still, every byte the wait read was read
// before any close of the handle began, so it was the card's. The counters
// are shared by the handles of one slot: a close of another handle only
// makes a wait ask for its window again.
//
// No lock: two atomic counters per slot, added to by a close, read by each
// pass of a wait. A slot fills a cache line of its own.
#ifndef KAVRIMOD_SRC_MEMORY_CLOSES_H_
#define KAVRIMOD_SRC_MEMORY_CLOSES_H_

#include <stdint.h>

#include <atomic>

namespace kavri::memory {

struct alignas(64) CloseSlot {
  std::atomic<uint32_t> begun{0};  // closes whose request has begun
  std::atomic<uint32_t> ended{0};  // closes whose request has ended
};

// The slot of `handle`.
CloseSlot& CloseSlotOf(uint32_t handle);

// Called before a close request is sent for `handle`, and after it has ended
// (whatever its result), in pairs.
void BeginClose(uint32_t handle);
void EndClose(uint32_t handle);

// A wait's view of the closes of its handle since it last asked for the
// window.
class CloseWatch {
 public:
  explicit CloseWatch(uint32_t handle) : slot_(CloseSlotOf(handle)) { Renew(); }

  // Taken just before the window is asked for (again).
  void Renew() {
    seen_ = slot_.ended.load(std::memory_order_acquire);
    quiet_at_renewal_ = slot_.begun.load(std::memory_order_acquire) == seen_;
  }

  // True when no close of the slot was under way at the renewal and none has
  // begun since: the window asked for then is still the device's. Called
  // after the bytes it vouches for have been read.
  bool Quiet() const {
    // The bytes vouched for are read before the counter: the compiler may not
    // move their reads past it, and x86 keeps loads in program order. (A
    // thread fence would say the same on other processors, but
    // ThreadSanitizer under GCC does not take fences.)
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return quiet_at_renewal_ && slot_.begun.load(std::memory_order_relaxed) == seen_;
  }

  // True when no close of the slot is under way: the window may be asked for
  // again and the answer is the driver's last word.
  bool Settled() const {
    return slot_.begun.load(std::memory_order_acquire) == slot_.ended.load(std::memory_order_acquire);
  }

 private:
  CloseSlot& slot_;
  uint32_t seen_ = 0;
  bool quiet_at_renewal_ = false;
};

}  // namespace kavri::memory

#endif  // KAVRIMOD_SRC_MEMORY_CLOSES_H_
