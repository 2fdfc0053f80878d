// SPDX-License-Identifier: MIT
// Little-endian fields at any byte offset, the bounded text copy and the
// device name field: the building blocks of every request and reply.
//
// Requests and replies are byte-packed, so most fields lie at odd offsets.
// Every load and store here goes byte by byte; nothing casts a byte buffer to
// a wider type.
#ifndef KAVRIMOD_PROTOCOL_WIRE_FORMAT_H_
#define KAVRIMOD_PROTOCOL_WIRE_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

namespace kavri::wire {

inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline int32_t LoadS32(const uint8_t* p) { return static_cast<int32_t>(Load32(p)); }

// Copies `text` up to its terminating zero into exactly `n` bytes of `dest`,
// padding with zero bytes. A text of n or more characters fills all n bytes
// and leaves no terminating zero. Reads no byte of `text` past its zero or
// past the n-th.
inline void BoundedCopy(uint8_t* dest, const char* text, size_t n) {
  size_t i = 0;
  for (; i < n && text[i] != '\0'; ++i) dest[i] = static_cast<uint8_t>(text[i]);
  for (; i < n; ++i) dest[i] = 0;
}

// The 9-byte form in which a device name travels: its first 8 characters at
// most, then zero bytes up to and including byte 8.
inline constexpr size_t kNameFieldSize = 9;
inline constexpr size_t kNameLength = kNameFieldSize - 1;

// Reads no byte of `name` past its zero or past the 8th: a name of 8 or more
// characters needs no terminating zero.
inline void StoreNameField(uint8_t* dest, const char* name) {
  BoundedCopy(dest, name, kNameLength);
  dest[kNameLength] = 0;
}

}  // namespace kavri::wire

#endif  // KAVRIMOD_PROTOCOL_WIRE_FORMAT_H_
