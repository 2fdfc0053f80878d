// SPDX-License-Identifier: MIT
// kavri's way past a device that another process holds open: with --force,
// read, write, inport and outport go through the control channel of the
// local simulator, as a hardware debugger would (the opening and its owner
// stay as they are).
#ifndef KAVRIMOD_TOOLS_KAVRI_FORCED_H_
#define KAVRIMOD_TOOLS_KAVRI_FORCED_H_

#include <stdint.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "control_client/control_client.h"
#include "output.h"

namespace kavri::tool {

// Adds --force to `command`, read into `*force`.
void AddForce(CLI::App* command, bool* force);

// Runs `normal`, the command through the library. When `force` is set and
// the open is refused because another process holds the device (status
// 15), says so on standard error (but under --json or --quiet) and runs
// `forced` instead with a connection to the control channel of the
// simulator in the device directory. Returns whether `forced` ran. What the
// control channel refuses, or a simulator that cannot be reached, fails
// with status 15 and "kavri: --force: WHY".
bool OrForce(bool force, const Output& out, const std::string& name, const std::function<void()>& normal,
             const std::function<void(sim::ControlClient&)>& forced);

// The accesses a forced command makes, on the named device, whoever holds
// it: bytes of card memory at `offset`, and a port of `width` 1, 2 or 4.
std::string PeekMemory(sim::ControlClient& control, const std::string& name, uint32_t offset, uint32_t length);
void PokeMemory(sim::ControlClient& control, const std::string& name, uint32_t offset, const std::string& bytes);
uint32_t PeekPort(sim::ControlClient& control, const std::string& name, uint16_t port, uint32_t width);
void PokePort(sim::ControlClient& control, const std::string& name, uint16_t port, uint32_t width, uint32_t value);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_FORCED_H_
