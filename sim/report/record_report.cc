// SPDX-License-Identifier: MIT
#include "report/record_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "testbench/card_memory.h"
#include "kavrimod.h"
#include "record/record_file.h"
#include "record/regular_file.h"
#include "protocol/requests.h"
#include "protocol/wire_format.h"

namespace kavri::sim {

namespace {

using Json = nlohmann::ordered_json;

// The page; @TITLE@ and @DATA@ are replaced by the record's path and data.
constexpr const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">
<title>kavrimod-sim record @TITLE@</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.5em; }
.legend span { display: inline-block; margin-right: 1.2em; }
.legend i { display: inline-block; width: 0.9em; height: 0.9em; margin-right: 0.3em; vertical-align: middle; }
.ok { fill: #3a8f3a; background: #3a8f3a; } .refused { fill: #e09a1f; background: #e09a1f; }
.failed { fill: #c8342c; background: #c8342c; } .planted { fill: #7b4fbf; background: #7b4fbf; }
.card { fill: #2a6fb5; background: #2a6fb5; }
svg text { font: 11px sans-serif; fill: #333; }
.histograms { display: flex; flex-wrap: wrap; gap: 1em; }
.bar { fill: #4a78a8; } svg text.bin { font-size: 9px; }
table { border-collapse: collapse; } td, th { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
</style>
</head>
<body>
<h1>Record <code id="title"></code></h1>
<p id="summary"></p>
<h2>Timeline</h2>
<p class="legend"><span><i class="ok"></i>answered</span><span><i class="refused"></i>refused (a status)</span><span><i class="failed"></i>failed call</span><span><i class="planted"></i>planted</span><span><i class="card"></i>card write</span></p>
<svg id="timeline" xmlns="http://www.w3.org/2000/svg"></svg>
<h2>Latency per request kind</h2>
<div id="histograms" class="histograms"></div>
<h2>Refused and failed requests</h2>
<table id="failures"><thead><tr><th>line</th><th>pid</th><th>device</th><th>request</th><th>outcome</th></tr></thead><tbody></tbody></table>
<script type="application/json" id="record-data">@DATA@</script>
<script>
"use strict";
const data = JSON.parse(document.getElementById("record-data").textContent);
const SVG = "http://www.w3.org/2000/svg";
function el(name, attrs, parent, text) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  if (parent) parent.appendChild(e);
  return e;
}
document.getElementById("title").textContent = data.file;
const failures = data.requests.filter(r => r.outcome !== "ok");
document.getElementById("summary").textContent = data.requests.length + " requests of " + data.processes +
    " processes, " + data.writes.length + " card writes, " + failures.length + " refused or failed; begun " +
    data.started + " by " + data.simulator + (data.dropped ? "; " + data.dropped + " lines dropped" : "");

// The timeline: a row per process and device, time across.
const rows = [];
const rowOf = new Map();
function row(label) {
  if (!rowOf.has(label)) { rowOf.set(label, rows.length); rows.push(label); }
  return rowOf.get(label);
}
const items = [];
for (const r of data.requests) {
  items.push({row: row("pid " + r.pid + (r.device ? " · " + r.device : "")), at: r.at, dur: r.dur,
              cls: r.planted ? "planted" : r.outcome, tip: "line " + r.line + ": " + r.request + " (" + r.text + ", " + r.dur + " µs)"});
}
for (const w of data.writes) {
  items.push({row: row("card · " + w.device), at: w.at, dur: 0, cls: "card",
              tip: "line " + w.line + ": card write of " + w.size + " bytes at " + w.offset});
}
const begin = Math.min(...items.map(i => i.at));
const end = Math.max(begin + 1, ...items.map(i => i.at + i.dur));
const span = end - begin;
const left = 160, width = 900, rowHeight = 18;
const timeline = document.getElementById("timeline");
timeline.setAttribute("width", left + width + 20);
timeline.setAttribute("height", rows.length * rowHeight + 30);
rows.forEach((label, i) => el("text", {x: 4, y: i * rowHeight + 13, class: "row"}, timeline, label));
for (const i of items) {
  const x = left + width * (i.at - begin) / span;
  const rect = el("rect", {x: x.toFixed(1), y: i.row * rowHeight + 2, width: Math.max(2, width * i.dur / span).toFixed(1),
                           height: rowHeight - 4, class: "request " + i.cls}, timeline);
  el("title", {}, rect, i.tip);
}
el("text", {x: left, y: rows.length * rowHeight + 20}, timeline, (begin / 1000).toFixed(1) + " ms");
el("text", {x: left + width - 60, y: rows.length * rowHeight + 20}, timeline, (end / 1000).toFixed(1) + " ms");

// A histogram per request kind: durations in bins of powers of ten (µs).
const bins = ["<1µs", "<10µs", "<100µs", "<1ms", "<10ms", "<100ms", "<1s", "≥1s"];
const kinds = new Map();
for (const r of data.requests) {
  if (!kinds.has(r.request)) kinds.set(r.request, new Array(bins.length).fill(0));
  const b = r.dur < 1 ? 0 : Math.min(bins.length - 1, Math.floor(Math.log10(r.dur)) + 1);
  kinds.get(r.request)[b]++;
}
const histograms = document.getElementById("histograms");
for (const [kind, counts] of kinds) {
  const box = document.createElement("div");
  const name = document.createElement("div");
  name.textContent = kind + " (" + counts.reduce((a, b) => a + b, 0) + ")";
  box.appendChild(name);
  const svg = el("svg", {width: 8 + bins.length * 40, height: 120, class: "histogram", "data-kind": kind}, box);
  const most = Math.max(...counts);
  counts.forEach((n, i) => {
    const h = 80 * n / most;
    const bar = el("rect", {x: 4 + i * 40, y: 90 - h, width: 34, height: h, class: "bar"}, svg);
    el("title", {}, bar, bins[i] + ": " + n);
    el("text", {x: 4 + i * 40, y: 104, class: "bin"}, svg, bins[i]);
    if (n > 0) el("text", {x: 10 + i * 40, y: 86 - h}, svg, String(n));
  });
  histograms.appendChild(box);
}

// The refused and failed requests, with their lines.
const body = document.querySelector("#failures tbody");
for (const r of failures) {
  const tr = document.createElement("tr");
  tr.className = "failure";
  for (const text of [r.line, r.pid, r.device || "", r.request, r.text + (r.planted ? ", planted" : "")]) {
    const td = document.createElement("td");
    td.textContent = String(text);
    tr.appendChild(td);
  }
  body.appendChild(tr);
}
</script>
</body>
</html>
)PAGE";

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Replace(std::string text, const std::string& marker, const std::string& with) {
  const size_t at = text.find(marker);
  return at == std::string::npos ? text : text.replace(at, marker.size(), with);
}

Json PageData(const Record& record, const std::string& path) {
  Json requests = Json::array();
  Json writes = Json::array();
  std::map<uint32_t, std::string> devices;  // handle -> name
  std::map<uint32_t, bool> processes;
  uint64_t dropped = 0;
  for (const NumberedLine& numbered : record.lines) {
    if (const auto* r = std::get_if<RecordedRequest>(&numbered.line)) {
      std::string device;
      const std::optional<protocol::Field> handle_field = protocol::HandleField(r->code);
      if (r->code == protocol::kOpenDevice.code && r->in.size() == protocol::kOpenDevice.in_size) {
        constexpr protocol::Field kOpened = protocol::OpenDeviceOut::kHandle;
        device = OpenedName(r->in.data());
        if (r->ok && r->status == KAVRI_STATUS_SUCCESS && r->out.size() >= kOpened.offset + kOpened.size) {
          devices[wire::Load32(r->out.data() + kOpened.offset)] = device;
        }
      } else if (handle_field && r->in.size() >= handle_field->offset + handle_field->size) {
        const uint32_t handle = wire::Load32(r->in.data() + handle_field->offset);
        auto it = devices.find(handle);
        device = it != devices.end() ? it->second : "handle " + std::to_string(handle);
      }
      processes[r->pid] = true;
      const bool refused = r->ok && r->status != KAVRI_STATUS_SUCCESS;
      requests.push_back(
          {{"line", numbered.number},
           {"pid", r->pid},
           {"device", device},
           {"request", r->request},
           {"at", r->at_us},
           {"dur", r->duration_us},
           {"outcome", !r->ok    ? "failed"
                       : refused ? "refused"
                                 : "ok"},
           {"text", r->ok ? "status " + std::to_string(*r->status) : "error " + std::to_string(r->error)},
           {"planted", r->planted}});
    } else if (const auto* w = std::get_if<RecordedCardWrite>(&numbered.line)) {
      writes.push_back({{"line", numbered.number},
                        {"device", NameText(w->device)},
                        {"at", w->at_us},
                        {"offset", w->offset},
                        {"size", w->bytes.size()}});
    } else if (const auto* end = std::get_if<RecordEnd>(&numbered.line)) {
      dropped = end->dropped;
    }
  }
  return {{"file", path},
          {"simulator", record.header.simulator},
          {"started", record.header.started},
          {"processes", processes.size()},
          {"dropped", dropped},
          {"requests", requests},
          {"writes", writes}};
}

// The page for `record`, read from `path`.
std::string RecordPage(const Record& record, const std::string& path) {
  // The data goes inside a script element, which a "</" would end early:
  // a '<' occurs in JSON only within strings, where it may be escaped.
  const std::string json = PageData(record, path).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string data;
  for (char c : json) data += c == '<' ? std::string("\\u003c") : std::string(1, c);
  // The data first: the title comes before it in the page, and the first
  // marker is the one replaced.
  return Replace(Replace(kPage, "@DATA@", data), "@TITLE@", Escaped(path));
}

}  // namespace

int Report(const std::string& path, const std::string& output, std::ostream& errors) {
  std::string error;
  const std::optional<Record> record = ReadRecordFile(path, &error);
  if (!record) {
    errors << "kavrimod-sim: report: " << error << "\n";
    return kExitBadRecord;
  }
  const std::string page = RecordPage(*record, path);
  UniqueFd fd = OpenRegularFile(output, /*for_writing=*/true, &error);
  if (fd.valid() && (!WriteAll(fd.get(), page) || ::close(fd.Release()) != 0)) error = std::strerror(errno);
  if (!error.empty()) {
    errors << "kavrimod-sim: report: cannot write " << output << ": " << error << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kavri::sim
