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
  std::map<uintptr_t, size_t> spare GUARDED_BY(mu);  // retired ranges, by address: page-rounded lengths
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

size_t PageRounded(size_t length) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (length + page - 1) / page * page;
}

// A window revoked by its device's close may still be read or written by a
// wait or a copy on another thread: its pages are replaced, in one system
// call, by private zero pages, and the range is kept for later windows
// rather than handed back, so that no address once given as a window ever
// faults. Should the system refuse, the window is unmapped.
void Retire(WindowTable& t, const Window& window) REQUIRES(t.mu) {
  if (ProcessIsExiting()) return;
  const size_t span = PageRounded(window.length);
  void* spare =
      mmap(window.base, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  if (spare != window.base) {
    munmap(window.base, window.length);
    return;
  }
  t.spare.emplace(reinterpret_cast<uintptr_t>(spare), span);
}

// Maps `fd` over the first spare range that is large enough; the rest of
// the range stays spare. Returns nullptr when none fits.
void* MapOverSpare(WindowTable& t, int fd, size_t length) REQUIRES(t.mu) {
  const size_t span = PageRounded(length);
  for (auto it = t.spare.begin(); it != t.spare.end(); ++it) {
    if (it->second < span) continue;
    void* base =
        mmap(reinterpret_cast<void*>(it->first), length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (base == MAP_FAILED) {
      // A failed MAP_FIXED may have taken the range's pages already: zero
      // pages cover it again, or it is handed back and no longer spare.
      void* spare = mmap(reinterpret_cast<void*>(it->first), it->second, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
      if (spare == MAP_FAILED) {
        munmap(reinterpret_cast<void*>(it->first), it->second);
        t.spare.erase(it);
      }
      return nullptr;
    }
    const size_t rest = it->second - span;
    const uintptr_t rest_start = it->first + span;
    t.spare.erase(it);
    if (rest != 0) t.spare.emplace(rest_start, rest);
    return base;
  }
  return nullptr;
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
  void* base = MapOverSpare(t, fd, size);
  if (base == nullptr) base = MapBelow4GiB(fd, size);
  if (base == nullptr) return 0;
  t.windows.emplace(std::make_pair(driver_id, token), Window{base, size});
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
}

void RevokeWindow(uint64_t driver_id, uint32_t token) {
  WindowTable& t = windows();
  MutexLock lock(t.mu);
  auto it = t.windows.find({driver_id, token});
  if (it == t.windows.end()) return;
  Retire(t, it->second);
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
  // The last driver handle gone (the library unloads): the ranges kept for
  // later windows go too, the windows revoked before among them.
  if (t.windows.empty() && !ProcessIsExiting()) {
    for (const auto& [start, length] : t.spare) munmap(reinterpret_cast<void*>(start), length);
    t.spare.clear();
  }
}

}  // namespace kavri::platform
