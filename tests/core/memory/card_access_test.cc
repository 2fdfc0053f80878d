// SPDX-License-Identifier: MIT
// The accesses that the copies and the wait comparison make on card memory,
// counted through an access policy that logs each access and then performs
// it with the library's own volatile primitive.
#include "memory/card_access.h"

#include <stdint.h>
#include <string.h>

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "card_memory.h"

namespace kavri::testing {
namespace {

using memory::CardEquals;
using memory::CopyFromCard;
using memory::CopyToCard;
using memory::VolatileCardAccess;

struct Access {
  char op;        // 'R' or 'W'
  int width;      // 4 or 1
  size_t offset;  // from the start of the test's card memory
  bool operator==(const Access& other) const {
    return op == other.op && width == other.width && offset == other.offset;
  }
};

std::ostream& operator<<(std::ostream& os, const Access& a) { return os << a.op << a.width << "@" << a.offset; }

std::vector<Access> accesses;
uintptr_t card_origin = 0;

struct CountingAccess {
  static uint32_t Read32(uintptr_t address) {
    Log('R', 4, address);
    return VolatileCardAccess::Read32(address);
  }
  static uint8_t Read8(uintptr_t address) {
    Log('R', 1, address);
    return VolatileCardAccess::Read8(address);
  }
  static void Write32(uintptr_t address, uint32_t value) {
    Log('W', 4, address);
    VolatileCardAccess::Write32(address, value);
  }
  static void Write8(uintptr_t address, uint8_t value) {
    Log('W', 1, address);
    VolatileCardAccess::Write8(address, value);
  }
  static void Log(char op, int width, uintptr_t address) { accesses.push_back({op, width, address - card_origin}); }
};

class CardAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(card_.ok());
    card_origin = reinterpret_cast<uintptr_t>(card_.bytes());
    accesses.clear();
    for (size_t i = 0; i < 64; ++i) card_.bytes()[i] = static_cast<uint8_t>(0x40 + i);
    memset(buffer_, 0x5A, sizeof buffer_);
  }
  uintptr_t Card(size_t offset) const { return card_origin + offset; }

  CardMemory card_;
  uint8_t buffer_[48];
};

// One 32-bit access, then three byte accesses, in ascending order, at an
// address that is not a multiple of 4.
TEST_F(CardAccessTest, CopyOfSevenBytesIsOneWordThenThreeBytes) {
  CopyFromCard<CountingAccess>(Card(1), buffer_, 7);
  EXPECT_EQ(accesses, (std::vector<Access>{{'R', 4, 1}, {'R', 1, 5}, {'R', 1, 6}, {'R', 1, 7}}));
  EXPECT_EQ(0, memcmp(buffer_, card_.bytes() + 1, 7));

  accesses.clear();
  const uint8_t src[7] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  CopyToCard<CountingAccess>(Card(1), src, 7);
  EXPECT_EQ(accesses, (std::vector<Access>{{'W', 4, 1}, {'W', 1, 5}, {'W', 1, 6}, {'W', 1, 7}}));
  EXPECT_EQ(0, memcmp(card_.bytes() + 1, src, 7));
  EXPECT_EQ(card_.bytes()[0], 0x40);
  EXPECT_EQ(card_.bytes()[8], 0x48);
}

struct CopyCase {
  uint32_t length;
  int words;  // whole 32-bit accesses first ...
  int bytes;  // ... then single byte accesses
};

// Whole words wherever four bytes remain, bytes only for the last one to
// three, each byte of the range touched once, in ascending order, for both
// directions and at every alignment of the card address.
TEST_F(CardAccessTest, CopiesTouchEachByteOnceWordsFirst) {
  const CopyCase cases[] = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2},  {3, 0, 3},  {4, 1, 0},
                            {5, 1, 1}, {8, 2, 0}, {11, 2, 3}, {12, 3, 0}, {16, 4, 0},
                            {17, 4, 1}, {23, 5, 3}, {35, 8, 3}};
  for (const CopyCase& c : cases) {
    for (size_t align = 0; align < 4; ++align) {
      for (char op : {'R', 'W'}) {
        SCOPED_TRACE(::testing::Message() << op << " length " << c.length << " at offset " << align);
        accesses.clear();
        memset(buffer_, 0x5A, sizeof buffer_);
        if (op == 'R') {
          CopyFromCard<CountingAccess>(Card(align), buffer_, c.length);
          EXPECT_EQ(0, memcmp(buffer_, card_.bytes() + align, c.length));
          EXPECT_EQ(buffer_[c.length], 0x5A) << "destination written past the length";
        } else {
          CopyToCard<CountingAccess>(Card(align), buffer_, c.length);
        }
        std::vector<Access> expected;
        size_t at = align;
        for (int i = 0; i < c.words; ++i, at += 4) expected.push_back({op, 4, at});
        for (int i = 0; i < c.bytes; ++i, at += 1) expected.push_back({op, 1, at});
        EXPECT_EQ(accesses, expected);
      }
    }
  }
  // The writes above copied 0x5A over the card bytes they touched, and no
  // further: offset 3 + 35 bytes ends at offset 37.
  EXPECT_EQ(card_.bytes()[38], 0x40 + 38);
}

struct CompareCase {
  const char* what;
  uint32_t length;
  uint8_t reference[4];
  bool equal;
  std::vector<Access> reads;
};

// The wait's comparison: one 32-bit read for a length of 4, otherwise byte
// reads in ascending order up to the first unequal byte, none for 0. Card
// bytes at offset 9: 0x49 0x4A 0x4B 0x4C.
TEST_F(CardAccessTest, ComparisonReadsOnceAtItsWidth) {
  const CompareCase cases[] = {
      {"four equal", 4, {0x49, 0x4A, 0x4B, 0x4C}, true, {{'R', 4, 9}}},
      {"four, last differs", 4, {0x49, 0x4A, 0x4B, 0x00}, false, {{'R', 4, 9}}},
      {"four, first differs", 4, {0x00, 0x4A, 0x4B, 0x4C}, false, {{'R', 4, 9}}},
      {"three equal, fourth ignored", 3, {0x49, 0x4A, 0x4B, 0x00}, true, {{'R', 1, 9}, {'R', 1, 10}, {'R', 1, 11}}},
      {"three, first differs", 3, {0x00, 0x4A, 0x4B, 0x4C}, false, {{'R', 1, 9}}},
      {"three, third differs", 3, {0x49, 0x4A, 0x00, 0x4C}, false, {{'R', 1, 9}, {'R', 1, 10}, {'R', 1, 11}}},
      {"two, second differs", 2, {0x49, 0x00, 0x4B, 0x4C}, false, {{'R', 1, 9}, {'R', 1, 10}}},
      {"one equal", 1, {0x49, 0x00, 0x00, 0x00}, true, {{'R', 1, 9}}},
      {"one differs", 1, {0x48, 0x4A, 0x4B, 0x4C}, false, {{'R', 1, 9}}},
      {"zero", 0, {0x00, 0x00, 0x00, 0x00}, true, {}},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.what);
    accesses.clear();
    EXPECT_EQ(CardEquals<CountingAccess>(Card(9), c.reference, c.length), c.equal);
    EXPECT_EQ(accesses, c.reads);
  }
}

// The real primitives at every alignment: one word holds the four bytes in
// the order in which they lie, and a write changes those four bytes only.
// Under UBSan this also shows the unaligned accesses are not undefined.
TEST_F(CardAccessTest, VolatileWordAccessAtEveryAlignment) {
  for (size_t align = 0; align < 4; ++align) {
    SCOPED_TRACE(align);
    uint32_t expected;
    memcpy(&expected, card_.bytes() + 16 + align, 4);
    EXPECT_EQ(VolatileCardAccess::Read32(Card(16 + align)), expected);
    VolatileCardAccess::Write32(Card(32 + align), 0x04030201u);
    const uint8_t le[4] = {0x01, 0x02, 0x03, 0x04};  // the library's platforms are little-endian
    EXPECT_EQ(0, memcmp(card_.bytes() + 32 + align, le, 4));
    EXPECT_EQ(card_.bytes()[31 + align], 0x40 + 31 + align);
    EXPECT_EQ(card_.bytes()[36 + align], 0x40 + 36 + align);
    for (size_t i = 0; i < 4; ++i) card_.bytes()[32 + align + i] = static_cast<uint8_t>(0x40 + 32 + align + i);
  }
}

}  // namespace
}  // namespace kavri::testing
