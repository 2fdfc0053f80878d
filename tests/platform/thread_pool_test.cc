// SPDX-License-Identifier: MIT
// The parked threads behind CreateThread: a thread's handle keeps a
// thread's meaning when its routine runs on a reused thread or in the join of
// its handle, waits in a row reuse threads, and a forked child or an unloaded
// library is left with no thread of the pool's.
#include "thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform_testing.h"
#include "seam/win32.h"
#include "win32_errors.h"

namespace kavri::platform::testing {
namespace {

// How many routines the calling thread has run, counting the current one.
thread_local int routines_on_this_thread = 0;

struct RoutineRun {
  HANDLE go = nullptr;             // the routine waits for it, when set
  int routines_here = 0;           // routines_on_this_thread, as seen by the routine
  DWORD last_error_at_start = 99;  // GetLastError() as the routine began
  size_t stack_size = 0;           // the routine's thread's stack
  int runs = 0;                    // how many times the routine ran
  pthread_t ran_on{};              // the thread it ran on (last)
};

DWORD WINAPI Record(LPVOID arg) {
  auto* run = static_cast<RoutineRun*>(arg);
  run->routines_here = ++routines_on_this_thread;
  ++run->runs;
  run->ran_on = pthread_self();
  run->last_error_at_start = GetLastError();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &run->stack_size);
    pthread_attr_destroy(&attr);
  }
  if (run->go != nullptr) WaitForSingleObject(run->go, INFINITE);
  SetEvent(nullptr);  // leaves ERROR_INVALID_HANDLE as this thread's last error
  return 0;
}

HANDLE Start(RoutineRun* run, SIZE_T stack = 0) { return CreateThread(nullptr, stack, Record, run, 0, nullptr); }

// A stack asked for: no join runs such a routine itself, so it runs on a
// thread of the pool.
constexpr SIZE_T kOwnStack = 64 * 1024;

// Runs `rounds` routines one after another on the pool's threads, each
// joined before the next.
std::vector<RoutineRun> RunInARow(int rounds) {
  std::vector<RoutineRun> runs(rounds);
  for (RoutineRun& run : runs) {
    HANDLE thread = Start(&run, kOwnStack);
    EXPECT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
  }
  return runs;
}

TEST(ThreadPoolTest, WaitsInARowReuseParkedThreads) {
  constexpr int kRounds = 200;
  int reused = 0;
  for (const RoutineRun& run : RunInARow(kRounds)) reused += run.routines_here > 1 ? 1 : 0;
  // A routine finds no parked thread only while fewer than all of them have
  // parked after their previous routine.
  EXPECT_GE(reused, kRounds - static_cast<int>(kMaxParkedThreads) - 1) << "a thread created for almost every routine";
}

// A reused thread's handle is the new routine's: it is signalled only when
// that routine returns, while the earlier routine's handle stays signalled.
TEST(ThreadPoolTest, ReusedThreadsHandleWaitsForItsOwnRoutine) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    RoutineRun first;
    HANDLE earlier = Start(&first);
    ASSERT_EQ(WaitForSingleObject(earlier, INFINITE), WAIT_OBJECT_0);
    RoutineRun second;
    second.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE later = Start(&second);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(WaitForSingleObject(later, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(later, 5), WAIT_TIMEOUT) << "signalled before its routine returned";
    EXPECT_EQ(WaitForSingleObject(earlier, 0), WAIT_OBJECT_0) << "an ended routine's handle lost its signal";
    EXPECT_TRUE(CloseHandle(earlier)) << "closing one handle is independent of the other routine";
    SetEvent(second.go);
    EXPECT_EQ(WaitForSingleObject(later, INFINITE), WAIT_OBJECT_0);
    CloseHandle(later);
    CloseHandle(second.go);
  }
}

// Each routine starts as on a new thread: last error 0, and at least the
// stack it asked for, whatever ran on the thread before.
TEST(ThreadPoolTest, EveryRoutineStartsAfreshWithItsStack) {
  const SIZE_T stacks[] = {0, 64 * 1024, 1024 * 1024, 32 * 1024 * 1024};
  for (int pass = 0; pass < 3; ++pass) {
    for (SIZE_T stack : stacks) {
      SCOPED_TRACE(::testing::Message() << "stack " << stack << ", pass " << pass);
      RoutineRun run;
      HANDLE thread = Start(&run, stack);
      ASSERT_NE(thread, nullptr);
      ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
      CloseHandle(thread);
      EXPECT_EQ(run.last_error_at_start, static_cast<DWORD>(ERROR_SUCCESS))
          << "routine " << run.routines_here << " of its thread began with another routine's last error";
      EXPECT_GE(run.stack_size, stack);
    }
  }
}

class JoinRunsTheRoutineTest : public DeviceDirTest {};

// A join that finds the routine not yet taken runs it itself: once, from a
// last error of 0, and the joiner's own last error and driver connection are
// what they were. To make that likely, each round lets the pool's threads
// fall asleep first, so that the routine goes to a thread that must be woken,
// and joins it at once; either way the routine must run once.
TEST_F(JoinRunsTheRoutineTest, RoutineRunsOnceAndTheJoinerKeepsItsLastErrorAndConnection) {
  FakeDriver driver(dir() + "/kavrimod", EchoRequests);
  HANDLE device = CreateFileA("\\\\.\\kavrimod", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  uint8_t out[4];
  DWORD returned = 0;
  auto request = [&] { return DeviceIoControl(device, 0x85702024, nullptr, 0, out, 4, &returned, nullptr); };
  ASSERT_TRUE(request()) << "error " << GetLastError();

  constexpr int kRounds = 100;
  int joins_that_ran_it = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past a parking thread's brief look
    RoutineRun run;
    HANDLE thread = Start(&run);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);  // the joiner's last error
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "the routine's last error leaked";
    EXPECT_EQ(run.runs, 1);
    EXPECT_EQ(run.last_error_at_start, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    if (pthread_equal(run.ran_on, pthread_self())) ++joins_that_ran_it;
    CloseHandle(thread);
  }
  EXPECT_GT(joins_that_ran_it, 0) << "no join ran its routine itself";
  EXPECT_TRUE(request()) << "error " << GetLastError();
  EXPECT_EQ(driver.accepted(), 1) << "a join that ran a routine closed the joiner's connection";
  CloseHandle(device);
}

// Runs a helper program with `args` and the environment changes `env` to its end.
kavri::testing::ChildResult RunHelper(const std::vector<std::string>& args, const kavri::testing::EnvChanges& env) {
  kavri::testing::ChildProcess helper(args, {.env = env});
  EXPECT_TRUE(helper.started()) << helper.error();
  return helper.Finish(Scaled(60000));
}

TEST(ThreadPoolTest, ForkedChildRunsRoutinesOnThreadsOfItsOwn) {
  // ThreadSanitizer would refuse the child's threads outright.
  const kavri::testing::ChildResult helper = RunHelper({KAVRI_FORK_HELPER_PATH, std::to_string(Scaled(10000).count())},
                                                       {{"TSAN_OPTIONS", "die_after_fork=0"}});
  EXPECT_EQ(helper.status, 0)
      << "1: a child's routine never ran (it went to the parent's parked thread); 2, 3: the helper failed; " << helper;
}

TEST(ThreadPoolTest, UnloadEndsEveryParkedThread) {
  // The library's never-destroyed objects are unreachable once its data is
  // unmapped: no leak of the pool's.
  const kavri::testing::ChildResult helper =
      RunHelper({KAVRI_SIM_PATH, "run", "--", KAVRI_UNLOAD_HELPER_PATH, KAVRI_LIBRARY_PATH},
                {{"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(helper.status, 0) << "15: threads left after dlclose; 14: no thread was made; 10 to 13: the helper "
                                 "failed; 128 + n: signal n; "
                              << helper;
}

// More routines at once than the pool keeps: the threads that do not park
// have ended (and been joined) when their handles are signalled, so none is
// left unjoined at exit; stopping the pool right after the last handle is
// signalled ends every thread, also one that had just signalled its handle.
// Each run is a race; the helper runs many times.
TEST(ThreadPoolTest, NoThreadOutlivesItsHandleOrTheStop) {
  constexpr int kRuns = 20;
  for (const char* scenario : {"more-than-parked", "stop-while-finishing"}) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(::testing::Message() << scenario << ", run " << run);
      const kavri::testing::ChildResult helper = RunHelper({KAVRI_POOL_HELPER_PATH, scenario}, {});
      ASSERT_EQ(helper.status, 0) << "1: threads still there; 66: ThreadSanitizer's thread leak; 2, 3: the helper "
                                     "failed; "
                                  << helper;
    }
  }
}

}  // namespace
}  // namespace kavri::platform::testing
