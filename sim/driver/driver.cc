// SPDX-License-Identifier: MIT
#include "driver/driver.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/note.h"
#include "kavrimod.h"
#include "transport/message_format.h"
#include "protocol/requests.h"
#include "protocol/wire_format.h"

namespace kavri::sim {

// Takes a request by its code and sizes, runs the handler that belongs to it, and turns the
// returned status into a reply, a trace line and a report to the watchers. Serve is the usual
// path: Find checks the request, the output is zeroed, the hooks may answer first, then the
// handler runs and Reply stores its status. A handler that yields a grant leaves the reply to
// FinishGrant, which settles the pending table entry under mu_. Note gathers the line in a fixed
// buffer along the way, including text for after a status not yet known.
Driver::Note::Note(bool on, const Peer& peer) : on_(on) {
  buf_[0] = '\0';
  if (on_) Add("pid %u ", peer.pid);
}

void Driver::Note::Append(const char* format, va_list args) {
  if (!on_ || length_ + 1 >= sizeof buf_) return;
  const int n = std::vsnprintf(buf_ + length_, sizeof buf_ - length_, format, args);
  // vsnprintf returns the length the whole text would have had, so a cut text is clamped here: at
  // most 639 characters and the final zero stay in the 640-byte buffer.
  if (n > 0) length_ = std::min(length_ + static_cast<size_t>(n), sizeof buf_ - 1);
}

void Driver::Note::Add(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Append(format, args);
  va_end(args);
}

void Driver::Note::AddText(const uint8_t* text, size_t max) {
  if (!on_) return;
  length_ += QuoteText(text, max, buf_ + length_, sizeof buf_ - length_);
}

void Driver::Note::AddAfterStatus(const char* format, ...) {
  // Only the first call marks the spot. Later calls extend the same tail, so Status inserts ahead
  // of all of it.
  if (!after_status_) after_status_ = length_;
  va_list args;
  va_start(args, format);
  Append(format, args);
  va_end(args);
}

void Driver::Note::Status(int32_t status) {
  const size_t at = after_status_.value_or(length_);
  const size_t room = sizeof buf_ - 1;
  if (!on_ || at >= room) return;
  char text[16];
  const int n = std::snprintf(text, sizeof text, "-> %d", status);
  const size_t shown = std::min(static_cast<size_t>(n), room - at);
  // On a full line the tail gives way to the status. With at = 600, length_ = 639 and "-> 0",
  // shown is 4 and kept is 35 of the tail's 39 bytes, so the line stays at 639.
  const size_t kept = std::min(length_ - at, room - at - shown);
  // The two ranges can overlap, hence memmove, and the tail has to move before the status is
  // written over its old place.
  std::memmove(buf_ + at + shown, buf_ + at, kept);
  std::memcpy(buf_ + at, text, shown);
  length_ = at + shown + kept;
  buf_[length_] = '\0';
}

struct Driver::Request {
  const protocol::RequestShape* shape;
  Handler handler;
  bool traced;  // requests about the trace itself are not traced
};

// Each request's handler is the Driver method of the request's name.
const Driver::Request Driver::kRequests[] = {
#define KAVRI_SIM_HANDLER(name, function, text, in, out) \
  {&protocol::k##name, &Driver::name,                    \
   protocol::k##name.code != protocol::kTraceControl.code && protocol::k##name.code != protocol::kTraceGetData.code},
    KAVRI_REQUESTS(KAVRI_SIM_HANDLER)
#undef KAVRI_SIM_HANDLER
};

namespace {

// Level 2 shows at most this many bytes of a request's input or output.
constexpr uint32_t kMaxBytesShown = 64;

// A level-2 data line: the label, then at most kMaxBytesShown of the bytes in
// hexadecimal.
std::string BytesLine(const char* label, const uint8_t* bytes, uint32_t size) {
  // Room for the indented label, three characters per shown byte, the " ..." mark and the final
  // zero. With the labels used here that is at most 5 + 192 + 4 + 1 = 202 of 216, so no snprintf
  // is cut and n stays the true length.
  char line[16 + 3 * kMaxBytesShown + 8];
  int n = std::snprintf(line, sizeof line, "  %s", label);
  const uint32_t shown = std::min(size, kMaxBytesShown);
  for (uint32_t i = 0; i < shown; ++i)
    n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02x", bytes[i]);
  if (shown < size) n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " ...");
  return std::string(line, static_cast<size_t>(n));
}

}  // namespace

Driver::Driver(const DriverOptions& options)
    : options_(options), trace_(options.trace_capacity, options.trace_level, options.trace_time_stamps) {
  table_.set_handle_salt(options.handle_salt);
}

const char* Driver::VersionText() { return "kavrimod-sim " KAVRI_SIM_VERSION " (Kavrimod driver simulator)"; }

const Driver::Request* Driver::FindRequest(uint32_t code) {
  const int index = protocol::FindRequest(code);
  // The index comes from the protocol's table, so kRequests must keep the same order, or a code
  // would run another request's handler.
  return index < 0 ? nullptr : &kRequests[index];
}

const protocol::RequestShape* Driver::ShapeOf(uint32_t code) {
  const Request* request = FindRequest(code);
  return request == nullptr ? nullptr : request->shape;
}

const char* Driver::RequestName(uint32_t code) {
  const Request* request = FindRequest(code);
  return request == nullptr ? nullptr : request->shape->name;
}

std::optional<uint32_t> Driver::CodeNamed(std::string_view name) {
  for (const Request& request : kRequests) {
    if (name == request.shape->name) return request.shape->code;
  }
  return std::nullopt;
}

const Driver::Request* Driver::Find(const Peer& peer, uint32_t code, uint32_t in_size, uint32_t out_size,
                                    uint32_t* error) {
  const Request* request = FindRequest(code);
  // Both sizes must match exactly, a larger buffer is refused too. On a match *error is left
  // untouched.
  if (request != nullptr && request->shape->in_size == in_size && request->shape->out_size == out_size) return request;
  *error = request == nullptr ? protocol::kErrorInvalidFunction : protocol::kErrorInvalidParameter;
  if (trace_.on()) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, "pid %u request 0x%08x in %u out %u -> error %u", peer.pid, code,
                                in_size, out_size, *error);
    trace_.AddLine(std::string_view(line, static_cast<size_t>(n)));
  }
  return nullptr;
}

void Driver::Reply(uint8_t* out, int32_t status, Note& note) {
  wire::Store32(out + protocol::kReplyStatus.offset, static_cast<uint32_t>(status));
  note.Status(status);
}

Outcome Driver::Serve(const Peer& peer, uint32_t code, const uint8_t* in, uint32_t in_size, uint32_t out_size,
                      uint8_t* out) {
  const bool watching = watched();
  const Timing timing = watching ? Timing::Now() : Timing{};
  Outcome outcome;
  HandledRequest told;
  told.peer = peer;
  told.code = code;
  told.name = RequestName(code);
  told.in = in;
  told.in_size = in_size;
  told.out_size = out_size;
  told.out = out;
  const Request* request = Find(peer, code, in_size, out_size, &outcome.error);
  if (request == nullptr) {
    told.error = outcome.error;
    Tell(told, timing);
    return outcome;
  }
  std::memset(out, 0, out_size);
  if (hooks_ != nullptr) {
    if (std::optional<Outcome> planted = hooks_->Before(peer, code, in, out_size, out)) {
      TellPlanted(told, *planted, timing);
      return std::move(*planted);
    }
  }
  const bool traced = request->traced && trace_.on();
  Note note(request->traced && (traced || watching), peer);
  const int32_t status = (this->*request->handler)(peer, in, out, note, &outcome);
  if (outcome.grant) {  // FinishGrant answers the open; `status` is no reply
    KeepPendingOpen(outcome.grant->token, in, timing);
    return outcome;
  }
  Reply(out, status, note);
  outcome.ok = true;
  outcome.returned = out_size;
  if (traced && trace_.with_data()) {
    trace_.AddLines({note.text(), BytesLine("in ", in, in_size), BytesLine("out", out, out_size)});
  } else if (traced) {
    trace_.AddLine(note.text());
  }
  if (hooks_ != nullptr) hooks_->After(peer, code, in, out);
  told.ok = true;
  told.returned = out_size;
  told.description = note.text();
  Tell(told, timing);
  return outcome;
}

// Runs no handler and no hook, so the device table is not touched and mu_ is not taken.
Outcome Driver::Decline(const Peer& peer, uint32_t code, uint32_t in_size, uint32_t out_size, uint8_t* out) {
  Outcome outcome;
  if (Find(peer, code, in_size, out_size, &outcome.error) == nullptr) return outcome;
  std::memset(out, 0, out_size);
  Note note(trace_.on(), peer);
  note.Add("request 0x%08x not served (no connection to be had) ", code);
  Reply(out, KAVRI_STATUS_NOT_ENOUGH_MEMORY, note);
  if (note.on()) trace_.AddLine(note.text());
  outcome.ok = true;
  outcome.returned = out_size;
  return outcome;
}

Outcome Driver::FinishGrant(const Peer& peer, uint32_t token, uint32_t address, uint8_t* out) {
  Outcome outcome;
  std::memset(out, 0, protocol::kOpenDevice.out_size);
  Note note(trace_.on() || watched(), peer);
  int32_t status;
  {
    MutexLock lock(mu_);
    Device* device = table_.Pending(token, peer.pid);
    note.Add("open device ");
    if (device != nullptr) {
      note.AddText(device->reg.name.data(), kNameSize);
    } else {
      note.Add("(token 0x%08x)", token);
    }
    note.Add(" pid %u ", peer.pid);
    if (device == nullptr) {
      status = KAVRI_STATUS_DEVICE_ACCESS_ERROR;
      note.AddAfterStatus(" (ended while being opened)");
    } else if (address == 0) {
      DeviceTable::EndOpening(device);
      status = KAVRI_STATUS_NOT_ENOUGH_MEMORY;
      note.AddAfterStatus(" (window not mapped)");
    } else {
      device->state = OpenState::kOpen;
      device->linear_address = address;
      wire::Store32(out + protocol::OpenDeviceOut::kHandle.offset, token);
      status = KAVRI_STATUS_SUCCESS;
      note.AddAfterStatus(" handle 0x%08x address 0x%08x", token, address);
    }
  }
  Reply(out, status, note);
  if (status != KAVRI_STATUS_SUCCESS) outcome.revokes.push_back(token);
  outcome.ok = true;
  outcome.returned = protocol::kOpenDevice.out_size;
  if (trace_.on() && trace_.with_data()) {
    trace_.AddLines({note.text(), BytesLine("out", out, protocol::kOpenDevice.out_size)});
  } else if (trace_.on()) {
    trace_.AddLine(note.text());
  }
  TellFinishedOpen(peer, token, address, out, outcome, note.text());
  return outcome;
}

void Driver::ProcessGone(uint32_t pid) {
  uint32_t ended;
  {
    MutexLock lock(mu_);
    ended = table_.CloseAll(pid, nullptr);
  }
  if (ended > 0 && trace_.on()) {
    char line[96];
    const int n = std::snprintf(line, sizeof line, "pid %u gone: %u opening(s) ended", pid, ended);
    trace_.AddLine(std::string_view(line, static_cast<size_t>(n)));
  }
  for (RequestWatcher* watcher : options_.watchers) watcher->ProcessGone(pid);
}

void Driver::Reset() {
  std::vector<Window> released;  // let go of after the lock
  {
    MutexLock lock(mu_);
    table_.Clear(&released);
    ++name_changes_;
  }
  trace_.Flush();
  trace_.set_level(options_.trace_level);
}

bool Driver::HasOpenings(uint32_t pid) {
  MutexLock lock(mu_);
  return table_.HasOpenings(pid);
}

}  // namespace kavri::sim
