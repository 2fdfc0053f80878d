// SPDX-License-Identifier: MIT
// The threads that run CreateThread's routines: a few parked threads take
// the next routine at once, so that a thread's start costs one wake-up, not
// a thread creation.
//
// A routine runs on a parked thread when one is there (with at least the
// stack asked for), else on a new thread. When the routine returns, the
// thread ends as a thread of the Win32 seam ends: its links to the drivers
// close, then its state is marked finished (what a wait on its handle sees).
// It parks, unless kMaxParkedThreads already are, and its next routine
// starts with the last error at ERROR_SUCCESS; else it ends, and its state
// is marked finished only once the thread has been joined.
//
// A forked child has no parked threads: the fork handlers below make it
// start with an empty pool. Before the library's code is unmapped,
// StopThreadPool ends and joins every thread of the pool whose routine's
// handle has been signalled.
#ifndef KAVRIMOD_PLATFORM_LINUX_THREAD_POOL_H_
#define KAVRIMOD_PLATFORM_LINUX_THREAD_POOL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "seam/win32.h"
#include "latch.h"

namespace kavri::platform {

inline constexpr size_t kMaxParkedThreads = 16;

// What a routine and its thread's handle share; it outlives whichever of
// them ends last.
struct ThreadState {
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID param = nullptr;
  std::atomic<uint32_t> finished{0};
  Latch done;

  // Waits until the routine has returned, as Latch::Wait does. A wait with a
  // time-out spins briefly first: a join usually follows the routine's last
  // step at once.
  bool WaitFinished(DWORD milliseconds) { return done.Wait(finished, milliseconds, /*spin_first=*/true); }
};

// Runs `state`'s routine on a parked thread, or on a new one with a stack of
// at least `stack_size` bytes (0: the default). Returns 0, or the error
// number of a failed thread creation (the routine then never runs).
int StartThread(std::shared_ptr<ThreadState> state, SIZE_T stack_size);

// Ends the parked threads and waits until every thread of the pool is gone
// but those still in their routine (whose handle is not signalled yet):
// these end detached when the routine returns, and run the library's code
// until then. An unload during a memory wait is therefore unsafe; at process
// exit the code stays mapped. Threads started later are not parked.
// REQUIRES: the library is being unloaded or the process is exiting.
void StopThreadPool();

// The pool's parts of the layer's one fork handler (fork_locks.h), which
// calls them in pthread_atfork's order; the pool registers that handler
// when it first starts a thread.
void ThreadPoolBeforeFork();
void ThreadPoolAfterForkInParent();
void ThreadPoolAfterForkInChild();

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_THREAD_POOL_H_
