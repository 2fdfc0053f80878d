// SPDX-License-Identifier: MIT
#include "process_exit.h"

#include <cxxabi.h>

#include <atomic>

// This library's own handle, which the C runtime gives each shared object.
extern "C" void* __dso_handle;

namespace kavri::platform {
namespace {

std::atomic<bool> registered{false};
std::atomic<bool> exiting{false};

void MarkProcessExit(void*) { exiting.store(true, std::memory_order_release); }

}  // namespace

void WatchForProcessExit() {
  if (registered.load(std::memory_order_acquire) || registered.exchange(true, std::memory_order_acq_rel)) return;
  // Without room for the handler, exit is taken for an unload: the windows
  // are unmapped as before.
  abi::__cxa_atexit(MarkProcessExit, nullptr, &__dso_handle);
}

bool ProcessIsExiting() { return exiting.load(std::memory_order_acquire); }

}  // namespace kavri::platform
