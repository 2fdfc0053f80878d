// SPDX-License-Identifier: MIT
// `kavri --simulate`: a command run against a private driver simulator.
//
// The library connects to the driver when it is loaded, before kavri's main
// runs, so a simulator cannot be started from within: kavri runs itself again
// as `kavrimod-sim run -- <kavri> ARGS`, in place of this process, and the
// simulator ends with the command's exit status.
#ifndef KAVRIMOD_TOOLS_KAVRI_SIMULATE_H_
#define KAVRIMOD_TOOLS_KAVRI_SIMULATE_H_

#include <optional>
#include <string>
#include <vector>

namespace kavri::tool {

// kavrimod-sim next to kavri (in `self_dir`), else the first one in the
// directories of `search_path` (a PATH value, may be null); nullopt if none.
std::optional<std::string> FindSimulator(const std::string& self_dir, const char* search_path);

// Replaces this process with kavri under kavrimod-sim, with `args` (the
// command line without --simulate). Throws a ToolFailure when the simulator
// cannot be found or run; never returns otherwise.
[[noreturn]] void RerunUnderSimulator(const std::vector<std::string>& args);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_SIMULATE_H_
