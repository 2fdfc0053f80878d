// SPDX-License-Identifier: MIT
#include "fork_locks.h"

#include <pthread.h>

#include "driver_file.h"
#include "thread_pool.h"

namespace kavri::platform {
namespace {

void LockAll() ACQUIRE(DriverLinksMutex(), WindowTableMutex(), SectionViewsMutex(), HandleTableMutex()) {
  DriverLinksMutex().Lock();
  WindowTableMutex().Lock();
  SectionViewsMutex().Lock();
  HandleTableMutex().Lock();
  ThreadPoolBeforeFork();
}

// A default (non-checking) mutex may be released by the forking thread in
// the child as well.
void UnlockAll() RELEASE(DriverLinksMutex(), WindowTableMutex(), SectionViewsMutex(), HandleTableMutex()) {
  ThreadPoolAfterForkInParent();
  HandleTableMutex().Unlock();
  SectionViewsMutex().Unlock();
  WindowTableMutex().Unlock();
  DriverLinksMutex().Unlock();
}

void UnlockAllInChild() RELEASE(DriverLinksMutex(), WindowTableMutex(), SectionViewsMutex(), HandleTableMutex()) {
  ThreadPoolAfterForkInChild();
  HandleTableMutex().Unlock();
  SectionViewsMutex().Unlock();
  WindowTableMutex().Unlock();
  DriverLinksMutex().Unlock();
  ForgetLinksInChild();
}

}  // namespace

void RegisterForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(LockAll, UnlockAll, UnlockAllInChild); });
}

}  // namespace kavri::platform
