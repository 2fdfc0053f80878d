// SPDX-License-Identifier: MIT
// CreateEventA, SetEvent, CreateThread and WaitForSingleObject.
#include "events_threads.h"

#include <stdint.h>

#include <atomic>
#include <memory>
#include <utility>

#include "win32_errors.h"

namespace kavri::platform {
namespace {

// Thread identifiers are handed out in order; nothing reads them back.
std::atomic<DWORD> next_thread_id{1};

}  // namespace
}  // namespace kavri::platform

namespace platform = kavri::platform;

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES /*sa*/, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  if (!manual_reset || name != nullptr) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::InsertHandle(std::make_unique<platform::Event>(), initial_state != FALSE ? 1 : 0);
}

BOOL WINAPI SetEvent(HANDLE event) {
  auto pinned = platform::Lookup<platform::Event>(event);
  if (!pinned) return FALSE;
  pinned->Set();
  return TRUE;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES /*sa*/, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param,
                           DWORD flags, LPDWORD thread_id) {
  if (start == nullptr || flags != 0) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto state = std::make_shared<platform::ThreadState>();
  state->start = start;
  state->param = param;
  state->default_stack = stack == 0;
  HANDLE handle = platform::InsertHandle(std::make_unique<platform::Thread>(state));
  if (handle == nullptr) return nullptr;
  if (const int error = platform::StartThread(std::move(state), stack); error != 0) {
    platform::CloseObject(handle);
    platform::SetLastError(platform::ErrorFromErrno(error));
    return nullptr;
  }
  if (thread_id != nullptr) *thread_id = platform::next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

namespace kavri::platform {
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
      signalled = WaitForThread(static_cast<Thread*>(pinned.get())->state(), milliseconds);
      break;
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
  }
  return signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace
}  // namespace kavri::platform

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  // The busy loop of a memory wait: an event tested with a time-out of 0.
  if (milliseconds == 0) {
    const platform::HandleWord event = platform::ReadHandleWord(object, platform::ObjectKind::kEvent);
    if (event.found) return event.word != 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  return platform::WaitOnPinnedObject(object, milliseconds);
}
