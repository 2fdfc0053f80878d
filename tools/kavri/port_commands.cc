// The I/O port commands: inport and outport.
#include <stdint.h>

#include <array>
#include <string>

#include "arguments.h"
#include "commands.h"
#include "errors.h"
#include "format.h"
#include "kavrimod.h"
#include "library.h"
#include "little_endian.h"

namespace kavri::tool {
namespace {

class InportCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"inport", "Read an I/O port of a device",
                                        "kavri inport NAME PORT [--width 1|2|4] [--json]"};

  explicit InportCommand(CLI::App* app) : width_(app, "Bytes read: 1, 2 or 4 (default 1)") {
    AddName(app, &name_);
    app->add_option("PORT", port_, "Port number, 0 to 0xffff")->required();
  }

  int Run(const Output& out) override {
    const std::string name = DeviceName("NAME", name_);
    const auto port = static_cast<uint16_t>(U32("PORT", port_, kU16Range));
    const uint32_t width = width_.Get().value_or(1);

    OpenDevice device(name);
    std::array<uint8_t, 4> data{};
    Check("read port " + Hex(port) + " of " + name, KavriReadPort(device.handle(), port, width, data.data()));
    device.Close();
    const uint32_t value = FromLittleEndian(data.data(), width);
    out.Data(Hex(value, static_cast<int>(2 * width)) + "\n",
             {{"device", name}, {"port", port}, {"width", width}, {"value", value}});
    return kExitSuccess;
  }

 private:
  WidthOption width_;
  std::string name_, port_;
};

class OutportCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"outport", "Write an I/O port of a device",
                                        "kavri outport NAME PORT VALUE [--width 1|2|4]"};

  explicit OutportCommand(CLI::App* app) : width_(app, "Bytes written: 1, 2 or 4 (default 1)") {
    AddName(app, &name_);
    app->add_option("PORT", port_, "Port number, 0 to 0xffff")->required();
    app->add_option("VALUE", value_, "The value, within the width")->required();
  }

  int Run(const Output& out) override {
    const std::string name = DeviceName("NAME", name_);
    const auto port = static_cast<uint16_t>(U32("PORT", port_, kU16Range));
    const uint32_t width = width_.Get().value_or(1);
    const uint32_t value = U32("VALUE", value_, UnsignedRangeOfWidth(width));

    OpenDevice device(name);
    const std::string data = LittleEndian(value, width);
    Check("write port " + Hex(port) + " of " + name, KavriWritePort(device.handle(), port, width, data.data()));
    device.Close();
    out.Done("wrote " + Hex(value, static_cast<int>(2 * width)) + " to port " + Hex(port) + " of " + name + "\n",
             {{"device", name}, {"port", port}, {"width", width}, {"value", value}});
    return kExitSuccess;
  }

 private:
  WidthOption width_;
  std::string name_, port_, value_;
};

}  // namespace

void AddPortCommands(CommandLine& command_line) {
  command_line.Add<InportCommand>();
  command_line.Add<OutportCommand>();
}

}  // namespace kavri::tool
