// SPDX-License-Identifier: MIT
// The device commands: list, register, discard, rename and control.
#include <stdint.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "errors.h"
#include "format.h"
#include "kavrimod.h"
#include "library.h"
#include "snapshot.h"

namespace kavri::tool {
namespace {

// The snapshot comes from the driver or from a file, and past that point both take the same path,
// so a saved table is decoded and shown just as a live one.
class ListCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"list", "Show the driver's device table",
                                        "kavri list [--json] [--save FILE | --from FILE]"};

  explicit ListCommand(CLI::App* app) {
    // Kept in a variable so that --from can name it in excludes() below. CLI11 then refuses a
    // command line that gives both, so Run never has to choose between them.
    CLI::Option* save =
        app->add_option("--save", save_path_, "Also write the raw 1874-byte snapshot to FILE")->type_name("FILE");
    app->add_option("--from", from_path_, "Show a snapshot saved with --save; needs no driver")
        ->type_name("FILE")
        ->excludes(save);
  }

  int Run(const Output& out) override {
    const Snapshot snapshot = from_path_.empty() ? TakeSnapshot() : LoadSnapshot(from_path_);
    // Saved before the table is decoded, so the file gets the snapshot itself and not the listing
    // made from it.
    if (!save_path_.empty()) SaveSnapshot(snapshot, save_path_);
    const SnapshotListing listing = ReadSnapshot(snapshot);
    if (!out.json()) {
      // Warnings go to standard error, which leaves standard output with nothing but the table for
      // a script to read.
      for (const std::string& warning : listing.warnings) std::cerr << "kavri: list: " << warning << "\n";
    }
    out.Data(listing.rows.empty() ? "no devices registered\n" : SnapshotListingText(listing),
             SnapshotListingJson(listing));
    return kExitSuccess;
  }

 private:
  std::string save_path_;  // empty: do not save
  std::string from_path_;  // empty: take a snapshot from the driver
};

// Options are held as text and converted in Run, where each conversion is given the option's name.
// The driver is called only after the last value has been converted.
class RegisterCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"register", "Register a device with its resources",
                                        "kavri register NAME --phys ADDR --size SIZE [--irq N] [--port P]..."};

  explicit RegisterCommand(CLI::App* app) {
    AddName(app, &name_);
    app->add_option("--phys", phys_, "Physical address of the card's memory")->required()->type_name("ADDR");
    app->add_option("--size", size_, "Size of the card's memory (may end in K or M)")->required()->type_name("SIZE");
    app->add_option("--irq", irq_, "Interrupt line, 0 to 65535 (default 0)")->type_name("N");
    // CLI11 lets a vector option take several values in a row. Without allow_extra_args(false),
    // `--port 0x300 CARD` would take CARD as a second port and leave NAME missing.
    app->add_option("--port", ports_, "An I/O port, 1 to 0xffff; give --port once per port (at most 32)")
        ->type_name("P")
        ->allow_extra_args(false);
  }

  int Run(const Output& out) override {
    const std::string name = DeviceName("NAME", name_);
    const uint32_t phys_addr = U32("--phys", phys_);
    const uint32_t mem_size = U32("--size", size_, kSizeRange);
    // Without --irq the optional is empty and the line is 0. A given value is held to 16 bits by
    // the range before the cast narrows it.
    const auto irq = static_cast<uint16_t>(irq_ ? U32("--irq", *irq_, kU16Range) : 0);
    std::vector<uint32_t> ports;
    for (const std::string& port : ports_) {
      if (port == "0") throw UsageError("--port \"0\": port 0 ends the driver's port list and cannot be registered");
      ports.push_back(U32("--port", port, kU16Range));
    }
    // The driver's list ends at a 0, so the terminator goes on a copy and `ports` stays as given
    // for the text and the JSON. Ports 0x300 and 0x301 become {0x300, 0x301, 0}; no --port at all
    // becomes {0}, so data() still points at a terminator.
    std::vector<uint32_t> list = ports;
    list.push_back(0);
    Check("register " + name, KavriRegisterDevice(name.c_str(), phys_addr, mem_size, irq, list.data()));
    out.Done("registered " + name + ": phys " + Hex(phys_addr, 8) + ", size " + SizeText(mem_size) + ", irq " +
                 std::to_string(irq) + ", ports " + PortsText(ports) + "\n",
             {{"device", name}, {"phys_addr", phys_addr}, {"mem_size", mem_size}, {"irq", irq}, {"ports", ports}});
    return kExitSuccess;
  }

 private:
  std::string name_, phys_, size_;
  std::optional<std::string> irq_;
  std::vector<std::string> ports_;
};

// Works by name alone: no handle is needed, so the device is not opened first.
class DiscardCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"discard", "Remove a device from the driver's table", "kavri discard NAME"};

  explicit DiscardCommand(CLI::App* app) { AddName(app, &name_); }

  int Run(const Output& out) override {
    const std::string name = DeviceName("NAME", name_);
    Check("discard " + name, KavriDiscardDevice(name.c_str()));
    out.Done("discarded " + name + "\n", {{"device", name}});
    return kExitSuccess;
  }

 private:
  std::string name_;
};

class RenameCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"rename", "Give a device a new name", "kavri rename NAME NEW"};

  explicit RenameCommand(CLI::App* app) {
    AddName(app, &name_);
    app->add_option("NEW", new_name_, "The new name (at most 8 characters)")->required();
  }

  int Run(const Output& out) override {
    const std::string name = DeviceName("NAME", name_);
    // Both names are converted before the driver is asked, so the table is untouched while either
    // is still in doubt.
    const std::string new_name = DeviceName("NEW", new_name_);
    Check("rename " + name, KavriRenameDevice(name.c_str(), new_name.c_str()));
    out.Done("renamed " + name + " to " + new_name + "\n", {{"device", name}, {"new_name", new_name}});
    return kExitSuccess;
  }

 private:
  std::string name_, new_name_;
};

// Unlike the other commands here, this one needs a handle, so it opens the device for the length
// of one run.
class ControlCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"control", "Pass a control value to a device", "kavri control NAME VALUE"};

  explicit ControlCommand(CLI::App* app) {
    AddName(app, &name_);
    app->add_option("VALUE", value_, "Control value, a signed 32-bit number")->required();
  }

  int Run(const Output& out) override {
    const std::string name = DeviceName("NAME", name_);
    // Converted before the device is opened, so a VALUE that is not a number costs no opening.
    const int32_t value = I32("VALUE", value_);
    OpenDevice device(name);
    Check("control " + name, KavriControlDevice(device.handle(), value));
    // Closed by an explicit call ahead of Done, so the success line is printed only once the
    // closing has returned.
    device.Close();
    out.Done("passed control value " + std::to_string(value) + " to " + name + "\n",
             {{"device", name}, {"value", value}});
    return kExitSuccess;
  }

 private:
  std::string name_, value_;
};

}  // namespace

// The command classes sit in the unnamed namespace and cannot be named outside this file, so a new
// one reaches the tool only by being added here.
void AddDeviceCommands(CommandLine& command_line) {
  command_line.Add<ListCommand>();
  command_line.Add<RegisterCommand>();
  command_line.Add<DiscardCommand>();
  command_line.Add<RenameCommand>();
  command_line.Add<ControlCommand>();
}

}  // namespace kavri::tool
