// The requests of the control channel: one JSON object in, one out.
#ifndef KAVRIMOD_SIM_CONTROL_CONTROL_REQUESTS_H_
#define KAVRIMOD_SIM_CONTROL_CONTROL_REQUESTS_H_

#include <memory>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "driver/driver.h"

namespace kavri::sim {

// Carries out one control request ({"op": ..., ...}) and returns its reply:
// {"ok": true, ...} or {"ok": false, "error": "why"}. `events` is where a
// subscribe request sends its events: the requester's own connection.
nlohmann::json HandleControl(const nlohmann::json& request, Driver& driver, Bench& bench,
                             const std::shared_ptr<EventSink>& events);

// The simulator's own view: devices, openings, processes with their command
// lines, connections and the trace level (the reply of "state").
nlohmann::json DriverState(Driver& driver);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_CONTROL_REQUESTS_H_
