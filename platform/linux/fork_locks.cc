// SPDX-License-Identifier: MIT
#include "fork_locks.h"

#include <pthread.h>

#include "driver_file.h"
#include "thread_pool.h"

namespace kavri::platform {
namespace {

void LockAll() {
  DriverLinksMutex().lock();
  WindowTableMutex().lock();
  SectionViewsMutex().lock();
  HandleTableMutex().lock();
  ThreadPoolBeforeFork();
}

// A default (non-checking) mutex may be released by the forking thread in
// the child as well.
void UnlockAll() {
  ThreadPoolAfterForkInParent();
  HandleTableMutex().unlock();
  SectionViewsMutex().unlock();
  WindowTableMutex().unlock();
  DriverLinksMutex().unlock();
}

void UnlockAllInChild() {
  ThreadPoolAfterForkInChild();
  HandleTableMutex().unlock();
  SectionViewsMutex().unlock();
  WindowTableMutex().unlock();
  DriverLinksMutex().unlock();
  ForgetLinksInChild();
}

}  // namespace

void RegisterForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(LockAll, UnlockAll, UnlockAllInChild); });
}

}  // namespace kavri::platform
