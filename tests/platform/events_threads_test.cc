// SPDX-License-Identifier: MIT
// Events, threads, WaitForSingleObject, the handle table and the per-thread
// last error.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform_testing.h"
#include "seam/win32.h"
#include "win32_errors.h"

namespace kavri::platform::testing {
namespace {

HANDLE NewEvent(bool set = false) { return CreateEventA(nullptr, TRUE, set ? TRUE : FALSE, nullptr); }

TEST(EventTest, ManualResetEventStaysSetForEveryWait) {
  HANDLE event = NewEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "a wait must not reset the event";
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(SetEvent(event)) << "setting a set event is no error";
  EXPECT_TRUE(CloseHandle(event));

  HANDLE initially_set = NewEvent(true);
  EXPECT_EQ(WaitForSingleObject(initially_set, 0), WAIT_OBJECT_0);
  CloseHandle(initially_set);
}

TEST(EventTest, UnsupportedKindsOfEventAreRefused) {
  // Only unnamed manual-reset events exist here.
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(EventTest, FiniteWaitOnUnsetEventTimesOutNoSooner) {
  HANDLE event = NewEvent();
  const auto limit = Scaled(50);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, static_cast<DWORD>(limit.count())), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
  CloseHandle(event);
}

DWORD WINAPI SetEventRoutine(LPVOID event) {
  SetEvent(static_cast<HANDLE>(event));
  return 0;
}

TEST(EventTest, WaitsAreReleasedBySetEventFromAnotherThread) {
  for (DWORD limit : {INFINITE, static_cast<DWORD>(Scaled(600000).count())}) {
    SCOPED_TRACE(limit);
    HANDLE event = NewEvent();
    HANDLE thread = CreateThread(nullptr, 0, SetEventRoutine, event, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, limit), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(event);
  }
}

// A zero-time test of an event is what a memory wait does in its busy loop:
// it must not enter the kernel. A helper process runs it under strict
// seccomp, where any system call but read, write and exit kills it.
TEST(EventTest, ZeroTimeTestMakesNoSystemCall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes make system calls of their own";
#endif
  kavri::testing::ChildProcess helper({KAVRI_PLATFORM_HELPER, "zero-time-wait"});
  ASSERT_TRUE(helper.started()) << helper.error();
  const kavri::testing::ChildResult result = helper.Finish(Scaled(60000));
  ASSERT_LT(result.status, 128) << "killed: a system call was made\n" << result;
  EXPECT_EQ(result.status, 0) << "90: no seccomp; 91: wrong wait results; 92: no events\n" << result;
}

// The zero-time test reads an event's state from its handle slot without
// pinning it: a closed handle must still fail, also when its slot already
// holds a new event in the opposite state, and the new handle must see its
// own event's state.
TEST(EventTest, ZeroTimeTestOfAClosedHandleNeverSeesItsSlotsNextEvent) {
  for (const bool closed_was_set : {false, true}) {
    SCOPED_TRACE(closed_was_set ? "closed event was set" : "closed event was not set");
    for (int i = 0; i < 50; ++i) {
      HANDLE closed = NewEvent(closed_was_set);
      ASSERT_TRUE(CloseHandle(closed));
      HANDLE next = NewEvent(!closed_was_set);
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
      EXPECT_EQ(WaitForSingleObject(next, 0), closed_was_set ? WAIT_TIMEOUT : WAIT_OBJECT_0);
      CloseHandle(next);
    }
  }
}

struct Gate {
  HANDLE go;
  HANDLE done;
  LPVOID param_seen = nullptr;
};

DWORD WINAPI WaitForGoThenFinish(LPVOID arg) {
  auto* gate = static_cast<Gate*>(arg);
  gate->param_seen = arg;
  WaitForSingleObject(gate->go, INFINITE);
  if (gate->done != nullptr) SetEvent(gate->done);
  return 0;
}

TEST(ThreadTest, ThreadHandleIsSignalledWhenTheThreadEnds) {
  Gate gate{NewEvent(), nullptr};
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, WaitForGoThenFinish, &gate, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT) << "the thread cannot end before go is set";
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  EXPECT_EQ(gate.param_seen, &gate);
  EXPECT_TRUE(CloseHandle(thread));
  CloseHandle(gate.go);
}

TEST(ThreadTest, ClosingTheHandleLetsTheThreadRunOn) {
  Gate gate{NewEvent(), NewEvent()};
  HANDLE thread = CreateThread(nullptr, 64 * 1024, WaitForGoThenFinish, &gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(gate.done, INFINITE), WAIT_OBJECT_0);
  CloseHandle(gate.go);
  CloseHandle(gate.done);
}

TEST(ThreadTest, RefusesWhatItCannotDo) {
  Gate gate{NewEvent(true), nullptr};
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const DWORD kCreateSuspended = 4;
  EXPECT_EQ(CreateThread(nullptr, 0, WaitForGoThenFinish, &gate, kCreateSuspended, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(gate.go);
}

// Every function that takes a handle refuses one that is not open, or not of
// its kind, with ERROR_INVALID_HANDLE, and changes nothing.
TEST(HandleTableTest, StaleWrongTypeAndMadeUpHandlesFailCleanly) {
  HANDLE stale = NewEvent();
  ASSERT_TRUE(CloseHandle(stale));
  // Likely to take the stale handle's slot: the stale handle must not reach it.
  HANDLE fresh = NewEvent();
  Gate gate{NewEvent(true), nullptr};
  HANDLE thread = CreateThread(nullptr, 0, WaitForGoThenFinish, &gate, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);

  const struct {
    const char* what;
    HANDLE handle;
  } bad[] = {
      {"NULL", nullptr},
      {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
      {"never given out", reinterpret_cast<HANDLE>(0x1234)},
      {"unaligned", reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(fresh) + 1)},
      {"closed", stale},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_FALSE(SetEvent(b.handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(b.handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(MapViewOfFile(b.handle, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    DWORD returned = 0;
    uint8_t out[4];
    EXPECT_FALSE(DeviceIoControl(b.handle, 0x85702000, nullptr, 0, out, 4, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(b.handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT) << "a stale handle reached its slot's new object";

  // Right handle, wrong kind.
  EXPECT_FALSE(SetEvent(thread));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MapViewOfFile(fresh, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DWORD returned = 0;
  uint8_t out[4];
  EXPECT_FALSE(DeviceIoControl(fresh, 0x85702000, nullptr, 0, out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_TRUE(CloseHandle(fresh));
  EXPECT_TRUE(CloseHandle(gate.go));
}

DWORD WINAPI WaitBriefly(LPVOID arg) {
  auto* gate = static_cast<Gate*>(arg);
  SetEvent(gate->done);
  const DWORD result = WaitForSingleObject(gate->go, 200);
  return result == WAIT_TIMEOUT || result == WAIT_FAILED ? 0 : 1;
}

// Closing an event that another thread is waiting on must not free it under
// that wait (the sanitizer builds see a use after free).
TEST(HandleTableTest, CloseDuringAWaitKeepsTheObjectForThatWait) {
  Gate gate{NewEvent(), NewEvent()};
  HANDLE thread = CreateThread(nullptr, 0, WaitBriefly, &gate, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(gate.done, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(gate.go));
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  CloseHandle(gate.done);
}

TEST(HandleTableTest, ManyThreadsCreateUseAndCloseAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::vector<std::atomic<HANDLE>> last(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        HANDLE event = NewEvent();
        if (event == nullptr || WaitForSingleObject(event, 0) != WAIT_TIMEOUT || !SetEvent(event) ||
            WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
          ++failures;
        }
        // Another thread's handle may be open or closed by now; either way
        // the call must not crash or reach a different object.
        HANDLE other = last[(t + 1) % kThreads].load();
        const DWORD seen = WaitForSingleObject(other, 0);
        if (seen != WAIT_OBJECT_0 && seen != WAIT_TIMEOUT && seen != WAIT_FAILED) ++failures;
        last[t].store(event);
        if (!CloseHandle(event)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(LastErrorTest, EachThreadHasItsOwn) {
  EXPECT_FALSE(SetEvent(nullptr));
  ASSERT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DWORD seen_by_other = 0;
  std::thread other([&] {
    CreateEventA(nullptr, FALSE, FALSE, nullptr);
    seen_by_other = GetLastError();
  });
  other.join();
  EXPECT_EQ(seen_by_other, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "another thread's failure changed this thread's error";
}

TEST(ProcessTest, ReportsTheNtFamilyAndTheCallersOwnProcess) {
  EXPECT_EQ(GetVersion() & 0x80000000u, 0u) << "bit 31 set would open the driver by its 9x path";
  // The child makes only async-signal-safe calls, as a child forked from a
  // process that may have threads must.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(GetCurrentProcessId() == static_cast<DWORD>(getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a forked child must report its own id";
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

}  // namespace
}  // namespace kavri::platform::testing
