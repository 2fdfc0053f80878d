// SPDX-License-Identifier: MIT
// What `kavri top` shows of a running simulator, made from two samples of
// its control channel's "state" and "stats" answers: the lines of one screen,
// the same for the terminal view and for a snapshot on a non-terminal.
#ifndef KAVRIMOD_TOOLS_KAVRI_LIVE_VIEW_H_
#define KAVRIMOD_TOOLS_KAVRI_LIVE_VIEW_H_

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kavri::tool {

enum class SortKey { kName, kRate, kLatency };

// What the view is asked to show.
struct ViewChoices {
  SortKey sort = SortKey::kName;
  std::optional<std::string> device;  // only this device's rows and trace lines
  std::optional<uint32_t> pid;        // only devices this process holds, and its trace lines
  bool paused = false;
};

// One sample: the "state" and "stats" answers' objects.
struct Sample {
  nlohmann::json state;
  nlohmann::json stats;
};

// The rates and mean latencies between `before` and `now`, per device and
// per request: {"devices": {NAME: {"rate", "mean_us"}}, "requests": {...}}.
nlohmann::json RatesBetween(const Sample& before, const Sample& now);

// Whether the view shows `device`, an entry of the "state" answer's
// "devices": the device chosen, by its exact name; the devices that the
// process chosen holds.
bool ShowsDevice(const nlohmann::json& device, const ViewChoices& choices);

// The lines of the trace's tail that the view shows: those that name the
// device chosen and those of the process chosen (trace_filter.h), each
// with the byte lines that follow it.
std::vector<std::string> ShownTrace(const nlohmann::json& tail, const ViewChoices& choices);

// The one object of `kavri top --json`, {"state", "stats", "rates"}, with
// what the view does not show left out: the devices, their rows of the
// stats and of the rates, the processes (the one chosen; those that hold a
// device shown, when a device is chosen), the watched ranges and the trace
// lines. The rest (the requests, the plans, the counts) stays whole, as on
// the screen.
nlohmann::json ShownSnapshot(const Sample& now, const nlohmann::json& rates, const ViewChoices& choices);

// The screen's lines, at most `width` characters each.
std::vector<std::string> ViewLines(const Sample& now, const nlohmann::json& rates, const ViewChoices& choices,
                                   size_t width);

const char* SortKeyName(SortKey key);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_LIVE_VIEW_H_
