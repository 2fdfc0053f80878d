#include "simulator.h"

#include <sstream>
#include <vector>

namespace kavri::testing {

std::unique_ptr<ChildProcess> StartSimulator(const std::string& simulator_path, const std::string& device_dir,
                                             std::string* error, ChildOptions options) {
  options.env["KAVRIMOD_DEVICE_DIR"] = device_dir;
  auto simulator = std::make_unique<ChildProcess>(
      std::vector<std::string>{simulator_path, "serve", "--device-dir", device_dir}, std::move(options));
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
