// kavri: the command-line tool for the cards that the Kavrimod driver serves.
// This file holds the command line: the commands, their options and usage,
// and the reading of their arguments; commands.h, demo.h and doctor.h act.
#include <stdint.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "demo.h"
#include "doctor.h"
#include "errors.h"
#include "forced.h"
#include "kavrimod.h"
#include "numbers.h"
#include "simulate.h"

namespace kavri::tool {
namespace {

constexpr char kExitStatuses[] = R"(Exit status:
  0        success
  1 to 21  the library's status code (3: a wait timed out, 10: no driver, 13: unknown device, ...)
  64       usage error: a bad number, an unknown command or option, a missing argument
  65       a saved snapshot that is not exactly 1874 bytes
  66       a file to read cannot be opened or read
  69       --simulate cannot find or run kavrimod-sim
  70       an internal error of kavri
  73       a file to write cannot be written
  74       the output could not be written
  100      a driver status outside 0 to 21
  125      --simulate: kavrimod-sim could not start its simulator

Numbers: 0x... is hex, otherwise decimal; a leading zero is refused (not read
as octal); a value outside its field's range is refused. Sizes may end in K
(x1024) or M (x1048576).)";

constexpr uint32_t kDefaultDumpLength = 64;
// A time-out in milliseconds; KAVRI_INFINITE itself is what no --timeout means.
constexpr NumberRange kTimeoutRange{0, KAVRI_INFINITE - 1, false};

// The usage line of each command, shown by --help and after a usage error.
class UsageFormatter : public CLI::Formatter {
 public:
  void Set(const CLI::App* app, std::string usage) { usages_[app] = std::move(usage); }
  const std::string& Of(const CLI::App* app) const { return usages_.at(app); }

  std::string make_usage(const CLI::App* app, std::string) const override { return "usage: " + Of(app) + "\n"; }

 private:
  std::map<const CLI::App*, std::string> usages_;
};

// Device names travel as their first 8 characters, so a longer name would
// quietly stand for another; kavri refuses it instead.
std::string DeviceName(const std::string& what, const std::string& text) {
  if (text.empty()) throw UsageError(what + " is empty");
  if (text.size() > 8) {
    throw UsageError(what + " \"" + text + "\" is longer than 8 characters, the most a device name can have");
  }
  return text;
}

uint32_t Width(const std::string& text) {
  const auto width = static_cast<uint32_t>(ParseField("--width", text, kU32Range));
  if (width != 1 && width != 2 && width != 4) throw UsageError("--width \"" + text + "\" must be 1, 2 or 4");
  return width;
}

uint32_t U32(const std::string& what, const std::string& text, const NumberRange& range = kU32Range) {
  return static_cast<uint32_t>(ParseField(what, text, range));
}

int32_t I32(const std::string& what, const std::string& text) {
  return static_cast<int32_t>(ParseField(what, text, kI32Range));
}

// The command line and what each command does with it.
class CommandLine {
 public:
  CommandLine() : app_("kavri: manage the add-in cards served by the Kavrimod driver", "kavri") {
    formatter_ = std::make_shared<UsageFormatter>();
    formatter_->label("Subcommands", "Commands");
    app_.formatter(formatter_);
    app_.fallthrough();
    app_.require_subcommand(1);
    app_.footer(kExitStatuses);
    app_.add_flag("--simulate", simulate_,
                  "Run the command against a private driver simulator (kavrimod-sim run), started for it");
    formatter_->Set(&app_, "kavri [--simulate] COMMAND [ARGS...]   (kavri COMMAND --help for a command's usage)");
    AddDeviceCommands();
    AddMemoryCommands();
    AddPortCommands();
    AddTraceCommands();
    AddInfoCommands();
    PlainPositionals(&app_);
  }

  // Parses argv and runs the command; returns the exit status.
  int Run(int argc, char** argv) {
    try {
      app_.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      std::cout << Deepest()->help();
      return kExitSuccess;
    } catch (const CLI::ParseError& e) {
      return UsageFailure(ParseErrorText(e));
    }
    const CLI::App* command = Deepest();
    try {
      if (simulate_) RerunUnderSimulator(ArgsWithoutSimulate(argc, argv));
      return actions_.at(command)();
    } catch (const UsageError& e) {
      return UsageFailure(e.what());
    }
  }

 private:
  // Every argument is text until kavri reads it, so help shows no type for positionals.
  static void PlainPositionals(CLI::App* app) {
    for (CLI::Option* option : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      option->type_name("");
    }
    for (CLI::App* sub : app->get_subcommands({})) PlainPositionals(sub);
  }

  // The command being run: the last subcommand parsed, however deep.
  const CLI::App* Deepest() const {
    const CLI::App* app = &app_;
    for (;;) {
      const auto subs = app->get_subcommands();
      if (subs.empty()) return app;
      app = subs.back();
    }
  }

  // CLI11's words for a failed parse, except that a command group (kavri
  // itself, or trace) given a word that is none of its commands says so.
  std::string ParseErrorText(const CLI::ParseError& e) const {
    const CLI::App* command = Deepest();
    const bool group = !command->get_subcommands({}).empty();
    if (group && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      const std::vector<std::string> rest = app_.remaining(true);
      return rest.empty() ? "a command is required" : "unknown command \"" + rest.front() + "\"";
    }
    return e.what();
  }

  int UsageFailure(const std::string& message) const {
    const CLI::App* command = Deepest();
    std::string prefix = "kavri: ";
    if (command != &app_) prefix += command->get_parent() != &app_ ? command->get_parent()->get_name() + " " : "";
    if (command != &app_) prefix += command->get_name() + ": ";
    std::cerr << prefix << message << "\nusage: " << formatter_->Of(command) << "\n";
    return kExitUsage;
  }

  static std::vector<std::string> ArgsWithoutSimulate(int argc, char** argv) {
    std::vector<std::string> args;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--") options_end = true;
      if (!options_end && (arg == "--simulate" || arg.rfind("--simulate=", 0) == 0)) continue;
      args.push_back(arg);
    }
    return args;
  }

  CLI::App* Command(CLI::App* parent, const std::string& name, const std::string& description, const std::string& usage,
                    std::function<int()> action = {}) {
    CLI::App* command = parent->add_subcommand(name, description);
    command->fallthrough();
    formatter_->Set(command, usage);
    if (action) actions_[command] = std::move(action);
    return command;
  }

  CLI::Option* AddName(CLI::App* command, std::string* name) {
    return command->add_option("NAME", *name, "Device name (at most 8 characters)")->required();
  }

  void AddDeviceCommands() {
    CLI::App* list = Command(&app_, "list", "Show the driver's device table",
                             "kavri list [--json] [--save FILE | --from FILE]", [this] { return RunList(list_); });
    list->add_flag("--json", list_.json, "Print JSON: fields may be added in later versions, never renamed or removed");
    CLI::Option* save =
        list->add_option("--save", list_.save_path, "Also write the raw 1874-byte snapshot to FILE")->type_name("FILE");
    list->add_option("--from", list_.from_path, "Show a snapshot saved with --save; needs no driver")
        ->type_name("FILE")
        ->excludes(save);

    CLI::App* reg =
        Command(&app_, "register", "Register a device with its resources",
                "kavri register NAME --phys ADDR --size SIZE [--irq N] [--port P]...", [this] {
                  RegisterArgs args;
                  args.name = DeviceName("NAME", name_);
                  args.phys_addr = U32("--phys", phys_);
                  args.mem_size = U32("--size", size_, kSizeRange);
                  args.irq = static_cast<uint16_t>(irq_ ? U32("--irq", *irq_, kU16Range) : 0);
                  for (const std::string& port : ports_) {
                    if (port == "0") {
                      throw UsageError("--port \"0\": port 0 ends the driver's port list and cannot be registered");
                    }
                    args.ports.push_back(U32("--port", port, kU16Range));
                  }
                  return RunRegister(args);
                });
    AddName(reg, &name_);
    reg->add_option("--phys", phys_, "Physical address of the card's memory")->required()->type_name("ADDR");
    reg->add_option("--size", size_, "Size of the card's memory (may end in K or M)")->required()->type_name("SIZE");
    reg->add_option("--irq", irq_, "Interrupt line, 0 to 65535 (default 0)")->type_name("N");
    reg->add_option("--port", ports_, "An I/O port, 1 to 0xffff; give --port once per port (at most 32)")
        ->type_name("P")
        ->allow_extra_args(false);

    CLI::App* discard = Command(&app_, "discard", "Remove a device from the driver's table", "kavri discard NAME",
                                [this] { return RunDiscard(DeviceName("NAME", name_)); });
    AddName(discard, &name_);

    CLI::App* rename = Command(&app_, "rename", "Give a device a new name", "kavri rename NAME NEW",
                               [this] { return RunRename(DeviceName("NAME", name_), DeviceName("NEW", new_name_)); });
    AddName(rename, &name_);
    rename->add_option("NEW", new_name_, "The new name (at most 8 characters)")->required();

    CLI::App* control = Command(&app_, "control", "Pass a control value to a device", "kavri control NAME VALUE",
                                [this] { return RunControl(DeviceName("NAME", name_), I32("VALUE", value_)); });
    AddName(control, &name_);
    control->add_option("VALUE", value_, "Control value, a signed 32-bit number")->required();
  }

  // --force: past a device another process holds, through a local
  // simulator's control channel.
  void AddForce(CLI::App* command) {
    command->add_flag("--force", force_,
                      "When another process holds the device, go through the control channel of the local simulator");
  }

  void AddMemoryCommands() {
    CLI::App* read = Command(&app_, "read", "Dump card memory, or read one value",
                             "kavri read NAME OFFSET [LENGTH] [--u8 | --u16 | --u32] [--json]", [this] {
                               ReadArgs args;
                               args.name = DeviceName("NAME", name_);
                               args.offset = U32("OFFSET", offset_);
                               args.width = read_u8_ ? 1 : read_u16_ ? 2 : read_u32_ ? 4 : 0;
                               if (args.width != 0 && length_) {
                                 throw UsageError("LENGTH cannot be given with --u8, --u16 or --u32");
                               }
                               args.length = length_ ? U32("LENGTH", *length_, kSizeRange) : kDefaultDumpLength;
                               args.json = json_;
                               return RunReadOrForce(args, force_);
                             });
    AddName(read, &name_);
    AddForce(read);
    read->add_option("OFFSET", offset_, "Offset in the card's memory window")->required();
    read->add_option("LENGTH", length_, "Bytes to dump (default 64; may end in K or M)");
    CLI::Option* u8 = read->add_flag("--u8", read_u8_, "Read one byte");
    CLI::Option* u16 = read->add_flag("--u16", read_u16_, "Read one 16-bit little-endian value");
    CLI::Option* u32 = read->add_flag("--u32", read_u32_, "Read one 32-bit little-endian word, in one access");
    u8->excludes(u16)->excludes(u32);
    u16->excludes(u32);
    read->add_flag("--json", json_, "Print JSON: fields may be added in later versions, never renamed or removed");

    CLI::App* write =
        Command(&app_, "write", "Write bytes or one value to card memory",
                "kavri write NAME OFFSET (HEXBYTES... | --u8 VALUE | --u16 VALUE | --u32 VALUE)", [this] {
                  WriteArgs args;
                  args.name = DeviceName("NAME", name_);
                  args.offset = U32("OFFSET", offset_);
                  const int given =
                      (hex_bytes_.empty() ? 0 : 1) + (write_u8_ ? 1 : 0) + (write_u16_ ? 1 : 0) + (write_u32_ ? 1 : 0);
                  if (given != 1) throw UsageError("give either HEXBYTES or one of --u8, --u16 and --u32");
                  for (const std::string& text : hex_bytes_) args.bytes += ParseHexBytes("HEXBYTES", text);
                  const std::pair<const std::optional<std::string>*, uint32_t> values[] = {
                      {&write_u8_, 1}, {&write_u16_, 2}, {&write_u32_, 4}};
                  for (const auto& [text, width] : values) {
                    if (!*text) continue;
                    const uint32_t value = U32("--u" + std::to_string(8 * width), **text, UnsignedRangeOfWidth(width));
                    for (uint32_t i = 0; i < width; ++i)
                      args.bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
                  }
                  return RunWriteOrForce(args, force_);
                });
    AddName(write, &name_);
    AddForce(write);
    write->add_option("OFFSET", offset_, "Offset in the card's memory window")->required();
    write->add_option("HEXBYTES", hex_bytes_, "Bytes to write, as pairs of hex digits (deadbeef)");
    write->add_option("--u8", write_u8_, "Write one byte")->type_name("VALUE");
    write->add_option("--u16", write_u16_, "Write one 16-bit value, little-endian")->type_name("VALUE");
    write->add_option("--u32", write_u32_, "Write one 32-bit word, little-endian, in one access")->type_name("VALUE");

    CLI::App* wait = Command(&app_, "wait", "Wait until card memory holds a value, or leaves it",
                             "kavri wait NAME OFFSET VALUE [--width 1|2|4] [--change] [--timeout MS]", [this] {
                               WaitArgs args;
                               args.name = DeviceName("NAME", name_);
                               args.offset = U32("OFFSET", offset_);
                               args.width = width_ ? Width(*width_) : 4;
                               args.value = U32("VALUE", value_, UnsignedRangeOfWidth(args.width));
                               args.change = change_;
                               args.timeout_ms = timeout_ ? U32("--timeout", *timeout_, kTimeoutRange) : KAVRI_INFINITE;
                               return RunWait(args);
                             });
    AddName(wait, &name_);
    wait->add_option("OFFSET", offset_, "Offset in the card's memory window")->required();
    wait->add_option("VALUE", value_, "The value to wait for (or, with --change, to wait to leave)")->required();
    wait->add_option("--width", width_, "Bytes compared: 1, 2 or 4 (default 4)")->type_name("1|2|4");
    wait->add_flag("--change", change_, "Wait until the memory differs from VALUE");
    wait->add_option("--timeout", timeout_, "Give up after MS milliseconds, with exit status 3 (default: never)")
        ->type_name("MS");
  }

  void AddPortCommands() {
    CLI::App* inport =
        Command(&app_, "inport", "Read an I/O port of a device", "kavri inport NAME PORT [--width 1|2|4]", [this] {
          return RunInportOrForce(DeviceName("NAME", name_), static_cast<uint16_t>(U32("PORT", port_, kU16Range)),
                                  width_ ? Width(*width_) : 1, force_);
        });
    AddName(inport, &name_);
    inport->add_option("PORT", port_, "Port number, 0 to 0xffff")->required();
    inport->add_option("--width", width_, "Bytes read: 1, 2 or 4 (default 1)")->type_name("1|2|4");
    AddForce(inport);

    CLI::App* outport = Command(
        &app_, "outport", "Write an I/O port of a device", "kavri outport NAME PORT VALUE [--width 1|2|4]", [this] {
          const uint32_t width = width_ ? Width(*width_) : 1;
          return RunOutportOrForce(DeviceName("NAME", name_), static_cast<uint16_t>(U32("PORT", port_, kU16Range)),
                                   width, U32("VALUE", value_, UnsignedRangeOfWidth(width)), force_);
        });
    AddName(outport, &name_);
    outport->add_option("PORT", port_, "Port number, 0 to 0xffff")->required();
    outport->add_option("VALUE", value_, "The value, within the width")->required();
    outport->add_option("--width", width_, "Bytes written: 1, 2 or 4 (default 1)")->type_name("1|2|4");
    AddForce(outport);
  }

  void AddTraceCommands() {
    CLI::App* trace =
        Command(&app_, "trace", "The driver's trace", "kavri trace (level [N] | flush | dump [--follow])");
    trace->require_subcommand(1);
    CLI::App* level = Command(trace, "level", "Show the trace level, or set it to N", "kavri trace level [N]", [this] {
      return RunTraceLevel(level_ ? std::optional<int32_t>(I32("N", *level_)) : std::nullopt);
    });
    level->add_option("N", level_, "The new trace level, a signed 32-bit number");
    Command(trace, "flush", "Flush the driver's trace", "kavri trace flush", [] { return RunTraceFlush(); });
    CLI::App* dump = Command(trace, "dump", "Print the driver's trace data, fetched 1024 bytes at most at a time",
                             "kavri trace dump [--follow]", [this] { return RunTraceDump(follow_); });
    dump->add_flag("--follow", follow_, "Keep fetching until interrupted");
  }

  void AddInfoCommands() {
    CLI::App* version = Command(&app_, "version", "Show the tool's, the library's and the driver's versions",
                                "kavri version [--json]", [this] { return RunVersion(json_); });
    version->add_flag("--json", json_, "Print JSON: fields may be added in later versions, never renamed or removed");

    CLI::App* error = Command(&app_, "error", "Show the text of a status code", "kavri error CODE",
                              [this] { return RunError(I32("CODE", code_)); });
    error->add_option("CODE", code_, "A status code (any signed 32-bit number)")->required();

    Command(&app_, "doctor", "Find out why no driver can be reached", "kavri doctor", [] { return RunDoctor(); });

    CLI::App* demo =
        Command(&app_, "demo", "Walk the typical client road on a demonstration device", "kavri demo [--device NAME]",
                [this] { return RunDemo(DeviceName("--device", demo_name_)); });
    demo->add_option("--device", demo_name_, "Name of the demonstration device (default demo)")->type_name("NAME");
  }

  CLI::App app_;
  std::shared_ptr<UsageFormatter> formatter_;
  std::map<const CLI::App*, std::function<int()>> actions_;
  bool simulate_ = false;

  // The arguments as given; each action reads the ones of its command.
  ListArgs list_;
  std::string name_, new_name_, phys_, size_, offset_, value_, port_, code_;
  std::optional<std::string> irq_, length_, width_, timeout_, level_, write_u8_, write_u16_, write_u32_;
  std::string demo_name_ = "demo";
  std::vector<std::string> ports_, hex_bytes_;
  bool force_ = false;
  bool json_ = false, read_u8_ = false, read_u16_ = false, read_u32_ = false, change_ = false, follow_ = false;
};

}  // namespace
}  // namespace kavri::tool

int main(int argc, char** argv) {
  using kavri::tool::ToolFailure;
  try {
    kavri::tool::CommandLine command_line;
    const int status = command_line.Run(argc, argv);
    // Output that could not be written is a failure too (a full disk, a closed pipe).
    if (!std::cout.flush()) {
      std::cerr << "kavri: the output could not be written\n";
      return kavri::tool::kExitIoError;
    }
    return status;
  } catch (const ToolFailure& failure) {
    if (failure.what()[0] != '\0') std::cerr << failure.what() << "\n";
    return failure.exit_status();
  } catch (const std::exception& e) {
    std::cerr << "kavri: internal error: " << e.what() << "\n";
    return kavri::tool::kExitSoftware;
  } catch (...) {
    std::cerr << "kavri: internal error\n";
    return kavri::tool::kExitSoftware;
  }
}
