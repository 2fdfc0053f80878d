// SPDX-License-Identifier: MIT
// The request handlers, one per row of the protocol's request table. Each reads its input by field offset, refuses or
// acts, writes the reply data by field offset and returns the reply status.
#include "protocol/requests.h"

#include <algorithm>
#include <string>

#include "driver/driver.h"
#include "driver/note.h"
#include "kavrimod.h"
#include "protocol/wire_format.h"

namespace kavri::sim {

using wire::Load16;
using wire::Load32;
using wire::LoadS32;
using wire::Store32;

namespace {

namespace p = protocol;

uint32_t PortValue(const uint8_t* data, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t k = 0; k < width; ++k) value |= static_cast<uint32_t>(data[k]) << (8 * k);
  return value;
}

}  // namespace

int32_t Driver::CheckVersion(const Peer&, const uint8_t* in, uint8_t* out, Note& note, Outcome*) {
  const uint32_t version = Load32(in + p::CheckVersionIn::kVersion.offset);
  wire::BoundedCopy(out + p::CheckVersionOut::kText.offset, VersionText(), p::CheckVersionOut::kText.size);
  note.Add("check version 0x%x ", version);
  return version == kAcceptedLibraryVersion ? KAVRI_STATUS_SUCCESS : KAVRI_STATUS_DRIVER_VERSION_ERROR;
}

int32_t Driver::MakeDeviceSnapshot(const Peer&, const uint8_t*, uint8_t* out, Note& note, Outcome*) {
  uint32_t count;
  {
    MutexLock lock(mu_);
    table_.WriteSnapshot(out + p::MakeDeviceSnapshotOut::kSnapshot.offset);
    count = table_.count();
  }
  note.Add("make device snapshot ");
  note.AddAfterStatus(" count %u", count);
  return KAVRI_STATUS_SUCCESS;
}

int32_t Driver::TraceControl(const Peer&, const uint8_t* in, uint8_t* out, Note&, Outcome*) {
  switch (Load32(in + p::TraceControlIn::kOperation.offset)) {
    case p::kTraceFlush:
      trace_.Flush();
      break;
    case p::kTraceGetLevel:
      Store32(out + p::TraceControlOut::kLevel.offset, static_cast<uint32_t>(trace_.level()));
      break;
    case p::kTraceSetLevel:
      trace_.set_level(LoadS32(in + p::TraceControlIn::kLevel.offset));
      break;
    default:
      return KAVRI_STATUS_ILLEGAL_CALL;
  }
  return KAVRI_STATUS_SUCCESS;
}

int32_t Driver::TraceGetData(const Peer&, const uint8_t* in, uint8_t* out, Note&, Outcome*) {
  const bool peek = Load32(in + p::TraceGetDataIn::kPeek.offset) != 0;
  const uint32_t count = std::min(Load32(in + p::TraceGetDataIn::kCount.offset), p::TraceGetDataOut::kData.size);
  Store32(out + p::TraceGetDataOut::kCount.offset, trace_.Get(out + p::TraceGetDataOut::kData.offset, count, peek));
  return KAVRI_STATUS_SUCCESS;
}

int32_t Driver::ProcessDetach(const Peer& peer, const uint8_t* in, uint8_t*, Note& note, Outcome* outcome) {
  const uint32_t pid = Load32(in + p::ProcessDetachIn::kPid.offset);
  note.Add("process detach pid %u ", pid);
  if (pid != peer.pid) return KAVRI_STATUS_DEVICE_ACCESS_ERROR;
  uint32_t ended;
  {
    MutexLock lock(mu_);
    ended = table_.CloseAll(pid, &outcome->revokes);
  }
  note.AddAfterStatus(" ended %u opening(s)", ended);
  return KAVRI_STATUS_SUCCESS;
}

int32_t Driver::Register(const Registration& reg, std::string* error) {
  int32_t status = CheckRegistration(reg, options_.max_window_size);
  Window window;  // outlives the lock: a refused window is let go of after it
  if (status == KAVRI_STATUS_SUCCESS && reg.mem_size > 0) {
    const std::string label = "kavrimod-" + std::string(reinterpret_cast<const char*>(reg.name.data()));
    window = Window::Create(label, reg.mem_size, error);
    if (!window.valid()) status = KAVRI_STATUS_NOT_ENOUGH_MEMORY;
  }
  if (status == KAVRI_STATUS_SUCCESS) {
    MutexLock lock(mu_);
    status = table_.Register(reg, &window);
    if (status == KAVRI_STATUS_SUCCESS) ++name_changes_;
  }
  return status;
}

int32_t Driver::RegisterDevice(const Peer&, const uint8_t* in, uint8_t*, Note& note, Outcome*) {
  const Registration reg = ReadRegistration(in + p::RegisterDeviceIn::kRecord.offset);
  note.Add("register device ");
  note.AddText(reg.name.data(), kNameSize);
  note.Add(" mem 0x%x at 0x%08x irq %u ports %u", reg.mem_size, reg.phys_addr, reg.irq, reg.ports_in_use);
  for (uint32_t i = 0; i < std::min(reg.ports_in_use, kMaxPorts); ++i)
    note.Add("%s0x%x", i == 0 ? " " : ",", reg.ports[i]);
  note.Add(" ");
  std::string error;
  const int32_t status = Register(reg, &error);
  if (!error.empty()) note.AddAfterStatus(" (%s)", error.c_str());
  return status;
}

int32_t Driver::DiscardDevice(const Peer&, const uint8_t* in, uint8_t*, Note& note, Outcome*) {
  const Name name = ReadName(in + p::DiscardDeviceIn::kName.offset);
  Window released;  // let go of after the lock
  int32_t status;
  {
    MutexLock lock(mu_);
    status = table_.Discard(name, &released);
    if (status == KAVRI_STATUS_SUCCESS) ++name_changes_;
  }
  note.Add("discard device ");
  note.AddText(name.data(), kNameSize);
  note.Add(" ");
  return status;
}

int32_t Driver::OpenDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome) {
  const Name name = ReadName(in + p::OpenDeviceIn::kName.offset);
  const uint32_t pid = Load32(in + p::OpenDeviceIn::kPid.offset);
  note.Add("open device ");
  note.AddText(name.data(), kNameSize);
  note.Add(" pid %u ", pid);
  if (pid != peer.pid) return KAVRI_STATUS_DEVICE_ACCESS_ERROR;
  MutexLock lock(mu_);
  Device* device = table_.Find(name);
  if (device == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
  if (device->state != OpenState::kClosed) return KAVRI_STATUS_DEVICE_ACCESS_ERROR;
  const uint32_t handle = table_.BeginOpen(device, pid);
  if (device->state == OpenState::kOpen) {
    Store32(out + p::OpenDeviceOut::kHandle.offset, handle);
    note.AddAfterStatus(" handle 0x%08x (no window)", handle);
    return KAVRI_STATUS_SUCCESS;
  }
  UniqueFd fd = device->window.Duplicate();
  if (!fd.valid()) {
    DeviceTable::EndOpening(device);
    note.AddAfterStatus(" (no descriptor for the window)");
    return KAVRI_STATUS_NOT_ENOUGH_MEMORY;
  }
  outcome->grant = Grant{std::move(fd), device->window.size(), handle};
  note.Cancel();                // FinishGrant records the open
  return KAVRI_STATUS_SUCCESS;  // unused: FinishGrant answers
}

int32_t Driver::CloseDevice(const Peer& peer, const uint8_t* in, uint8_t*, Note& note, Outcome* outcome) {
  const uint32_t handle = Load32(in + p::CloseDeviceIn::kHandle.offset);
  note.Add("close device 0x%08x ", handle);
  MutexLock lock(mu_);
  Device* device = table_.ByHandle(handle, peer.pid);
  if (device == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
  if (device->window.valid()) outcome->revokes.push_back(handle);
  DeviceTable::EndOpening(device);
  return KAVRI_STATUS_SUCCESS;
}

int32_t Driver::GetPhysicalMemory(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome*) {
  const uint32_t handle = Load32(in + p::GetPhysicalMemoryIn::kHandle.offset);
  note.Add("get physical memory 0x%08x ", handle);
  uint32_t address;
  {
    MutexLock lock(mu_);
    Device* device = table_.ByHandle(handle, peer.pid);
    if (device == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
    address = device->linear_address;
  }
  Store32(out + p::GetPhysicalMemoryOut::kAddress.offset, address);
  note.AddAfterStatus(" address 0x%08x", address);
  return KAVRI_STATUS_SUCCESS;
}

int32_t Driver::GetMemorySize(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome*) {
  const uint32_t handle = Load32(in + p::GetMemorySizeIn::kHandle.offset);
  note.Add("get memory size 0x%08x ", handle);
  uint32_t size;
  {
    MutexLock lock(mu_);
    Device* device = table_.ByHandle(handle, peer.pid);
    if (device == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
    size = device->reg.mem_size;
  }
  Store32(out + p::GetMemorySizeOut::kSize.offset, size);
  note.AddAfterStatus(" size %u", size);
  return KAVRI_STATUS_SUCCESS;
}

int32_t Driver::ReadPort(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome*) {
  const uint32_t handle = Load32(in + p::ReadPortIn::kHandle.offset);
  const uint16_t port = Load16(in + p::ReadPortIn::kPort.offset);
  const uint32_t width = Load32(in + p::ReadPortIn::kWidth.offset);
  note.Add("read port 0x%08x port 0x%04x width %u ", handle, port, width);
  if (!p::ValidPortWidth(width)) return KAVRI_STATUS_ILLEGAL_CALL;
  {
    MutexLock lock(mu_);
    Device* device = table_.ByHandle(handle, peer.pid);
    if (device == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
    if (!device->ports.Read(port, width, out + p::ReadPortOut::kData.offset)) return KAVRI_STATUS_RESOURCE_ACCESS_ERROR;
  }
  note.AddAfterStatus(" data 0x%0*x", static_cast<int>(2 * width),
                      PortValue(out + p::ReadPortOut::kData.offset, width));
  return KAVRI_STATUS_SUCCESS;
}

int32_t Driver::WritePort(const Peer& peer, const uint8_t* in, uint8_t*, Note& note, Outcome*) {
  const uint32_t handle = Load32(in + p::WritePortIn::kHandle.offset);
  const uint16_t port = Load16(in + p::WritePortIn::kPort.offset);
  const uint32_t width = Load32(in + p::WritePortIn::kWidth.offset);
  note.Add("write port 0x%08x port 0x%04x width %u ", handle, port, width);
  if (!p::ValidPortWidth(width)) return KAVRI_STATUS_ILLEGAL_CALL;
  note.Add("data 0x%0*x ", static_cast<int>(2 * width), PortValue(in + p::WritePortIn::kData.offset, width));
  MutexLock lock(mu_);
  Device* device = table_.ByHandle(handle, peer.pid);
  if (device == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
  if (!device->ports.Write(port, width, in + p::WritePortIn::kData.offset)) return KAVRI_STATUS_RESOURCE_ACCESS_ERROR;
  return KAVRI_STATUS_SUCCESS;
}

int32_t Driver::RenameDevice(const Peer&, const uint8_t* in, uint8_t*, Note& note, Outcome*) {
  const Name from = ReadName(in + p::RenameDeviceIn::kName.offset);
  const Name to = ReadName(in + p::RenameDeviceIn::kNewName.offset);
  int32_t status;
  {
    MutexLock lock(mu_);
    status = table_.Rename(from, to);
    if (status == KAVRI_STATUS_SUCCESS) ++name_changes_;
  }
  note.Add("rename device ");
  note.AddText(from.data(), kNameSize);
  note.Add(" to ");
  note.AddText(to.data(), kNameSize);
  note.Add(" ");
  return status;
}

int32_t Driver::ControlDevice(const Peer& peer, const uint8_t* in, uint8_t*, Note& note, Outcome*) {
  const uint32_t handle = Load32(in + p::ControlDeviceIn::kHandle.offset);
  const int32_t value = LoadS32(in + p::ControlDeviceIn::kValue.offset);
  note.Add("control device 0x%08x value %d ", handle, value);
  MutexLock lock(mu_);
  Device* device = table_.ByHandle(handle, peer.pid);
  if (device == nullptr) return KAVRI_STATUS_UNKNOWN_DEVICE;
  device->control_value = value;
  return KAVRI_STATUS_SUCCESS;
}

}  // namespace kavri::sim
