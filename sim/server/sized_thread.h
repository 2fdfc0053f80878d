// SPDX-License-Identifier: MIT
// A joinable thread with a stack of a chosen size. std::thread always takes
// the default stack (8 MiB on Linux), and a server with a thread per
// connection runs out of address space in a 32-bit process long before it
// reaches its connection limits with stacks that large.
#ifndef KAVRIMOD_SIM_SERVER_SIZED_THREAD_H_
#define KAVRIMOD_SIM_SERVER_SIZED_THREAD_H_

#include <pthread.h>
#include <stddef.h>

#include <functional>

namespace kavri::sim {

class SizedThread {
 public:
  SizedThread() = default;
  // Runs `body` on a new thread whose stack has `stack_size` bytes (at least
  // PTHREAD_STACK_MIN, rounded up to whole pages). Throws std::system_error,
  // as std::thread does, when the thread cannot be made.
  SizedThread(size_t stack_size, std::function<void()> body);
  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&& other) noexcept;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;
  // REQUIRES: joined, or never started.
  ~SizedThread();

  // Waits until the body has returned. REQUIRES: started and not yet joined.
  void join();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_SIZED_THREAD_H_
