// SPDX-License-Identifier: MIT
// kavrimod-sim ctl: one request to a running simulator's control endpoint.
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bench/status_names.h"
#include "commands.h"
#include "control/control_client.h"
#include "transport/device_directory.h"

namespace kavri::sim {

namespace {

using nlohmann::json;

// A type of its own so that Ctl can answer it with the usage text and kExitUsage; errors while
// sending or printing end in kExitFailure without the usage.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command line: options by name (each takes a value), the rest in order.
struct Words {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  void Arity(size_t min, size_t max) const {
    const size_t n = positional.size();
    if (n < min || n > max) throw UsageError(positional[0] + ": wrong number of arguments");
  }
  // Copies option `name`, when given, to `key` of `request`.
  void Option(const char* name, json& request, const char* key) const {
    if (auto it = options.find(name); it != options.end()) request[key] = it->second;
  }
};

// Options may stand before, between or after the positional words.
Words Split(const std::vector<std::string>& args) {
  static const char* const kOptions[] = {"--device-dir", "--status", "--error", "--count", "--width"};
  Words words;
  for (size_t i = 0; i < args.size(); ++i) {
    bool option = false;
    for (const char* name : kOptions) {
      if (args[i] != name) continue;
      if (i + 1 == args.size()) throw UsageError(args[i] + " needs a value");
      words.options[name] = args[++i];
      option = true;
    }
    // Only words longer than "--" that begin with it are rejected, so a bare "--" or a word with a
    // single dash counts as positional.
    if (!option && args[i].size() > 2 && args[i].rfind("--", 0) == 0) throw UsageError("unknown option " + args[i]);
    if (!option) words.positional.push_back(args[i]);
  }
  return words;
}

// Numbers go to the simulator as text: it reads decimal and 0x hex, and
// names where a status or an error is asked for.
json Fail(const Words& words) {
  words.Arity(2, 2);
  json request = {{"op", "fail"}, {"request", words.positional[1]}};
  words.Option("--status", request, "status");
  words.Option("--error", request, "error");
  if (request.contains("status") == request.contains("error"))
    throw UsageError("fail takes one of --status and --error");
  words.Option("--count", request, "count");
  return request;
}

json Delay(const Words& words) {
  words.Arity(3, 3);
  json request = {{"op", "delay"}, {"request", words.positional[1]}, {"ms", words.positional[2]}};
  words.Option("--count", request, "count");
  return request;
}

json Card(const Words& words) {
  words.Arity(7, 7);
  const std::vector<std::string>& p = words.positional;
  if (p[2] != "after" || (p[4] != "write" && p[4] != "port")) throw UsageError("card NAME after MS (write|port) ...");
  json request = {{"op", "card"},
                  {"device", p[1]},
                  {"after_ms", p[3]},
                  {p[4] == "write" ? "memory" : "port", p[5]},
                  {"value", p[6]}};
  words.Option("--width", request, "width");
  return request;
}

json Peek(const Words& words) {
  words.Arity(4, 4);
  const std::vector<std::string>& p = words.positional;
  return {{"op", "peek"}, {"device", p[1]}, {"offset", p[2]}, {"length", p[3]}};
}

json Poke(const Words& words) {
  words.Arity(4, 4);
  const std::vector<std::string>& p = words.positional;
  return {{"op", "poke"}, {"device", p[1]}, {"offset", p[2]}, {"hex", p[3]}};
}

json Port(const Words& words) {
  words.Arity(3, 4);
  const std::vector<std::string>& p = words.positional;
  json request = {{"op", "port"}, {"device", p[1]}, {"port", p[2]}};
  if (p.size() == 4) request["value"] = p[3];
  words.Option("--width", request, "width");
  return request;
}

json Record(const Words& words) {
  words.Arity(2, 2);
  json request = {{"op", "record"}};
  // The simulator writes the file: it gets the path as the caller means it.
  const std::string& file = words.positional[1];
  if (file != "off") request["path"] = std::filesystem::absolute(file).lexically_normal().string();
  return request;
}

json Bare(const Words& words) {
  words.Arity(1, 1);
  return {{"op", words.positional[0]}};
}

// What `ctl` prints of an answer.
void PrintNothing(const json&, const json&) {}

void PrintHex(const json&, const json& answer) { std::printf("%s\n", answer["hex"].get<std::string>().c_str()); }

void PrintPortValue(const json& request, const json& answer) {
  if (!answer.contains("value")) return;
  const uint32_t width = request.contains("width") ? NumberOf(request["width"].get<std::string>()).value_or(1) : 1;
  std::printf("0x%0*x\n", static_cast<int>(2 * width), answer["value"].get<uint32_t>());
}

// The answer's field of the command's name, as indented JSON.
void PrintField(const json& request, const json& answer) {
  std::printf("%s\n", answer[request["op"].get<std::string>()].dump(2).c_str());
}

struct CtlCommand {
  const char* name;
  const char* usage;  // lines of the usage text
  json (*request)(const Words& words);
  void (*print)(const json& request, const json& answer);
};

const CtlCommand kCtlCommands[] = {
    {"fail", "fail REQUEST (--status S | --error E) [--count N]", Fail, PrintNothing},
    {"delay", "delay REQUEST MS [--count N]", Delay, PrintNothing},
    {"card",
     "card NAME after MS write OFFSET VALUE [--width 1|2|4]\n  card NAME after MS port PORT VALUE [--width 1|2|4]",
     Card, PrintNothing},
    {"peek", "peek NAME OFFSET LENGTH", Peek, PrintHex},
    {"poke", "poke NAME OFFSET HEX", Poke, PrintNothing},
    {"port", "port NAME PORT [VALUE] [--width 1|2|4]", Port, PrintPortValue},
    {"record", "record FILE | record off", Record, PrintNothing},
    {"state", "state", Bare, PrintField},
    {"stats", "stats", Bare, PrintField},
    {"commands", "commands", Bare, PrintField},
    {"reset", "reset", Bare, PrintNothing},
};

std::string Usage() {
  std::string text = "usage: kavrimod-sim ctl [--device-dir DIR] COMMAND...\n";
  for (const CtlCommand& command : kCtlCommands) text += std::string("  ") + command.usage + "\n";
  return text;
}

const CtlCommand& Find(const std::string& name) {
  std::string names;
  for (const CtlCommand& command : kCtlCommands) {
    if (name == command.name) return command;
    names += std::string(names.empty() ? "" : ", ") + command.name;
  }
  throw UsageError("unknown command " + name + " (the commands: " + names + ")");
}

}  // namespace

int Ctl(const std::vector<std::string>& args) {
  json request;
  std::string dir;
  const CtlCommand* command = nullptr;
  try {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
    const Words words = Split(args);
    if (words.positional.empty()) throw UsageError("ctl needs a command");
    command = &Find(words.positional[0]);
    request = command->request(words);
    auto it = words.options.find("--device-dir");
    dir = it != words.options.end() ? it->second : device_directory::Find().path;
  } catch (const UsageError& e) {
    PrintError(std::string("ctl: ") + e.what());
    std::fputs(Usage().c_str(), stderr);
    return kExitUsage;
  }
  std::unique_ptr<ControlClient> client;
  try {
    client = std::make_unique<ControlClient>(dir);
  } catch (const std::exception& e) {
    PrintError(std::string("ctl: ") + e.what());
    return kExitFailure;
  }
  try {
    const json answer = client->Expect(request);
    command->print(request, answer);
    return 0;
  } catch (const ControlRefusal& e) {
    PrintError(std::string("ctl: ") + e.what() + " (" + ErrorClassName(e.error_class()) + ")");
    return kExitRefused;
  } catch (const std::exception& e) {
    PrintError(std::string("ctl: ") + e.what());
    return kExitFailure;
  }
}

}  // namespace kavri::sim
