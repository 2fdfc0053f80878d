// SPDX-License-Identifier: MIT
// Helpers for the registry tests: bytes placed flush against an inaccessible
// page, a device snapshot built from the documented record layout (with the
// offsets written out, not taken from the code under test), and
// the 9-byte device name field as a test expects it.
#ifndef KAVRIMOD_TESTS_UNIT_REGISTRY_REGISTRY_TEST_SUPPORT_H_
#define KAVRIMOD_TESTS_UNIT_REGISTRY_REGISTRY_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace kavri::testing {

// `size` bytes whose last byte lies right before a PROT_NONE page, so that
// touching the byte after them faults. The 64 bytes before them are
// accessible too (a canary area), filled with 0xC3 like the bytes
// themselves until a test writes them.
class GuardedBytes {
 public:
  static constexpr size_t kCanary = 64;

  explicit GuardedBytes(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    accessible_ = (size + kCanary + page - 1) / page * page;
    length_ = accessible_ + page;
    void* base = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      ADD_FAILURE() << "mmap failed";
      return;
    }
    base_ = static_cast<uint8_t*>(base);
    if (mprotect(base_ + accessible_, page, PROT_NONE) != 0) ADD_FAILURE() << "mprotect failed";
    memset(base_, 0xC3, accessible_);
  }
  ~GuardedBytes() {
    if (base_ != nullptr) munmap(base_, length_);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  uint8_t* data() const { return base_ + accessible_ - size_; }
  size_t size() const { return size_; }
  // The first byte of the inaccessible page: data() + size().
  const uint8_t* end() const { return base_ + accessible_; }

  // From now on a write to the bytes (or the canary) faults as well.
  void MakeReadOnly() {
    if (mprotect(base_, accessible_, PROT_READ) != 0) ADD_FAILURE() << "mprotect failed";
  }

  bool CanaryIntact() const {
    for (size_t i = 1; i <= kCanary; ++i) {
      if (data()[-static_cast<ptrdiff_t>(i)] != 0xC3) return false;
    }
    return true;
  }

 private:
  size_t size_;
  size_t accessible_ = 0;
  size_t length_ = 0;
  uint8_t* base_ = nullptr;
};

// The record and snapshot layout, written out.
inline constexpr size_t kSnapshotBytes = 1874;
inline constexpr size_t kRecordBytes = 234;
inline constexpr size_t kRecordAt0 = 2;
namespace field {
inline constexpr size_t kName = 0, kBus = 9, kSlot = 13, kIrq = 15, kMemSize = 17, kPhysAddr = 21, kPortsInUse = 25,
                        kPorts = 29, kId = 157, kOpenFlag = 222, kProcessId = 226, kLinAddr = 230;
}  // namespace field

inline constexpr size_t RecordAt(uint32_t device) { return kRecordAt0 + kRecordBytes * device; }

// A device snapshot as bytes, written field by field.
class SnapshotImage {
 public:
  SnapshotImage() { bytes_.fill(0); }

  void SetCount(uint16_t count) { Put16(0, count); }
  void Set16(uint32_t device, size_t offset, uint16_t v) { Put16(RecordAt(device) + offset, v); }
  void Set32(uint32_t device, size_t offset, uint32_t v) { Put32(RecordAt(device) + offset, v); }
  void SetPort(uint32_t device, uint32_t port, uint32_t v) { Set32(device, field::kPorts + 4 * port, v); }
  // `text` and zero bytes up to `n`.
  void SetText(uint32_t device, size_t offset, const std::string& text, size_t n) {
    uint8_t* p = bytes_.data() + RecordAt(device) + offset;
    memset(p, 0, n);
    memcpy(p, text.data(), text.size() < n ? text.size() : n);
  }

  const uint8_t* data() const { return bytes_.data(); }
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(bytes_.begin(), bytes_.end()); }

  // Copies the first `n` bytes into `to`.
  void CopyTo(uint8_t* to, size_t n = kSnapshotBytes) const { memcpy(to, bytes_.data(), n); }

 private:
  void Put16(size_t at, uint16_t v) {
    bytes_[at] = static_cast<uint8_t>(v);
    bytes_[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void Put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::array<uint8_t, kSnapshotBytes> bytes_;
};

// The device name field that a request must carry for `name`: its first 8
// characters at most, then zero bytes up to 9.
inline std::vector<uint8_t> NameField(const std::string& name) {
  std::vector<uint8_t> field(9, 0);
  for (size_t i = 0; i < name.size() && i < 8; ++i) field[i] = static_cast<uint8_t>(name[i]);
  return field;
}

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_UNIT_REGISTRY_REGISTRY_TEST_SUPPORT_H_
