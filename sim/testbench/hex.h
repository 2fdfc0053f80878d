// SPDX-License-Identifier: MIT
// Bytes as the control channel and the fixtures write them: pairs of hex
// digits, lower case out, either case in.
#ifndef KAVRIMOD_SIM_TESTBENCH_HEX_H_
#define KAVRIMOD_SIM_TESTBENCH_HEX_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace kavri::sim {

std::string HexOf(const uint8_t* data, size_t size);
// Nothing for an odd count of digits or a character that is not one.
std::optional<std::vector<uint8_t>> BytesOfHex(const std::string& text);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_TESTBENCH_HEX_H_
