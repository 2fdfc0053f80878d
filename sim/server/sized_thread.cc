// SPDX-License-Identifier: MIT
#include "server/sized_thread.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace kavri::sim {
namespace {

// Starts a pthread with a chosen stack size and gives it a heap-allocated body, which RunBody
// takes over and frees once it has run; joinable_ marks the one object that still has to join the
// thread.
void* RunBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

size_t WholePages(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size = std::max(size, static_cast<size_t>(PTHREAD_STACK_MIN));
  // Rounds up: with 4096-byte pages, 20000 becomes 24095 / 4096 * 4096 = 20480.
  return (size + page - 1) / page * page;
}

}  // namespace

SizedThread::SizedThread(size_t stack_size, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_attr_init");
  error = pthread_attr_setstacksize(&attr, WholePages(stack_size));
  if (error == 0) error = pthread_create(&thread_, &attr, RunBody, owned.get());
  pthread_attr_destroy(&attr);
  // No thread exists after a failure, so owned still frees the body.
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  owned.release();  // the thread's now
  joinable_ = true;
}

// The source gives up the thread, so its destructor does not terminate.
SizedThread::SizedThread(SizedThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  // Overwriting an unjoined thread would lose the handle needed to join it.
  if (joinable_) std::terminate();
  thread_ = other.thread_;
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

SizedThread::~SizedThread() {
  if (joinable_) std::terminate();
}

void SizedThread::join() {
  const int error = pthread_join(thread_, nullptr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_join");
  joinable_ = false;
}

}  // namespace kavri::sim
