// SPDX-License-Identifier: MIT
// Events and threads: the two kinds of object WaitForSingleObject waits on.
//
// Events are manual-reset: once set, an event stays set (the seam has no
// ResetEvent). An event's state is the word of its handle slot, so testing
// it with a time-out of 0 is a read of the handle table: no pin, no lock, no
// atomic read-modify-write, no system call. A thread's handle is signalled
// when its start routine has returned; the routine runs on a thread of the
// pool (thread_pool.h).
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
  bool Wait(DWORD milliseconds) { return latch_.Wait(word(), milliseconds); }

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
