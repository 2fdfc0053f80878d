// SPDX-License-Identifier: MIT
#include "card_windows.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <utility>

#include "fork_locks.h"
#include "process_exit.h"

namespace kavri::platform {
namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
// Hints start above the first 16 MiB, so that a window never sits near
// address 0, and advance in steps of at least 2 MiB.
constexpr uint64_t kFirstHint = uint64_t{16} << 20;
constexpr uint64_t kHintStep = uint64_t{2} << 20;

#ifdef MAP_32BIT
constexpr int kLowMappingFlag = MAP_32BIT;
#else
constexpr int kLowMappingFlag = 0;
#endif

struct Window {
  void* base;
  size_t length;
};

struct WindowTable {
  Mutex mu;
  std::map<std::pair<uint64_t, uint32_t>, Window> windows GUARDED_BY(mu);  // by (driver, token)
};

// Never destroyed: windows are revoked while the library unloads.
WindowTable& windows() {
  static WindowTable* const t = [] {
    RegisterForkHandlers();
    return new WindowTable();
  }();
  return *t;
}

// At process exit other threads may still be inside a wait on, or a copy of,
// a window: it stays mapped for the kernel to reclaim.
void Unmap(const Window& window) {
  if (!ProcessIsExiting()) munmap(window.base, window.length);
}

bool EndsBelow4GiB(const void* base, size_t length) {
  const uint64_t start = reinterpret_cast<uintptr_t>(base);
  return start != 0 && start + length <= kFourGiB;
}

}  // namespace

Mutex& WindowTableMutex() { return windows().mu; }

void* MapLowBySearch(int fd, size_t length) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t span = (length + page - 1) / page * page;
  const uint64_t step = span > kHintStep ? (span + kHintStep - 1) / kHintStep * kHintStep : kHintStep;
  for (uint64_t hint = kFirstHint; hint + span <= kFourGiB; hint += step) {
    void* base = mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(hint)), length, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if (base == MAP_FAILED) continue;
    // A system that does not know MAP_FIXED_NOREPLACE takes the address as
    // a plain hint and may map elsewhere.
    if (EndsBelow4GiB(base, length)) return base;
    munmap(base, length);
  }
  return nullptr;
}

void* MapBelow4GiB(int fd, size_t length) {
  if (kLowMappingFlag != 0) {
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | kLowMappingFlag, fd, 0);
    if (base != MAP_FAILED) {
      if (EndsBelow4GiB(base, length)) return base;
      munmap(base, length);
    }
  }
  return MapLowBySearch(fd, length);
}

uint32_t MapGrantedWindow(uint64_t driver_id, uint32_t token, int fd, uint32_t size) {
  WindowTable& t = windows();
  MutexLock lock(t.mu);
  auto it = t.windows.find({driver_id, token});
  if (it != t.windows.end()) return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(it->second.base));
  struct stat st;
  if (size == 0 || fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(size)) return 0;
  void* base = MapBelow4GiB(fd, size);
  if (base == nullptr) return 0;
  t.windows.emplace(std::make_pair(driver_id, token), Window{base, size});
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
}

void RevokeWindow(uint64_t driver_id, uint32_t token) {
  WindowTable& t = windows();
  MutexLock lock(t.mu);
  auto it = t.windows.find({driver_id, token});
  if (it == t.windows.end()) return;
  Unmap(it->second);
  t.windows.erase(it);
}

void RevokeAllWindows(uint64_t driver_id) {
  WindowTable& t = windows();
  MutexLock lock(t.mu);
  auto it = t.windows.lower_bound({driver_id, 0});
  while (it != t.windows.end() && it->first.first == driver_id) {
    Unmap(it->second);
    it = t.windows.erase(it);
  }
}

}  // namespace kavri::platform
