// SPDX-License-Identifier: MIT
// The stress test: one simulator, several client processes of several
// threads each working on the device table at once for a fixed number of
// rounds, children forked among them and one client killed while it holds
// two devices whose descriptors a child of it still holds. Every client
// checks each answer it gets (stress_client.cc); afterwards the table must
// hold exactly what the killed client left, with no opening of a dead
// process, and those windows must still read back what their owner wrote.
//
// Client programs are started with posix_spawn: this process never forks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "simulator.h"
#include "temp_dir.h"

namespace {

using kavri::testing::ClientProcess;
using kavri::testing::Scaled;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;
constexpr int kThreadsPerWorker = 4;
constexpr int kRounds = 200;

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the clients (the killed client's child) become this
    // process's children, so the test can wait for them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_FALSE(dir_.path().empty());
    device_dir_ = dir_.path() + "/dev";
    std::string error;
    simulator_ = kavri::testing::StartSimulator(KAVRI_SIM_PATH, device_dir_, &error);
    ASSERT_NE(simulator_, nullptr) << error;
  }

  void TearDown() override {
    if (simulator_ == nullptr) return;
    simulator_->Signal(SIGTERM);
    const kavri::testing::ChildResult result = simulator_->Finish(Scaled(60000));
    EXPECT_EQ(result.status, 0) << "the simulator: " << result;
    simulator_.reset();
  }

  std::unique_ptr<ClientProcess> Client(std::vector<std::string> args) {
    args.insert(args.begin(), KAVRI_CLIENT_PATH);
    return std::make_unique<ClientProcess>(args, device_dir_);
  }

  // The device table as lines "NAME open PID" or "NAME closed", by name.
  std::map<std::string, std::string> Table() {
    auto table = Client({"table"});
    std::map<std::string, std::string> devices;
    for (std::string line = table->ReadLine(); !line.empty(); line = table->ReadLine()) {
      const size_t space = line.find(' ');
      EXPECT_TRUE(devices.emplace(line.substr(0, space), line.substr(space + 1)).second) << "twice: " << line;
    }
    EXPECT_EQ(table->Wait(), 0) << table->Output();
    return devices;
  }

  // Polls the table until no device is open (the simulator ends a dead
  // process's openings on its own time) or the time runs out; returns the
  // last table seen.
  std::map<std::string, std::string> TableOnceNothingOpen() {
    const auto deadline = Clock::now() + Scaled(10000);
    for (;;) {
      std::map<std::string, std::string> devices = Table();
      bool open = false;
      for (const auto& [name, state] : devices) open = open || state != "closed";
      if (!open || Clock::now() > deadline) return devices;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Destroyed in reverse order: the simulator ends before its directory goes.
  kavri::testing::TempDir dir_{"kavri-stress"};
  std::string device_dir_;
  std::unique_ptr<kavri::testing::ChildProcess> simulator_;
};

TEST_F(Stress, ProcessesAndThreadsKeepTheTableWhole) {
  auto victim = Client({"victim"});
  const std::string ready = victim->ReadLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << victim->Output();
  const pid_t victim_child = static_cast<pid_t>(atoi(ready.c_str() + 6));

  std::vector<std::unique_ptr<ClientProcess>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(
        Client({"worker", std::to_string(w), std::to_string(kThreadsPerWorker), std::to_string(kRounds)}));
  }
  for (auto& worker : workers) ASSERT_EQ(worker->ReadLine(), "started") << worker->Output();

  // Killed while its threads are in the middle of requests; its child still
  // holds copies of its connections.
  victim->Kill();
  {
    SCOPED_TRACE("a killed client's openings end though its child lives on");
    const std::map<std::string, std::string> expected{{"v0", "closed"}, {"v1", "closed"}};
    std::map<std::string, std::string> victims;
    const auto deadline = Clock::now() + Scaled(10000);
    do {
      victims.clear();
      for (const auto& [name, state] : Table()) {
        if (name[0] == 'v') victims.emplace(name, state);
      }
    } while (victims != expected && Clock::now() < deadline);
    EXPECT_EQ(victims, expected);
  }
  victim->CloseStdin();
  EXPECT_EQ(kavri::testing::WaitForChild(victim_child, Scaled(10000)), 0);

  for (auto& worker : workers) {
    EXPECT_EQ(worker->ReadLine(), "done");
    EXPECT_EQ(worker->Wait(), 0) << worker->Output();
  }

  // All workers discarded theirs: what stays is exactly what the killed
  // client left, none of it open.
  const std::map<std::string, std::string> left{{"v0", "closed"}, {"v1", "closed"}};
  EXPECT_EQ(TableOnceNothingOpen(), left);
  for (const char* name : {"v0", "v1"}) {
    SCOPED_TRACE(name);
    auto heir = Client({"inherit", name});
    EXPECT_EQ(heir->Wait(), 0) << heir->Output();
  }
  EXPECT_EQ(Table(), (std::map<std::string, std::string>{}));
}

}  // namespace
