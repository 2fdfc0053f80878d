// SPDX-License-Identifier: MIT
#include "simulator.h"

namespace kavri::sim {

Simulator::Simulator(const SimOptions& options)
    : observers_(options.verbosity, PrintError),
      driver_(observers_.Watching(options.driver)),
      bench_(driver_, BenchOptions{}) {
  if (!options.devices_path.empty()) fixture_ = ReadFixture(options.devices_path);
  LoadFixture(fixture_, driver_, bench_);
  observers_.StartRecord(options.record, driver_);
  server_ = MakeSocketServer(driver_, options.server);
  server_->Start();
  control_ = StartControlServer({driver_, bench_, *server_, observers_.recorder(), [this] { return Reset(); }},
                                options.server.device_dir, [](const std::string& line) { PrintError(line); });
}

std::string Simulator::Reset() {
  observers_.recorder().Stop();
  bench_.Reset();
  driver_.Reset();
  try {
    LoadFixture(fixture_, driver_, bench_);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

void Simulator::Stop() {
  if (control_) control_->Stop();
  if (server_) server_->Stop();
}

}  // namespace kavri::sim
