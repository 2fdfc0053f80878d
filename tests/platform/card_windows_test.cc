// SPDX-License-Identifier: MIT
// Mapping a device memory window below 4 GiB, both ways.
#include "card_windows.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kavri::platform::testing {
namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// A shared-memory object of `size` bytes, each byte `fill`.
int SharedObject(size_t size, uint8_t fill) {
  const int fd = memfd_create("window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  memset(p, fill, size);
  munmap(p, size);
  return fd;
}

using MapFunction = void* (*)(int, size_t);

class LowMappingTest : public ::testing::TestWithParam<MapFunction> {};

// The second mapping must not land on the first: a search that replaced
// what is mapped would silently swap one window's bytes for another's.
TEST_P(LowMappingTest, MapsSharedBelow4GiBWithoutTouchingOtherMappings) {
  constexpr size_t kSize = 3 * 4096 + 100;
  const int a = SharedObject(kSize, 0xAA);
  const int b = SharedObject(kSize, 0xBB);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto* first = static_cast<uint8_t*>(GetParam()(a, kSize));
  auto* second = static_cast<uint8_t*>(GetParam()(b, kSize));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (uint8_t* p : {first, second}) {
    const uint64_t start = reinterpret_cast<uintptr_t>(p);
    EXPECT_NE(start, 0u);
    EXPECT_LE(start + kSize, kFourGiB);
  }
  EXPECT_EQ(first[0], 0xAA);
  EXPECT_EQ(first[kSize - 1], 0xAA);
  EXPECT_EQ(second[0], 0xBB);

  // Shared: a write through the window reaches the object.
  first[10] = 0x11;
  uint8_t seen = 0;
  ASSERT_EQ(pread(a, &seen, 1, 10), 1);
  EXPECT_EQ(seen, 0x11);
  munmap(first, kSize);
  munmap(second, kSize);
  close(a);
  close(b);
}

INSTANTIATE_TEST_SUITE_P(BothWays, LowMappingTest, ::testing::Values(&MapBelow4GiB, &MapLowBySearch),
                         [](const ::testing::TestParamInfo<MapFunction>& param_info) {
                           return param_info.param == &MapBelow4GiB ? std::string("Preferred") : std::string("Search");
                         });

TEST(GrantedWindowTest, ObjectSmallerThanTheGrantIsNotMapped) {
  const int fd = SharedObject(4096, 0);
  EXPECT_EQ(MapGrantedWindow(1, 1, fd, 8192), 0u) << "touching past its end would raise SIGBUS";
  EXPECT_EQ(MapGrantedWindow(1, 2, fd, 0), 0u);
  close(fd);
}

}  // namespace
}  // namespace kavri::platform::testing
