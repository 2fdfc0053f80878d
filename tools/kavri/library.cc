// SPDX-License-Identifier: MIT
#include "library.h"

#include <unistd.h>

#include <iostream>
#include <utility>
#include <vector>

#include "control_client/process_command_line.h"
#include "format.h"
#include "kavrimod.h"

namespace kavri::tool {

namespace {

// The pid of the process that holds `name` open, 0 when none or this one.
uint32_t HolderPid(const std::string& name) {
  // The snapshot functions work on a raw buffer that must hold KAVRI_SNAPSHOT_SIZE bytes.
  std::vector<uint8_t> snapshot(KAVRI_SNAPSHOT_SIZE);
  // A failed snapshot counts as no holder, so the caller goes on reporting the error it already
  // has.
  if (KavriMakeDeviceSnapshot(snapshot.data()) != KAVRI_STATUS_SUCCESS) return 0;
  for (uint32_t i = 0; i < KavriGetDeviceCount(snapshot.data()); ++i) {
    if (name != KavriGetDeviceName(snapshot.data(), i) || KavriIsDeviceOpen(snapshot.data(), i) == 0) continue;
    const uint32_t pid = KavriGetDeviceProcessId(snapshot.data(), i);
    // An opening by this very process is no foreign holder; reporting it would make --force bypass
    // kavri's own opening.
    return pid == static_cast<uint32_t>(getpid()) ? 0 : pid;
  }
  return 0;
}

}  // namespace

std::string HolderOf(const std::string& name) {
  const uint32_t pid = HolderPid(name);
  if (pid == 0) return "";
  // The command is an addition only: when it comes back empty, the pid is reported without
  // parentheses.
  const std::string command = sim::ProcessCommand(pid);
  return "held by process " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
}

std::string StatusText(int32_t status) {
  char text[64] = {};
  KavriGetErrorText(status, text, sizeof text);
  return text;
}

const char* StatusName(int32_t status) {
  switch (status) {
// Expands the library's status table into one case a row, returning the row's name as a string
// literal, so the names follow the header without a second list here.
#define KAVRI_STATUS_NAME_(code, name, text) \
  case code:                                 \
    return #name;
    KAVRI_STATUS_TABLE(KAVRI_STATUS_NAME_)
#undef KAVRI_STATUS_NAME_
  }
  return nullptr;
}

ToolFailure StatusFailure(std::string_view operation, int32_t status) {
  return ToolFailure::OfStatus(status, StatusLine(operation, status, StatusText(status)));
}

void Check(std::string_view operation, int32_t status) {
  if (status != KAVRI_STATUS_SUCCESS) throw StatusFailure(operation, status);
}

OpenDevice::OpenDevice(std::string name) : name_(std::move(name)) {
  const int32_t status = KavriOpenDevice(name_.c_str(), &handle_);
  if (status == KAVRI_STATUS_DEVICE_ACCESS_ERROR) {
    if (const std::string holder = HolderOf(name_); !holder.empty()) {
      // Adds the holder to the message but keeps the library status, which OrForce tests to decide
      // whether to go through the simulator.
      throw ToolFailure::OfStatus(status, StatusLine("open " + name_, status, StatusText(status)) + ": " + holder);
    }
  }
  Check("open " + name_, status);
  // Set only once the library has accepted the opening; from here on, Close or the destructor must
  // end it.
  open_ = true;
}

OpenDevice::~OpenDevice() {
  if (!open_) return;
  // Only reached while another failure is on its way out; that one is the
  // exit status, but a refused close is still said.
  const int32_t status = KavriCloseDevice(handle_);
  if (status != KAVRI_STATUS_SUCCESS) std::cerr << StatusLine("close " + name_, status, StatusText(status)) << "\n";
}

MemoryWindow OpenDevice::Window() const {
  MemoryWindow window;
  // Each query is checked by itself, so a failure names the value that could not be had and no
  // half-filled window is returned.
  Check("memory window of " + name_, KavriGetPhysMem(handle_, &window.base));
  Check("memory size of " + name_, KavriGetMemSize(handle_, &window.size));
  return window;
}

void OpenDevice::Close() {
  // Cleared before the call: if the close is refused, Check throws, and the destructor that then
  // runs must not close the handle a second time.
  open_ = false;
  Check("close " + name_, KavriCloseDevice(handle_));
}

}  // namespace kavri::tool
