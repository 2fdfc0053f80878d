// kavri's way past a device that another process holds open: with --force,
// read, write, inport and outport go through the control channel of a local
// simulator, as a hardware debugger would (the opening and its owner stay as
// they are).
#ifndef KAVRIMOD_TOOLS_KAVRI_FORCED_H_
#define KAVRIMOD_TOOLS_KAVRI_FORCED_H_

#include <stdint.h>

#include <string>

#include "commands.h"

namespace kavri::tool {

// Each runs the command through the library; when `force` is set and the
// open is refused because another process holds the device (status 15), it
// says so on stderr and carries out the access through the control channel
// of the simulator in the device directory instead.
int RunReadOrForce(const ReadArgs& args, bool force);
int RunWriteOrForce(const WriteArgs& args, bool force);
int RunInportOrForce(const std::string& name, uint16_t port, uint32_t width, bool force);
int RunOutportOrForce(const std::string& name, uint16_t port, uint32_t width, uint32_t value, bool force);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_FORCED_H_
