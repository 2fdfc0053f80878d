// SPDX-License-Identifier: MIT
// Reply statuses and Win32 errors by name, as the control channel takes
// them: "ILLEGAL_CALL" or 6, "ERROR_INVALID_PARAMETER" or 87.
#ifndef KAVRIMOD_SIM_TESTBENCH_STATUS_NAMES_H_
#define KAVRIMOD_SIM_TESTBENCH_STATUS_NAMES_H_

#include <stdint.h>

#include <optional>
#include <string>

namespace kavri::sim {

// A status of the library's status table by name (as in KAVRI_STATUS_TABLE,
// with or without the KAVRI_STATUS_ prefix) or number; nothing otherwise.
std::optional<int32_t> StatusCode(const std::string& text);
// The status's text from the table ("Illegal call"), or "status N" outside it.
std::string StatusText(int32_t status);

// A Win32 error above 0 by its name in protocol/win32_errors.h, or any
// number above 0; nothing otherwise.
std::optional<uint32_t> Win32ErrorCode(const std::string& text);

// A decimal or 0x-hex number of at most 32 bits; nothing otherwise.
std::optional<uint32_t> NumberOf(const std::string& text);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_TESTBENCH_STATUS_NAMES_H_
