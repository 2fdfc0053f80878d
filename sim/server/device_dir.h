// The device directory: where the simulator's endpoints live.
#ifndef KAVRIMOD_SIM_SERVER_DEVICE_DIR_H_
#define KAVRIMOD_SIM_SERVER_DEVICE_DIR_H_

#include <string>

#include "driver/unique_fd.h"

namespace kavri::sim {

// The endpoint names, one per platform family's device path.
inline constexpr const char* kEndpointNames[] = {"kavrimod", "kavrimod.vxd"};
// The file whose lock a serving simulator holds; it stays behind, empty.
inline constexpr const char* kLockName = "kavrimod.lock";

// The directory to serve in when none is named: $KAVRIMOD_DEVICE_DIR, else
// $XDG_RUNTIME_DIR/kavrimod, else /tmp/kavrimod-<uid>. Empty values count as
// unset.
std::string DefaultDeviceDir();

// Makes `path` ready to serve in: creates it with mode 0700 when it is
// missing (its parent must exist), and refuses (std::runtime_error with a
// one-line message) a path that is not a directory, is a symbolic link, is
// owned by another user, or is writable by group or others. Then takes the
// directory's lock and returns it; held, it keeps every other simulator out
// of the directory. Refuses when another simulator holds it.
UniqueFd PrepareDeviceDir(const std::string& path);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_DEVICE_DIR_H_
