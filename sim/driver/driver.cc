#include "driver/driver.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "connection/request_codes.h"
#include "driver/note.h"
#include "kavrimod.h"
#include "seam/win32.h"
#include "transport/protocol.h"
#include "wire/wire_format.h"

namespace kavri::sim {

Driver::Note::Note(bool on, const Peer& peer) : on_(on) {
  buf_[0] = '\0';
  if (on_) Add("pid %u ", peer.pid);
}

void Driver::Note::Add(const char* format, ...) {
  if (!on_ || length_ + 1 >= sizeof buf_) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf_ + length_, sizeof buf_ - length_, format, args);
  va_end(args);
  if (n > 0) length_ = std::min(length_ + static_cast<size_t>(n), sizeof buf_ - 1);
}

void Driver::Note::AddText(const uint8_t* text, size_t max) {
  if (!on_) return;
  length_ += QuoteText(text, max, buf_ + length_, sizeof buf_ - length_);
}

void Driver::Note::Reply(uint8_t* out, int32_t status) {
  wire::Store32(out, static_cast<uint32_t>(status));
  Add("-> %d", status);
}

struct Driver::Request {
  RequestShape shape;
  Handler handler;
  bool traced;  // requests about the trace itself are not traced
};

const Driver::Request Driver::kRequests[] = {
    {kCheckVersion, &Driver::CheckVersion, true},
    {kMakeDeviceSnapshot, &Driver::MakeSnapshot, true},
    {kTraceControl, &Driver::TraceControl, false},
    {kTraceGetData, &Driver::TraceGetData, false},
    {kProcessDetach, &Driver::ProcessDetach, true},
    {kRegisterDevice, &Driver::RegisterDevice, true},
    {kDiscardDevice, &Driver::DiscardDevice, true},
    {kOpenDevice, &Driver::OpenDevice, true},
    {kCloseDevice, &Driver::CloseDevice, true},
    {kGetPhysicalMemory, &Driver::GetPhysicalMemory, true},
    {kGetMemorySize, &Driver::GetMemorySize, true},
    {kReadPort, &Driver::ReadPort, true},
    {kWritePort, &Driver::WritePort, true},
    {kRenameDevice, &Driver::RenameDevice, true},
    {kControlDevice, &Driver::ControlDevice, true},
};

namespace {

constexpr uint32_t kFirstCode = ControlCode(0x800);
constexpr size_t kRequestCount = 15;
// Level 2 shows at most this many bytes of a request's input or output.
constexpr uint32_t kMaxBytesShown = 64;

void AddBytes(Trace& trace, const char* label, const uint8_t* bytes, uint32_t size) {
  char line[16 + 3 * kMaxBytesShown + 8];
  int n = std::snprintf(line, sizeof line, "  %s", label);
  const uint32_t shown = std::min(size, kMaxBytesShown);
  for (uint32_t i = 0; i < shown; ++i) n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02x", bytes[i]);
  if (shown < size) n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " ...");
  trace.AddLine(std::string_view(line, static_cast<size_t>(n)));
}

}  // namespace

Driver::Driver(const DriverOptions& options)
    : options_(options), trace_(options.trace_capacity, options.trace_level) {
  table_.set_handle_salt(options.handle_salt);
}

const char* Driver::VersionText() { return "kavrimod-sim " KAVRI_SIM_VERSION " (Kavrimod driver simulator)"; }

Outcome Driver::Handle(const Peer& peer, uint32_t code, const uint8_t* in, uint32_t in_size, uint32_t out_size,
                       uint8_t* out) {
  Outcome outcome;
  const uint32_t offset = code - kFirstCode;
  const Request* request = nullptr;
  if (offset % 4 == 0 && offset / 4 < kRequestCount) request = &kRequests[offset / 4];
  if (request == nullptr || request->shape.in_size != in_size || request->shape.out_size != out_size) {
    outcome.error = request == nullptr ? protocol::kErrorInvalidFunction : ERROR_INVALID_PARAMETER;
    if (trace_.on()) {
      char line[128];
      const int n = std::snprintf(line, sizeof line, "pid %u request 0x%08x in %u out %u -> error %u", peer.pid, code,
                                  in_size, out_size, outcome.error);
      trace_.AddLine(std::string_view(line, static_cast<size_t>(n)));
    }
    return outcome;
  }
  std::memset(out, 0, out_size);
  if (hooks_ != nullptr) {
    if (std::optional<Outcome> planted = hooks_->Before(peer, code, in, out_size, out)) return std::move(*planted);
  }
  Note note(request->traced && trace_.on(), peer);
  (this->*request->handler)(peer, in, out, note, &outcome);
  if (outcome.grant) return outcome;
  outcome.ok = true;
  outcome.returned = out_size;
  if (note.on()) {
    trace_.AddLine(note.text());
    if (trace_.with_data()) {
      AddBytes(trace_, "in ", in, in_size);
      AddBytes(trace_, "out", out, out_size);
    }
  }
  if (hooks_ != nullptr) hooks_->After(peer, code, in, out);
  return outcome;
}

Outcome Driver::FinishGrant(const Peer& peer, uint32_t token, uint32_t address, uint8_t* out) {
  Outcome outcome;
  std::memset(out, 0, kOpenDevice.out_size);
  Note note(trace_.on(), peer);
  {
    std::lock_guard lock(mu_);
    Device* device = table_.Pending(token, peer.pid);
    note.Add("open device ");
    if (device != nullptr) {
      note.AddText(device->reg.name.data(), kNameSize);
    } else {
      note.Add("(token 0x%08x)", token);
    }
    note.Add(" pid %u ", peer.pid);
    if (device == nullptr) {
      note.Reply(out, KAVRI_STATUS_DEVICE_ACCESS_ERROR);
      note.Add(" (ended while being opened)");
    } else if (address == 0) {
      DeviceTable::EndOpening(device);
      note.Reply(out, KAVRI_STATUS_NOT_ENOUGH_MEMORY);
      note.Add(" (window not mapped)");
    } else {
      device->state = OpenState::kOpen;
      device->linear_address = address;
      wire::Store32(out + 4, token);
      note.Reply(out, KAVRI_STATUS_SUCCESS);
      note.Add(" handle 0x%08x address 0x%08x", token, address);
    }
  }
  if (wire::Load32(out) != KAVRI_STATUS_SUCCESS) outcome.revokes.push_back(token);
  outcome.ok = true;
  outcome.returned = kOpenDevice.out_size;
  if (note.on()) {
    trace_.AddLine(note.text());
    if (trace_.with_data()) AddBytes(trace_, "out", out, kOpenDevice.out_size);
  }
  return outcome;
}

void Driver::ConnectionOpened(const Peer& peer) {
  std::lock_guard lock(mu_);
  ++connections_[peer.pid];
}

void Driver::ConnectionClosed(const Peer& peer) {
  uint32_t ended = 0;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(peer.pid);
    if (it == connections_.end() || --it->second > 0) return;
    connections_.erase(it);
    ended = table_.CloseAll(peer.pid, nullptr);
  }
  if (ended > 0 && trace_.on()) {
    char line[96];
    const int n = std::snprintf(line, sizeof line, "pid %u gone: %u opening(s) ended", peer.pid, ended);
    trace_.AddLine(std::string_view(line, static_cast<size_t>(n)));
  }
}

}  // namespace kavri::sim
