// SPDX-License-Identifier: MIT
// The requests of the control channel: one JSON object in, one out.
#ifndef KAVRIMOD_SIM_CONTROL_CONTROL_REQUESTS_H_
#define KAVRIMOD_SIM_CONTROL_CONTROL_REQUESTS_H_

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/bench.h"
#include "driver/driver.h"
#include "record/recorder.h"
#include "server/server.h"

namespace kavri::sim {

// What the control channel reaches of a running simulator; all of it
// outlives the control endpoint.
struct Controlled {
  Driver& driver;
  Bench& bench;
  Server& server;      // its connections, for "state"
  Recorder& recorder;  // started and stopped by "record"
  // Brings the simulator back to the state it started in (the "reset"
  // request); "" or why it could not.
  std::function<std::string()> reset;
};

// Carries out one control request ({"op": ..., ...}) and returns its reply:
// {"ok": true, ...} or {"ok": false, "error": "why"}. `events` is where a
// subscribe request sends its events: the requester's own connection.
nlohmann::json HandleControl(const nlohmann::json& request, const Controlled& simulator,
                             const std::shared_ptr<EventSink>& events);

// The simulator's own view: devices, openings, processes with their command
// lines, connections, the trace level and the record under way (the reply
// of "state").
nlohmann::json SimulatorState(const Controlled& simulator);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_CONTROL_REQUESTS_H_
