// SPDX-License-Identifier: MIT
// A program that loads libkavrimod.so, lets it park threads (the watchdogs
// of memory waits), and unloads it: every thread the library made must be
// gone by then, since its code is unmapped. Run it under a simulator:
//   kavrimod-sim run -- unload_with_parked_threads_helper LIBRARY
//
// Exit status: 0 when the process has as many threads after the unload as
// before the load; 10 to 13 when the library could not be loaded or used;
// 14 when it made no thread; 15 when threads were left after the unload.
#include <dirent.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kavrimod.h"

namespace {

// The kernel's PF_EXITING: the thread has begun to exit.
constexpr unsigned long kExiting = 0x4;

// Whether thread `tid` of this process has begun to exit, from the flags
// field of /proc/self/task/TID/stat (the seventh after the parenthesised
// command name, which may hold spaces itself).
bool Exiting(const char* tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%s/stat", tid);
  FILE* file = fopen(path, "re");
  if (file == nullptr) return true;  // gone already
  char text[1024];
  const size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = '\0';
  const char* fields = strrchr(text, ')');
  unsigned long flags = 0;
  return fields == nullptr || sscanf(fields + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1 ||
         (flags & kExiting) != 0;
}

// The threads of this process that have not begun to exit. A thread that a
// join has seen end is still listed in /proc/self/task for a while (the
// kernel wakes the joiner before it removes the thread), with PF_EXITING.
int CountThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.' && !Exiting(entry->d_name)) ++count;
  }
  closedir(tasks);
  return count;
}

template <class F>
F Symbol(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 10;
  // A sanitizer runtime starts a thread of its own with the first thread.
  std::thread([] {}).join();
  const int before = CountThreads();
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 10;
  auto register_device = Symbol<decltype(&KavriRegisterDevice)>(library, "KavriRegisterDevice");
  auto open_device = Symbol<decltype(&KavriOpenDevice)>(library, "KavriOpenDevice");
  auto wait_for_change = Symbol<decltype(&KavriWaitForMemChange)>(library, "KavriWaitForMemChange");
  auto close_device = Symbol<decltype(&KavriCloseDevice)>(library, "KavriCloseDevice");
  if (register_device == nullptr || open_device == nullptr || wait_for_change == nullptr || close_device == nullptr) {
    return 11;
  }
  const uint32_t ports[] = {0x300, 0};
  uint32_t handle = 0;
  if (register_device("parked", 0xD0000, 4096, 5, ports) != 0 || open_device("parked", &handle) != 0) return 12;
  // Waits from several threads at once leave several watchdog threads
  // parked; each wait times out after 1 ms (card memory is all zeros).
  const uint32_t zero = 0;
  std::vector<std::thread> waiters;
  std::atomic<bool> failed{false};
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (wait_for_change(handle, 0, 4, &zero, 1) != KAVRI_STATUS_TIMEOUT) failed = true;
      }
    });
  }
  for (std::thread& t : waiters) t.join();
  if (failed || close_device(handle) != 0) return 13;
  if (CountThreads() <= before) return 14;
  if (dlclose(library) != 0) return 13;
  const int after = CountThreads();
  if (after != before) {
    fprintf(stderr, "%d threads before the load, %d after the unload\n", before, after);
    return 15;
  }
  return 0;
}
