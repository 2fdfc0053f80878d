// SPDX-License-Identifier: MIT
// The waits on card memory: a busy poll of the window in the calling thread,
// with the time-out kept by a watchdog thread that sets a stop event.
#include <stdint.h>

#include "connection/connection.h"
#include "kavrimod.h"
#include "memory/card_access.h"
#include "memory/closes.h"
#include "memory/window.h"
#include "seam/win32.h"

namespace kavri {
namespace {

constexpr int32_t kMaxWaitLength = 4;

// What the watchdog thread is given. It lives in the waiting call's frame,
// which outlives the thread (the call joins it before it returns), and is not
// changed once the thread has started.
struct WatchdogBlock {
  HANDLE stop_event;
  DWORD timeout_ms;
};

// Waits on the stop event for the time-out; when the time-out elapses first,
// sets the event, which tells the polling loop that the wait has timed out.
// When the waiting call set the event itself, there is nothing more to do.
DWORD WINAPI RunWatchdog(LPVOID parameter) {
  const WatchdogBlock& block = *static_cast<const WatchdogBlock*>(parameter);
  if (WaitForSingleObject(block.stop_event, block.timeout_ms) == WAIT_TIMEOUT) SetEvent(block.stop_event);
  return 0;
}

// Owns the stop event and closes it once.
class ScopedEvent {
 public:
  ScopedEvent() : handle_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}  // manual reset, not set
  ~ScopedEvent() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  ScopedEvent(const ScopedEvent&) = delete;
  ScopedEvent& operator=(const ScopedEvent&) = delete;

  bool created() const { return handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Owns the watchdog thread: waits, without limit, for it to end and then
// closes its handle. REQUIRES: the stop event is set, or will be set by the
// watchdog itself, before this is destroyed.
class ScopedWatchdog {
 public:
  explicit ScopedWatchdog(WatchdogBlock* block) {
    DWORD thread_id = 0;  // not used
    handle_ = CreateThread(nullptr, 0, &RunWatchdog, block, 0, &thread_id);
  }
  ~ScopedWatchdog() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
  }
  ScopedWatchdog(const ScopedWatchdog&) = delete;
  ScopedWatchdog& operator=(const ScopedWatchdog&) = delete;

  bool created() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

enum class WaitUntil { kEqual, kDifferent };

// What ends a run of the polling loop.
enum class PollEnd { kHeld, kTimedOut, kWindowInDoubt };

// One pass: one comparison, then one zero-time test of the stop event, and
// the next pass at once. No clock, no sleep, no yield. Memory is tested
// before the event, so a condition that holds in the pass in which the
// time-out is seen still counts. A condition counts only while no close of
// the device has begun since the window was asked for; once one has, and
// has ended, the window is in doubt.
PollEnd Poll(WaitUntil until, uintptr_t card, const uint8_t* reference, uint32_t length, HANDLE stop_event,
             const memory::CloseWatch& closes) {
  const bool want_equal = until == WaitUntil::kEqual;
  for (;;) {
    const bool held = memory::CardEquals<memory::VolatileCardAccess>(card, reference, length) == want_equal;
    const bool quiet = closes.Quiet();
    if (held && quiet) return PollEnd::kHeld;
    if (WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0) return PollEnd::kTimedOut;
    if (!quiet && closes.Settled()) return PollEnd::kWindowInDoubt;
  }
}

// The window's base and size, and the check that the compared bytes end
// before its last byte; the sum is taken in 64 bits so that an offset near
// 2^32 cannot wrap into range.
int32_t AskForWindow(uint32_t handle, uint32_t offset, uint32_t count, uint32_t* base) {
  if (int32_t result = memory::WindowBase(handle, base); result != KAVRI_STATUS_SUCCESS) return result;
  uint32_t size = 0;
  if (int32_t result = memory::WindowSize(handle, &size); result != KAVRI_STATUS_SUCCESS) return result;
  if (static_cast<uint64_t>(offset) + count >= size) return KAVRI_STATUS_PHYSICAL_MEMORY_OVERRUN;
  return KAVRI_STATUS_SUCCESS;
}

// Everything of a wait behind the connection gate. REQUIRES: ConnectionStatus() == 0.
int32_t WaitOnCardMemory(WaitUntil until, uint32_t handle, uint32_t offset, int32_t length, const void* reference,
                         uint32_t timeout_ms) {
  // A negative length is no length at all: refused like one over 4.
  if (length < 0 || length > kMaxWaitLength) return KAVRI_STATUS_ILLEGAL_CALL;
  const uint32_t count = static_cast<uint32_t>(length);
  memory::CloseWatch closes(handle);
  uint32_t base = 0;
  if (int32_t result = AskForWindow(handle, offset, count, &base); result != KAVRI_STATUS_SUCCESS) return result;

  // Destroyed in reverse order: the watchdog is joined and closed, then the
  // event is closed.
  ScopedEvent stop_event;
  if (!stop_event.created()) return KAVRI_STATUS_GENERAL_ERROR;
  WatchdogBlock block{stop_event.get(), timeout_ms};
  ScopedWatchdog watchdog(&block);
  if (!watchdog.created()) return KAVRI_STATUS_GENERAL_ERROR;

  const auto* bytes = static_cast<const uint8_t*>(reference);
  for (;;) {
    switch (Poll(until, memory::CardAddress(base, offset), bytes, count, stop_event.get(), closes)) {
      case PollEnd::kHeld:
        SetEvent(stop_event.get());  // ends the watchdog's wait
        return KAVRI_STATUS_SUCCESS;
      case PollEnd::kTimedOut:
        return KAVRI_STATUS_TIMEOUT;
      case PollEnd::kWindowInDoubt:
        // A close of the device (or of a handle sharing its slot) ran while
        // the window was polled: the driver says whether the handle still
        // names an open device. A closed one ends the wait with the status
        // of any call on a closed handle.
        closes.Renew();
        if (int32_t result = AskForWindow(handle, offset, count, &base); result != KAVRI_STATUS_SUCCESS) {
          SetEvent(stop_event.get());
          return result;
        }
        break;
    }
  }
}

}  // namespace
}  // namespace kavri

extern "C" {

KAVRI_EXPORT int32_t KAVRI_CALL KavriWaitForMemValue(uint32_t handle, uint32_t offset, int32_t length,
                                                     const void* reference, uint32_t timeout_ms) {
  if (int32_t status = kavri::ConnectionStatus(); status != 0) return status;
  return kavri::WaitOnCardMemory(kavri::WaitUntil::kEqual, handle, offset, length, reference, timeout_ms);
}

KAVRI_EXPORT int32_t KAVRI_CALL KavriWaitForMemChange(uint32_t handle, uint32_t offset, int32_t length,
                                                      const void* reference, uint32_t timeout_ms) {
  if (int32_t status = kavri::ConnectionStatus(); status != 0) return status;
  return kavri::WaitOnCardMemory(kavri::WaitUntil::kDifferent, handle, offset, length, reference, timeout_ms);
}

}  // extern "C"
