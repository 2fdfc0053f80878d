// SPDX-License-Identifier: MIT
// kavri's commands, one file per group. Each command owns its options and its
// run (command_line.h); a command that needs an open device opens it, acts and
// closes it within the one run.
#ifndef KAVRIMOD_TOOLS_KAVRI_COMMANDS_H_
#define KAVRIMOD_TOOLS_KAVRI_COMMANDS_H_

#include "command_line.h"
#include "output.h"

namespace kavri::tool {

// list, register, discard, rename, control (device_commands.cc).
void AddDeviceCommands(CommandLine& command_line);
// read, write, wait (memory_commands.cc).
void AddMemoryCommands(CommandLine& command_line);
// inport, outport (port_commands.cc).
void AddPortCommands(CommandLine& command_line);
// trace level, trace flush, trace dump (trace_commands.cc).
void AddTraceCommands(CommandLine& command_line);
// version, error, doctor, demo (info_commands.cc).
void AddInfoCommands(CommandLine& command_line);
// top, monitor: live views of a running simulator (view_commands.cc).
void AddViewCommands(CommandLine& command_line);

// The tool's and the library's versions, and with `ask_driver` the driver's
// too (`kavri version`; `kavri --version` asks no driver). Returns the exit
// status; throws a ToolFailure when the driver cannot be asked.
int PrintVersions(const Output& out, bool ask_driver);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_COMMANDS_H_
