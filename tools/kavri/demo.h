// SPDX-License-Identifier: MIT
// `kavri demo`: the typical client road, walked step by step on a
// demonstration device that the demo registers and discards again.
#ifndef KAVRIMOD_TOOLS_KAVRI_DEMO_H_
#define KAVRIMOD_TOOLS_KAVRI_DEMO_H_

#include <string>

#include "output.h"

namespace kavri::tool {

// Prints one line per step with its status and text. A failed step ends the
// road; what the demo had set up (an opening, the registration) is undone
// before it returns. Returns 0 when every step succeeded; otherwise throws a
// ToolFailure with the first failed step's status.
// Under --json the steps come out as one document; under --quiet only a
// failed step is printed.
int RunDemo(const std::string& device_name, const Output& out);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_DEMO_H_
