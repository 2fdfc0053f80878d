// CreateEventA, SetEvent, CreateThread and WaitForSingleObject.
#include "events_threads.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "win32_errors.h"

namespace kavri::posix {
namespace {

// Thread identifiers are handed out in order; nothing reads them back.
std::atomic<DWORD> next_thread_id{1};

void* RunThread(void* arg) {
  std::shared_ptr<ThreadState> state;
  {
    std::unique_ptr<std::shared_ptr<ThreadState>> handoff(static_cast<std::shared_ptr<ThreadState>*>(arg));
    state = std::move(*handoff);
  }
  state->start(state->param);
  state->done.Set();
  return nullptr;
}

size_t StackSize(SIZE_T requested) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  const size_t size = requested < minimum ? minimum : requested;
  return (size + page - 1) / page * page;
}

}  // namespace

void Signal::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool Signal::Wait(DWORD milliseconds) {
  if (IsSet()) return true;
  if (milliseconds == 0) return false;
  std::unique_lock<std::mutex> lock(mu_);
  auto is_set = [this] { return set_.load(std::memory_order_acquire); };
  if (milliseconds == INFINITE) {
    cv_.wait(lock, is_set);
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), is_set);
}

Thread::~Thread() {
  if (!started_) return;
  if (state_->done.IsSet() && !pthread_equal(thread_, pthread_self())) {
    pthread_join(thread_, nullptr);
  } else {
    pthread_detach(thread_);
  }
}

}  // namespace kavri::posix

namespace posix = kavri::posix;

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES /*sa*/, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  if (!manual_reset || name != nullptr) {
    posix::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return posix::InsertHandle(std::make_unique<posix::Event>(initial_state != FALSE));
}

BOOL WINAPI SetEvent(HANDLE event) {
  auto pinned = posix::Lookup<posix::Event>(event);
  if (!pinned) return FALSE;
  pinned->signal().Set();
  return TRUE;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES /*sa*/, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                    LPDWORD thread_id) {
  if (start == nullptr || flags != 0) {
    posix::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto state = std::make_shared<posix::ThreadState>();
  state->start = start;
  state->param = param;
  HANDLE handle = posix::InsertHandle(std::make_unique<posix::Thread>(state));
  if (handle == nullptr) return nullptr;
  auto thread = posix::Lookup<posix::Thread>(handle);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int error = stack == 0 ? 0 : pthread_attr_setstacksize(&attr, posix::StackSize(stack));
  pthread_t id{};
  if (error == 0) {
    auto* handoff = new std::shared_ptr<posix::ThreadState>(std::move(state));
    error = pthread_create(&id, &attr, posix::RunThread, handoff);
    if (error != 0) delete handoff;
  }
  pthread_attr_destroy(&attr);
  if (error != 0) {
    posix::CloseObject(handle);
    posix::SetLastError(posix::ErrorFromErrno(error));
    return nullptr;
  }
  thread->set_thread(id);
  if (thread_id != nullptr) *thread_id = posix::next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  posix::PinnedObject pinned = posix::LookupAnyHandle(object);
  if (!pinned) return WAIT_FAILED;
  posix::Signal* signal;
  switch (pinned.get()->kind()) {
    case posix::ObjectKind::kEvent:
      signal = &static_cast<posix::Event*>(pinned.get())->signal();
      break;
    case posix::ObjectKind::kThread:
      signal = &static_cast<posix::Thread*>(pinned.get())->done();
      break;
    default:
      posix::SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
  }
  return signal->Wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}
