// CreateEventA, SetEvent, CreateThread and WaitForSingleObject.
#include "events_threads.h"

#include <stdint.h>

#include <atomic>
#include <memory>
#include <utility>

#include "win32_errors.h"

namespace kavri::posix {
namespace {

// Thread identifiers are handed out in order; nothing reads them back.
std::atomic<DWORD> next_thread_id{1};

}  // namespace
}  // namespace kavri::posix

namespace posix = kavri::posix;

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES /*sa*/, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  if (!manual_reset || name != nullptr) {
    posix::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return posix::InsertHandle(std::make_unique<posix::Event>(), initial_state != FALSE ? 1 : 0);
}

BOOL WINAPI SetEvent(HANDLE event) {
  auto pinned = posix::Lookup<posix::Event>(event);
  if (!pinned) return FALSE;
  pinned->Set();
  return TRUE;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES /*sa*/, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param,
                           DWORD flags, LPDWORD thread_id) {
  if (start == nullptr || flags != 0) {
    posix::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto state = std::make_shared<posix::ThreadState>();
  state->start = start;
  state->param = param;
  HANDLE handle = posix::InsertHandle(std::make_unique<posix::Thread>(state));
  if (handle == nullptr) return nullptr;
  if (const int error = posix::StartThread(std::move(state), stack); error != 0) {
    posix::CloseObject(handle);
    posix::SetLastError(posix::ErrorFromErrno(error));
    return nullptr;
  }
  if (thread_id != nullptr) *thread_id = posix::next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

namespace kavri::posix {
namespace {

// Every wait but the zero-time test of an event: on the pinned object.
[[gnu::noinline]] DWORD WaitOnPinnedObject(HANDLE object, DWORD milliseconds) {
  PinnedObject pinned = LookupAnyHandle(object);
  if (!pinned) return WAIT_FAILED;
  bool signalled;
  switch (pinned.get()->kind()) {
    case ObjectKind::kEvent:
      signalled = static_cast<Event*>(pinned.get())->Wait(milliseconds);
      break;
    case ObjectKind::kThread:
      signalled = static_cast<Thread*>(pinned.get())->state().WaitFinished(milliseconds);
      break;
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
  }
  return signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace
}  // namespace kavri::posix

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  // The busy loop of a memory wait: an event tested with a time-out of 0.
  if (milliseconds == 0) {
    const posix::HandleWord event = posix::ReadHandleWord(object, posix::ObjectKind::kEvent);
    if (event.found) return event.word != 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  return posix::WaitOnPinnedObject(object, milliseconds);
}
