// SPDX-License-Identifier: MIT
#include "simulator.h"

#include <stdlib.h>

#include <sstream>
#include <vector>

namespace kavri::testing {

// Builds the simulator's command line and environment, starts it as a child and waits for its
// first output line before handing it over. On either failure the child object goes away with the
// local pointer and the caller gets the reason in *error.
std::vector<std::string> TransportOptions() {
  const char* transport = getenv("KAVRI_TEST_TRANSPORT");
  if (transport == nullptr || transport[0] == '\0') return {};
  return {"--transport", transport};
}

std::unique_ptr<ChildProcess> StartSimulator(const std::string& simulator_path, const std::string& device_dir,
                                             std::string* error, ChildOptions options,
                                             const std::vector<std::string>& arguments) {
  options.env["KAVRIMOD_DEVICE_DIR"] = device_dir;
  std::vector<std::string> argv = {simulator_path, "serve", "--device-dir", device_dir};
  for (std::string& option : TransportOptions()) argv.push_back(std::move(option));
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto simulator = std::make_unique<ChildProcess>(std::move(argv), std::move(options));
  if (!simulator->started()) {
    *error = simulator->error();
    return nullptr;
  }
  // The first line says it serves: "kavrimod-sim VERSION: serving in DIR".
  if (simulator->ReadLine(Scaled(20000)).find(": serving in ") == std::string::npos) {
    std::ostringstream message;
    message << "the simulator did not start serving in " << device_dir << ": " << simulator->Finish(Scaled(10000));
    *error = message.str();
    return nullptr;
  }
  return simulator;
}

}  // namespace kavri::testing
