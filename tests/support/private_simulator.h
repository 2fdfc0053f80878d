// SPDX-License-Identifier: MIT
// A private kavrimod-sim for a GoogleTest: `kavrimod-sim serve` in a fresh
// directory of its own, optionally with a device fixture file and any other
// options, programs run against it, its control channel (`kavrimod-sim
// ctl`), and everything torn down at the end, all through child_process.h
// and simulator.h, so a test may have threads.
//
//   class MyTest : public kavri::testing::SimulatorTest {};
//   TEST_F(MyTest, ...) {
//     StartSimulator({"--record", scratch() + "/record.jsonl"});
//     ChildResult r = simulator().Run({client, "arg"});
//     simulator().Ctl({"state"});
//   }
#ifndef KAVRIMOD_TESTS_SUPPORT_PRIVATE_SIMULATOR_H_
#define KAVRIMOD_TESTS_SUPPORT_PRIVATE_SIMULATOR_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "simulator.h"
#include "temp_dir.h"
#include "time_scale.h"

namespace kavri::testing {

// Runs `argv` to its end (killed after `limit`), its stdin /dev/null and
// `env` changed in its environment, and returns its status and output. A
// program that does not start or end in time fails the test.
inline ChildResult RunProgram(const std::vector<std::string>& argv, EnvChanges env = {},
                              std::chrono::milliseconds limit = Scaled(60000)) {
  ChildProcess child(argv, {.env = std::move(env)});
  if (!child.started()) {
    ADD_FAILURE() << child.error();
    return {};
  }
  const ChildResult result = child.Finish(limit);
  if (result.status == ChildResult::kTimedOut) ADD_FAILURE() << argv[0] << " did not end in time";
  return result;
}

class PrivateSimulator {
 public:
  // Starts `sim serve` with `options` (and `--devices FILE` when `devices`
  // is not empty) in a fresh directory. Check ok() before use.
  PrivateSimulator(std::string sim, const std::vector<std::string>& options, const std::string& devices = "")
      : sim_(std::move(sim)), base_("kavri-sim") {
    if (base_.path().empty()) return;
    std::vector<std::string> arguments;
    if (!devices.empty()) arguments.insert(arguments.end(), {"--devices", devices});
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::string error;
    process_ = kavri::testing::StartSimulator(sim_, dir(), &error, {}, arguments);
    if (process_ == nullptr) ADD_FAILURE() << error;
  }
  ~PrivateSimulator() { Stop(); }
  PrivateSimulator(const PrivateSimulator&) = delete;
  PrivateSimulator& operator=(const PrivateSimulator&) = delete;

  bool ok() const { return process_ != nullptr; }
  // The device directory.
  std::string dir() const { return base_.path() + "/dev"; }

  // Runs a client program against this simulator.
  ChildResult Run(const std::vector<std::string>& argv) const {
    return RunProgram(argv, {{"KAVRIMOD_DEVICE_DIR", dir()}});
  }

  // `kavrimod-sim ctl --device-dir DIR args...`.
  ChildResult Ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {sim_, "ctl", "--device-dir", dir()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  // What the simulator wrote to its standard error so far.
  std::string Errors() {
    if (process_ == nullptr) return "";
    process_->ReadAvailable();
    return process_->err();
  }

  // Stops the simulator (SIGTERM) and waits for it; returns its exit status.
  // Safe to call more than once.
  int Stop() {
    if (process_ == nullptr) return ChildResult::kTimedOut;
    process_->Signal(SIGTERM);
    const ChildResult result = process_->Finish(Scaled(20000));
    if (result.status == ChildResult::kTimedOut) ADD_FAILURE() << "kavrimod-sim did not stop in time";
    return result.status;
  }

 private:
  const std::string sim_;
  TempDir base_;
  std::unique_ptr<ChildProcess> process_;
};

// A fixture with one private simulator at a time and a scratch directory
// for the test's files, stopped and removed after the test. REQUIRES: the
// test binary defines KAVRI_SIM_PATH.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }
  // Starts the simulator; a failure to start fails the test.
  void StartSimulator(const std::vector<std::string>& options = {}, const std::string& devices = "") {
    simulator_ = std::make_unique<PrivateSimulator>(KAVRI_SIM_PATH, options, devices);
    ASSERT_TRUE(simulator_->ok());
  }
  PrivateSimulator& simulator() { return *simulator_; }
  const std::string& scratch() const { return scratch_.path(); }
  void TearDown() override { simulator_.reset(); }

 private:
  TempDir scratch_{"kavri-test"};
  std::unique_ptr<PrivateSimulator> simulator_;
};

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_SUPPORT_PRIVATE_SIMULATOR_H_
