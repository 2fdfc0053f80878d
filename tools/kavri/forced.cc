#include "forced.h"

#include <functional>
#include <iostream>
#include <vector>

#include "control/control_client.h"
#include "errors.h"
#include "format.h"
#include "kavrimod.h"
#include "library.h"
#include "transport/device_directory.h"

namespace kavri::tool {

namespace {

// Runs `normal`; on a refused open of a device another process holds, and
// with `force`, runs `forced` with a control connection instead.
int OrForce(bool force, const std::string& name, const std::function<int()>& normal,
            const std::function<int(sim::ControlClient&)>& forced) {
  try {
    return normal();
  } catch (const ToolFailure& failure) {
    if (!force || failure.exit_status() != KAVRI_STATUS_DEVICE_ACCESS_ERROR) throw;
    const std::string holder = HolderOf(name);
    if (holder.empty()) throw;
    const std::string dir = device_directory::Find().path;
    std::cerr << "kavri: " << name << " is " << holder << "; going through the control channel of the simulator in "
              << dir << "\n";
    try {
      sim::ControlClient control(dir);
      return forced(control);
    } catch (const std::runtime_error& e) {
      throw ToolFailure(KAVRI_STATUS_DEVICE_ACCESS_ERROR, std::string("kavri: --force: ") + e.what());
    }
  }
}

}  // namespace

int RunReadOrForce(const ReadArgs& args, bool force) {
  return OrForce(
      force, args.name, [&] { return RunRead(args); },
      [&](sim::ControlClient& control) {
        const uint32_t length = args.width != 0 ? args.width : args.length;
        const nlohmann::json reply =
            control.Expect({{"op", "peek"}, {"device", args.name}, {"offset", args.offset}, {"length", length}});
        const std::string hex = reply.at("hex").get<std::string>();
        std::vector<uint8_t> data;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
          data.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        PrintRead(args, data);
        return kExitSuccess;
      });
}

int RunWriteOrForce(const WriteArgs& args, bool force) {
  return OrForce(
      force, args.name, [&] { return RunWrite(args); },
      [&](sim::ControlClient& control) {
        std::string hex;
        for (unsigned char c : args.bytes) hex += Hex(c, 2).substr(2);
        control.Expect({{"op", "poke"}, {"device", args.name}, {"offset", args.offset}, {"hex", hex}});
        std::cout << "wrote " << args.bytes.size() << (args.bytes.size() == 1 ? " byte" : " bytes") << " at offset "
                  << Hex(args.offset) << " of " << args.name << "\n";
        return kExitSuccess;
      });
}

int RunInportOrForce(const std::string& name, uint16_t port, uint32_t width, bool force) {
  return OrForce(
      force, name, [&] { return RunInport(name, port, width); },
      [&](sim::ControlClient& control) {
        const nlohmann::json reply =
            control.Expect({{"op", "port"}, {"device", name}, {"port", port}, {"width", width}});
        std::cout << Hex(reply.at("value").get<uint32_t>(), static_cast<int>(2 * width)) << "\n";
        return kExitSuccess;
      });
}

int RunOutportOrForce(const std::string& name, uint16_t port, uint32_t width, uint32_t value, bool force) {
  return OrForce(
      force, name, [&] { return RunOutport(name, port, width, value); },
      [&](sim::ControlClient& control) {
        control.Expect({{"op", "port"}, {"device", name}, {"port", port}, {"width", width}, {"value", value}});
        std::cout << "wrote " << Hex(value, static_cast<int>(2 * width)) << " to port " << Hex(port) << " of " << name
                  << "\n";
        return kExitSuccess;
      });
}

}  // namespace kavri::tool
