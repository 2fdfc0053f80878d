// SPDX-License-Identifier: MIT
// Telling the driver's watchers of each answered request, and the table as
// a record's header keeps it.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "driver/device_table.h"
#include "driver/driver.h"
#include "kavrimod.h"
#include "protocol/requests.h"
#include "protocol/wire_format.h"

namespace kavri::sim {

// Builds a HandledRequest for each answered request and passes it to the watchers on the calling
// thread. An open with a window is answered in two steps, so KeepPendingOpen stores its input and
// timing under a token until TellFinishedOpen collects them. pending_mu_ guards that map, while
// SaveTable reads the device table under mu_.
int32_t HandledRequest::status() const { return wire::LoadS32(out); }

bool Driver::watched() const {
  return std::any_of(options_.watchers.begin(), options_.watchers.end(),
                     [](const RequestWatcher* watcher) { return watcher->Wants(); });
}

void Driver::Tell(HandledRequest& request, const Timing& timing) const {
  if (!timing.taken) return;
  request.thread = static_cast<uint32_t>(gettid());
  request.start = timing.start;
  request.duration = std::chrono::steady_clock::now() - timing.started;
  for (RequestWatcher* watcher : options_.watchers) watcher->Handled(request);
}

void Driver::TellCardWrite(const Name& device, uint32_t offset, const uint8_t* data, uint32_t size) const {
  if (!watched()) return;
  const CardWrite write{device, offset, data, size, std::chrono::system_clock::now()};
  for (RequestWatcher* watcher : options_.watchers) watcher->CardWrote(write);
}

void Driver::TellPlanted(HandledRequest& request, const Outcome& planted, const Timing& timing) const {
  if (!timing.taken) return;
  request.planted = true;
  request.ok = planted.ok;
  request.error = planted.error;
  request.returned = planted.returned;
  Tell(request, timing);
}

void Driver::KeepPendingOpen(uint32_t token, const uint8_t* in, const Timing& timing) {
  if (!timing.taken) return;
  PendingOpen pending;
  pending.timing = timing;
  std::memcpy(pending.in.data(), in, pending.in.size());
  MutexLock lock(pending_mu_);
  pending_opens_[token] = pending;
}

void Driver::TellFinishedOpen(const Peer& peer, uint32_t token, uint32_t address, const uint8_t* out,
                              const Outcome& outcome, std::string_view description) {
  // Whether the watchers still want it is Tell's to judge (by the timing
  // taken at the open): the pending entry goes in any case.
  PendingOpen pending;
  {
    MutexLock lock(pending_mu_);
    auto it = pending_opens_.find(token);
    if (it == pending_opens_.end()) return;  // begun before the watchers were there
    pending = it->second;
    pending_opens_.erase(it);
  }
  HandledRequest told;
  told.peer = peer;
  told.code = protocol::kOpenDevice.code;
  told.name = RequestName(protocol::kOpenDevice.code);
  told.in = pending.in.data();
  told.in_size = protocol::kOpenDevice.in_size;
  told.out_size = protocol::kOpenDevice.out_size;
  told.out = out;
  told.ok = outcome.ok;
  told.error = outcome.error;
  told.returned = outcome.returned;
  told.mapped = address;
  told.description = description;
  Tell(told, pending.timing);
}

std::vector<DeviceState> Driver::SaveTable() {
  // The snapshot gives the order of registration; the registrations
  // themselves come from each named device.
  std::vector<DeviceState> states;
  MutexLock lock(mu_);
  std::array<uint8_t, KAVRI_SNAPSHOT_SIZE> snapshot{};
  table_.WriteSnapshot(snapshot.data());
  const uint32_t count = wire::Load16(snapshot.data() + KAVRI_SNAPSHOT_COUNT_OFFSET);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = snapshot.data() + KAVRI_SNAPSHOT_RECORDS_OFFSET + i * KAVRI_RECORD_SIZE;
    const Device* device = table_.Find(ReadName(record + KAVRI_RECORD_NAME_OFFSET));
    DeviceState state;
    std::memcpy(state.registration.data(), record, state.registration.size());
    for (uint32_t p = 0; p < device->reg.ports_in_use; ++p) {
      const uint16_t port = static_cast<uint16_t>(device->reg.ports[p]);
      uint8_t value = 0;
      device->ports.Read(port, 1, &value);
      state.ports.emplace_back(port, value);
    }
    state.control_value = device->control_value;
    if (device->state == OpenState::kOpen) {
      state.open = true;
      state.owner_pid = device->owner_pid;
      state.handle = device->handle;
      state.linear_address = device->linear_address;
    }
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace kavri::sim
