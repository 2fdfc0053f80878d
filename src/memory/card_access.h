// SPDX-License-Identifier: MIT
// Access to card memory: the volatile primitives and the copies and the
// comparison built on them.
//
// Card memory is device memory. Every access to it has exactly the width
// named here, happens once and in program order: the compiler may not merge,
// widen, split, vectorise, reorder or drop any of them. The copies and the
// comparison are templates over an access policy so that a test can count
// the accesses; the library always instantiates them with
// VolatileCardAccess.
//
// An access policy is a type with four static functions:
//   uint32_t Read32(uintptr_t address);   uint8_t Read8(uintptr_t address);
//   void Write32(uintptr_t address, uint32_t value);
//   void Write8(uintptr_t address, uint8_t value);
// where a 32-bit value holds the four bytes at address..address+3 in host
// byte order, so copying it to or from ordinary memory keeps the bytes as
// they lie.
#ifndef KAVRIMOD_SRC_MEMORY_CARD_ACCESS_H_
#define KAVRIMOD_SRC_MEMORY_CARD_ACCESS_H_

#include <stdint.h>
#include <string.h>

namespace kavri::memory {

// The card-side address of byte `offset` of the window that begins at
// `base`. A window's base travels as 32 bits; the platform maps every window
// below 4 GiB, so on a 64-bit host the widened value is the address itself.
inline uintptr_t CardAddress(uint32_t base, uint32_t offset) { return static_cast<uintptr_t>(base) + offset; }

// A 32-bit card word at any byte address.
//
// Card addresses are often not multiples of 4 (a window's base plus any
// offset), and the 32-bit accesses must still be single 32-bit accesses.
// Dereferencing a plain `volatile uint32_t*` that is not 4-aligned is
// undefined behaviour (and UBSan reports it), and a memcpy would not be
// volatile, so the compiler could merge, split or drop it. A type with
// alignment 1 makes the unaligned access defined, and `volatile` keeps it a
// single access of exactly this width: on x86, where unaligned loads and
// stores are native, GCC and Clang emit one 32-bit mov for it. (A target that
// cannot access memory unaligned would split it into bytes; such a target
// needs a platform-specific primitive here.) `may_alias` lets the word be read
// and written whatever type the memory was last accessed through.
typedef uint32_t UnalignedCardWord __attribute__((aligned(1), may_alias));

static_assert(alignof(UnalignedCardWord) == 1);
static_assert(sizeof(UnalignedCardWord) == 4);

// The primitives the library uses.
//
// Card memory is shared with the card and, by design, with other threads of
// the process (a memory wait polls bytes that someone else writes), without
// any synchronisation: that is what a wait is for. ThreadSanitizer would
// report those accesses as data races, so the four primitives, and nothing
// else, are excluded from its instrumentation. (GCC then does not inline them
// into instrumented code, so under ThreadSanitizer they stay real calls.)
//
// A card address arrives as an integer (the driver's 32-bit base plus an
// offset), so the casts to pointers below are the point, not a pessimisation.
// NOLINTBEGIN(performance-no-int-to-ptr)
struct VolatileCardAccess {
  __attribute__((no_sanitize("thread"))) static uint32_t Read32(uintptr_t address) {
    return *reinterpret_cast<const volatile UnalignedCardWord*>(address);
  }
  __attribute__((no_sanitize("thread"))) static uint8_t Read8(uintptr_t address) {
    return *reinterpret_cast<const volatile uint8_t*>(address);
  }
  __attribute__((no_sanitize("thread"))) static void Write32(uintptr_t address, uint32_t value) {
    *reinterpret_cast<volatile UnalignedCardWord*>(address) = value;
  }
  __attribute__((no_sanitize("thread"))) static void Write8(uintptr_t address, uint8_t value) {
    *reinterpret_cast<volatile uint8_t*>(address) = value;
  }
};
// NOLINTEND(performance-no-int-to-ptr)

// Copies `length` bytes from card memory at `card` to `dest`: length / 4
// whole 32-bit card reads in ascending order, then the last length % 4 bytes
// as single byte reads. The card address is not aligned first. A length of 0
// touches neither side.
//
// The word loop runs four words an iteration (the same reads in the same
// order), so that a long copy is not bound by the loop's own work.
template <typename Access>
void CopyFromCard(uintptr_t card, uint8_t* dest, uint32_t length) {
  uint32_t i = 0;
  for (; length - i >= 16; i += 16) {
    const uint32_t w0 = Access::Read32(card + i);
    const uint32_t w1 = Access::Read32(card + i + 4);
    const uint32_t w2 = Access::Read32(card + i + 8);
    const uint32_t w3 = Access::Read32(card + i + 12);
    memcpy(dest + i, &w0, sizeof w0);
    memcpy(dest + i + 4, &w1, sizeof w1);
    memcpy(dest + i + 8, &w2, sizeof w2);
    memcpy(dest + i + 12, &w3, sizeof w3);
  }
  for (; length - i >= 4; i += 4) {
    const uint32_t word = Access::Read32(card + i);
    memcpy(dest + i, &word, sizeof word);
  }
  for (; i < length; ++i) dest[i] = Access::Read8(card + i);
}

// Copies `length` bytes from `src` to card memory at `card`, with the same
// accesses in the same order as CopyFromCard, as writes.
template <typename Access>
void CopyToCard(uintptr_t card, const uint8_t* src, uint32_t length) {
  uint32_t i = 0;
  for (; length - i >= 16; i += 16) {
    uint32_t w[4];
    memcpy(w, src + i, sizeof w);
    Access::Write32(card + i, w[0]);
    Access::Write32(card + i + 4, w[1]);
    Access::Write32(card + i + 8, w[2]);
    Access::Write32(card + i + 12, w[3]);
  }
  for (; length - i >= 4; i += 4) {
    uint32_t word;
    memcpy(&word, src + i, sizeof word);
    Access::Write32(card + i, word);
  }
  for (; i < length; ++i) Access::Write8(card + i, src[i]);
}

// Whether the `length` card bytes at `card` equal the first `length` bytes of
// `reference`, both read afresh. A length of 4 is one 32-bit card read; a
// length of 1 to 3 reads single bytes in ascending order and stops at the
// first unequal one; a length of 0 reads nothing and counts as equal.
// REQUIRES: length <= 4.
template <typename Access>
bool CardEquals(uintptr_t card, const uint8_t* reference, uint32_t length) {
  if (length == 4) {
    uint32_t expected;
    memcpy(&expected, reference, sizeof expected);
    return Access::Read32(card) == expected;
  }
  for (uint32_t i = 0; i < length; ++i) {
    if (Access::Read8(card + i) != reference[i]) return false;
  }
  return true;
}

}  // namespace kavri::memory

#endif  // KAVRIMOD_SRC_MEMORY_CARD_ACCESS_H_
