// SPDX-License-Identifier: MIT
// A driver simulator that a test (or a helper program) starts for itself:
// `kavrimod-sim serve` in a device directory of its own.
#ifndef KAVRIMOD_TESTS_SUPPORT_SIMULATOR_H_
#define KAVRIMOD_TESTS_SUPPORT_SIMULATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace kavri::testing {

// The options that choose the simulator's transport under test: `--transport
// NAME` when KAVRI_TEST_TRANSPORT names one (CTest sets it for the tests of a
// kavri_gtest(... EACH_TRANSPORT) binary, once per transport), else none.
std::vector<std::string> TransportOptions();

// Starts `simulator_path serve --device-dir DEVICE_DIR`, the
// TransportOptions() and `arguments`, with KAVRIMOD_DEVICE_DIR=DEVICE_DIR in
// its environment (and `options`' other changes), and reads its output until
// it says it serves, from when on it listens. Returns nullptr, with *error
// saying why and what it printed, when it does not start serving within a
// scaled time limit.
std::unique_ptr<ChildProcess> StartSimulator(const std::string& simulator_path, const std::string& device_dir,
                                             std::string* error, ChildOptions options = {},
                                             const std::vector<std::string>& arguments = {});

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_SUPPORT_SIMULATOR_H_
