// SPDX-License-Identifier: MIT
// kavri's command line: the commands and the options of kavri itself
// (--simulate, --json, --quiet, --version), the parsing, the usage of each
// command, and the reporting of how a run failed. The commands themselves
// live in one file per group (commands.h).
#ifndef KAVRIMOD_TOOLS_KAVRI_COMMAND_LINE_H_
#define KAVRIMOD_TOOLS_KAVRI_COMMAND_LINE_H_

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "output.h"

namespace kavri::tool {

// A command: its constructor adds its options to its CLI::App and binds them
// to members of its own; Run reads them and acts.
class Command {
 public:
  virtual ~Command() = default;
  // Returns the exit status; throws UsageError or ToolFailure (errors.h).
  virtual int Run(const Output& out) = 0;
};

struct CommandInfo {
  const char* name;
  const char* description;
  const char* usage;  // shown by --help and after a usage error, without "usage: "
};

class UsageFormatter;

class CommandLine {
 public:
  CommandLine();
  ~CommandLine();

  // Adds the command C (named by its C::kInfo), made with its CLI::App, to
  // `group` (kavri itself when null).
  template <typename C>
  void Add(CLI::App* group = nullptr) {
    CLI::App* app = NewCommand(C::kInfo, group);
    commands_[app] = std::make_unique<C>(app);
  }

  // Adds a group of commands, which needs one of them.
  CLI::App* AddGroup(const CommandInfo& info);

  // Parses argv and runs the command; reports a failure and returns the exit status.
  int Run(int argc, char** argv);

 private:
  CLI::App* NewCommand(const CommandInfo& info, CLI::App* group);
  const CLI::App* Deepest() const;
  std::string ParseErrorText(const CLI::ParseError& e) const;
  int UsageFailure(const std::string& message) const;
  int Fail(const Failure& failure) const;
  int RunParsed(int argc, char** argv);

  CLI::App app_;
  std::shared_ptr<UsageFormatter> formatter_;
  std::map<const CLI::App*, std::unique_ptr<Command>> commands_;
  bool simulate_ = false;
  bool json_ = false;
  bool quiet_ = false;
  bool version_ = false;
};

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_COMMAND_LINE_H_
