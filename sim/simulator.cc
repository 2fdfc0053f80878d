// SPDX-License-Identifier: MIT
#include "simulator.h"

#include "bench/fixture.h"

namespace kavri::sim {

Simulator::Simulator(const SimOptions& options)
    : observers_(options.verbosity, PrintError),
      driver_(observers_.Watching(options.driver)),
      bench_(driver_, BenchOptions{}) {
  if (!options.devices_path.empty()) LoadFixture(ReadFixture(options.devices_path), driver_, bench_);
  observers_.StartRecord(options.record, driver_);
  server_ = MakeSocketServer(driver_, options.server);
  server_->Start();
  control_ = StartControlServer({driver_, bench_, *server_, observers_.recorder()}, options.server.device_dir,
                                [](const std::string& line) { PrintError(line); });
}

void Simulator::Stop() {
  bench_.Stop();  // first: a session held in a planted delay would hold up the server's stop
  if (control_) control_->Stop();
  if (server_) server_->Stop();
}

}  // namespace kavri::sim
