// SPDX-License-Identifier: MIT
// The commands that tell about kavri, the library and the driver: version,
// error, doctor and demo.
#include <stdint.h>

#include <array>
#include <string>

#include "arguments.h"
#include "commands.h"
#include "demo.h"
#include "doctor.h"
#include "errors.h"
#include "format.h"
#include "kavrimod.h"
#include "library.h"

namespace kavri::tool {
namespace {

// Defines the commands that report on kavri and the driver, and registers them with the command
// line. A command's constructor declares its options, and Run later parses the collected text and
// produces the output. The doctor and demo commands hand their work to RunDoctor and RunDemo,
// while version goes through PrintVersions, which can also be called without asking the driver.
class VersionCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"version", "Show the tool's, the library's and the driver's versions",
                                        "kavri version [--json]"};

  explicit VersionCommand(CLI::App*) {}

  int Run(const Output& out) override { return PrintVersions(out, true); }
};

class ErrorCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"error", "Show the name and the text of a status code",
                                        "kavri error CODE [--json]"};

  explicit ErrorCommand(CLI::App* app) {
    // The option is stored as text and parsed only in Run, so I32 decides which number forms are
    // accepted.
    app->add_option("CODE", code_, "A status code (any signed 32-bit number)")->required();
  }

  int Run(const Output& out) override {
    const int32_t code = I32("CODE", code_);
    const char* name = StatusName(code);
    const std::string text = StatusText(code);
    // A status outside the table has no name and shows its text alone; a name without text stands
    // alone; otherwise the line reads "NAME: text".
    std::string line = name == nullptr ? text : text.empty() ? name : std::string(name) + ": " + text;
    out.Data(line + "\n", StatusJson(code));
    return kExitSuccess;
  }

 private:
  std::string code_;
};

class DoctorCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"doctor", "Find out why no driver can be reached", "kavri doctor [--json]"};

  explicit DoctorCommand(CLI::App*) {}

  int Run(const Output& out) override { return RunDoctor(out); }
};

class DemoCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"demo", "Walk the typical client road on a demonstration device",
                                        "kavri demo [--device NAME] [--json]"};

  explicit DemoCommand(CLI::App* app) {
    app->add_option("--device", name_, "Name of the demonstration device (default demo)")->type_name("NAME");
  }

  // DeviceName is applied to the default as well as to a name from the command line, before the
  // demonstration begins.
  int Run(const Output& out) override { return RunDemo(DeviceName("--device", name_), out); }

 private:
  std::string name_ = "demo";
};

}  // namespace

// Builds the text and the JSON side by side, first from compile-time constants. Only with
// ask_driver set does it call the library, so the short form works without a driver.
int PrintVersions(const Output& out, bool ask_driver) {
  std::string text = std::string("kavri ") + KAVRI_TOOL_VERSION + "\nlibrary version " +
                     std::to_string(KAVRI_LIBRARY_VERSION) + " (" + Hex(KAVRI_LIBRARY_VERSION) +
                     "), accepts client versions " + std::to_string(KAVRI_CLIENT_VERSION_MIN) + " to " +
                     std::to_string(KAVRI_CLIENT_VERSION_MAX) + "\n";
  Json json = {{"tool", KAVRI_TOOL_VERSION},
               {"library",
                {{"version", KAVRI_LIBRARY_VERSION},
                 {"client_version_min", KAVRI_CLIENT_VERSION_MIN},
                 {"client_version_max", KAVRI_CLIENT_VERSION_MAX}}}};
  if (!ask_driver) {
    out.Data(text, json);
    return kExitSuccess;
  }
  // One character longer than the length passed and filled with zeros, so a text that uses the
  // full length still ends in a NUL.
  std::array<char, KAVRI_VERSION_TEXT_MAX + 1> version{};
  const int32_t status = KavriCheckVersion(KAVRI_LIBRARY_VERSION, version.data(), KAVRI_VERSION_TEXT_MAX);
  // A version refusal is still an answer from the driver, and its text is shown as on success. For
  // other statuses the buffer is not read.
  const bool has_text = status == KAVRI_STATUS_SUCCESS || status == KAVRI_STATUS_DRIVER_VERSION_ERROR;
  // The text comes from the driver, so its unprintable bytes are escaped before they reach the
  // terminal or the JSON.
  const std::string driver_text = has_text ? PrintableText(version.data()) : "";
  const std::string library = std::to_string(KAVRI_LIBRARY_VERSION);
  if (status == KAVRI_STATUS_SUCCESS) text += "driver accepts library version " + library + "\n";
  if (status == KAVRI_STATUS_DRIVER_VERSION_ERROR) text += "driver refuses library version " + library + "\n";
  if (has_text) text += "driver text: " + driver_text + "\n";
  // With no answer from the driver, "text" is null rather than an empty string, which tells a
  // missing text from an empty one.
  json["driver"] = {{"status", status},
                    {"status_text", StatusText(status)},
                    {"accepts_library", status == KAVRI_STATUS_SUCCESS},
                    {"text", has_text ? Json(driver_text) : Json(nullptr)}};
  // Printed before the status is checked: when the driver cannot be reached or refuses the
  // version, the user still sees the tool and library versions, and Check then makes the command
  // fail.
  out.Data(text, json);
  Check("check version", status);
  return kExitSuccess;
}

void AddInfoCommands(CommandLine& command_line) {
  command_line.Add<VersionCommand>();
  command_line.Add<ErrorCommand>();
  command_line.Add<DoctorCommand>();
  command_line.Add<DemoCommand>();
}

}  // namespace kavri::tool
