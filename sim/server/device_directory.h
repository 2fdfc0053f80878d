// SPDX-License-Identifier: MIT
// The device directory: where the simulator's endpoints live. Where it is
// and whether it may be trusted is decided in transport/device_directory.h.
#ifndef KAVRIMOD_SIM_SERVER_DEVICE_DIRECTORY_H_
#define KAVRIMOD_SIM_SERVER_DEVICE_DIRECTORY_H_

#include <string>

#include "driver/unique_fd.h"
#include "transport/device_directory.h"

namespace kavri::sim {

using device_directory::kEndpointNames;
// The file whose lock a serving simulator holds; it stays behind, empty.
inline constexpr const char* kLockName = "kavrimod.lock";

// Makes `path` ready to serve in: creates it with mode 0700 when it is
// missing (its parent must exist), and refuses (std::runtime_error with the
// one-line message "device directory PATH is REASON", REASON from
// device_directory::Reason) a path that may not be trusted. Then takes the
// directory's lock and returns it; held, it keeps every other simulator out
// of the directory. Refuses when another simulator holds it.
UniqueFd PrepareDeviceDirectory(const std::string& path);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_DEVICE_DIRECTORY_H_
