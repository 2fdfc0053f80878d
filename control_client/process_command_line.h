// SPDX-License-Identifier: MIT
// The command line of a local process, as the simulator's state and kavri's
// messages show who holds a device.
#ifndef KAVRIMOD_CONTROL_CLIENT_PROCESS_COMMAND_LINE_H_
#define KAVRIMOD_CONTROL_CLIENT_PROCESS_COMMAND_LINE_H_

#include <stdint.h>

#include <string>

namespace kavri::sim {

// The arguments of process `pid` joined by spaces (/proc/PID/cmdline), ""
// when the process is gone or not ours to see.
std::string ProcessCommand(uint32_t pid);

}  // namespace kavri::sim

#endif  // KAVRIMOD_CONTROL_CLIENT_PROCESS_COMMAND_LINE_H_
