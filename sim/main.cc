// SPDX-License-Identifier: MIT
// kavrimod-sim: a user-mode simulator of the Kavrimod driver and its cards.
//
//   kavrimod-sim serve [--device-dir DIR] [options]
//   kavrimod-sim run [options] -- COMMAND [ARGS...]
//   kavrimod-sim replay FILE
//   kavrimod-sim report FILE -o PAGE
//   kavrimod-sim ctl [--device-dir DIR] COMMAND...
#include <sys/random.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "record/replay.h"
#include "report/record_report.h"

namespace {

using kavri::sim::SimOptions;

void AddCommonOptions(CLI::App* command, SimOptions* options) {
  command
      ->add_option("--trace-level", options->driver.trace_level,
                   "Initial trace level: 0 off, 1 one line per request, 2 also the request and reply bytes")
      ->capture_default_str();
  command
      ->add_option("--max-window-size", options->driver.max_window_size,
                   "Largest memory size (bytes) a device may register with")
      ->check(CLI::Range(1u, kavri::sim::kLargestMaxWindowSize))
      ->capture_default_str();
  command
      ->add_option_function<unsigned>(
          "--grant-timeout-ms",
          [options](const unsigned& ms) { options->server.grant_timeout = std::chrono::milliseconds(ms); },
          "How long an open waits for the client to map the device's memory (default 5000)")
      ->check(CLI::Range(1u, 3600000u));
  command
      ->add_option("--max-connections", options->server.max_connections,
                   "The most connections served at once (default 0: sized from the descriptor limit)")
      ->capture_default_str();
  command
      ->add_option("--max-connections-per-process", options->server.max_connections_per_process,
                   "The most connections of one process served at once (default 0: 3/4 of the total)")
      ->capture_default_str();
  command
      ->add_option("--transport", options->server.transport,
                   "What carries the requests of a client that offers shared memory: shm (a request slot per "
                   "link) or socket")
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, kavri::sim::Transport>{{"shm", kavri::sim::Transport::kShm},
                                                       {"socket", kavri::sim::Transport::kSocket}},
          CLI::ignore_case))
      ->default_str("shm");
  command->add_option("--record", options->record,
                      "Write every request and its reply to FILE, one JSON line each (see man kavrimod-sim)");
  command->add_flag("-v,--verbose", options->verbosity,
                    "Log refused and failed requests on standard error with their reason; -vv every request");
  CLI::Option* devices =
      command->add_option("--devices", options->devices_path, "A device fixture (TOML) to load at start")
          ->type_name("FILE")
          ->check(CLI::ExistingFile);
  CLI::Option* replay = command
                            ->add_option("--replay", options->replay,
                                         "Answer clients from a record written with --record, with no card model: "
                                         "a request that departs from it fails and is reported, and the exit "
                                         "status is 1 (see man kavrimod-sim)")
                            ->type_name("FILE")
                            ->excludes(devices);
  command
      ->add_flag("--lenient", options->replay_lenient,
                 "With --replay: serve a request that departs from the record with the driver model, and report it")
      ->needs(replay);
}

uint32_t RandomSalt() {
  uint32_t salt = 0;
  // A short read counts as a failure: the bytes that did arrive are dropped and the salt is 0, so
  // the simulator still starts.
  if (getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) salt = 0;
  return salt;
}

}  // namespace

int main(int argc, char** argv) {
  // ctl reads its own words: its commands have commands of their own.
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0)
    return kavri::sim::Ctl(std::vector<std::string>(argv + 2, argv + argc));
  // Everything after the first "--" is the command of `run`, never options.
  int own_argc = argc;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      own_argc = i;
      command.assign(argv + i + 1, argv + argc);
      break;
    }
  }
  const bool has_separator = own_argc != argc;

  SimOptions options;
  options.driver.handle_salt = RandomSalt();
  options.driver.trace_time_stamps = true;
  CLI::App app("kavrimod-sim: a user-mode simulator of the Kavrimod driver and its cards", "kavrimod-sim");
  app.set_version_flag("--version", std::string("kavrimod-sim ") + KAVRI_SIM_VERSION);
  app.require_subcommand(1);
  CLI::App* serve = app.add_subcommand("serve", "Serve clients in the device directory until SIGINT or SIGTERM");
  serve->add_option("--device-dir", options.server.device_dir,
                    "Directory of the endpoints (default: $KAVRIMOD_DEVICE_DIR, else $XDG_RUNTIME_DIR/kavrimod "
                    "when XDG_RUNTIME_DIR is absolute, else /tmp/kavrimod-<uid>)");
  AddCommonOptions(serve, &options);
  CLI::App* run =
      app.add_subcommand("run", "Run COMMAND (given after --) against a private simulator; exits with its status");
  AddCommonOptions(run, &options);
  CLI::App* replay = app.add_subcommand(
      "replay", "Replay a record's requests against a fresh simulator and report every reply that differs");
  std::string record;
  replay->add_option("FILE", record, "A record written with --record")->required();
  CLI::App* report = app.add_subcommand("report", "Draw a record as one self-contained HTML page");
  std::string report_record;
  std::string report_output;
  report->add_option("FILE", report_record, "A record written with --record")->required();
  report->add_option("-o,--output", report_output, "The page to write")->required()->type_name("PAGE");
  app.add_subcommand("ctl", "Send one control request to a running simulator (kavrimod-sim ctl --help)");
  app.footer("Example: kavrimod-sim run -- ./my-client --verbose");

  try {
    app.parse(own_argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    kavri::sim::PrintError(std::string(e.what()) + " (see kavrimod-sim --help)");
    return kavri::sim::kExitUsage;
  }

  if (replay->parsed()) {
    if (has_separator) {
      kavri::sim::PrintError("replay takes no command (see kavrimod-sim --help)");
      return kavri::sim::kExitUsage;
    }
    return kavri::sim::Replay(record, std::cout, std::cerr);
  }
  if (report->parsed()) {
    if (has_separator) {
      kavri::sim::PrintError("report takes no command (see kavrimod-sim --help)");
      return kavri::sim::kExitUsage;
    }
    return kavri::sim::Report(report_record, report_output, std::cerr);
  }
  if (serve->parsed()) {
    if (has_separator) {
      kavri::sim::PrintError("serve takes no command (see kavrimod-sim --help)");
      return kavri::sim::kExitUsage;
    }
    return kavri::sim::Serve(std::move(options));
  }
  if (command.empty()) {
    kavri::sim::PrintError("run needs a command after -- (see kavrimod-sim --help)");
    return kavri::sim::kExitUsage;
  }
  return kavri::sim::Run(std::move(options), command);
}
