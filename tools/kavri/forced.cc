// SPDX-License-Identifier: MIT
#include "forced.h"

#include <iostream>
#include <stdexcept>

#include "errors.h"
#include "format.h"
#include "kavrimod.h"
#include "library.h"
#include "numbers.h"
#include "transport/device_directory.h"

namespace kavri::tool {

// Lets a command fall back from the library to the simulator's control channel when another
// process holds the device. OrForce runs the normal path first and turns to the forced one only
// after an access error with a known holder. The forced callback then uses the peek and poke
// functions, which send JSON requests over the ControlClient that OrForce opened.
void AddForce(CLI::App* command, bool* force) {
  command->add_flag("--force", *force,
                    "When another process holds the device, go through the control channel of the local simulator");
}

bool OrForce(bool force, const Output& out, const std::string& name, const std::function<void()>& normal,
             const std::function<void(sim::ControlClient&)>& forced) {
  std::string holder;
  try {
    normal();
    return false;
  } catch (const ToolFailure& failure) {
    // Other failures, and an access error without --force, leave unchanged, so the command keeps
    // its original message and exit status.
    if (!force || failure.library_status() != KAVRI_STATUS_DEVICE_ACCESS_ERROR) throw;
    holder = HolderOf(name);
    // With no other process shown as holder, the refusal has another cause and the original
    // failure stands.
    if (holder.empty()) throw;
  }
  const std::string dir = device_directory::Find().path;
  if (!out.json() && !out.quiet()) {
    std::cerr << "kavri: " << name << " is " << holder << "; going through the control channel of the simulator in "
              << dir << "\n";
  }
  try {
    sim::ControlClient control(dir);
    forced(control);
    return true;
  } catch (const std::runtime_error& e) {
    // ToolFailure is itself a runtime_error, so it is passed on here before the wrapping below
    // could replace its status and message.
    if (dynamic_cast<const ToolFailure*>(&e) != nullptr) throw;
    throw ToolFailure::OfStatus(KAVRI_STATUS_DEVICE_ACCESS_ERROR, std::string("kavri: --force: ") + e.what());
  }
}

std::string PeekMemory(sim::ControlClient& control, const std::string& name, uint32_t offset, uint32_t length) {
  const nlohmann::json reply =
      control.Expect({{"op", "peek"}, {"device", name}, {"offset", offset}, {"length", length}});
  const std::string hex = reply.at("hex").get<std::string>();
  const std::string bytes = hex.empty() ? "" : ParseHexBytes("the simulator's reply", hex);
  // Callers copy the result into buffers sized for the request, so a short or long reply is
  // refused.
  if (bytes.size() != length) {
    throw std::runtime_error("the simulator sent " + std::to_string(bytes.size()) + " bytes for " +
                             std::to_string(length));
  }
  return bytes;
}

void PokeMemory(sim::ControlClient& control, const std::string& name, uint32_t offset, const std::string& bytes) {
  std::string hex;
  // Hex gives "0x0f" for byte 15, and substr(2) leaves "0f". The unsigned char keeps bytes from
  // 0x80 up from being sign-extended.
  for (unsigned char c : bytes) hex += Hex(c, 2).substr(2);
  control.Expect({{"op", "poke"}, {"device", name}, {"offset", offset}, {"hex", hex}});
}

uint32_t PeekPort(sim::ControlClient& control, const std::string& name, uint16_t port, uint32_t width) {
  const nlohmann::json reply = control.Expect({{"op", "port"}, {"device", name}, {"port", port}, {"width", width}});
  return reply.at("value").get<uint32_t>();
}

// Uses the same "port" operation as PeekPort; the "value" field is what sets a write apart.
void PokePort(sim::ControlClient& control, const std::string& name, uint16_t port, uint32_t width, uint32_t value) {
  control.Expect({{"op", "port"}, {"device", name}, {"port", port}, {"width", width}, {"value", value}});
}

}  // namespace kavri::tool
