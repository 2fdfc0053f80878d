// SPDX-License-Identifier: MIT
// The live views of a running simulator, through its control channel: top
// (a full-screen view, or one snapshot) and monitor (a stream of events).
#include <curses.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "control_client/control_client.h"
#include "errors.h"
#include "format.h"
#include "kavrimod.h"
#include "live_view.h"
#include "transport/device_directory.h"

namespace kavri::tool {
namespace {

using nlohmann::json;

// The connection a signal ends (shutdown(2) is async-signal-safe).
sim::ControlClient* volatile interrupted_client = nullptr;
volatile sig_atomic_t interrupted = 0;
extern "C" void OnViewInterrupt(int) {
  interrupted = 1;
  if (interrupted_client != nullptr) interrupted_client->Shut();
}

void CatchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = OnViewInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// A connection to the simulator of the device directory.
std::unique_ptr<sim::ControlClient> Connect(const char* command) {
  const std::string dir = device_directory::Find().path;
  try {
    return std::make_unique<sim::ControlClient>(dir);
  } catch (const std::runtime_error& e) {
    throw ToolFailure::OfStatus(KAVRI_STATUS_DRIVER_NOT_FOUND, std::string("kavri: ") + command + ": " + e.what());
  }
}

json Ask(sim::ControlClient& control, const char* command, const json& request) {
  try {
    return control.Expect(request);
  } catch (const sim::ControlRefusal& e) {
    throw UsageError(e.what());
  } catch (const std::runtime_error& e) {
    throw ToolFailure::OfStatus(KAVRI_STATUS_DRIVER_NOT_FOUND, std::string("kavri: ") + command + ": " + e.what());
  }
}

std::string TimeNow() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  tm local = {};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

// One event as a line: the time, the kind, the device, then its other
// fields as key=value, numbers of ports and values in hex.
std::string EventLine(const json& event) {
  std::string line = TimeNow() + " " + event.value("event", std::string("?"));
  line.resize(std::max<size_t>(line.size(), 26), ' ');
  line += " " + event.value("device", std::string("-"));
  for (const auto& [key, value] : event.items()) {
    if (key == "event" || key == "device") continue;
    if ((key == "port" || key == "value" || key == "handle") && value.is_number_unsigned()) {
      line += " " + key + "=" + Hex(value.get<uint64_t>());
    } else {
      line += " " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  // Device names and other text come from other processes: printable only.
  return PrintableText(line);
}

class MonitorCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {
      "monitor", "Print what the simulator's driver does, one event a line, until interrupted",
      "kavri monitor [DEVICE...] [--pid PID]... [--kind KIND]... [--watch DEVICE:OFFSET:LENGTH]... [--count N] "
      "[--json]"};

  explicit MonitorCommand(CLI::App* app) {
    app->add_option("DEVICE", devices_, "Only the events of these devices");
    app->add_option("--pid", pids_, "Only the events of this process (repeatable)")->type_name("PID");
    std::string kinds;
    for (const char* kind : sim::kMonitorKinds) kinds += std::string(kinds.empty() ? "" : ", ") + kind;
    app->add_option("--kind", kinds_, "Only events of this kind (repeatable): " + kinds)->type_name("KIND");
    app->add_option("--watch", watches_, "Watch this range of card memory for changes (memory-write events)")
        ->type_name("DEVICE:OFFSET:LENGTH");
    app->add_option("--count", count_, "End after N events")->type_name("N");
  }

  int Run(const Output& out) override {
    json request = {{"op", "monitor"}, {"devices", devices_}, {"kinds", kinds_}};
    json pids = json::array();
    for (const std::string& pid : pids_) pids.push_back(U32("--pid", pid));
    request["pids"] = pids;
    json memory = json::array();
    for (const std::string& watch : watches_) {
      const size_t first = watch.find(':');
      const size_t second = first == std::string::npos ? first : watch.find(':', first + 1);
      if (second == std::string::npos) throw UsageError("--watch takes DEVICE:OFFSET:LENGTH, not " + watch);
      memory.push_back({{"device", watch.substr(0, first)},
                        {"offset", U32("--watch OFFSET", watch.substr(first + 1, second - first - 1))},
                        {"length", U32("--watch LENGTH", watch.substr(second + 1))}});
    }
    if (!memory.empty()) request["memory"] = memory;
    // Without --count: as many as come.
    const uint64_t count = count_ ? U32("--count", *count_) : UINT64_MAX;
    std::unique_ptr<sim::ControlClient> control = Connect("monitor");
    Ask(*control, "monitor", request);
    interrupted_client = control.get();
    CatchInterrupts();
    uint64_t seen = 0;
    while (seen < count) {
      std::optional<json> event = control->NextEvent();
      if (!event) break;
      ++seen;
      const std::string line =
          out.json() ? event->dump(-1, ' ', false, json::error_handler_t::replace) : EventLine(*event);
      if (!(std::cout << line << "\n").flush())
        throw ToolFailure(kExitIoError, "kavri: monitor: the output could not be written");
    }
    interrupted_client = nullptr;
    if (interrupted == 0 && seen < count)
      throw ToolFailure::OfStatus(KAVRI_STATUS_DRIVER_NOT_FOUND, "kavri: monitor: the simulator ended the connection");
    return kExitSuccess;
  }

 private:
  std::vector<std::string> devices_;
  std::vector<std::string> pids_;
  std::vector<std::string> kinds_;
  std::vector<std::string> watches_;
  std::optional<std::string> count_;
};

Sample TakeSample(sim::ControlClient& control) {
  return {Ask(control, "top", {{"op", "state"}}).at("state"), Ask(control, "top", {{"op", "stats"}}).at("stats")};
}

// The terminal view: curses from start to end, the terminal as it was after.
class Screen {
 public:
  Screen() {
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
  }
  ~Screen() { endwin(); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void Show(const std::vector<std::string>& lines, const std::string& keys) {
    erase();
    const int rows = LINES;
    for (int i = 0; i + 1 < rows && i < static_cast<int>(lines.size()); ++i) mvaddnstr(i, 0, lines[i].c_str(), COLS);
    attron(A_REVERSE);
    mvaddnstr(rows - 1, 0, keys.c_str(), COLS);
    attroff(A_REVERSE);
    refresh();
  }
};

// The next of `choices` after `current` (none counted as the first), or none
// after the last.
template <typename T>
std::optional<T> NextChoice(const std::vector<T>& choices, const std::optional<T>& current) {
  if (!current) return choices.empty() ? std::nullopt : std::optional<T>(choices.front());
  for (size_t i = 0; i + 1 < choices.size(); ++i) {
    if (choices[i] == *current) return choices[i + 1];
  }
  return std::nullopt;
}

class TopCommand : public Command {
 public:
  static constexpr CommandInfo kInfo = {
      "top", "A live view of the simulator: devices and holders, rates and latencies, ports, plans, watches, trace",
      "kavri top [--interval MS] [--device NAME] [--pid PID] [--json]"};

  explicit TopCommand(CLI::App* app) {
    app->add_option("--interval", interval_, "Time between refreshes in ms (default 250)")->type_name("MS");
    app->add_option("--device", device_, "Show only this device")->type_name("NAME");
    app->add_option("--pid", pid_, "Show only the devices that this process holds")->type_name("PID");
  }

  int Run(const Output& out) override {
    const uint32_t interval = interval_ ? U32("--interval", *interval_) : 250;
    if (interval == 0) throw UsageError("--interval must be 1 or more");
    ViewChoices choices;
    choices.device = device_;
    if (pid_) choices.pid = U32("--pid", *pid_);
    std::unique_ptr<sim::ControlClient> control = Connect("top");
    Sample before = TakeSample(*control);
    if (out.json() || isatty(STDOUT_FILENO) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(interval));
      const Sample now = TakeSample(*control);
      const json rates = RatesBetween(before, now);
      if (out.json()) {
        out.Data("", ShownSnapshot(now, rates, choices));
      } else {
        std::string text;
        for (const std::string& line : ViewLines(now, rates, choices, 200)) text += line + "\n";
        out.Data(text, Json());
      }
      return kExitSuccess;
    }
    return Live(*control, before, choices, interval);
  }

 private:
  int Live(sim::ControlClient& control, Sample before, ViewChoices choices, uint32_t interval) {
    Screen screen;
    timeout(static_cast<int>(interval));
    Sample now = before;
    json rates = RatesBetween(before, now);
    const std::string keys = " q quit  p pause  s sort  d device  f process  c clear filters ";
    while (true) {
      screen.Show(ViewLines(now, rates, choices, static_cast<size_t>(COLS)), keys);
      const int key = getch();
      if (key == 'q' || key == 'Q') return kExitSuccess;
      if (key == 'p' || key == ' ') choices.paused = !choices.paused;
      if (key == 's') choices.sort = static_cast<SortKey>((static_cast<int>(choices.sort) + 1) % 3);
      if (key == 'c') choices.device.reset(), choices.pid.reset();
      if (key == 'd') {
        std::vector<std::string> names;
        for (const json& device : now.state.value("devices", json::array())) names.push_back(device.at("name"));
        choices.device = NextChoice(names, choices.device);
      }
      if (key == 'f') {
        std::vector<uint32_t> pids;
        for (const json& process : now.state.value("processes", json::array())) pids.push_back(process.at("pid"));
        choices.pid = NextChoice(pids, choices.pid);
      }
      if (key == ERR && !choices.paused) {
        before = now;
        now = TakeSample(control);
        rates = RatesBetween(before, now);
      }
    }
  }

  std::optional<std::string> interval_;
  std::optional<std::string> device_;
  std::optional<std::string> pid_;
};

}  // namespace

void AddViewCommands(CommandLine& command_line) {
  command_line.Add<TopCommand>();
  command_line.Add<MonitorCommand>();
}

}  // namespace kavri::tool
