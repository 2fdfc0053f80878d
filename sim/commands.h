// SPDX-License-Identifier: MIT
// kavrimod-sim's commands around a running simulator, serve, run and ctl
// (replay and report, which read a record, are record/'s and report/'s),
// their options and the exit statuses of its own.
#ifndef KAVRIMOD_SIM_COMMANDS_H_
#define KAVRIMOD_SIM_COMMANDS_H_

#include <sysexits.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "server/server.h"

namespace kavri::sim {

struct SimOptions {
  DriverOptions driver;
  ServerOptions server;         // device_dir empty: the default (serve) or a fresh one (run)
  std::string record;           // the record to write from the start, "" for none
  int verbosity = 0;            // of the request log on standard error
  std::string devices_path;     // a device fixture to load at start; empty: none
  std::string replay;           // a record to answer clients from; empty: none
  bool replay_lenient = false;  // serve departures from the record with the driver model
};

// Exit statuses of our own, beside the command's in `run`.
inline constexpr int kExitFailure = 1;  // serve could not start, or departed from its --replay record; ctl: no simulator to ask
inline constexpr int kExitRefused = 3;  // ctl: the simulator refused the request
inline constexpr int kExitUsage = EX_USAGE;  // bad command line: 64, as kavri's
inline constexpr int kExitRunFailure = 125;  // run: the simulator could not start
inline constexpr int kExitCannotRun = 126;   // run: the command could not be started
inline constexpr int kExitNotFound = 127;    // run: the command was not found

// Serves in the device directory until SIGINT or SIGTERM, then stops and
// removes the endpoints. Returns the exit status: kExitFailure also when a
// strict replay (options.replay) departed from its record.
int Serve(SimOptions options);

// Serves in a fresh private directory while `command` runs with
// KAVRIMOD_DEVICE_DIR naming it, then stops and removes the directory.
// Returns the command's exit status, or 128 + the signal that killed it;
// kExitFailure for a command that exited 0 when a strict replay
// (options.replay) departed from its record.
// SIGINT and SIGTERM sent to this process meanwhile are passed on to the
// command (a terminal's SIGINT reaches it directly).
int Run(SimOptions options, const std::vector<std::string>& command);

// Sends one request (`args`: the words after "ctl") to a running
// simulator's control endpoint and prints what it answers. Returns 0,
// kExitFailure when the simulator cannot be reached, kExitRefused when it
// refuses, kExitUsage for bad words.
int Ctl(const std::vector<std::string>& args);

// Writes "kavrimod-sim: <message>" to standard error.
void PrintError(const std::string& message);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_COMMANDS_H_
