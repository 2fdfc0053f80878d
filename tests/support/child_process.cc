#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace kavri::testing {

namespace {

constexpr char kDeviceDirVariable[] = "KAVRIMOD_DEVICE_DIR=";

bool CanConnect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::chrono::milliseconds Scaled(int ms) {
  const char* scale = getenv("KAVRI_TEST_TIME_SCALE");
  const int factor = scale != nullptr ? atoi(scale) : 1;
  return std::chrono::milliseconds(ms * (factor > 0 ? factor : 1));
}

int Reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "process " << pid << " did not end in time";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& device_dir) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> env_strings{kDeviceDirVariable + device_dir};
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, kDeviceDirVariable, sizeof kDeviceDirVariable - 1) != 0) env_strings.emplace_back(*e);
  }
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << strerror(error);
    pid_ = -1;
  }
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseStdin();
  if (stdout_ >= 0) close(stdout_);
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const size_t newline = output_.find('\n', consumed_);
    if (newline != std::string::npos) {
      std::string line = output_.substr(consumed_, newline - consumed_);
      consumed_ = newline + 1;
      return line;
    }
    if (!ReadMore(deadline)) return "";
  }
}

void ChildProcess::Send(const std::string& line) {
  const std::string text = line + "\n";
  if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "stdin";
}

void ChildProcess::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (ReadMore(deadline)) {
  }
  reaped_ = true;
  return pid_ > 0 ? Reap(pid_, deadline) : 127;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  reaped_ = true;
  Reap(pid_, Clock::now() + Scaled(10000));
}

bool ChildProcess::ReadMore(Clock::time_point deadline) {
  if (stdout_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{stdout_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char chunk[4096];
  const ssize_t n = read(stdout_, chunk, sizeof chunk);
  if (n <= 0) {
    close(stdout_);
    stdout_ = -1;
    return false;
  }
  output_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::unique_ptr<ChildProcess> StartSimulator(const std::string& simulator_path, const std::string& device_dir) {
  auto simulator = std::make_unique<ChildProcess>(
      std::vector<std::string>{simulator_path, "serve", "--device-dir", device_dir}, device_dir);
  const auto deadline = Clock::now() + Scaled(10000);
  while (!CanConnect(device_dir + "/kavrimod")) {
    if (Clock::now() > deadline || simulator->pid() <= 0) {
      ADD_FAILURE() << "the simulator did not start: " << simulator->Output();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return simulator;
}

}  // namespace kavri::testing
