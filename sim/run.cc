// SPDX-License-Identifier: MIT
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "signals.h"
#include "simulator.h"
#include "transport/device_directory.h"

extern char** environ;

namespace kavri::sim {

namespace {

// A fresh directory of mode 0700 in the user's runtime directory, else
// $TMPDIR, else /tmp.
std::string MakePrivateDir() {
  std::string base = "/tmp";
  if (const char* runtime = device_directory::RuntimeDirectory()) {
    base = runtime;
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') {
    base = tmp;
  }
  std::string path = base + "/kavrimod-sim.XXXXXX";
  if (mkdtemp(path.data()) == nullptr) {
    throw std::runtime_error("cannot create a private directory in " + base + ": " + std::strerror(errno));
  }
  return path;
}

// Our environment with KAVRIMOD_DEVICE_DIR naming `dir`.
std::vector<std::string> ChildEnvironment(const std::string& dir) {
  static const std::string kKey = "KAVRIMOD_DEVICE_DIR=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kKey.c_str(), kKey.size()) != 0) env.emplace_back(*e);
  }
  env.push_back(kKey + dir);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `command` with default signal handling and an empty signal mask.
// Returns its pid, or -1 with errno.
pid_t Spawn(std::vector<std::string> command, std::vector<std::string> env) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv = Pointers(command);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

// Removes the private directory with whatever the command's clients left in
// it (the platform layer keeps its named sections there).
void RemovePrivateDir(const std::string& dir) {
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  if (error) PrintError("cannot remove the private directory " + dir + ": " + error.message());
}

}  // namespace

int Run(SimOptions options, const std::vector<std::string>& command) {
  std::string dir;
  try {
    SignalEvents signals({SIGINT, SIGTERM, SIGCHLD});
    dir = MakePrivateDir();
    options.server.device_dir = dir;
    auto simulator = std::make_unique<Simulator>(options);
    const pid_t child = Spawn(command, ChildEnvironment(dir));
    int status = 0;
    if (child < 0) {
      const int error = errno;
      PrintError("cannot run " + command[0] + ": " + std::strerror(error));
      status = error == ENOENT ? kExitNotFound : kExitCannotRun;
    } else {
      while (true) {
        bool from_kernel = false;
        const int signal = signals.Wait(&from_kernel);
        if (signal != SIGCHLD) {
          // A terminal's SIGINT has reached the command already, with the
          // whole foreground process group; one sent to us alone is passed on.
          if (!from_kernel) kill(child, signal);
          continue;
        }
        int wait_status = 0;
        const pid_t done = waitpid(child, &wait_status, WNOHANG);
        if (done != child) continue;
        status = WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
        break;
      }
    }
    simulator->Stop();
    if (simulator->Departed() && status == 0) status = kExitFailure;
    simulator.reset();
    RemovePrivateDir(dir);
    return status;
  } catch (const std::exception& e) {
    PrintError(e.what());
    if (!dir.empty()) RemovePrivateDir(dir);
    return kExitRunFailure;
  }
}

}  // namespace kavri::sim
