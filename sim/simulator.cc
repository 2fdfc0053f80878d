// SPDX-License-Identifier: MIT
#include "simulator.h"

#include "bench/fixture.h"

namespace kavri::sim {

namespace {

DriverOptions WatchedBy(DriverOptions options, RequestWatcher* watcher) {
  options.watchers.push_back(watcher);
  return options;
}

}  // namespace

Simulator::Simulator(const SimOptions& options)
    : observers_(options.verbosity, PrintError),
      driver_(WatchedBy(observers_.Watching(options.driver), &activity_)),
      bench_(driver_, BenchOptions{}) {
  activity_.set_driver(&driver_);
  if (!options.devices_path.empty()) LoadFixture(ReadFixture(options.devices_path), driver_, bench_);
  observers_.StartRecord(options.record, driver_);
  server_ = MakeSocketServer(driver_, options.server);
  server_->Start();
  control_ = StartControlServer({driver_, bench_, *server_, observers_.recorder(), activity_},
                                options.server.device_dir, [](const std::string& line) { PrintError(line); });
}

void Simulator::Stop() {
  if (control_) control_->Stop();
  if (server_) server_->Stop();
}

}  // namespace kavri::sim
