#include "process_exit.h"

#include <cxxabi.h>

#include <atomic>

// This library's handle for the C runtime (crtbegin.o), which ties exit
// handlers to the library.
extern "C" void* __dso_handle;

namespace kavri::posix {
namespace {

std::atomic<bool> registered{false};
std::atomic<bool> exiting{false};

void MarkProcessExit(void* /*unused*/) { exiting.store(true, std::memory_order_release); }

}  // namespace

void WatchForProcessExit() {
  if (registered.load(std::memory_order_acquire) || registered.exchange(true, std::memory_order_acq_rel)) return;
  // Registered for this library, as the C library's atexit() does for a
  // shared object, so that a dlclose runs and drops it; ThreadSanitizer's
  // atexit() would register it for the program, and exit() would call it
  // after an unload, in unmapped code. Without room for the handler, exit is
  // taken for an unload: the windows are unmapped as before.
  abi::__cxa_atexit(MarkProcessExit, nullptr, &__dso_handle);
}

bool ProcessIsExiting() { return exiting.load(std::memory_order_acquire); }

}  // namespace kavri::posix
