// SPDX-License-Identifier: MIT
// What kavri's CLI tests share. They run the built kavri as a person or a
// script runs it, against a private kavrimod-sim that each test starts in a
// directory of its own (or against no driver, or a stand-in driver that
// answers with a chosen status), and check the exit status and what was
// printed. Here: a child process with its output read apart, the lines and
// words of a text, the fixture, and the stand-in driver.
#ifndef KAVRIMOD_TESTS_KAVRI_CLI_FIXTURE_H_
#define KAVRIMOD_TESTS_KAVRI_CLI_FIXTURE_H_

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "simulator.h"
#include "temp_dir.h"
#include "transport/message_format.h"

namespace kavri::tool::testing {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kKavri[] = KAVRI_TOOL_PATH;
constexpr char kSimulator[] = KAVRI_SIM_PATH;

using kavri::testing::Scaled;

using Result = kavri::testing::ChildResult;

// A child process whose stdout and stderr are read apart, its stdin
// /dev/null.
class Child {
 public:
  // `env` entries replace or add variables; an entry with no value removes one.
  Child(const std::vector<std::string>& argv, const kavri::testing::EnvChanges& env) : child_(argv, {.env = env}) {
    EXPECT_TRUE(child_.started()) << child_.error();
  }

  // Reads until stdout holds `text`; false when the output ends or time runs out first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = Scaled(20000)) {
    return child_.WaitForOutput(text, limit);
  }

  void Signal(int signal) { child_.Signal(signal); }

  // Reads everything the child prints and waits for it to end.
  Result Finish(std::chrono::milliseconds limit = Scaled(60000)) {
    const Result result = child_.Finish(limit);
    if (result.status == Result::kTimedOut) ADD_FAILURE() << "process " << child_.pid() << " did not end in time";
    return result;
  }

 private:
  kavri::testing::ChildProcess child_;
};

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text);

// The whitespace-separated words of `line`.
std::vector<std::string> Words(const std::string& line);

// kavri in a directory of its own: a device directory that a test fills
// with a simulator, a stand-in driver, or nothing.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_dir_.path();
    ASSERT_FALSE(root_.empty());
    device_dir_ = root_ + "/dev";
  }

  void TearDown() override {
    if (simulator_ != nullptr) {
      simulator_->Signal(SIGTERM);
      const Result r = simulator_->Finish(Scaled(60000));
      EXPECT_EQ(r.status, 0) << "the simulator: " << r;
      simulator_.reset();
    }
  }

  void StartSimulator() {
    std::string error;
    simulator_ = kavri::testing::StartSimulator(kSimulator, device_dir_, &error, {.env = Env()});
    ASSERT_NE(simulator_, nullptr) << error;
  }

  // The environment of a kavri run: the test's device directory, nothing else pointing elsewhere.
  std::map<std::string, std::optional<std::string>> Env() const {
    return {{"KAVRIMOD_DEVICE_DIR", device_dir_}, {"XDG_RUNTIME_DIR", std::nullopt}};
  }

  Result Kavri(const std::vector<std::string>& args) { return KavriWith(args, Env()); }

  static Result KavriWith(const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::string& program = kKavri) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv, env).Finish();
  }

  // Runs kavri and expects it to succeed.
  Result Ok(const std::vector<std::string>& args) {
    Result r = Kavri(args);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    return r;
  }

  void RegisterDemo() {
    Ok({"register", "demo", "--phys", "0xD0000", "--size", "4K", "--irq", "5", "--port", "0x300", "--port", "0x301"});
  }

  nlohmann::json ListJson() {
    const Result r = Ok({"list", "--json"});
    return nlohmann::json::parse(r.out);
  }

  // Destroyed in reverse order: the simulator ends before its directory goes.
  kavri::testing::TempDir root_dir_{"kavri-cli"};
  std::string root_;
  std::string device_dir_;
  std::unique_ptr<kavri::testing::ChildProcess> simulator_;
};

// Serves the driver endpoint in `dir` and answers every request with a reply
// whose status word is `status` and the rest zero.
class StatusDriver {
 public:
  StatusDriver(const std::string& dir, int32_t status) : status_(status) {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/kavrimod", dir.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0) {
      ADD_FAILURE() << "cannot serve " << address.sun_path << ": " << strerror(errno);
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { Serve(); });
  }
  ~StatusDriver() {
    if (write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "cannot stop the stand-in driver";
    thread_.join();
    for (int fd : clients_) close(fd);
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }

 private:
  void Serve() {
    namespace protocol = kavri::protocol;
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) clients_.push_back(client);
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        std::vector<uint8_t> message(protocol::kMaxMessageSize);
        const ssize_t n = recv(fds[i].fd, message.data(), message.size(), 0);
        if (n == protocol::kOfferSize && Load32(&message[0]) == protocol::kOffer) {
          // A request slot offered: declined, as a socket-only driver does.
          uint8_t declined[protocol::kOfferAnswerSize] = {};
          Store32(&declined[0], protocol::kOfferAnswer);
          send(fds[i].fd, declined, sizeof declined, MSG_NOSIGNAL);
          continue;
        }
        if (n < static_cast<ssize_t>(protocol::kRequestHeaderSize)) continue;  // closed: polled again, harmless
        const uint32_t out_size = Load32(&message[12]);
        std::vector<uint8_t> reply(protocol::kReplyHeaderSize + out_size, 0);
        Store32(&reply[0], protocol::kReply);
        Store32(&reply[4], 1);  // the call succeeds ...
        Store32(&reply[12], out_size);
        if (out_size >= 4) Store32(&reply[16], static_cast<uint32_t>(status_));  // ... with the driver's status
        if (send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) continue;
      }
    }
  }

  static uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  static void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  int32_t status_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace kavri::tool::testing

#endif  // KAVRIMOD_TESTS_KAVRI_CLI_FIXTURE_H_
