// SPDX-License-Identifier: MIT
// The I/O port commands: inport and outport.
#include <stdint.h>

#include <array>
#include <string>

#include "arguments.h"
#include "commands.h"
#include "errors.h"
#include "forced.h"
#include "format.h"
#include "kavrimod.h"
#include "library.h"
#include "little_endian.h"

namespace kavri::tool {
namespace {

// Reads or writes one I/O port of a named device. Each command keeps its arguments as text and
// converts them at the start of Run, ahead of opening the device. OrForce is then given two ways
// to do the work, one through an opened device and one through a control client, and its result
// decides whether the JSON carries "forced".
class InportCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"inport", "Read an I/O port of a device",
                                        "kavri inport NAME PORT [--width 1|2|4] [--force] [--json]"};

  explicit InportCommand(CLI::App* app) : width_(app, "Bytes read: 1, 2 or 4 (default 1)") {
    AddName(app, &name_);
    // CLI11 keeps a reference to port_ and fills it while parsing, so the command object must stay
    // where it is after construction.
    app->add_option("PORT", port_, "Port number, 0 to 0xffff")->required();
    AddForce(app, &force_);
  }

  int Run(const Output& out) override {
    const std::string name = DeviceName("NAME", name_);
    // The range handed to U32 is what makes the cast harmless: on its own, the cast would turn
    // 0x10000 into port 0.
    const auto port = static_cast<uint16_t>(U32("PORT", port_, kU16Range));
    const uint32_t width = width_.Get().value_or(1);

    // Declared outside the lambdas because both capture it by reference and leave their result in
    // it for the output below.
    uint32_t value = 0;
    const bool forced = OrForce(
        force_, out, name,
        [&] {
          OpenDevice device(name);
          // Four bytes hold the widest read; FromLittleEndian is told the width, so a narrower
          // read uses just the leading bytes.
          std::array<uint8_t, 4> data{};
          Check("read port " + Hex(port) + " of " + name, KavriReadPort(device.handle(), port, width, data.data()));
          device.Close();
          value = FromLittleEndian(data.data(), width);
          return kExitSuccess;
        },
        [&](sim::ControlClient& control) { value = PeekPort(control, name, port, width); });
    Json json = {{"device", name}, {"port", port}, {"width", width}, {"value", value}};
    // The key is present only when true, so a reader of the JSON has to take its absence as false.
    if (forced) json["forced"] = true;
    // Two hex digits stand for one byte, so a width of 2 asks for 4 digits.
    out.Data(Hex(value, static_cast<int>(2 * width)) + "\n", json);
    return kExitSuccess;
  }

 private:
  WidthOption width_;
  std::string name_, port_;
  bool force_ = false;
};

class OutportCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"outport", "Write an I/O port of a device",
                                        "kavri outport NAME PORT VALUE [--width 1|2|4] [--force]"};

  explicit OutportCommand(CLI::App* app) : width_(app, "Bytes written: 1, 2 or 4 (default 1)") {
    AddName(app, &name_);
    app->add_option("PORT", port_, "Port number, 0 to 0xffff")->required();
    app->add_option("VALUE", value_, "The value, within the width")->required();
    AddForce(app, &force_);
  }

  int Run(const Output& out) override {
    const std::string name = DeviceName("NAME", name_);
    const auto port = static_cast<uint16_t>(U32("PORT", port_, kU16Range));
    const uint32_t width = width_.Get().value_or(1);
    // The width must be known first, since it sets the range: 255 lies within one byte, 256 does
    // not.
    const uint32_t value = U32("VALUE", value_, UnsignedRangeOfWidth(width));

    const bool forced = OrForce(
        force_, out, name,
        [&] {
          OpenDevice device(name);
          // The bytes sit in a named string so that the pointer passed to KavriWritePort stays
          // valid for the whole call.
          const std::string data = LittleEndian(value, width);
          Check("write port " + Hex(port) + " of " + name, KavriWritePort(device.handle(), port, width, data.data()));
          device.Close();
        },
        [&](sim::ControlClient& control) { PokePort(control, name, port, width, value); });
    Json json = {{"device", name}, {"port", port}, {"width", width}, {"value", value}};
    if (forced) json["forced"] = true;
    // A write is an action, so this goes through Done and --quiet silences it, whereas inport's
    // value goes through Data.
    out.Done("wrote " + Hex(value, static_cast<int>(2 * width)) + " to port " + Hex(port) + " of " + name + "\n", json);
    return kExitSuccess;
  }

 private:
  WidthOption width_;
  std::string name_, port_, value_;
  bool force_ = false;
};

}  // namespace

void AddPortCommands(CommandLine& command_line) {
  command_line.Add<InportCommand>();
  command_line.Add<OutportCommand>();
}

}  // namespace kavri::tool
