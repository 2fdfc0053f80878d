// SPDX-License-Identifier: MIT
// A client program of libkavrimod.so for the integration tests: each
// scenario drives the public API against a running simulator, checks what
// it gets, and exits 0 when every check held. Failed checks are printed, one
// line each, to stderr.
//
// Usage: integration_client SCENARIO [ARGS...]
// The library finds the simulator through KAVRIMOD_DEVICE_DIR, which the
// test sets before it starts this program.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kavrimod.h"

namespace {

int failures = 0;

template <typename A, typename B>
void Check(const char* what, int line, const A& got, const B& want) {
  if (!(got == want)) {
    ++failures;
    fprintf(stderr, "line %d: %s: got %lld, want %lld\n", line, what, static_cast<long long>(got),
            static_cast<long long>(want));
  }
}
#define CHECK_EQ(expr, want) Check(#expr, __LINE__, (expr), (want))

// Reads one line from stdin: the test's signal to go on.
void WaitForGo() {
  char line[16];
  if (fgets(line, sizeof line, stdin) == nullptr) exit(3);
}

void Say(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

const uint32_t kPorts[] = {0x300, 0x301, 0x302, 0x303, 0};

// The typical road of a client, from version check to discard.
int Road() {
  char text[KAVRI_VERSION_TEXT_MAX];
  CHECK_EQ(KavriCheckVersion(KAVRI_LIBRARY_VERSION, text, sizeof text), 0);
  CHECK_EQ(strlen(text) > 0, true);
  CHECK_EQ(KavriRegisterDevice("card0", 0xD0000, 4096, 5, kPorts), 0);
  CHECK_EQ(KavriRegisterDevice("card0", 0xE0000, 4096, 5, nullptr), KAVRI_STATUS_DEVICE_ALREADY_EXISTS);

  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  CHECK_EQ(KavriMakeDeviceSnapshot(snapshot), 0);
  CHECK_EQ(KavriGetDeviceCount(snapshot), 1u);
  CHECK_EQ(strcmp(KavriGetDeviceName(snapshot, 0), "card0"), 0);
  CHECK_EQ(KavriGetDeviceIrq(snapshot, 0), 5u);
  CHECK_EQ(KavriGetDeviceMemSize(snapshot, 0), 4096u);
  CHECK_EQ(KavriGetDevicePhysAddr(snapshot, 0), 0xD0000u);
  CHECK_EQ(KavriGetDevicePortsInUse(snapshot, 0), 4u);
  CHECK_EQ(KavriGetDevicePort(snapshot, 0, 3), 0x303u);
  CHECK_EQ(KavriGetDeviceSlot(snapshot, 0), 0xFFFF);
  CHECK_EQ(KavriIsDeviceOpen(snapshot, 0), 0);

  uint32_t handle = 0;
  CHECK_EQ(KavriOpenDevice("card0", &handle), 0);
  CHECK_EQ(KavriMakeDeviceSnapshot(snapshot), 0);
  CHECK_EQ(KavriIsDeviceOpen(snapshot, 0) != 0, true);
  CHECK_EQ(KavriGetDeviceProcessId(snapshot, 0), static_cast<uint32_t>(getpid()));

  uint32_t base = 0, size = 0;
  CHECK_EQ(KavriGetPhysMem(handle, &base), 0);
  CHECK_EQ(KavriGetMemSize(handle, &size), 0);
  CHECK_EQ(size, 4096u);
  CHECK_EQ(KavriGetDeviceLinAddr(snapshot, 0), base);
  CHECK_EQ(base != 0, true);

  const char message[] = "hello, card";
  KavriWritePhysMem(base, 100, message, sizeof message);
  char back[sizeof message] = {};
  KavriReadPhysMem(base, 100, back, sizeof back);
  CHECK_EQ(memcmp(back, message, sizeof message), 0);
  CHECK_EQ(KavriWaitForMemValue(handle, 100, 4, "hell", 1000), 0);
  CHECK_EQ(KavriWaitForMemChange(handle, 100, 4, "hell", 50), KAVRI_STATUS_TIMEOUT);
  CHECK_EQ(KavriWaitForMemValue(handle, 4092, 4, "xxxx", 0), KAVRI_STATUS_PHYSICAL_MEMORY_OVERRUN);

  const uint8_t out_byte = 0x5C;
  uint8_t in_byte = 0;
  CHECK_EQ(KavriWritePort(handle, 0x301, 1, &out_byte), 0);
  CHECK_EQ(KavriReadPort(handle, 0x301, 1, &in_byte), 0);
  CHECK_EQ(in_byte, 0x5C);
  CHECK_EQ(KavriReadPort(handle, 0x999, 1, &in_byte), KAVRI_STATUS_RESOURCE_ACCESS_ERROR);
  CHECK_EQ(KavriControlDevice(handle, 7), 0);

  CHECK_EQ(KavriTraceSetLevel(1), 0);
  int32_t level = -1;
  CHECK_EQ(KavriTraceGetLevel(&level), 0);
  CHECK_EQ(level, 1);
  CHECK_EQ(KavriControlDevice(handle, 8), 0);
  uint8_t trace[KAVRI_TRACE_CHUNK_MAX];
  uint32_t delivered = 0;
  CHECK_EQ(KavriTraceGetData(trace, sizeof trace, &delivered, 0), 0);
  CHECK_EQ(delivered > 0, true);
  CHECK_EQ(KavriTraceFlush(), 0);

  CHECK_EQ(KavriDiscardDevice("card0"), KAVRI_STATUS_DEVICE_ACCESS_ERROR);
  CHECK_EQ(KavriCloseDevice(handle), 0);
  CHECK_EQ(KavriGetPhysMem(handle, &base), KAVRI_STATUS_UNKNOWN_DEVICE);
  CHECK_EQ(KavriRenameDevice("card0", "card1"), 0);
  CHECK_EQ(KavriDiscardDevice("card1"), 0);
  CHECK_EQ(KavriMakeDeviceSnapshot(snapshot), 0);
  CHECK_EQ(KavriGetDeviceCount(snapshot), 0u);
  return failures;
}

// No simulator: every driver-bound export returns 10; the other sixteen work.
int Absent() {
  const int32_t absent = KAVRI_STATUS_DRIVER_NOT_FOUND;
  char text[64];
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE] = {};
  uint32_t word = 0;
  int32_t level = 0;
  uint8_t bytes[8] = {};
  CHECK_EQ(KavriCheckVersion(KAVRI_LIBRARY_VERSION, text, sizeof text), absent);
  CHECK_EQ(KavriMakeDeviceSnapshot(snapshot), absent);
  CHECK_EQ(KavriTraceFlush(), absent);
  CHECK_EQ(KavriTraceGetLevel(&level), absent);
  CHECK_EQ(KavriTraceSetLevel(1), absent);
  CHECK_EQ(KavriTraceGetData(bytes, sizeof bytes, &word, 0), absent);
  CHECK_EQ(KavriRegisterDevice("x", 0, 16, 0, nullptr), absent);
  CHECK_EQ(KavriDiscardDevice("x"), absent);
  CHECK_EQ(KavriRenameDevice("x", "y"), absent);
  CHECK_EQ(KavriOpenDevice("x", &word), absent);
  CHECK_EQ(KavriCloseDevice(1), absent);
  CHECK_EQ(KavriControlDevice(1, 1), absent);
  CHECK_EQ(KavriGetPhysMem(1, &word), absent);
  CHECK_EQ(KavriGetMemSize(1, &word), absent);
  CHECK_EQ(KavriReadPort(1, 0x300, 3, bytes), absent);
  CHECK_EQ(KavriWritePort(1, 0x300, 1, bytes), absent);
  CHECK_EQ(KavriWaitForMemValue(1, 0, 5, bytes, 0), absent);
  CHECK_EQ(KavriWaitForMemChange(1, 0, 1, bytes, 0), absent);

  CHECK_EQ(KavriGetErrorText(absent, text, sizeof text), 1);
  CHECK_EQ(strcmp(text, "Driver not found"), 0);
  // A snapshot of the caller's own making, read without a driver.
  snapshot[0] = 1;
  memcpy(snapshot + KAVRI_SNAPSHOT_RECORDS_OFFSET, "mine", 5);
  snapshot[KAVRI_SNAPSHOT_RECORDS_OFFSET + KAVRI_RECORD_IRQ_OFFSET] = 9;
  CHECK_EQ(KavriGetDeviceCount(snapshot), 1u);
  CHECK_EQ(strcmp(KavriGetDeviceName(snapshot, 0), "mine"), 0);
  CHECK_EQ(KavriGetDeviceIrq(snapshot, 0), 9u);
  CHECK_EQ(KavriGetDeviceBus(snapshot, 1), -1);
  CHECK_EQ(KavriGetDeviceSlot(snapshot, 0), 0);
  CHECK_EQ(KavriGetDeviceMemSize(snapshot, 0), 0u);
  CHECK_EQ(KavriGetDevicePhysAddr(snapshot, 0), 0u);
  CHECK_EQ(KavriGetDevicePortsInUse(snapshot, 0), 0u);
  CHECK_EQ(KavriGetDevicePort(snapshot, 0, 0), 0xFFFFFFFFu);
  CHECK_EQ(KavriGetDeviceId(snapshot, 0)[0], '\0');
  CHECK_EQ(KavriIsDeviceOpen(snapshot, 0), 0);
  CHECK_EQ(KavriGetDeviceProcessId(snapshot, 0), 0xFFFFFFFFu);
  CHECK_EQ(KavriGetDeviceLinAddr(snapshot, 0), 0xFFFFFFFFu);
  // The copies need memory at a 32-bit address, as a card window has.
  void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (low == MAP_FAILED) {
    Say("no memory below 4 GiB");
    return 1;
  }
  const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(low));
  KavriWritePhysMem(base, 1, "abcdefg", 7);
  char back[8] = {};
  KavriReadPhysMem(base, 1, back, 7);
  CHECK_EQ(strcmp(back, "abcdefg"), 0);
  return failures;
}

// Registers and opens `name`, says "open PID", waits for a line on stdin,
// then exits without closing (the opening ends with the process).
int HoldOpen(const char* name) {
  // Each name gets a memory range of its own; the device may exist already.
  uint32_t phys = 0x1000000;
  for (const char* c = name; *c != '\0'; ++c) phys += static_cast<uint8_t>(*c) * 0x10000u;
  KavriRegisterDevice(name, phys, 4096, 3, nullptr);
  uint32_t handle = 0;
  CHECK_EQ(KavriOpenDevice(name, &handle), 0);
  if (failures != 0) return failures;
  printf("open %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  WaitForGo();
  return failures;
}

// Prints "open PID" or "closed" for the device `name`.
int Show(const char* name) {
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  CHECK_EQ(KavriMakeDeviceSnapshot(snapshot), 0);
  for (uint32_t i = 0; i < KavriGetDeviceCount(snapshot); ++i) {
    if (strcmp(KavriGetDeviceName(snapshot, i), name) != 0) continue;
    if (KavriIsDeviceOpen(snapshot, i) != 0) {
      printf("open %u\n", KavriGetDeviceProcessId(snapshot, i));
    } else {
      printf("closed\n");
    }
    return failures;
  }
  printf("missing\n");
  return failures;
}

// Opens `name` (expecting `want`), and closes it again.
int TryOpen(const char* name, int32_t want) {
  uint32_t handle = 0;
  CHECK_EQ(KavriOpenDevice(name, &handle), want);
  if (want == 0) CHECK_EQ(KavriCloseDevice(handle), 0);
  return failures;
}

// 16 threads at once, each writing and reading back its own 2-byte port pair
// with values of its own, `rounds` times (valgrind takes fewer: the paths are
// the same in every round): a reply that reached the wrong thread shows as a
// wrong value.
int Threads(int rounds) {
  constexpr int kThreads = 16;
  std::vector<uint32_t> ports;
  for (uint32_t p = 0; p < 2 * kThreads; ++p) ports.push_back(0x400 + p);
  ports.push_back(0);
  CHECK_EQ(KavriRegisterDevice("busy", 0x200000, 4096, 4, ports.data()), 0);
  uint32_t handle = 0;
  CHECK_EQ(KavriOpenDevice("busy", &handle), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint16_t port = static_cast<uint16_t>(0x400 + 2 * t);
      for (int i = 0; i < rounds; ++i) {
        const uint16_t value = static_cast<uint16_t>((t << 12) | (i & 0xFFF));
        uint16_t back = 0;
        if (KavriWritePort(handle, port, 2, &value) != 0 || KavriReadPort(handle, port, 2, &back) != 0 ||
            back != value) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  CHECK_EQ(wrong.load(), 0);
  CHECK_EQ(KavriCloseDevice(handle), 0);
  CHECK_EQ(KavriDiscardDevice("busy"), 0);
  return failures;
}

// Waits for a value that another process writes into the card memory, then
// for a change that never comes.
int WaitAcross() {
  CHECK_EQ(KavriRegisterDevice("waiter", 0x300000, 4096, 6, nullptr), 0);
  uint32_t handle = 0, base = 0;
  CHECK_EQ(KavriOpenDevice("waiter", &handle), 0);
  CHECK_EQ(KavriGetPhysMem(handle, &base), 0);
  if (failures != 0) return failures;
  const uint32_t ready = 0xCAFEF00D;
  pid_t card = fork();
  if (card == 0) {
    // Another process playing the card: it shares the window's memory. This
    // process may have threads, so the child makes only async-signal-safe
    // calls (a memory copy is all that KavriWritePhysMem does) and _exit.
    const timespec delay{0, 100 * 1000 * 1000};
    nanosleep(&delay, nullptr);
    KavriWritePhysMem(base, 64, &ready, 4);
    _exit(0);
  }
  CHECK_EQ(KavriWaitForMemValue(handle, 64, 4, &ready, 20000), 0);
  int status = 0;
  waitpid(card, &status, 0);
  CHECK_EQ(KavriWaitForMemChange(handle, 64, 4, &ready, 100), KAVRI_STATUS_TIMEOUT);
  CHECK_EQ(KavriCloseDevice(handle), 0);
  return failures;
}

// Closes a device while other threads wait on its memory and copy through
// its window, a number of times: each wait ends with the status of a closed
// handle, never a crash, and none takes the bytes of a revoked window for
// the card's (the card holds kHeld, the waits look for anything else).
int CloseUnderWait() {
  constexpr int kRounds = 20;
  constexpr uint32_t kHeld = 0x12345678;
  constexpr uint32_t kOther = 0;
  constexpr uint32_t kCopyOffset = 8192, kCopyLength = 4096;
  CHECK_EQ(KavriRegisterDevice("closing", 0x700000, 65536, 10, nullptr), 0);
  for (int round = 0; round < kRounds && failures == 0; ++round) {
    uint32_t handle = 0, base = 0;
    CHECK_EQ(KavriOpenDevice("closing", &handle), 0);
    CHECK_EQ(KavriGetPhysMem(handle, &base), 0);
    if (failures != 0) break;
    KavriWritePhysMem(base, 0, &kHeld, 4);
    std::atomic<int> started{0};
    std::atomic<bool> closed{false};
    int32_t value_status = -1, change_status = -1;
    std::thread value([&] {
      ++started;
      value_status = KavriWaitForMemValue(handle, 0, 4, &kOther, 20000);
    });
    std::thread change([&] {
      ++started;
      change_status = KavriWaitForMemChange(handle, 0, 4, &kHeld, 20000);
    });
    std::thread copier([&] {
      std::vector<uint8_t> bytes(kCopyLength, static_cast<uint8_t>(round));
      ++started;
      // Goes on copying a while after the close, through the window it was given.
      for (int after = 0; after < 100; after += closed.load() ? 1 : 0) {
        KavriWritePhysMem(base, kCopyOffset, bytes.data(), kCopyLength);
        KavriReadPhysMem(base, kCopyOffset, bytes.data(), kCopyLength);
      }
    });
    while (started.load() < 3) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    CHECK_EQ(KavriCloseDevice(handle), 0);
    closed = true;
    value.join();
    change.join();
    copier.join();
    CHECK_EQ(value_status, KAVRI_STATUS_UNKNOWN_DEVICE);
    CHECK_EQ(change_status, KAVRI_STATUS_UNKNOWN_DEVICE);
  }
  CHECK_EQ(KavriDiscardDevice("closing"), 0);
  return failures;
}

// Opens a device, says "ready", waits for a line (the test kills the
// simulator meanwhile), then finds every request failing with 2.
int DriverGone() {
  CHECK_EQ(KavriRegisterDevice("gone", 0x400000, 4096, 7, nullptr), 0);
  uint32_t handle = 0;
  CHECK_EQ(KavriOpenDevice("gone", &handle), 0);
  Say("ready");
  WaitForGo();
  uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
  uint8_t byte = 0;
  char text[64];
  CHECK_EQ(KavriMakeDeviceSnapshot(snapshot), KAVRI_STATUS_GENERAL_ERROR);
  CHECK_EQ(KavriReadPort(handle, 1, 1, &byte), KAVRI_STATUS_GENERAL_ERROR);
  CHECK_EQ(KavriCheckVersion(KAVRI_LIBRARY_VERSION, text, sizeof text), KAVRI_STATUS_GENERAL_ERROR);
  CHECK_EQ(KavriCloseDevice(handle), KAVRI_STATUS_GENERAL_ERROR);
  return failures;
}

// Opens device `name`, says "open PID", then reads a port of it without
// pause until a read fails: a client that is almost always inside a request.
// A read that fails must give the driver-gone status.
int Busy(const char* name) {
  static const uint32_t kBusyPorts[] = {0x380, 0};
  KavriRegisterDevice(name, 0x600000, 4096, 9, kBusyPorts);
  uint32_t handle = 0;
  CHECK_EQ(KavriOpenDevice(name, &handle), 0);
  if (failures != 0) return failures;
  printf("open %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  uint8_t byte = 0;
  int32_t status = 0;
  while ((status = KavriReadPort(handle, 0x380, 1, &byte)) == 0) {
  }
  CHECK_EQ(status, KAVRI_STATUS_GENERAL_ERROR);
  return failures;
}

// `count` threads, each of which makes one request (which gives it a link
// of its own to the simulator) and then idles on its link until the test
// says "go"; says "ready" once every link is made.
int IdleLinks(int count) {
  struct Shared {
    std::atomic<int> made{0};
    std::atomic<int> failed{0};
    std::atomic<uint32_t> go{0};
  } shared;
  auto body = [](void* parameter) -> void* {
    Shared& links = *static_cast<Shared*>(parameter);
    int32_t level = 0;
    if (KavriTraceGetLevel(&level) != 0) ++links.failed;
    ++links.made;
    links.go.wait(0);
    return nullptr;
  };
  // Small stacks: hundreds of threads fit a 32-bit process.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 << 10);
  std::vector<pthread_t> threads;
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, body, &shared) != 0) break;
    threads.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  CHECK_EQ(static_cast<int>(threads.size()), count);
  while (shared.made.load() != static_cast<int>(threads.size())) std::this_thread::yield();
  CHECK_EQ(shared.failed.load(), 0);
  Say("ready");
  WaitForGo();
  shared.go.store(1);
  shared.go.notify_all();
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  return failures;
}

// Checks that the simulator answers as usual.
int Alive() {
  char text[KAVRI_VERSION_TEXT_MAX];
  CHECK_EQ(KavriCheckVersion(KAVRI_LIBRARY_VERSION, text, sizeof text), 0);
  CHECK_EQ(KavriRegisterDevice("alive", 0x500000, 4096, 8, nullptr), 0);
  CHECK_EQ(KavriDiscardDevice("alive"), 0);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string scenario = argc > 1 ? argv[1] : "";
  const char* arg = argc > 2 ? argv[2] : "";
  int result;
  if (scenario == "road") {
    result = Road();
  } else if (scenario == "absent") {
    result = Absent();
  } else if (scenario == "hold-open") {
    result = HoldOpen(arg);
  } else if (scenario == "show") {
    result = Show(arg);
  } else if (scenario == "open") {
    result = TryOpen(arg, argc > 3 ? atoi(argv[3]) : 0);
  } else if (scenario == "threads") {
    const int rounds = *arg != '\0' ? atoi(arg) : 2000;
    if (rounds <= 0) {
      fprintf(stderr, "threads [ROUNDS]: a positive number of rounds, not '%s'\n", arg);
      return 2;
    }
    result = Threads(rounds);
  } else if (scenario == "wait-across") {
    result = WaitAcross();
  } else if (scenario == "close-under-wait") {
    result = CloseUnderWait();
  } else if (scenario == "driver-gone") {
    result = DriverGone();
  } else if (scenario == "busy") {
    result = Busy(arg);
  } else if (scenario == "idle-links") {
    result = IdleLinks(atoi(arg));
  } else if (scenario == "alive") {
    result = Alive();
  } else {
    fprintf(stderr, "unknown scenario '%s'\n", scenario.c_str());
    return 2;
  }
  return result == 0 ? 0 : 1;
}
