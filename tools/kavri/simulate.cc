// SPDX-License-Identifier: MIT
#include "simulate.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "errors.h"

namespace kavri::tool {
namespace {

// Finds the simulator program and replaces the running process with it. RerunUnderSimulator gets
// kavri's own path from SelfPath, lets FindSimulator look beside it and then along PATH, and
// passes the resulting command to execv. A failure at any of these steps becomes a ToolFailure
// with kExitUnavailable.
constexpr char kSimulatorName[] = "kavrimod-sim";

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  // The regular-file test matters because a directory with search permission also passes access
  // with X_OK.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string SelfPath() {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0) {
    throw ToolFailure(kExitUnavailable,
                      std::string("kavri: --simulate: cannot find kavri's own path: ") + strerror(errno));
  }
  // readlink writes no zero byte, so the returned length is the only mark of where the path ends.
  path.resize(static_cast<size_t>(length));
  return path;
}

}  // namespace

std::optional<std::string> FindSimulator(const std::string& self_dir, const char* search_path) {
  const std::string beside = self_dir + "/" + kSimulatorName;
  if (IsExecutableFile(beside)) return beside;
  if (search_path == nullptr) return std::nullopt;
  std::istringstream dirs(search_path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;  // an empty entry would mean the working directory: not searched
    const std::string candidate = dir + "/" + kSimulatorName;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

void RerunUnderSimulator(const std::vector<std::string>& args) {
  const std::string self = SelfPath();
  // For a kavri at "/kavri" the directory comes out empty, and FindSimulator's added slash still
  // gives a path in the root directory.
  const std::string self_dir = self.substr(0, self.rfind('/'));
  const std::optional<std::string> simulator = FindSimulator(self_dir, getenv("PATH"));
  if (!simulator) {
    throw ToolFailure(kExitUnavailable, "kavri: --simulate: " + std::string(kSimulatorName) + " is neither in " +
                                            self_dir +
                                            " beside kavri nor on PATH; install it beside kavri, or "
                                            "start a driver with kavrimod-sim serve and leave out --simulate");
  }
  std::vector<std::string> command = {*simulator, "run", "--", self};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of command, so command must not change or go away between
  // here and execv.
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // execv discards this process's memory, and output still buffered in it would be lost.
  std::cout.flush();
  execv(argv[0], argv.data());
  // execv returns only on failure, so reaching this line means the simulator did not start.
  throw ToolFailure(kExitUnavailable, "kavri: --simulate: cannot run " + *simulator + ": " + strerror(errno));
}

}  // namespace kavri::tool
