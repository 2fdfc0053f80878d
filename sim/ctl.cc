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

constexpr const char* kCtlUsage =
    "usage: kavrimod-sim ctl [--device-dir DIR] COMMAND...\n"
    "  fail REQUEST (--status S | --error E) [--count N]\n"
    "  delay REQUEST MS [--count N]\n"
    "  card NAME after MS write OFFSET VALUE [--width 1|2|4]\n"
    "  card NAME after MS port PORT VALUE [--width 1|2|4]\n"
    "  peek NAME OFFSET LENGTH\n"
    "  poke NAME OFFSET HEX\n"
    "  port NAME PORT [VALUE] [--width 1|2|4]\n"
    "  record FILE | record off\n"
    "  state\n"
    "  reset\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command line: options by name (each takes a value), the rest in order.
struct Words {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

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
    if (!option && args[i].size() > 2 && args[i].rfind("--", 0) == 0) throw UsageError("unknown option " + args[i]);
    if (!option) words.positional.push_back(args[i]);
  }
  return words;
}

void Arity(const Words& words, size_t min, size_t max) {
  const size_t n = words.positional.size();
  if (n < min || n > max) throw UsageError(words.positional[0] + ": wrong number of arguments");
}

// Numbers go to the simulator as text: it reads decimal and 0x hex, and
// names where a status or an error is asked for.
json Request(const Words& words) {
  const std::vector<std::string>& p = words.positional;
  const std::string& command = p[0];
  auto option = [&](const char* name, json& request, const char* key) {
    if (auto it = words.options.find(name); it != words.options.end()) request[key] = it->second;
  };
  json request = {{"op", command}};
  if (command == "fail") {
    Arity(words, 2, 2);
    request["request"] = p[1];
    option("--status", request, "status");
    option("--error", request, "error");
    if (request.contains("status") == request.contains("error"))
      throw UsageError("fail takes one of --status and --error");
    option("--count", request, "count");
  } else if (command == "delay") {
    Arity(words, 3, 3);
    request["request"] = p[1];
    request["ms"] = p[2];
    option("--count", request, "count");
  } else if (command == "card") {
    Arity(words, 7, 7);
    if (p[2] != "after" || (p[4] != "write" && p[4] != "port")) throw UsageError("card NAME after MS (write|port) ...");
    request = {{"op", "card"},
               {"device", p[1]},
               {"after_ms", p[3]},
               {p[4] == "write" ? "memory" : "port", p[5]},
               {"value", p[6]}};
    option("--width", request, "width");
  } else if (command == "peek") {
    Arity(words, 4, 4);
    request.update({{"device", p[1]}, {"offset", p[2]}, {"length", p[3]}});
  } else if (command == "poke") {
    Arity(words, 4, 4);
    request.update({{"device", p[1]}, {"offset", p[2]}, {"hex", p[3]}});
  } else if (command == "port") {
    Arity(words, 3, 4);
    request.update({{"device", p[1]}, {"port", p[2]}});
    if (p.size() == 4) request["value"] = p[3];
    option("--width", request, "width");
  } else if (command == "record") {
    Arity(words, 2, 2);
    // The simulator writes the file: it gets the path as the caller means it.
    if (p[1] != "off") request["path"] = std::filesystem::absolute(p[1]).lexically_normal().string();
  } else if (command == "state" || command == "reset") {
    Arity(words, 1, 1);
  } else {
    throw UsageError("unknown command " + command);
  }
  return request;
}

}  // namespace

int Ctl(const std::vector<std::string>& args) {
  json request;
  std::string dir;
  try {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      std::fputs(kCtlUsage, stdout);
      return 0;
    }
    const Words words = Split(args);
    if (words.positional.empty()) throw UsageError("ctl needs a command");
    request = Request(words);
    auto it = words.options.find("--device-dir");
    dir = it != words.options.end() ? it->second : device_directory::Find().path;
  } catch (const UsageError& e) {
    PrintError(std::string("ctl: ") + e.what());
    std::fputs(kCtlUsage, stderr);
    return kExitUsage;
  }
  try {
    ControlClient client(dir);
    const json reply = client.Expect(request);
    const std::string& op = request["op"].get_ref<const std::string&>();
    if (op == "peek") {
      std::printf("%s\n", reply["hex"].get<std::string>().c_str());
    } else if (op == "port" && reply.contains("value")) {
      const uint32_t width = request.contains("width") ? NumberOf(request["width"].get<std::string>()).value_or(1) : 1;
      std::printf("0x%0*x\n", static_cast<int>(2 * width), reply["value"].get<uint32_t>());
    } else if (op == "state") {
      std::printf("%s\n", reply["state"].dump(2).c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    PrintError(std::string("ctl: ") + e.what());
    return kExitFailure;
  }
}

}  // namespace kavri::sim
