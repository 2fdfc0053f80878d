#include "process_exit.h"

#include <stdlib.h>

#include <atomic>

namespace kavri::posix {
namespace {

std::atomic<bool> registered{false};
std::atomic<bool> exiting{false};

void MarkProcessExit() { exiting.store(true, std::memory_order_release); }

}  // namespace

void WatchForProcessExit() {
  if (registered.load(std::memory_order_acquire) || registered.exchange(true, std::memory_order_acq_rel)) return;
  // Without room for the handler, exit is taken for an unload: the windows
  // are unmapped as before.
  atexit(MarkProcessExit);
}

bool ProcessIsExiting() { return exiting.load(std::memory_order_acquire); }

}  // namespace kavri::posix
