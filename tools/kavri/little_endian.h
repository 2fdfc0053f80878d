// SPDX-License-Identifier: MIT
// Values in card memory and at ports are little-endian, whatever the host.
#ifndef KAVRIMOD_TOOLS_KAVRI_LITTLE_ENDIAN_H_
#define KAVRIMOD_TOOLS_KAVRI_LITTLE_ENDIAN_H_

#include <stdint.h>

#include <string>

namespace kavri::tool {

// The low `width` bytes of `value`, least significant first.
inline std::string LittleEndian(uint32_t value, uint32_t width) {
  std::string bytes;
  for (uint32_t i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

// The value of `width` bytes at `bytes`, least significant first.
inline uint32_t FromLittleEndian(const uint8_t* bytes, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_LITTLE_ENDIAN_H_
