// SPDX-License-Identifier: MIT
// What the fuzz targets share: a reader that takes the fields of a script
// from the fuzzer's bytes, and checks that end the run with a message when a
// promise is broken (libFuzzer then keeps the input as a crash).
#ifndef KAVRIMOD_FUZZ_FUZZ_SUPPORT_H_
#define KAVRIMOD_FUZZ_FUZZ_SUPPORT_H_

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace kavri::fuzz {

// Reads an input front to back. Past its end every read gives zero bytes,
// so every input, the empty one included, is a complete script.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }

  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }

  // Copies the next `n` bytes to `dest`, zeros past the end.
  void Take(uint8_t* dest, size_t n) {
    for (size_t i = 0; i < n; ++i) dest[i] = U8();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Set by the replay runner to the input it is running, so that a broken
// check says which one to run again.
inline const char* current_input = nullptr;

[[noreturn]] inline void Fail(const char* file, int line, const char* expression, const char* what) {
  std::fprintf(stderr, "%s:%d: %s (check failed: %s)\n", file, line, what, expression);
  if (current_input != nullptr) std::fprintf(stderr, "input: %s\n", current_input);
  std::abort();
}

[[noreturn]] inline void FailEqual(const char* file, int line, const char* expression, const char* what,
                                   unsigned long long actual, unsigned long long expected) {
  std::fprintf(stderr, "%s:%d: %s: 0x%llx, expected 0x%llx (check failed: %s)\n", file, line, what, actual, expected,
               expression);
  if (current_input != nullptr) std::fprintf(stderr, "input: %s\n", current_input);
  std::abort();
}

}  // namespace kavri::fuzz

// Ends the run when `condition` does not hold; `what` says which promise broke.
#define KAVRI_FUZZ_CHECK(condition, what) \
  ((condition) ? void(0) : ::kavri::fuzz::Fail(__FILE__, __LINE__, #condition, what))

// Ends the run when two integers differ, with both values.
#define KAVRI_FUZZ_CHECK_EQ(actual, expected, what)                                \
  do {                                                                             \
    const auto kavri_fuzz_a = (actual);                                            \
    const auto kavri_fuzz_e = (expected);                                          \
    if (!(kavri_fuzz_a == kavri_fuzz_e)) {                                         \
      ::kavri::fuzz::FailEqual(__FILE__, __LINE__, #actual " == " #expected, what, \
                               static_cast<unsigned long long>(kavri_fuzz_a),      \
                               static_cast<unsigned long long>(kavri_fuzz_e));     \
    }                                                                              \
  } while (false)

namespace kavri::fuzz {

// The number of descriptors this process has open (entries of
// /proc/self/fd, the one the count itself opens included).
inline int CountOpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  KAVRI_FUZZ_CHECK(dir != nullptr, "/proc/self/fd can be read");
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// Whether `fd` is open on an object of at least `size` bytes (a memory
// window's object holds the whole window).
inline bool HoldsAtLeast(int fd, uint64_t size) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) >= size;
}

}  // namespace kavri::fuzz

#endif  // KAVRIMOD_FUZZ_FUZZ_SUPPORT_H_
