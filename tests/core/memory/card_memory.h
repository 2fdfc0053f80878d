// SPDX-License-Identifier: MIT
// Card memory for tests: pages mapped below 4 GiB, so that their address
// fits the 32-bit base address that the driver reports for a window, as the
// platform layer arranges for real windows.
#ifndef KAVRIMOD_TESTS_UNIT_MEMORY_CARD_MEMORY_H_
#define KAVRIMOD_TESTS_UNIT_MEMORY_CARD_MEMORY_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kavri::testing {

class CardMemory {
 public:
  // Maps `pages` read-write pages below 4 GiB, followed, when `guard_page`
  // is set, by one page that may not be touched at all. ok() tells whether
  // the mapping succeeded. The pages start out filled with 0xEE.
  explicit CardMemory(size_t pages = 1, bool guard_page = false)
      : page_size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
        size_(pages * page_size_),
        mapped_(size_ + (guard_page ? page_size_ : 0)) {
    bytes_ = static_cast<uint8_t*>(MapBelow4GiB(mapped_));
    if (bytes_ == nullptr) return;
    if (guard_page && mprotect(bytes_ + size_, page_size_, PROT_NONE) != 0) {
      munmap(bytes_, mapped_);
      bytes_ = nullptr;
      return;
    }
    memset(bytes_, 0xEE, size_);
  }
  ~CardMemory() {
    if (bytes_ != nullptr) munmap(bytes_, mapped_);
  }
  CardMemory(const CardMemory&) = delete;
  CardMemory& operator=(const CardMemory&) = delete;

  bool ok() const { return bytes_ != nullptr; }
  uint8_t* bytes() const { return bytes_; }
  // The accessible bytes, guard page excluded.
  size_t size() const { return size_; }
  // The address of the first byte as a window's 32-bit base address.
  uint32_t base() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes_)); }

  // Stores bytes as another thread would while a wait polls them: each byte
  // with an atomic store, so the writer's side is free of data races.
  void AtomicStore(size_t offset, const uint8_t* value, size_t n) const {
    for (size_t i = 0; i < n; ++i) __atomic_store_n(bytes_ + offset + i, value[i], __ATOMIC_RELAXED);
  }

 private:
  static constexpr uint64_t k4GiB = uint64_t{1} << 32;

  static bool Below4GiB(const void* p, size_t n) { return reinterpret_cast<uintptr_t>(p) + n <= k4GiB; }

  static void* MapBelow4GiB(size_t n) {
#if defined(__x86_64__) && defined(MAP_32BIT)
    void* low = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low != MAP_FAILED) {
      if (Below4GiB(low, n)) return low;
      munmap(low, n);
    }
#endif
    // Elsewhere, hints in the low 4 GiB (never MAP_FIXED, which could replace
    // an existing mapping).
    for (uint64_t hint = 0x10000000; hint + n <= k4GiB; hint += 0x10000000) {
      void* p = mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(hint)), n, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) continue;
      if (Below4GiB(p, n)) return p;
      munmap(p, n);
    }
    return nullptr;
  }

  size_t page_size_;
  size_t size_;
  size_t mapped_;
  uint8_t* bytes_ = nullptr;
};

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_UNIT_MEMORY_CARD_MEMORY_H_
