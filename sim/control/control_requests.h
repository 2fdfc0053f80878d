// SPDX-License-Identifier: MIT
// The requests of the control channel: one JSON object in, one out. The
// command table here drives the dispatch, the checks of the arguments and
// the answer to "commands", so that these can never disagree.
#ifndef KAVRIMOD_SIM_CONTROL_CONTROL_REQUESTS_H_
#define KAVRIMOD_SIM_CONTROL_CONTROL_REQUESTS_H_

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/activity.h"
#include "driver/driver.h"
#include "record/recorder.h"
#include "server/server.h"
#include "testbench/bench.h"

namespace kavri::sim {

// What the control channel reaches of a running simulator; all of it
// outlives the control endpoint.
struct Controlled {
  Driver& driver;
  TestBench& bench;
  Server& server;      // its connections, for "state"
  Recorder& recorder;  // started and stopped by "record"
  // Brings the simulator back to the state it started in (the "reset"
  // request); "" or why it could not.
  std::function<std::string()> reset;
  Activity& activity;  // "monitor" and "stats"
};

// The line a control connection begins with: {"greeting": {"protocol",
// "version", "simulator", "capabilities"}}.
nlohmann::json Greeting();

// Carries out one request line and returns its answer: {"ok": true, "id":
// ..., ...} or {"ok": false, "id": ..., "error": "why", "class": CLASS}, the
// request's "id" echoed when it has one. `events` is where a subscription
// sends its events: the requester's own connection.
nlohmann::json HandleControlLine(const std::string& line, const Controlled& simulator,
                                 const std::shared_ptr<EventSink>& events);

// A refusal: {"ok": false, "id": *id (when id is set), "error": why,
// "class": the class's name}.
nlohmann::json FailedAnswer(const nlohmann::json* id, ErrorClass error_class, const std::string& why);

// Ends what the connection of `events` subscribed to.
void EndControlConnection(const Controlled& simulator, const EventSink* events);

// The names of the commands, in the table's order.
std::vector<std::string> ControlCommandNames();

// The simulator's own view: devices (with their port values), openings,
// processes with their command lines, connections, the trace level and its
// last lines, planted failures and delays, watched memory and the record
// under way (the reply of "state").
nlohmann::json SimulatorState(const Controlled& simulator);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_CONTROL_REQUESTS_H_
