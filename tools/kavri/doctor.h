// SPDX-License-Identifier: MIT
// `kavri doctor`: finds out why kavri cannot reach a driver.
#ifndef KAVRIMOD_TOOLS_KAVRI_DOCTOR_H_
#define KAVRIMOD_TOOLS_KAVRI_DOCTOR_H_

#include "output.h"

namespace kavri::tool {

// Checks, in order, that the library is loaded, that the device directory
// and the driver endpoint in it are there and usable, that the library is
// connected and that the version handshake passes. Prints one line a check
// and stops at the first failure, with its status text and how to mend it.
// Under --json the checks come out as one document {"checks": [...],
// "passed": ...}; under --quiet only a failed check is printed. Returns 0
// when every check passes; throws a ToolFailure otherwise.
int RunDoctor(const Output& out);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_DOCTOR_H_
