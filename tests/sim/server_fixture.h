// SPDX-License-Identifier: MIT
// What the socket server's tests share: a server of the fixture's own in a
// fresh device directory, raw protocol clients' helpers, and helper processes
// of this binary (see server_main.cc) for the cases that need a second
// process.
#ifndef KAVRIMOD_TESTS_SIM_SERVER_FIXTURE_H_
#define KAVRIMOD_TESTS_SIM_SERVER_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "raw_client.h"
#include "server/device_directory.h"
#include "server/server.h"
#include "temp_dir.h"

namespace kavri::sim::testing {

using wire::Load32;

extern std::string g_self;  // this binary, for the helper processes

using kavri::testing::ChildProcess;
using kavri::testing::Scaled;

// Waits for `condition` for at most 30 s (scaled), checking it every 5 ms.
template <typename F>
bool Eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(30000);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SimServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_dir_.path();
    ASSERT_FALSE(root_.empty());
    dir_ = root_ + "/dev";
    StartServer(std::chrono::milliseconds(60000));
  }
  void TearDown() override { server_.reset(); }

  ServerOptions Options(std::chrono::milliseconds grant_timeout) {
    ServerOptions options;
    options.device_dir = dir_;
    options.grant_timeout = grant_timeout;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      log_.push_back(line);
    };
    return options;
  }

  void StartServer(std::chrono::milliseconds grant_timeout) { StartServer(Options(grant_timeout)); }
  void StartServer(ServerOptions options) {
    server_.reset();
    server_ = MakeSocketServer(driver_, std::move(options));
    server_->Start();
  }

  std::string Endpoint(int i = 0) const { return dir_ + "/" + kEndpointNames[i]; }

  Bytes Snapshot(RawClient& client) {
    CallResult r = client.Call(kCodeSnapshot, Word(0), 1878);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status(), 0);
    return r.out.size() == 1878 ? r.out : Bytes(1878, 0);
  }
  uint32_t OpenFlag(RawClient& client, size_t k = 0) {
    Bytes snap = Snapshot(client);
    return Load32(Record(snap, k) + 222);
  }

  bool Logged(const std::string& part) {
    std::lock_guard lock(log_mu_);
    return std::any_of(log_.begin(), log_.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

  int32_t Register(RawClient& client, const DeviceFields& fields) {
    return client.Call(kCodeRegister, RegisterInput(fields), 4).status();
  }

  Driver driver_{DriverOptions{}};
  kavri::testing::TempDir root_dir_{"kavrimod-sim-test"};
  std::string root_, dir_;
  std::unique_ptr<Server> server_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Runs `args` of this binary as a helper process; with `input`, its standard
// input is a pipe (closing it ends the input).
std::unique_ptr<ChildProcess> SpawnHelper(const std::vector<std::string>& args, bool input = false);

}  // namespace kavri::sim::testing

#endif  // KAVRIMOD_TESTS_SIM_SERVER_FIXTURE_H_
