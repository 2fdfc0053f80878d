// SPDX-License-Identifier: MIT
// One running simulator: the driver model with its watchers (the recorder,
// the request log and the live activity) and its test bench (with the device fixture loaded
// into it), the transport that serves clients, and the control endpoint
// beside it.
#ifndef KAVRIMOD_SIM_SIMULATOR_H_
#define KAVRIMOD_SIM_SIMULATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/fixture.h"
#include "commands.h"
#include "control/activity.h"
#include "control/control_server.h"
#include "driver/driver.h"
#include "record/observers.h"
#include "record/record_player.h"
#include "server/server.h"

namespace kavri::sim {

class Simulator {
 public:
  // Loads options.devices_path when given, or else the table of the record
  // options.replay to answer from, starts the record options.record when
  // given (its header then holds the fixture's devices), then serves in options.server.device_dir (which must be set)
  // and opens the control endpoint there. Throws std::runtime_error with a
  // one-line message when any of it fails; nothing is left serving then.
  explicit Simulator(const SimOptions& options);
  ~Simulator() { Stop(); }

  // Ends the bench's planted delays, then the control endpoint, then the
  // transport, then the card writes a replay still has due. Safe to call
  // twice.
  void Stop();

  // Back to the state the simulator started in: the record under way ends,
  // the bench and the driver are emptied (every device discarded, whoever
  // holds it open), and the fixture's devices are registered again. Returns
  // "" or why the fixture could not be loaded again. The record given at
  // start is not begun again: its file keeps what it has. A simulator that
  // answers from a record refuses.
  std::string Reset();

  // After Stop, for a simulator that answers from a record
  // (options.replay): reports what the run left of the record, and returns
  // whether it departed from the record in strict mode. False without one.
  bool Departed();

 private:
  // In this order: the watchers outlive the driver, the driver the bench,
  // and all of them the transport and the control endpoint.
  std::unique_ptr<RecordPlayer> player_;
  Observers observers_;
  std::vector<FixtureDevice> fixture_;  // what a reset registers again
  Activity activity_;
  Driver driver_;
  Bench bench_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<ControlServer> control_;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SIMULATOR_H_
