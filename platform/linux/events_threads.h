// SPDX-License-Identifier: MIT
// Events and threads: the two kinds of object WaitForSingleObject waits on.
//
// Events are manual-reset: once set, an event stays set (the seam has no
// ResetEvent). An event's state is the word of its handle slot, so testing
// it with a time-out of 0 is a read of the handle table: no pin, no lock, no
// atomic read-modify-write, no system call. A wait on an event with a
// time-out spins briefly before it sleeps: the watchdog of a memory wait
// whose condition already holds finds its event set within microseconds. A
// thread's handle is signalled when its start routine has returned; the
// routine runs on a thread of the pool, or in a join of its handle
// (thread_pool.h).
#ifndef KAVRIMOD_PLATFORM_LINUX_EVENTS_THREADS_H_
#define KAVRIMOD_PLATFORM_LINUX_EVENTS_THREADS_H_

#include <memory>

#include "handles.h"
#include "seam/win32.h"
#include "latch.h"
#include "thread_pool.h"

namespace kavri::platform {

class Event : public Object {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kEvent;
  Event() : Object(kKind) {}
  void Set() { latch_.Set(word()); }
  bool Wait(DWORD milliseconds) { return latch_.Wait(word(), milliseconds, /*spin_first=*/true); }

 private:
  Latch latch_;
};

class Thread : public Object {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kThread;
  explicit Thread(std::shared_ptr<ThreadState> state) : Object(kKind), state_(std::move(state)) {}

  ThreadState& state() { return *state_; }

 private:
  std::shared_ptr<ThreadState> state_;
};

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_EVENTS_THREADS_H_
