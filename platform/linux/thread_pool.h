// SPDX-License-Identifier: MIT
// The threads that run CreateThread's routines: a few parked threads take
// the next routine at once, so that a thread's start costs one wake-up, not
// a thread creation.
//
// A routine runs on a parked thread when one is there (with at least the
// stack asked for), else on a new thread. When the routine returns, the
// thread ends as a thread of the Win32 seam ends: its links to the drivers
// close, then its state is marked finished (what a wait on its handle sees).
// It looks for its next routine for a few microseconds (so that routines
// started one after another find it awake), then parks, unless
// kMaxParkedThreads already are; its next routine starts with the last
// error at ERROR_SUCCESS. Else it ends, and its state is marked finished only
// once the thread has been joined.
//
// A join (a wait without limit on the handle) of a routine that asked for the
// default stack and that no pool thread has taken yet runs the routine
// itself, on the joining thread and its stack, as the thread would have: the
// routine starts with the last error at ERROR_SUCCESS, the joiner's own last
// error is back once it returns, and the joiner's links to the drivers stay
// open (they are its own, not the routine's thread's). The pool thread that
// was to run it finds it taken and goes where a thread goes after its
// routine. Either way the routine runs once. Only a creator that has stopped
// to wait for the routine can run it, so a routine that must run while its
// creator goes on (the watchdog of a wait that times out) runs on a thread.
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
  bool default_stack = true;       // no stack size was asked for: a join may run the routine
  std::atomic<uint32_t> taken{0};  // 1 once a pool thread or a join has taken the routine to run it
  std::atomic<uint32_t> finished{0};
  Latch done;

  // Whether the caller is the one to run the routine (once only). Relaxed:
  // the routine and its parameter were published to both takers before
  // either can see the state.
  bool Take() { return taken.exchange(1, std::memory_order_relaxed) == 0; }
};

// Runs `state`'s routine on a parked thread, or on a new one with a stack of
// at least `stack_size` bytes (0: the default). Returns 0, or the error
// number of a failed thread creation (the routine then never runs).
int StartThread(std::shared_ptr<ThreadState> state, SIZE_T stack_size);

// Waits until `state`'s routine has returned, as Latch::Wait does, and
// returns whether it has. A wait with a time-out spins briefly first: a join
// usually follows the routine's last step at once. A wait without limit runs
// the routine itself when it may (above).
bool WaitForThread(ThreadState& state, DWORD milliseconds);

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
