// SPDX-License-Identifier: MIT
#include "live_view.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "format.h"
#include "trace_filter.h"

namespace kavri::tool {

using nlohmann::json;

namespace {

json RatesOf(const json& before, const json& now, const char* key, double seconds) {
  json rates = json::object();
  for (const json& row : now) {
    const std::string name = row.at(key).get<std::string>();
    uint64_t count = row.at("count").get<uint64_t>();
    uint64_t total = row.at("total_ns").get<uint64_t>();
    for (const json& old : before) {
      if (old.at(key) == name && old.at("count").get<uint64_t>() <= count) {
        count -= old.at("count").get<uint64_t>();
        total -= std::min(total, old.at("total_ns").get<uint64_t>());
      }
    }
    rates[name] = {{"rate", seconds > 0 ? static_cast<double>(count) / seconds : 0.0},
                   {"mean_us", count > 0 ? static_cast<double>(total) / static_cast<double>(count) / 1000.0 : 0.0},
                   {"count", row.at("count")},
                   {"failures", row.at("failures")},
                   {"max_us", static_cast<double>(row.at("max_ns").get<uint64_t>()) / 1000.0}};
  }
  return rates;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

double Field(const json& rates, const std::string& name, const char* key) {
  auto it = rates.find(name);
  return it == rates.end() ? 0.0 : it->value(key, 0.0);
}

// Sorts `names` by the choice: by name, or by the rate or mean latency in
// `rates`, the largest first.
void SortNames(std::vector<std::string>* names, const json& rates, SortKey key) {
  if (key == SortKey::kName) {
    std::sort(names->begin(), names->end());
    return;
  }
  const char* field = key == SortKey::kRate ? "rate" : "mean_us";
  std::stable_sort(names->begin(), names->end(), [&](const std::string& a, const std::string& b) {
    return Field(rates, a, field) > Field(rates, b, field);
  });
}

bool ShowsWatch(const json& range, const ViewChoices& choices) {
  return !choices.device || range.value("device", std::string()) == *choices.device;
}

// Of `list`, the entries for which `shows` holds.
template <typename Shows>
json Kept(const json& list, Shows shows) {
  json kept = json::array();
  for (const json& entry : list) {
    if (shows(entry)) kept.push_back(entry);
  }
  return kept;
}

}  // namespace

bool ShowsDevice(const json& device, const ViewChoices& choices) {
  if (choices.device && device.value("name", std::string()) != *choices.device) return false;
  return !choices.pid || (device.contains("pid") && device["pid"] == *choices.pid);
}

std::vector<std::string> ShownTrace(const json& tail, const ViewChoices& choices) {
  TraceFilter filter(choices.pid, choices.device);
  std::vector<std::string> shown;
  for (const json& line : tail) {
    const std::string text = line.get<std::string>();
    if (!filter.Take(text + "\n").empty()) shown.push_back(text);
  }
  return shown;
}

json ShownSnapshot(const Sample& now, const json& rates, const ViewChoices& choices) {
  json state = now.state;
  json stats = now.stats;
  json shown_rates = rates;
  state["devices"] =
      Kept(now.state.value("devices", json::array()), [&](const json& device) { return ShowsDevice(device, choices); });
  std::vector<std::string> names;
  for (const json& device : state["devices"]) names.push_back(device.value("name", std::string()));
  auto named = [&names](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  state["processes"] = Kept(now.state.value("processes", json::array()), [&](const json& process) {
    if (choices.pid && process.value("pid", 0u) != *choices.pid) return false;
    if (!choices.device) return true;
    for (const json& handle : process.value("handles", json::array())) {
      if (named(handle.value("device", std::string()))) return true;
    }
    return false;
  });
  state["watched"] =
      Kept(now.state.value("watched", json::array()), [&](const json& range) { return ShowsWatch(range, choices); });
  state["trace_tail"] = ShownTrace(now.state.value("trace_tail", json::array()), choices);
  stats["devices"] = Kept(now.stats.value("devices", json::array()),
                          [&](const json& row) { return named(row.value("device", std::string())); });
  json device_rates = json::object();
  const json all_rates = rates.value("devices", json::object());
  for (const auto& [name, row] : all_rates.items()) {
    if (named(name)) device_rates[name] = row;
  }
  shown_rates["devices"] = device_rates;
  return {{"state", state}, {"stats", stats}, {"rates", shown_rates}};
}

const char* SortKeyName(SortKey key) {
  switch (key) {
    case SortKey::kName:
      return "name";
    case SortKey::kRate:
      return "rate";
    case SortKey::kLatency:
      return "latency";
  }
  return "name";
}

json RatesBetween(const Sample& before, const Sample& now) {
  // The simulator starts counting afresh after a long pause between samples
  // (its seconds go back): the rates are then those of the new counts alone.
  const bool restarted = now.stats.value("seconds", 0.0) < before.stats.value("seconds", 0.0);
  const json empty = json::object();
  const json& base = restarted ? empty : before.stats;
  const double seconds = now.stats.value("seconds", 0.0) - base.value("seconds", 0.0);
  return {{"devices",
           RatesOf(base.value("devices", json::array()), now.stats.value("devices", json::array()), "device", seconds)},
          {"requests", RatesOf(base.value("requests", json::array()), now.stats.value("requests", json::array()),
                               "request", seconds)},
          {"seconds", seconds}};
}

std::vector<std::string> ViewLines(const Sample& now, const json& rates, const ViewChoices& choices, size_t width) {
  std::vector<std::string> lines;
  const json& state = now.state;
  std::string filters;
  if (choices.device) filters += " device " + *choices.device;
  if (choices.pid) filters += " pid " + std::to_string(*choices.pid);
  lines.push_back(Format("kavri top: devices %zu, processes %zu, connections %u, trace level %d   sort: %s%s%s%s",
                         state.value("devices", json::array()).size(), state.value("processes", json::array()).size(),
                         state.value("connections", 0u), state.value("trace_level", 0), SortKeyName(choices.sort),
                         filters.empty() ? "" : "   filter:", filters.c_str(), choices.paused ? "   [paused]" : ""));
  lines.emplace_back();
  lines.push_back(
      Format("%-8s %-7s %7s %9s %9s  %-24s %s", "DEVICE", "OPEN", "PID", "REQ/S", "MEAN_US", "PORTS", "COMMAND"));
  std::vector<std::string> names;
  std::map<std::string, const json*> devices;
  const json listed = state.value("devices", json::array());
  for (const json& device : listed) {
    if (!ShowsDevice(device, choices)) continue;
    const std::string name = device.at("name").get<std::string>();
    names.push_back(name);
    devices[name] = &device;
  }
  const json device_rates = rates.value("devices", json::object());
  SortNames(&names, device_rates, choices.sort);
  for (const std::string& name : names) {
    const json& device = *devices[name];
    std::string ports;
    const json numbers = device.value("ports", json::array());
    const json values = device.value("port_values", json::array());
    for (size_t i = 0; i < numbers.size() && i < values.size(); ++i)
      ports += Format("%s%x=%02x", ports.empty() ? "" : " ", numbers[i].get<unsigned>(), values[i].get<unsigned>());
    const std::string pid = device.contains("pid") ? std::to_string(device["pid"].get<uint32_t>()) : "-";
    lines.push_back(Format("%-8s %-7s %7s %9.1f %9.1f  %-24s %s", name.c_str(), device.value("open", "").c_str(),
                           pid.c_str(), Field(device_rates, name, "rate"), Field(device_rates, name, "mean_us"),
                           ports.c_str(), device.value("command", std::string()).c_str()));
  }
  lines.emplace_back();
  lines.push_back(Format("%-22s %9s %9s %9s %9s %9s", "REQUEST", "REQ/S", "MEAN_US", "MAX_US", "COUNT", "FAILED"));
  const json request_rates = rates.value("requests", json::object());
  std::vector<std::string> requests;
  for (const auto& [name, row] : request_rates.items()) requests.push_back(name);
  SortNames(&requests, request_rates, choices.sort);
  for (const std::string& name : requests) {
    const json& row = request_rates.at(name);
    lines.push_back(Format("%-22s %9.1f %9.1f %9.1f %9llu %9llu", name.c_str(), row.value("rate", 0.0),
                           row.value("mean_us", 0.0), row.value("max_us", 0.0),
                           static_cast<unsigned long long>(row.value("count", uint64_t{0})),
                           static_cast<unsigned long long>(row.value("failures", uint64_t{0}))));
  }
  lines.emplace_back();
  std::string planted = "PLANTED:";
  for (const json& plan : state.value("planned", json::array())) {
    std::string what = plan.contains("status")  ? "status " + plan["status"].dump()
                       : plan.contains("error") ? "error " + plan["error"].dump()
                                                : "delay " + plan.value("delay_ms", json(0)).dump() + " ms";
    planted +=
        " " + plan.value("request", std::string("?")) + " " + what + " x" + plan.value("remaining", json(0)).dump();
  }
  lines.push_back(planted == "PLANTED:" ? "PLANTED: none" : planted);
  std::string watched = "WATCHED:";
  for (const json& range : state.value("watched", json::array())) {
    if (!ShowsWatch(range, choices)) continue;
    const std::string device = range.value("device", std::string());
    watched += Format(" %s 0x%x+%u (%s)", device.c_str(), range.value("offset", 0u), range.value("length", 0u),
                      range.value("by", std::string()).c_str());
  }
  lines.push_back(watched == "WATCHED:" ? "WATCHED: none" : watched);
  lines.emplace_back();
  lines.push_back("TRACE (last lines; trace level 1 or more):");
  for (const std::string& text : ShownTrace(state.value("trace_tail", json::array()), choices))
    lines.push_back("  " + text);
  // Names, command lines and trace text come from other processes: none of
  // their bytes may reach the terminal as a control sequence.
  for (std::string& line : lines) {
    line = PrintableText(line);
    if (line.size() > width) line.resize(width);
    line.erase(line.find_last_not_of(' ') + 1);
  }
  return lines;
}

}  // namespace kavri::tool
