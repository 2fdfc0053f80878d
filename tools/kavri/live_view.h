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

// The screen's lines, at most `width` characters each.
std::vector<std::string> ViewLines(const Sample& now, const nlohmann::json& rates, const ViewChoices& choices,
                                   size_t width);

const char* SortKeyName(SortKey key);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_LIVE_VIEW_H_
