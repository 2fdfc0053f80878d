// SPDX-License-Identifier: MIT
// The platform layer's locks around fork().
//
// A child forked while another thread held one of these locks would inherit
// it held, by a thread that does not exist in the child, and hang at its
// first use. The one pthread_atfork handler, registered by
// RegisterForkHandlers, takes every one of them before the fork, in the
// order below, and lets go of them in both processes after it. Code may hold
// a lock of this list while it takes one further down, never the reverse.
//
//   1. DriverLinksMutex   every driver handle's list of thread links
//   2. WindowTableMutex   the memory windows
//   3. SectionViewsMutex  the views of sections
//   4. HandleTableMutex   the handle table's free list
//   5. the thread pool's  its parked and finished threads (thread_pool.h);
//      lock               a child forgets the parent's threads
//
// Nothing else needs it: the per-thread storage key is made once (a
// std::call_once, a pthread_once underneath, which a fork does not wedge),
// and the lock of an event is used only by the wait that made it and the
// thread it started, neither of which a child has: the child's waits make
// their own events.
#ifndef KAVRIMOD_PLATFORM_LINUX_FORK_LOCKS_H_
#define KAVRIMOD_PLATFORM_LINUX_FORK_LOCKS_H_

#include "base/mutex.h"

namespace kavri::platform {

// Each is defined next to what it guards.
Mutex& DriverLinksMutex();   // driver_file.cc
Mutex& WindowTableMutex();   // card_windows.cc
Mutex& SectionViewsMutex();  // section.cc
Mutex& HandleTableMutex();   // handles.cc

// Registers the fork handler, once per load of the library: the driver
// links, the windows, the handle table and the thread pool call it as they
// first make their state. A forked child then also drops its threads' links
// made before the fork (ForgetLinksInChild, driver_file.h).
void RegisterForkHandlers();

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_FORK_LOCKS_H_
