// SPDX-License-Identifier: MIT
// One running simulator: the driver model with its watchers (the recorder,
// the request log and the live activity) and its test bench (with the device fixture loaded
// into it), the transport that serves clients, and the control endpoint
// beside it.
#ifndef KAVRIMOD_SIM_SIMULATOR_H_
#define KAVRIMOD_SIM_SIMULATOR_H_

#include <memory>

#include "bench/bench.h"
#include "commands.h"
#include "control/activity.h"
#include "control/control_server.h"
#include "driver/driver.h"
#include "record/observers.h"
#include "server/server.h"

namespace kavri::sim {

class Simulator {
 public:
  // Loads options.devices_path when given, starts the record
  // options.record when given (its header then holds the fixture's
  // devices), then serves in options.server.device_dir (which must be set)
  // and opens the control endpoint there. Throws std::runtime_error with a
  // one-line message when any of it fails; nothing is left serving then.
  explicit Simulator(const SimOptions& options);
  ~Simulator() { Stop(); }

  // Ends the control endpoint, then the transport. Safe to call twice.
  void Stop();

 private:
  // In this order: the watchers outlive the driver, the driver the bench,
  // and all of them the transport and the control endpoint.
  Observers observers_;
  Activity activity_;
  Driver driver_;
  Bench bench_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<ControlServer> control_;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SIMULATOR_H_
