/*
 * Starts a program with posix_spawn in a chosen device directory, follows it through a pidfd, and
 * turns its end into one status number. The process id doubles as the state: it is positive from a
 * successful start until the child is reaped, and waiting, killing and destruction do nothing to
 * the child once it is cleared. The simulator starter builds on this, polling the socket in the
 * device directory until a connection succeeds.
 */
#include "spawned_program.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform_testing.h"

extern char** environ;

namespace kavri::posix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Exit code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

bool Listens(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& device_dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The 20 characters compared include the equals sign, so a longer variable name with the same
    // beginning is kept. Dropping the inherited entry leaves one value for the child to find.
    if (strncmp(*e, "KAVRIMOD_DEVICE_DIR=", 20) != 0) env.emplace_back(*e);
  }
  env.push_back("KAVRIMOD_DEVICE_DIR=" + device_dir);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // Pointers are taken once env is complete, since growing the vector could move its strings.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The result is itself the error number; errno is not used. args[0] is taken as a path, without
  // a search of PATH.
  const int error = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data());
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(error);
    return;
  }
  pid_ = pid;
  pidfd_ = pidfd_open(pid_, 0);
  if (pidfd_ < 0) ADD_FAILURE() << "pidfd_open: " << strerror(errno);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Kill(SIGKILL);
  if (pidfd_ >= 0) close(pidfd_);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  pollfd p{pidfd_, POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  if (ready == 0) {
    Kill(SIGKILL);
    return -1;
  }
  int status = 0;
  const pid_t done = waitpid(pid_, &status, 0);
  pid_ = -1;
  return done > 0 ? ExitStatus(status) : -1;
}

// Blocks until the child has ended, so the signal must be one that ends it.
void ChildProcess::Kill(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::unique_ptr<ChildProcess> StartSimulator(const std::string& simulator, const std::string& device_dir) {
  auto sim = std::make_unique<ChildProcess>(std::vector<std::string>{simulator, "serve", "--device-dir", device_dir},
                                            device_dir);
  const auto deadline = Clock::now() + Scaled(10000);
  while (sim->started() && !Listens(device_dir + "/kavrimod")) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the simulator did not start listening in " << device_dir;
      // Dropping sim here kills and reaps the child.
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return sim->started() ? std::move(sim) : nullptr;
}

}  // namespace kavri::posix::testing
