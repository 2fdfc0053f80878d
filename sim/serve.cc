// SPDX-License-Identifier: MIT
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "commands.h"
#include "server/device_directory.h"
#include "signals.h"
#include "simulator.h"

namespace kavri::sim {

void PrintError(const std::string& message) { std::fprintf(stderr, "kavrimod-sim: %s\n", message.c_str()); }

int Serve(SimOptions options) {
  try {
    SignalEvents signals({SIGINT, SIGTERM});
    if (options.server.device_dir.empty()) options.server.device_dir = device_directory::Find().path;
    Simulator simulator(options);
    std::printf("kavrimod-sim %s: serving in %s\n", KAVRI_SIM_VERSION, options.server.device_dir.c_str());
    std::fflush(stdout);
    signals.Wait();
    simulator.Stop();
    return simulator.Departed() ? kExitFailure : 0;
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kExitFailure;
  }
}

}  // namespace kavri::sim
