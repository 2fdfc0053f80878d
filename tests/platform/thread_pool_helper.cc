// SPDX-License-Identifier: MIT
// A program that runs more routines at once than the pool keeps parked
// threads, with the platform layer linked in (no load/unload glue), and
// checks which of their threads have ended when their handles are signalled:
//
//   thread_pool_helper more-than-parked
//       wait for every routine, and exit: each thread that did not park has
//       ended, and none is left unjoined at exit (ThreadSanitizer reports a
//       thread leak otherwise)
//   thread_pool_helper stop-while-finishing
//       wait for every routine and stop the pool at once: every thread has
//       ended when StopThreadPool returns
//
// Exit status: 0 when every check held; 1 when threads were still there
// (printed); 2 when a thread or an event could not be made or waited for;
// 3 for an unknown subcommand.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "seam/win32.h"
#include "thread_pool.h"

namespace {

constexpr int kRoutines = static_cast<int>(kavri::platform::kMaxParkedThreads) + 8;

std::atomic<int> threads_ended{0};

// Counts the end of each thread that ran a routine (thread-local objects
// are destroyed as their thread ends, before a join of it returns).
struct EndCounter {
  ~EndCounter() { threads_ended.fetch_add(1); }
};
thread_local EndCounter end_counter;

DWORD WINAPI WaitForGo(LPVOID go) {
  (void)&end_counter;
  WaitForSingleObject(go, INFINITE);
  return 0;
}

// Runs kRoutines routines at once (each on a thread of its own: with a stack
// asked for, no join runs one itself) and waits for all of them.
bool RunAtOnce() {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (go == nullptr) return false;
  std::vector<HANDLE> threads;
  for (int i = 0; i < kRoutines; ++i) {
    HANDLE thread = CreateThread(nullptr, 64 * 1024, WaitForGo, go, 0, nullptr);
    if (thread == nullptr) return false;
    threads.push_back(thread);
  }
  SetEvent(go);
  bool ok = true;
  for (HANDLE thread : threads) {
    ok = WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0 && ok;
    CloseHandle(thread);
  }
  CloseHandle(go);
  return ok;
}

int Expect(int ended, int expected) {
  if (ended == expected) return 0;
  fprintf(stderr, "%d threads ended, %d expected\n", ended, expected);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 3;
  if (strcmp(argv[1], "more-than-parked") == 0) {
    if (!RunAtOnce()) return 2;
    return Expect(threads_ended.load(), kRoutines - static_cast<int>(kavri::platform::kMaxParkedThreads));
  }
  if (strcmp(argv[1], "stop-while-finishing") == 0) {
    if (!RunAtOnce()) return 2;
    kavri::platform::StopThreadPool();
    return Expect(threads_ended.load(), kRoutines);
  }
  return 3;
}
