// SPDX-License-Identifier: MIT
#include "demo.h"

#include <string.h>

#include <array>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "errors.h"
#include "format.h"
#include "kavrimod.h"
#include "library.h"
#include "output.h"
#include "snapshot.h"

namespace kavri::tool {
namespace {

// The demonstration device: memory at a physical address that no other
// device of the demo's kind claims, two ports and an interrupt line.
constexpr uint32_t kPhysAddr = 0x000D0000;
constexpr uint32_t kMemSize = 4096;
constexpr uint16_t kIrq = 5;
constexpr std::array<uint32_t, 3> kPorts = {0x300, 0x301, 0};

// What the demo writes and reads back, and where.
constexpr uint32_t kPatternOffset = 0x10;
constexpr char kPattern[] = "Kavrimod demo!";
// The word the card thread writes after a short delay, and where.
constexpr uint32_t kMailboxOffset = 0x40;
constexpr uint32_t kMailboxValue = 0xC0FFEE42;
constexpr auto kCardDelay = std::chrono::milliseconds(100);
constexpr uint32_t kWaitTimeoutMs = 10000;
constexpr uint16_t kPort = 0x300;
constexpr uint8_t kPortValue = 0x5A;
constexpr int32_t kDemoTraceLevel = 1;

// The road as it is walked: one line a step, or under --json one document
// once the road ends; under --quiet only a failed step.
class Road {
 public:
  explicit Road(const Output& out) : out_(out) {}

  // Prints step `title` with `status` and `detail`; a status other than 0
  // ends the road.
  bool Step(const std::string& title, int32_t status, const std::string& detail = "") {
    ++steps_;
    std::ostringstream line;
    line << (steps_ < 10 ? " " : "") << steps_ << ". " << title << std::string(22 - title.size(), ' ');
    if (status == KAVRI_STATUS_SUCCESS) {
      line << "status 0" << (detail.empty() ? "" : "   " + detail);
    } else {
      line << "status " << status << ": " << StatusText(status);
      if (!detail.empty()) line << " (" << detail << ")";
      if (first_failure_ == KAVRI_STATUS_SUCCESS) {
        first_failure_ = status;
        failed_step_ = title;
      }
    }
    json_steps_.push_back({{"step", title}, {"status", status}, {"detail", detail}, {"lines", Json::array()}});
    if (Shown(status)) std::cout << line.str() << "\n";
    return status == KAVRI_STATUS_SUCCESS;
  }

  // Lines that belong to the last step, indented under it.
  void Detail(const std::string& text) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      json_steps_.back()["lines"].push_back(l);
      if (Shown(KAVRI_STATUS_SUCCESS)) std::cout << "      " << l << "\n";
    }
  }

  // Ends the road: the document under --json, else the closing line.
  void End(const std::string& device_name) const {
    const Json document = {{"device", device_name}, {"steps", json_steps_}, {"passed", first_failure_ == 0}};
    if (out_.json()) {
      out_.Data("", document);
    } else if (first_failure_ == KAVRI_STATUS_SUCCESS) {
      out_.Done("demo: all " + std::to_string(steps_) + " steps ended with status 0\n", document);
    }
  }

  int32_t first_failure() const { return first_failure_; }
  const std::string& failed_step() const { return failed_step_; }

 private:
  bool Shown(int32_t status) const { return !out_.json() && (!out_.quiet() || status != KAVRI_STATUS_SUCCESS); }

  const Output& out_;
  int steps_ = 0;
  int32_t first_failure_ = KAVRI_STATUS_SUCCESS;
  std::string failed_step_;
  Json json_steps_ = Json::array();
};

// The steps that need the device open. Returns false when one failed.
bool WalkOpenDevice(Road& road, uint32_t handle) {
  uint32_t base = 0;
  uint32_t size = 0;
  int32_t status = KavriGetPhysMem(handle, &base);
  if (status == KAVRI_STATUS_SUCCESS) status = KavriGetMemSize(handle, &size);
  std::string window = "base " + Hex(base, 8) + ", " + std::to_string(size) + " bytes";
  if (status == KAVRI_STATUS_SUCCESS && size < kMailboxOffset + 8) {
    status = KAVRI_STATUS_PHYSICAL_MEMORY_OVERRUN;
    window += ": too small for the demo";
  }
  if (!road.Step("memory window", status, window)) return false;

  // Card memory: write, then read back through the window.
  const auto pattern_length = static_cast<uint32_t>(strlen(kPattern));
  KavriWritePhysMem(base, kPatternOffset, kPattern, pattern_length);
  std::array<char, sizeof kPattern> back{};
  KavriReadPhysMem(base, kPatternOffset, back.data(), pattern_length);
  const bool same = memcmp(back.data(), kPattern, pattern_length) == 0;
  if (!road.Step("write and read back", same ? KAVRI_STATUS_SUCCESS : KAVRI_STATUS_GENERAL_ERROR,
                 same ? std::to_string(pattern_length) + " bytes at " + Hex(kPatternOffset) + " read back: \"" +
                            PrintableText(std::string_view(back.data(), pattern_length)) + "\""
                      : "what was read back differs from what was written")) {
    return false;
  }

  // A wait that the card, played by a thread of the demo, satisfies.
  const uint32_t zero = 0;
  KavriWritePhysMem(base, kMailboxOffset, &zero, 4);
  std::array<uint8_t, 4> expected{};
  for (uint32_t i = 0; i < 4; ++i) expected[i] = static_cast<uint8_t>(kMailboxValue >> (8 * i));
  std::thread card([base, expected] {
    std::this_thread::sleep_for(kCardDelay);
    KavriWritePhysMem(base, kMailboxOffset, expected.data(), 4);
  });
  const auto start = std::chrono::steady_clock::now();
  status = KavriWaitForMemValue(handle, kMailboxOffset, 4, expected.data(), kWaitTimeoutMs);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  card.join();
  if (!road.Step("wait for card memory", status,
                 Hex(kMailboxOffset) + " took " + Hex(kMailboxValue, 8) + " from the card thread after " +
                     std::to_string(waited) + " ms")) {
    return false;
  }

  // A port written and read.
  const uint8_t out = kPortValue;
  uint8_t in = 0;
  status = KavriWritePort(handle, kPort, 1, &out);
  if (status == KAVRI_STATUS_SUCCESS) status = KavriReadPort(handle, kPort, 1, &in);
  return road.Step("port write and read", status,
                   "wrote " + Hex(out, 2) + " to port " + Hex(kPort) + ", read " + Hex(in, 2) + " back");
}

// The trace: raised to the demo's level for one port read, dumped, and put
// back. (The driver does not trace the trace requests themselves.)
bool WalkTrace(Road& road, uint32_t handle) {
  int32_t level = 0;
  int32_t status = KavriTraceGetLevel(&level);
  if (status == KAVRI_STATUS_SUCCESS) status = KavriTraceSetLevel(kDemoTraceLevel);
  int32_t raised = 0;
  if (status == KAVRI_STATUS_SUCCESS) status = KavriTraceGetLevel(&raised);
  if (status == KAVRI_STATUS_SUCCESS && raised != kDemoTraceLevel) status = KAVRI_STATUS_GENERAL_ERROR;
  uint8_t port_value = 0;
  if (status == KAVRI_STATUS_SUCCESS) status = KavriReadPort(handle, kPort, 1, &port_value);
  std::string trace;
  if (status == KAVRI_STATUS_SUCCESS) {
    std::array<char, KAVRI_TRACE_CHUNK_MAX> chunk{};
    for (;;) {
      uint32_t delivered = 0;
      status = KavriTraceGetData(chunk.data(), static_cast<uint32_t>(chunk.size()), &delivered, 0);
      if (status != KAVRI_STATUS_SUCCESS || delivered == 0) break;
      trace.append(chunk.data(), delivered);
    }
  }
  if (status == KAVRI_STATUS_SUCCESS) status = KavriTraceSetLevel(level);
  const bool ok = road.Step("trace level and dump", status,
                            "level " + std::to_string(level) + ", set to " + std::to_string(kDemoTraceLevel) +
                                " (read back " + std::to_string(raised) + ") for a port read, then " +
                                std::to_string(level) + " again; " + std::to_string(trace.size()) + " bytes of trace:");
  if (ok) {
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) road.Detail(PrintableText(line));
  }
  return ok;
}

}  // namespace

int RunDemo(const std::string& device_name, const Output& out) {
  Road road(out);
  if (!out.json() && !out.quiet()) {
    std::cout << "kavri demo: the client road on demonstration device " << device_name << "\n";
  }

  std::array<char, KAVRI_VERSION_TEXT_MAX + 1> text{};
  int32_t status = KavriCheckVersion(KAVRI_LIBRARY_VERSION, text.data(), KAVRI_VERSION_TEXT_MAX);
  bool going = road.Step(
      "check version", status,
      "driver \"" + PrintableText(text.data()) + "\" accepts library version " + std::to_string(KAVRI_LIBRARY_VERSION));

  bool registered = false;
  if (going) {
    status = KavriRegisterDevice(device_name.c_str(), kPhysAddr, kMemSize, kIrq, kPorts.data());
    registered = going = road.Step("register", status,
                                   device_name + ": phys " + Hex(kPhysAddr, 8) + ", size " + SizeText(kMemSize) +
                                       ", irq " + std::to_string(kIrq) + ", ports 0x300-0x301");
  }

  if (going) {
    Snapshot snapshot{};
    status = KavriMakeDeviceSnapshot(snapshot.data());
    const SnapshotListing listing = status == KAVRI_STATUS_SUCCESS ? ReadSnapshot(snapshot) : SnapshotListing{};
    going = road.Step("snapshot", status,
                      std::to_string(listing.count) + (listing.count == 1 ? " device" : " devices") + " in the table");
    if (going) road.Detail(SnapshotListingText(listing));
  }

  uint32_t handle = 0;
  bool open = false;
  if (going) {
    status = KavriOpenDevice(device_name.c_str(), &handle);
    open = status == KAVRI_STATUS_SUCCESS;
    // A new snapshot shows the opening as the driver records it.
    Snapshot snapshot{};
    if (open) status = KavriMakeDeviceSnapshot(snapshot.data());
    std::string owner;
    if (open && status == KAVRI_STATUS_SUCCESS) {
      for (const DeviceRow& row : ReadSnapshot(snapshot).rows) {
        if (row.name == device_name && row.process_id && row.lin_addr) {
          owner = "; the table shows it open for process " + std::to_string(*row.process_id) + " at linear address " +
                  Hex(*row.lin_addr, 8);
        }
      }
      if (owner.empty()) status = KAVRI_STATUS_GENERAL_ERROR;
    }
    going = road.Step("open", status,
                      "handle " + Hex(handle, 8) + (owner.empty() ? "; the table does not show it open" : owner));
  }
  if (going) going = WalkOpenDevice(road, handle);
  if (going) WalkTrace(road, handle);

  // The road back is walked whatever happened on the way.
  if (open) road.Step("close", KavriCloseDevice(handle));
  if (registered) road.Step("discard", KavriDiscardDevice(device_name.c_str()));

  road.End(device_name);
  if (road.first_failure() != KAVRI_STATUS_SUCCESS)
    throw StatusFailure("demo: " + road.failed_step(), road.first_failure());
  return kExitSuccess;
}

}  // namespace kavri::tool
