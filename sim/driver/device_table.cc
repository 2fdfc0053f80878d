// SPDX-License-Identifier: MIT
#include "driver/device_table.h"

#include <algorithm>

#include "kavrimod.h"
#include "protocol/wire_format.h"

namespace kavri::sim {

using wire::Load16;
using wire::Load32;
using wire::Store16;
using wire::Store32;

// Decodes registrations from their byte records, keeps the accepted devices in a fixed set of
// slots and encodes them all again as a snapshot. A registration passes from ReadRegistration
// through CheckRegistration to Register, in that order, because the later code indexes the port
// array by a count that only CheckRegistration bounds. An opening starts in BeginOpen, which
// issues the handle that Pending and ByHandle look up, and ends in EndOpening, directly or through
// CloseAll.
Name ReadName(const uint8_t* field) {
  Name name{};
  // Stops one byte short of the field, so the last byte stays 0 even if the input has no
  // terminator. Bytes after the terminator stay 0 too, which lets names be compared as whole
  // arrays.
  for (uint32_t i = 0; i + 1 < kNameSize && field[i] != 0; ++i) name[i] = field[i];
  return name;
}

Registration ReadRegistration(const uint8_t* in) {
  Registration reg;
  reg.name = ReadName(in + KAVRI_RECORD_NAME_OFFSET);
  reg.bus = Load32(in + KAVRI_RECORD_BUS_OFFSET);
  reg.slot = Load16(in + KAVRI_RECORD_SLOT_OFFSET);
  reg.irq = Load16(in + KAVRI_RECORD_IRQ_OFFSET);
  reg.mem_size = Load32(in + KAVRI_RECORD_MEM_SIZE_OFFSET);
  reg.phys_addr = Load32(in + KAVRI_RECORD_PHYS_ADDR_OFFSET);
  reg.ports_in_use = Load32(in + KAVRI_RECORD_PORTS_IN_USE_OFFSET);
  // Only the reading is limited to the array; reg.ports_in_use keeps the number as sent, so that
  // CheckRegistration can refuse it.
  const uint32_t listed = std::min(reg.ports_in_use, kMaxPorts);
  for (uint32_t i = 0; i < listed; ++i) reg.ports[i] = Load32(in + KAVRI_RECORD_PORTS_OFFSET + 4 * i);
  for (uint32_t i = 0; i + 1 < kIdSize && in[KAVRI_RECORD_ID_OFFSET + i] != 0; ++i) {
    reg.id[i] = in[KAVRI_RECORD_ID_OFFSET + i];
  }
  return reg;
}

int32_t CheckRegistration(const Registration& reg, uint32_t max_window_size) {
  // Has to come first, since the loop below indexes reg.ports up to this count.
  if (reg.ports_in_use > kMaxPorts) return KAVRI_STATUS_TOO_MANY_PORTS;
  if (IsEmpty(reg.name)) return KAVRI_STATUS_ILLEGAL_CALL;
  for (uint32_t i = 0; i < reg.ports_in_use; ++i) {
    if (reg.ports[i] == 0 || reg.ports[i] > 0xFFFF) return KAVRI_STATUS_UNKNOWN_RESOURCE;
    // Compares with the earlier ports only: in 0x300, 0x304, 0x300 the third matches the first.
    for (uint32_t j = 0; j < i; ++j) {
      if (reg.ports[j] == reg.ports[i]) return KAVRI_STATUS_RESOURCE_ALREADY_REGISTERED;
    }
  }
  // Added in 64 bits so the sum cannot wrap. A window may end exactly at 4 GiB: 0xFFFFF000 with
  // size 0x1000 passes, with size 0x1001 it does not.
  if (static_cast<uint64_t>(reg.phys_addr) + reg.mem_size > (uint64_t{1} << 32)) {
    return KAVRI_STATUS_UNKNOWN_RESOURCE;
  }
  if (reg.mem_size > max_window_size) return KAVRI_STATUS_NOT_ENOUGH_MEMORY;
  return KAVRI_STATUS_SUCCESS;
}

namespace {

// The ends are exclusive, so windows that merely touch do not overlap: 0xD0000 with size 0x1000
// and one starting at 0xD1000. A window of size 0 overlaps nothing.
bool Overlap(const Registration& a, const Registration& b) {
  if (a.mem_size == 0 || b.mem_size == 0) return false;
  const uint64_t a_end = static_cast<uint64_t>(a.phys_addr) + a.mem_size;
  const uint64_t b_end = static_cast<uint64_t>(b.phys_addr) + b.mem_size;
  return a.phys_addr < b_end && b.phys_addr < a_end;
}

}  // namespace

// Every check comes before the first change, so on failure the table is as it was and *window
// still belongs to the caller.
int32_t DeviceTable::Register(const Registration& reg, Window* window) {
  if (Find(reg.name) != nullptr) return KAVRI_STATUS_DEVICE_ALREADY_EXISTS;
  auto free_slot = std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s.has_value(); });
  if (free_slot == slots_.end()) return KAVRI_STATUS_TOO_MANY_DEVICES;
  for (const auto& slot : slots_) {
    if (!slot) continue;
    for (uint32_t i = 0; i < reg.ports_in_use; ++i) {
      if (slot->ports.Has(reg.ports[i])) return KAVRI_STATUS_RESOURCE_ALREADY_REGISTERED;
    }
  }
  for (const auto& slot : slots_) {
    if (slot && Overlap(slot->reg, reg)) return KAVRI_STATUS_RESOURCE_CONFLICT;
  }
  Device& device = free_slot->emplace();
  device.reg = reg;
  device.window = std::move(*window);
  device.ports = PortBank(reg.ports.data(), reg.ports_in_use);
  // Slots are reused after Discard, so their position does not give the order of registration;
  // WriteSnapshot sorts by this number instead.
  device.sequence = next_sequence_++;
  return KAVRI_STATUS_SUCCESS;
}

int32_t DeviceTable::Discard(const Name& name, Window* released) {
  for (auto& slot : slots_) {
    if (!slot || slot->reg.name != name) continue;
    // A pending opening blocks the removal just as a finished one does. *released is written only
    // on success.
    if (slot->state != OpenState::kClosed) return KAVRI_STATUS_DEVICE_ACCESS_ERROR;
    *released = std::move(slot->window);
    slot.reset();
    return KAVRI_STATUS_SUCCESS;
  }
  return KAVRI_STATUS_UNKNOWN_DEVICE;
}

int32_t DeviceTable::Rename(const Name& from, const Name& to) {
  Device* device = Find(from);
  if (device == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
  if (IsEmpty(to)) return KAVRI_STATUS_ILLEGAL_CALL;
  Device* holder = Find(to);
  // Renaming a device to the name it already has succeeds.
  if (holder != nullptr && holder != device) return KAVRI_STATUS_DEVICE_ALREADY_EXISTS;
  device->reg.name = to;
  return KAVRI_STATUS_SUCCESS;
}

Device* DeviceTable::Find(const Name& name) {
  for (auto& slot : slots_) {
    if (slot && slot->reg.name == name) return &*slot;
  }
  return nullptr;
}

// A handle is the slot number + 1 in its low 4 bits (so never 0) and a
// 28-bit generation, counted per opening and mixed with the salt, above them:
// the same value comes back only after 2^28 openings.
Device* DeviceTable::ByHandle(uint32_t handle, uint32_t pid) {
  // Low bits of 0 wrap around to 0xFFFFFFFF, which the range check below turns away.
  const uint32_t slot = (handle & 0xF) - 1;
  if (slot >= kMaxDevices || !slots_[slot]) return nullptr;
  Device& device = *slots_[slot];
  // Comparing the whole value rejects a handle from an earlier opening of the same slot, whose
  // generation differs; the pid keeps one process from using another's handle.
  if (device.state != OpenState::kOpen || device.handle != handle || device.owner_pid != pid) return nullptr;
  return &device;
}

// The token is the value BeginOpen returned, the same number that is later the handle; only the
// state decides which of the two lookups accepts it.
Device* DeviceTable::Pending(uint32_t token, uint32_t pid) {
  const uint32_t slot = (token & 0xF) - 1;
  if (slot >= kMaxDevices || !slots_[slot]) return nullptr;
  Device& device = *slots_[slot];
  if (device.state != OpenState::kPending || device.handle != token || device.owner_pid != pid) return nullptr;
  return &device;
}

// `device` must point into this table, since the slot number in the handle comes from its
// position.
uint32_t DeviceTable::BeginOpen(Device* device, uint32_t pid) {
  const auto slot = static_cast<uint32_t>(std::find_if(slots_.begin(), slots_.end(),
                                                       [&](const auto& s) { return s && &*s == device; }) -
                                          slots_.begin());
  const uint32_t generation = (next_generation_++ ^ salt_) & 0x0FFFFFFF;
  // Generation 5 in slot 2 gives 0x53: 5 above the low four bits, 2 + 1 in them.
  device->handle = (generation << 4) | (slot + 1);
  device->owner_pid = pid;
  device->linear_address = 0;
  // A device without a window is open at once. One with a window starts as pending, where ByHandle
  // does not find it.
  device->state = device->window.valid() ? OpenState::kPending : OpenState::kOpen;
  return device->handle;
}

void DeviceTable::EndOpening(Device* device) {
  device->state = OpenState::kClosed;
  device->owner_pid = 0;
  device->handle = 0;
  device->linear_address = 0;
}

uint32_t DeviceTable::CloseAll(uint32_t pid, std::vector<uint32_t>* closed) {
  uint32_t ended = 0;
  for (auto& slot : slots_) {
    if (!slot || slot->state == OpenState::kClosed || slot->owner_pid != pid) continue;
    // The handle is noted before EndOpening clears it. Pending openings and devices without a
    // window are ended and counted but not listed, so the result can exceed the number of handles
    // added.
    if (closed != nullptr && slot->state == OpenState::kOpen && slot->window.valid()) closed->push_back(slot->handle);
    EndOpening(&*slot);
    ++ended;
  }
  return ended;
}

void DeviceTable::Clear(std::vector<Window>* released) {
  for (auto& slot : slots_) {
    if (!slot) continue;
    released->push_back(std::move(slot->window));
    slot.reset();
  }
}

// Pending openings count as well.
bool DeviceTable::HasOpenings(uint32_t pid) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const auto& s) { return s && s->state != OpenState::kClosed && s->owner_pid == pid; });
}

uint32_t DeviceTable::count() const {
  return static_cast<uint32_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s.has_value(); }));
}

void DeviceTable::WriteSnapshot(uint8_t* dest) const {
  std::array<const Device*, kMaxDevices> order{};
  uint32_t n = 0;
  for (const auto& slot : slots_) {
    if (slot) order[n++] = &*slot;
  }
  for (uint32_t i = 1; i < n; ++i) {  // at most 8: insertion by registration order
    for (uint32_t j = i; j > 0 && order[j - 1]->sequence > order[j]->sequence; --j) std::swap(order[j - 1], order[j]);
  }
  // Clears all KAVRI_SNAPSHOT_SIZE bytes first, so unused records and port entries read as 0 and
  // nothing old in the buffer shows through.
  std::fill(dest, dest + KAVRI_SNAPSHOT_SIZE, uint8_t{0});
  Store16(dest + KAVRI_SNAPSHOT_COUNT_OFFSET, static_cast<uint16_t>(n));
  for (uint32_t k = 0; k < n; ++k) {
    const Device& d = *order[k];
    uint8_t* r = dest + KAVRI_SNAPSHOT_RECORDS_OFFSET + KAVRI_RECORD_SIZE * k;
    std::copy(d.reg.name.begin(), d.reg.name.end(), r + KAVRI_RECORD_NAME_OFFSET);
    Store32(r + KAVRI_RECORD_BUS_OFFSET, d.reg.bus);
    Store16(r + KAVRI_RECORD_SLOT_OFFSET, d.reg.slot);
    Store16(r + KAVRI_RECORD_IRQ_OFFSET, d.reg.irq);
    Store32(r + KAVRI_RECORD_MEM_SIZE_OFFSET, d.reg.mem_size);
    Store32(r + KAVRI_RECORD_PHYS_ADDR_OFFSET, d.reg.phys_addr);
    Store32(r + KAVRI_RECORD_PORTS_IN_USE_OFFSET, d.reg.ports_in_use);
    for (uint32_t i = 0; i < d.reg.ports_in_use; ++i) Store32(r + KAVRI_RECORD_PORTS_OFFSET + 4 * i, d.reg.ports[i]);
    std::copy(d.reg.id.begin(), d.reg.id.end(), r + KAVRI_RECORD_ID_OFFSET);
    // A pending opening is shown as closed, with process and address 0, until its state is kOpen.
    const bool open = d.state == OpenState::kOpen;
    Store32(r + KAVRI_RECORD_OPEN_FLAG_OFFSET, open ? 1 : 0);
    Store32(r + KAVRI_RECORD_PROCESS_ID_OFFSET, open ? d.owner_pid : 0);
    Store32(r + KAVRI_RECORD_LIN_ADDR_OFFSET, open ? d.linear_address : 0);
  }
}

}  // namespace kavri::sim
