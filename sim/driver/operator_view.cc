// SPDX-License-Identifier: MIT
// The operator's view of the driver's devices: what a hardware debugger
// shows and changes, past the openings and the handles.
#include <algorithm>

#include "driver/driver.h"
#include "kavrimod.h"

namespace kavri::sim {

namespace {

// Lets an operator list devices, look them up, share their windows and access their ports without
// opening them. Each method takes mu_, finds its device in the table and hands back copies, a
// duplicated descriptor or a status, so no pointer into the table outlives the lock. Devices and
// Describe share one conversion from table entry to facts.
Driver::DeviceFacts FactsOf(const Device& device) {
  return {device.reg, device.state, device.owner_pid, device.handle, device.linear_address, device.control_value};
}

}  // namespace

std::vector<Driver::DeviceFacts> Driver::Devices() {
  std::vector<std::pair<uint64_t, DeviceFacts>> ordered;
  {
    MutexLock lock(mu_);
    table_.ForEach([&](const Device& device) { ordered.emplace_back(device.sequence, FactsOf(device)); });
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DeviceFacts> devices;
  for (auto& [sequence, facts] : ordered) devices.push_back(std::move(facts));
  return devices;
}

std::optional<Driver::DeviceFacts> Driver::Describe(const Name& name) {
  MutexLock lock(mu_);
  const Device* device = table_.Find(name);
  if (device == nullptr) return std::nullopt;
  return FactsOf(*device);
}

std::optional<Name> Driver::NameOfHandle(uint32_t handle, uint32_t pid) {
  MutexLock lock(mu_);
  const Device* device = table_.ByHandle(handle, pid);
  if (device == nullptr) return std::nullopt;
  return device->reg.name;
}

UniqueFd Driver::WindowOf(const Name& name, uint32_t* size, uint64_t* registration) {
  MutexLock lock(mu_);
  const Device* device = table_.Find(name);
  if (device == nullptr || !device->window.valid()) return UniqueFd();
  *size = device->window.size();
  *registration = device->sequence;
  return device->window.Duplicate();
}

uint64_t Driver::WindowRegistration(const Name& name) {
  MutexLock lock(mu_);
  const Device* device = table_.Find(name);
  return device == nullptr || !device->window.valid() ? 0 : device->sequence;
}

int32_t Driver::AccessPort(const Name& name, uint16_t port, uint32_t width, uint8_t* data, bool write) {
  MutexLock lock(mu_);
  Device* device = table_.Find(name);
  if (device == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
  const bool covered = write ? device->ports.Write(port, width, data) : device->ports.Read(port, width, data);
  return covered ? KAVRI_STATUS_SUCCESS : KAVRI_STATUS_RESOURCE_ACCESS_ERROR;
}

}  // namespace kavri::sim
