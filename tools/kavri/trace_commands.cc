// SPDX-License-Identifier: MIT
// The trace commands: trace level, trace flush and trace dump.
#include <signal.h>
#include <stdint.h>
#include <time.h>

#include <array>
#include <iostream>
#include <optional>
#include <string>

#include "arguments.h"
#include "commands.h"
#include "errors.h"
#include "kavrimod.h"
#include "library.h"
#include "trace_filter.h"

namespace kavri::tool {
namespace {

// Shows or sets the driver's trace level, flushes the trace and prints its data. The first two are
// single library calls, checked and then reported. Dump loops, fetching a chunk, passing it
// through a TraceFilter and writing the result, until a fetch comes back empty or, with --follow,
// until a signal sets this flag. It is a volatile sig_atomic_t at file level because a signal
// handler can write that type and has no command object to reach.
volatile sig_atomic_t interrupted = 0;
// Does nothing but set the flag, since little else is allowed in a signal handler; the dump loop
// does the stopping.
extern "C" void OnInterrupt(int) { interrupted = 1; }

class LevelCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"level", "Show the trace level, or set it to N",
                                        "kavri trace level [N] [--json]"};

  explicit LevelCommand(CLI::App* app) { app->add_option("N", level_, "The new trace level, a signed 32-bit number"); }

  int Run(const Output& out) override {
    // Tests whether N was given, not its value, so "trace level 0" sets the level to 0 instead of
    // showing it.
    if (level_) {
      const int32_t level = I32("N", *level_);
      Check("set trace level", KavriTraceSetLevel(level));
      out.Done("trace level set to " + std::to_string(level) + "\n", {{"level", level}});
      return kExitSuccess;
    }
    int32_t current = 0;
    Check("get trace level", KavriTraceGetLevel(&current));
    out.Data(std::to_string(current) + "\n", {{"level", current}});
    return kExitSuccess;
  }

 private:
  std::optional<std::string> level_;
};

class FlushCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {"flush", "Flush the driver's trace", "kavri trace flush"};

  explicit FlushCommand(CLI::App*) {}

  int Run(const Output& out) override {
    Check("flush trace", KavriTraceFlush());
    out.Done("trace flushed\n", {{"flushed", true}});
    return kExitSuccess;
  }
};

class DumpCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {
      "dump", "Print the driver's trace data, fetched 1024 bytes at most at a time (--json: one object a piece)",
      "kavri trace dump [--follow] [--pid PID] [--json]"};

  explicit DumpCommand(CLI::App* app) {
    app->add_flag("--follow", follow_, "Keep fetching until interrupted");
    app->add_option("--pid", pid_, "Print only the lines of this process's requests (the others are fetched all the same)")
        ->type_name("PID");
  }

  int Run(const Output& out) override {
    // Handlers are installed only for --follow; a plain dump leaves the signals' existing actions
    // in place.
    if (follow_) {
      struct sigaction action = {};
      action.sa_handler = OnInterrupt;
      action.sa_flags = SA_RESTART;  // a request under way finishes; the loop then sees the flag
      sigemptyset(&action.sa_mask);
      sigaction(SIGINT, &action, nullptr);
      sigaction(SIGTERM, &action, nullptr);
    }
    TraceFilter filter(pid_ ? std::optional<uint32_t>(U32("--pid", *pid_)) : std::nullopt);
    // What was fetched is gone from the driver: losing it must not go unsaid.
    auto print = [&out](const std::string& piece) {
      // A chunk may yield no text after filtering, and under --json that would otherwise print an
      // object with empty data.
      if (piece.empty()) return;
      // Flushing each piece makes a write error show up while its size is still known, and lets a
      // follower see the data at once.
      if (!(std::cout << (out.json() ? JsonText({{"data", piece}}, true) : piece)).flush()) {
        throw ToolFailure(kExitIoError, "kavri: trace dump: the output could not be written; " +
                                            std::to_string(piece.size()) + " bytes of trace data are lost");
      }
    };
    std::array<char, KAVRI_TRACE_CHUNK_MAX> chunk{};
    // The flag is looked at between fetches, so a chunk already taken from the driver is filtered
    // and printed before the loop ends.
    while (interrupted == 0) {
      uint32_t delivered = 0;
      Check("fetch trace data", KavriTraceGetData(chunk.data(), static_cast<uint32_t>(chunk.size()), &delivered, 0));
      if (delivered > 0) {
        print(filter.Take(std::string_view(chunk.data(), delivered)));
        // Fetches again without a pause while data keeps coming, so a backlog drains at full
        // speed.
        continue;
      }
      if (!follow_) break;
      // This is 200 million nanoseconds, or 0.2 seconds, between empty fetches. A handled signal
      // cuts nanosleep short even with SA_RESTART, so an interrupt need not wait out the pause.
      const timespec pause = {0, 200 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    // Reached after an interrupt as well as after an empty fetch, so the filter's last output is
    // printed either way and both end in success.
    print(filter.Finish());
    return kExitSuccess;
  }

 private:
  bool follow_ = false;
  std::optional<std::string> pid_;
};

}  // namespace

void AddTraceCommands(CommandLine& command_line) {
  // The group must exist first, because the three commands are added under the CLI::App it
  // returns.
  CLI::App* trace =
      command_line.AddGroup({"trace", "The driver's trace", "kavri trace (level [N] | flush | dump [--follow] [--pid PID])"});
  command_line.Add<LevelCommand>(trace);
  command_line.Add<FlushCommand>(trace);
  command_line.Add<DumpCommand>(trace);
}

}  // namespace kavri::tool
