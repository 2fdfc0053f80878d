// SPDX-License-Identifier: MIT
// A client of libkavrimod.so for the platform tests, started as a fresh
// program against a simulator: each scenario uses the library from several
// threads the way a real client may, and exits 0 when it went as it should.
// Built twice: linked with the library (loaded at start), and with
// KAVRI_LIBRARY_PATH, loading it with dlopen.
//
// Usage: library_user SCENARIO
//   exit-while-waiting  main returns while a second thread waits on card memory
//   exit-while-copying  main returns while a second thread copies card memory
//   unload-unmaps       (dlopen build) dlclose unmaps the device's window
//   fork-children       children forked while threads use the library open a
//                       device and read a port; prints how many hung
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kavrimod.h"
#include "time_scale.h"
#include "transport/process_descriptor.h"

namespace {

void* library = nullptr;

}  // namespace

#if defined(KAVRI_LIBRARY_PATH) && defined(__SANITIZE_ADDRESS__)
// A fault of the sanitizer's, not of the library. Loaded with dlopen, the
// library's thread_local (the last error, 4 bytes) lives in dynamic TLS: a
// block glibc takes from malloc, so from ASan's allocator, when a thread
// first touches it. For its exit-time scan the leak checker of GCC 12's and
// Clang 14's runtimes finds a block's extent by a guess made for glibc 2.19:
// a block that begins 16 bytes past a page boundary is taken to follow a
// {size, start} header. When ASan's allocator puts the block there (one
// 32-byte chunk in 128 begins a page), those 16 bytes are ASan's own chunk
// header, and the checker scans from the allocation stack id (0x30000003a:
// thread 3, stack 58) for the state-and-size word (0x400001102): "Tracer
// caught signal 11: addr=0x300000040", exit status 1, whenever a thread with
// such a block still runs at exit. Where the block lands depends only on
// the order of the process's allocations. Not intercepting __tls_get_addr
// drops that guess and the scan of dynamic TLS; the block holds no pointer,
// so the leak check loses nothing.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace {

#ifdef KAVRI_LIBRARY_PATH
#define KAVRI_FUNCTION(name) reinterpret_cast<decltype(&name)>(dlsym(library, #name))
#else
#define KAVRI_FUNCTION(name) (&name)
#endif

// The exports used, found once the library is there.
struct Api {
  decltype(&KavriRegisterDevice) register_device;
  decltype(&KavriOpenDevice) open_device;
  decltype(&KavriCloseDevice) close_device;
  decltype(&KavriGetPhysMem) get_phys_mem;
  decltype(&KavriReadPhysMem) read_phys_mem;
  decltype(&KavriReadPort) read_port;
  decltype(&KavriWaitForMemValue) wait_for_mem_value;
  decltype(&KavriMakeDeviceSnapshot) make_snapshot;
};

Api api;

bool Load() {
#ifdef KAVRI_LIBRARY_PATH
  library = dlopen(KAVRI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return false;
  }
#endif
  api = Api{KAVRI_FUNCTION(KavriRegisterDevice),  KAVRI_FUNCTION(KavriOpenDevice),
            KAVRI_FUNCTION(KavriCloseDevice),     KAVRI_FUNCTION(KavriGetPhysMem),
            KAVRI_FUNCTION(KavriReadPhysMem),     KAVRI_FUNCTION(KavriReadPort),
            KAVRI_FUNCTION(KavriWaitForMemValue), KAVRI_FUNCTION(KavriMakeDeviceSnapshot)};
  return api.register_device != nullptr && api.open_device != nullptr && api.close_device != nullptr &&
         api.get_phys_mem != nullptr && api.read_phys_mem != nullptr && api.read_port != nullptr &&
         api.wait_for_mem_value != nullptr && api.make_snapshot != nullptr;
}

constexpr uint32_t kWindowSize = 4096;

// Registers device `name` (its own memory range and port from `index`) and
// opens it; returns the handle, or 0 after saying why.
uint32_t RegisterAndOpen(const char* name, uint32_t index) {
  const uint32_t ports[] = {0x300 + index, 0};
  int32_t status = api.register_device(name, 0xD0000 + index * kWindowSize, kWindowSize, 5, ports);
  if (status != 0) {
    fprintf(stderr, "register %s: status %d\n", name, status);
    return 0;
  }
  uint32_t handle = 0;
  status = api.open_device(name, &handle);
  if (status != 0) {
    fprintf(stderr, "open %s: status %d\n", name, status);
    return 0;
  }
  return handle;
}

int ThreadCount() {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  int threads = -1;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "Threads:", 8) == 0) threads = atoi(line + 8);
  }
  fclose(status);
  return threads;
}

// main returns while `user` runs on in a thread of its own, left running.
template <class User>
int ReturnWhileInUse(User user, std::atomic<bool>* in_use) {
  const uint32_t handle = RegisterAndOpen("exit0", 0);
  if (handle == 0) return 1;
  uint32_t base = 0;
  if (api.get_phys_mem(handle, &base) != 0 || base == 0) return 2;
  std::thread([=] { user(handle, base); }).detach();
  while (!in_use->load()) std::this_thread::yield();
  return 0;
}

int ExitWhileWaiting() {
  static std::atomic<bool> waiting{false};
  const int threads_before = ThreadCount();
  return ReturnWhileInUse(
      [threads_before](uint32_t handle, uint32_t) {
        const uint32_t never = 0xC0FFEE42;
        // The wait's watchdog thread tells that it has begun: main, this
        // thread, the one below and the watchdog.
        std::thread([threads_before] {
          while (ThreadCount() < threads_before + 3) std::this_thread::yield();
          waiting.store(true);
        }).detach();
        api.wait_for_mem_value(handle, 0, 4, &never, 600000);
      },
      &waiting);
}

int ExitWhileCopying() {
  static std::atomic<bool> copying{false};
  return ReturnWhileInUse(
      [](uint32_t, uint32_t base) {
        static uint8_t copy[kWindowSize];
        for (;;) {
          api.read_phys_mem(base, 0, copy, kWindowSize);
          copying.store(true);
        }
      },
      &copying);
}

bool IsMapped(uint32_t address) {
  return msync(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 1, MS_ASYNC) == 0;
}

int UnloadUnmaps() {
  if (library == nullptr) return 3;  // only the dlopen build can unload
  const uint32_t handle = RegisterAndOpen("unload0", 0);
  if (handle == 0) return 1;
  uint32_t base = 0;
  if (api.get_phys_mem(handle, &base) != 0 || !IsMapped(base)) return 2;
  if (dlclose(library) != 0) return 4;
  if (IsMapped(base)) {
    fprintf(stderr, "the window at 0x%x is still mapped after dlclose\n", base);
    return 5;
  }
  // The library's process-wide tables are never destroyed (its detach still
  // uses them while it unloads); once it is gone a leak checker at exit
  // would take them for leaks.
  fflush(stdout);
  _exit(0);
}

// In a forked child: open the children's device, read its port, close it.
// Only _exit ends it: no exit handlers, no detach.
[[noreturn]] void ForkedChild() {
  uint32_t handle = 0;
  if (api.open_device("kid", &handle) != 0) _exit(20);
  uint8_t value = 0xEE;
  if (api.read_port(handle, 0x3F0, 1, &value) != 0 || value != 0) _exit(21);
  if (api.close_device(handle) != 0) _exit(22);
  _exit(0);
}

int ForkChildren() {
  constexpr int kChildren = 40;
  constexpr int kWorkers = 6;
  const uint32_t kid_ports[] = {0x3F0, 0};
  if (api.register_device("kid", 0xF0000, kWindowSize, 7, kid_ports) != 0) return 1;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&stop, w] {
      const std::string name = "ham" + std::to_string(w);
      const uint32_t ports[] = {0x310u + static_cast<uint32_t>(w), 0};
      if (api.register_device(name.c_str(), 0xD0000 + static_cast<uint32_t>(w) * kWindowSize, kWindowSize, 5, ports) !=
          0) {
        return;
      }
      uint8_t snapshot[KAVRI_SNAPSHOT_SIZE];
      while (!stop.load()) {
        uint32_t handle = 0;
        if (api.open_device(name.c_str(), &handle) == 0) {  // each open is a grant
          uint32_t base = 0;
          api.get_phys_mem(handle, &base);
          uint8_t value = 0;
          api.read_port(handle, static_cast<uint16_t>(ports[0]), 1, &value);
          api.close_device(handle);  // a revoke
        }
        api.make_snapshot(snapshot);
      }
    });
  }
  int hung = 0;
  int failed = 0;
  const int limit_ms = static_cast<int>(kavri::testing::Scaled(2000).count());
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) ForkedChild();
    const int pidfd = kavri::process_descriptor::Open(child);
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || poll(&p, 1, limit_ms) <= 0) {
      ++hung;
      kill(child, SIGKILL);
    }
    if (pidfd >= 0) close(pidfd);
    int status = 0;
    waitpid(child, &status, 0);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      fprintf(stderr, "child %d ended with %s %d\n", i, WIFEXITED(status) ? "status" : "signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      ++failed;
    }
  }
  stop.store(true);
  for (std::thread& t : workers) t.join();
  printf("%d of %d children hung, %d failed\n", hung, kChildren, failed);
  return hung == 0 && failed == 0 ? 0 : 10;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
    return 64;
  }
  if (!Load()) return 65;
  const std::string scenario = argv[1];
  if (scenario == "exit-while-waiting") return ExitWhileWaiting();
  if (scenario == "exit-while-copying") return ExitWhileCopying();
  if (scenario == "unload-unmaps") return UnloadUnmaps();
  if (scenario == "fork-children") return ForkChildren();
  fprintf(stderr, "unknown scenario %s\n", argv[1]);
  return 64;
}
