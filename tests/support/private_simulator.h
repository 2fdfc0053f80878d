// SPDX-License-Identifier: MIT
// A private kavrimod-sim for a GoogleTest: `kavrimod-sim serve` in a fresh
// directory of its own, optionally with a device fixture file and any other
// options, programs run against it, its control channel (`kavrimod-sim
// ctl`), and everything torn down at the end. Processes are started with
// posix_spawn, so a test may have threads.
//
//   class MyTest : public kavri::testing::SimulatorTest {};
//   TEST_F(MyTest, ...) {
//     StartSimulator({"--record", scratch() + "/record.jsonl"});
//     RunResult r = simulator().Run({client, "arg"});
//     simulator().Ctl({"state"});
//   }
#ifndef KAVRIMOD_TESTS_SUPPORT_PRIVATE_SIMULATOR_H_
#define KAVRIMOD_TESTS_SUPPORT_PRIVATE_SIMULATOR_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simulator.h"

extern char** environ;

namespace kavri::testing {

using Clock = std::chrono::steady_clock;

// Time limits only stop a hung run; KAVRI_TEST_TIME_SCALE scales them.
inline std::chrono::milliseconds ScaledLimit(int ms) {
  const char* scale = getenv("KAVRI_TEST_TIME_SCALE");
  return std::chrono::milliseconds(ms * (scale != nullptr && atoi(scale) > 0 ? atoi(scale) : 1));
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  return os << "exit " << r.status << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
}

// Our environment with `extra` ("NAME=value") entries replacing any of the
// same name.
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : extra) replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs `argv` to its end (killed after `limit`), its stdin /dev/null, and
// returns its status and output.
inline RunResult RunProgram(std::vector<std::string> argv, const std::vector<std::string>& env_extra,
                            std::chrono::milliseconds limit = ScaledLimit(60000)) {
  RunResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> env = EnvironmentWith(env_extra);
  std::vector<char*> args = Pointers(argv), envp = Pointers(env);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    close(out[0]);
    close(err[0]);
    return result;
  }
  const auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << argv[0] << " did not end in time";
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return result;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class PrivateSimulator {
 public:
  // Starts `sim serve` with `options` (and `--devices FILE` when `devices`
  // is not empty) in a fresh directory. Check ok() before use.
  PrivateSimulator(std::string sim, const std::vector<std::string>& options, const std::string& devices = "")
      : sim_(std::move(sim)) {
    char base[] = "/tmp/kavri-sim-XXXXXX";
    if (mkdtemp(base) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    base_ = base;
    std::vector<std::string> argv = {sim_, "serve", "--device-dir", dir()};
    if (!devices.empty()) argv.insert(argv.end(), {"--devices", devices});
    for (std::string& option : TransportOptions()) argv.push_back(std::move(option));
    argv.insert(argv.end(), options.begin(), options.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (base_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (base_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env = EnvironmentWith({});
    std::vector<char*> args = Pointers(argv), envp = Pointers(env);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot start " << sim_;
      return;
    }
    // Ready when it says it serves; a simulator that ends first failed.
    const auto deadline = Clock::now() + ScaledLimit(20000);
    while (ReadFile(base_ + "/stdout").find("serving in") == std::string::npos) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "kavrimod-sim ended before serving: " << ReadFile(base_ + "/stderr");
        return;
      }
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "kavrimod-sim did not start serving in time";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ok_ = true;
  }
  ~PrivateSimulator() {
    Stop();
    if (!base_.empty()) {
      std::error_code error;
      std::filesystem::remove_all(base_, error);
    }
  }
  PrivateSimulator(const PrivateSimulator&) = delete;
  PrivateSimulator& operator=(const PrivateSimulator&) = delete;

  bool ok() const { return ok_; }
  // The device directory.
  std::string dir() const { return base_ + "/dev"; }

  // Runs a client program against this simulator.
  RunResult Run(const std::vector<std::string>& argv) const {
    return RunProgram(argv, {"KAVRIMOD_DEVICE_DIR=" + dir()});
  }

  // `kavrimod-sim ctl --device-dir DIR args...`.
  RunResult Ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {sim_, "ctl", "--device-dir", dir()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {});
  }

  // What the simulator wrote to its standard error so far.
  std::string Errors() const { return ReadFile(base_ + "/stderr"); }

  // Stops the simulator (SIGTERM) and waits for it; returns its exit status.
  // Safe to call more than once.
  int Stop() {
    if (pid_ <= 0) return exit_status_;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + ScaledLimit(20000);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "kavrimod-sim did not stop in time";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    exit_status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return exit_status_;
  }

 private:
  const std::string sim_;
  std::string base_;
  pid_t pid_ = -1;
  bool ok_ = false;
  int exit_status_ = -1;
};

// A fixture with one private simulator at a time and a scratch directory
// for the test's files, stopped and removed after the test. REQUIRES: the
// test binary defines KAVRI_SIM_PATH.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/kavri-test-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    scratch_ = path;
  }
  // Starts the simulator; a failure to start fails the test.
  void StartSimulator(const std::vector<std::string>& options = {}, const std::string& devices = "") {
    simulator_ = std::make_unique<PrivateSimulator>(KAVRI_SIM_PATH, options, devices);
    ASSERT_TRUE(simulator_->ok());
  }
  PrivateSimulator& simulator() { return *simulator_; }
  const std::string& scratch() const { return scratch_; }
  void TearDown() override {
    simulator_.reset();
    std::error_code error;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, error);
  }

 private:
  std::unique_ptr<PrivateSimulator> simulator_;
  std::string scratch_;
};

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_SUPPORT_PRIVATE_SIMULATOR_H_
