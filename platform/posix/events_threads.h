// Events and threads: the two kinds of object WaitForSingleObject waits on.
//
// Events are manual-reset: once set, an event stays set (the seam has no
// ResetEvent). A thread's handle is signalled when its start routine has
// returned. Testing either with a time-out of 0 is one atomic load.
#ifndef KAVRIMOD_PLATFORM_POSIX_EVENTS_THREADS_H_
#define KAVRIMOD_PLATFORM_POSIX_EVENTS_THREADS_H_

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "handles.h"
#include "seam/win32.h"

namespace kavri::posix {

// A flag that is set once and then stays set, with waits on it.
class Signal {
 public:
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // Waits until the flag is set or `milliseconds` have passed (INFINITE: no
  // limit). Returns whether it is set.
  bool Wait(DWORD milliseconds);

 private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

class Event : public Object {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kEvent;
  explicit Event(bool initially_set) : Object(kKind) {
    if (initially_set) signal_.Set();
  }
  Signal& signal() { return signal_; }

 private:
  Signal signal_;
};

// What a thread and its handle share; it outlives whichever of them ends
// last.
struct ThreadState {
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID param = nullptr;
  Signal done;
};

class Thread : public Object {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kThread;
  explicit Thread(std::shared_ptr<ThreadState> state) : Object(kKind), state_(std::move(state)) {}
  // Joins the thread if it has finished, otherwise lets it run on detached.
  ~Thread() override;

  Signal& done() { return state_->done; }
  void set_thread(pthread_t thread) {
    thread_ = thread;
    started_ = true;
  }

 private:
  std::shared_ptr<ThreadState> state_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace kavri::posix

#endif  // KAVRIMOD_PLATFORM_POSIX_EVENTS_THREADS_H_
