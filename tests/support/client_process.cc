// SPDX-License-Identifier: MIT
#include "client_process.h"

#include <gtest/gtest.h>

namespace kavri::testing {

// Starts a program with the device directory in its environment and turns failures that
// ChildProcess reports as values into GoogleTest failures, after which the test runs on.
ClientProcess::ClientProcess(const std::vector<std::string>& argv, const std::string& device_dir)
    : child_(argv, {.env = {{"KAVRIMOD_DEVICE_DIR", device_dir}}, .stdin_pipe = true, .stderr_to_stdout = true}) {
  EXPECT_TRUE(child_.started()) << child_.error();
}

void ClientProcess::Send(const std::string& line) {
  if (!child_.Send(line)) ADD_FAILURE() << "could not write to the stdin of process " << pid();
}

int ClientProcess::Wait(std::chrono::milliseconds limit) {
  const ChildResult result = child_.Finish(limit);
  // The caller still gets -1, so a comparison with 0 fails too.
  if (result.status == ChildResult::kTimedOut) ADD_FAILURE() << "process " << pid() << " did not end in time";
  return result.status;
}

}  // namespace kavri::testing
