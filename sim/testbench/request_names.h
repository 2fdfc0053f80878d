// SPDX-License-Identifier: MIT
// The driver's requests as the control channel and the fixtures name them:
// by the driver's own request names (Driver::RequestName), or by code.
#ifndef KAVRIMOD_SIM_TESTBENCH_REQUEST_NAMES_H_
#define KAVRIMOD_SIM_TESTBENCH_REQUEST_NAMES_H_

#include <stdint.h>

#include <optional>
#include <string>

namespace kavri::sim {

// The code of the request named `text`: one of the 15 names, as records
// write them ("get_physical_memory"), with '-' taken for '_' as on a command
// line ("get-physical-memory"); or the code itself in decimal or 0x hex
// when it is one of the 15. Nothing for any other text.
std::optional<uint32_t> RequestCode(const std::string& text);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_TESTBENCH_REQUEST_NAMES_H_
