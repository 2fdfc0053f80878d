// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <exception>
#include <iostream>

#include "commands.h"
#include "errors.h"
#include "simulate.h"

namespace kavri::tool {

constexpr char kNumbers[] = R"(Numbers: 0x... is hex, otherwise decimal; a leading zero is refused (not read
as octal); a value outside its field's range is refused. Sizes may end in K
(x1024) or M (x1048576).)";

// The usage line of each command, shown by --help and after a usage error.
class UsageFormatter : public CLI::Formatter {
 public:
  void Set(const CLI::App* app, std::string usage) { usages_[app] = std::move(usage); }
  const std::string& Of(const CLI::App* app) const { return usages_.at(app); }

  std::string make_usage(const CLI::App* app, std::string) const override { return "usage: " + Of(app) + "\n"; }

 private:
  std::map<const CLI::App*, std::string> usages_;
};

namespace {

// Every argument is text until kavri reads it, so help shows no type for positionals.
void PlainPositionals(CLI::App* app) {
  for (CLI::Option* option : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    option->type_name("");
  }
  for (CLI::App* sub : app->get_subcommands({})) PlainPositionals(sub);
}

std::vector<std::string> ArgsWithoutSimulate(int argc, char** argv) {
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

// Whether `flag` stands before any "--" in argv: what a command line that
// could not be parsed asked for.
bool Given(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

}  // namespace

CommandLine::CommandLine() : app_("kavri: manage the add-in cards served by the Kavrimod driver", "kavri") {
  formatter_ = std::make_shared<UsageFormatter>();
  formatter_->label("Subcommands", "Commands");
  app_.formatter(formatter_);
  app_.fallthrough();
  app_.require_subcommand(0, 1);
  // Each command's help ends with the rule for numbers; kavri's own also with the exit table.
  app_.footer(kNumbers);
  app_.add_flag("--simulate", simulate_,
                "Run the command against a private driver simulator (kavrimod-sim run), started for it");
  app_.add_flag("--json", json_,
                "Print the command's results as JSON, and a failure as one JSON object on standard error");
  app_.add_flag("--quiet", quiet_, "Print nothing on success but what the command was asked to show");
  app_.add_flag("--version", version_, "Show the tool's and the library's versions; needs no driver");
  formatter_->Set(&app_,
                  "kavri [--simulate] COMMAND [ARGS...] [--json] [--quiet]   (kavri COMMAND --help for a command's "
                  "usage; kavri --version for the versions)");
  AddDeviceCommands(*this);
  AddMemoryCommands(*this);
  AddPortCommands(*this);
  AddTraceCommands(*this);
  AddInfoCommands(*this);
  AddViewCommands(*this);
  PlainPositionals(&app_);
  app_.footer(ExitTableText() + "\n" + kNumbers);
}

CommandLine::~CommandLine() = default;

CLI::App* CommandLine::NewCommand(const CommandInfo& info, CLI::App* group) {
  CLI::App* command = (group != nullptr ? group : &app_)->add_subcommand(info.name, info.description);
  command->fallthrough();
  formatter_->Set(command, info.usage);
  return command;
}

CLI::App* CommandLine::AddGroup(const CommandInfo& info) {
  CLI::App* group = NewCommand(info, nullptr);
  group->require_subcommand(1);
  return group;
}

int CommandLine::Run(int argc, char** argv) {
  try {
    app_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << Deepest()->help();
    return kExitSuccess;
  } catch (const CLI::ParseError& e) {
    json_ = Given(argc, argv, "--json");
    return UsageFailure(ParseErrorText(e));
  }
  try {
    const int status = RunParsed(argc, argv);
    // Output that could not be written is a failure too (a full disk, a closed pipe).
    if (!std::cout.flush()) return Fail({kExitIoError, "kavri: the output could not be written", {}, {}});
    return status;
  } catch (const UsageError& e) {
    return UsageFailure(e.what());
  } catch (const ToolFailure& failure) {
    return Fail({failure.exit_status(), failure.what(), failure.library_status(), {}});
  } catch (const std::exception& e) {
    return Fail({kExitSoftware, std::string("kavri: internal error: ") + e.what(), {}, {}});
  }
}

int CommandLine::RunParsed(int argc, char** argv) {
  const Output out(json_, quiet_);
  if (version_) return PrintVersions(out, false);
  const CLI::App* command = Deepest();
  if (command == &app_) throw UsageError("a command is required");
  if (simulate_) RerunUnderSimulator(ArgsWithoutSimulate(argc, argv));
  return commands_.at(command)->Run(out);
}

// The command being run: the last subcommand parsed, however deep.
const CLI::App* CommandLine::Deepest() const {
  const CLI::App* app = &app_;
  for (;;) {
    const auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.back();
  }
}

// CLI11's words for a failed parse, except that a command group (kavri
// itself, or trace) given a word that is none of its commands says so.
std::string CommandLine::ParseErrorText(const CLI::ParseError& e) const {
  const CLI::App* command = Deepest();
  const bool group = !command->get_subcommands({}).empty();
  const bool missing = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
  const bool extra = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
  if (group && (missing || extra)) {
    const std::vector<std::string> rest = app_.remaining(true);
    return rest.empty() ? "a command is required" : "unknown command \"" + rest.front() + "\"";
  }
  return e.what();
}

int CommandLine::UsageFailure(const std::string& message) const {
  const CLI::App* command = Deepest();
  std::string prefix = "kavri: ";
  if (command != &app_) prefix += command->get_parent() != &app_ ? command->get_parent()->get_name() + " " : "";
  if (command != &app_) prefix += command->get_name() + ": ";
  return Fail({kExitUsage, prefix + message, {}, formatter_->Of(command)});
}

int CommandLine::Fail(const Failure& failure) const {
  ReportFailure(failure, json_);
  return failure.exit_status;
}

}  // namespace kavri::tool
