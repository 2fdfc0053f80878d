// SPDX-License-Identifier: MIT
// The driver model: the requests of the driver's control protocol against
// one device table, one set of windows and ports, and one trace.
//
// Independent of any transport. Thread-safe: any number of connections may
// call in at once. The table lock is held only for the short work on the
// table; never while a client is waited for.
#ifndef KAVRIMOD_SIM_DRIVER_DRIVER_H_
#define KAVRIMOD_SIM_DRIVER_DRIVER_H_

#include <stdint.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "driver/device_table.h"
#include "driver/outcome.h"
#include "driver/request_hooks.h"
#include "driver/request_watcher.h"
#include "driver/trace.h"
#include "kavrimod.h"
#include "protocol/requests.h"

namespace kavri::sim {

// The library version the driver accepts.
inline constexpr uint32_t kAcceptedLibraryVersion = 0x200;

// The most that DriverOptions::max_window_size may be set to.
inline constexpr uint32_t kLargestMaxWindowSize = 1u << 30;

struct DriverOptions {
  // The largest memory size a device may register with (at most
  // kLargestMaxWindowSize); larger ones are refused with 11 ("Not enough
  // memory").
  uint32_t max_window_size = 16u << 20;
  int32_t trace_level = 0;
  size_t trace_capacity = 64u << 10;
  // Mixed into device handles; 0 keeps them plain (slot + 1, generation).
  uint32_t handle_salt = 0;
  // Whether each trace line begins with the time it was made.
  bool trace_time_stamps = false;
  // Told of every answered request, in this order; they must outlive the
  // driver.
  std::vector<RequestWatcher*> watchers;
};

// A registered device as a record's header keeps it: enough to register it
// again with the same ports, port values and control value, and to open it
// again for the process that holds it.
struct DeviceState {
  // The register device input that registers it: the first 222 bytes of
  // its snapshot record.
  std::array<uint8_t, KAVRI_RECORD_OPEN_FLAG_OFFSET> registration{};
  // Each registered port and its byte, in registration order.
  std::vector<std::pair<uint16_t, uint8_t>> ports;
  int32_t control_value = 0;
  // While open (a pending opening counts as closed): the owner, its handle
  // and the address its window is mapped at.
  bool open = false;
  uint32_t owner_pid = 0;
  uint32_t handle = 0;
  uint32_t linear_address = 0;
};

class Driver {
 public:
  explicit Driver(const DriverOptions& options);

  // One request. An unknown code fails the call with ERROR_INVALID_FUNCTION,
  // sizes other than the code's fixed ones with ERROR_INVALID_PARAMETER; both
  // change nothing. Otherwise the call succeeds with the whole fixed-size
  // output written, its first word the reply status, or yields a grant.
  // REQUIRES: `in` holds in_size bytes and `out` room for out_size bytes.
  Outcome Serve(const Peer& peer, uint32_t code, const uint8_t* in, uint32_t in_size, uint32_t out_size, uint8_t* out);

  // Completes the open request that yielded the grant `token`: `address` is
  // where the client mapped the window, 0 when it could not (or did not
  // answer). Writes the open request's 8-byte output to `out` and returns the
  // reply. A failed mapping fails the open with 11 and leaves nothing open;
  // an opening that the process ended meanwhile (process detach) fails with
  // 15. A failed open revokes the token.
  Outcome FinishGrant(const Peer& peer, uint32_t token, uint32_t address, uint8_t* out);

  // The reply to a request that the transport cannot take on (no room for
  // another connection, or no thread to serve it): with a code and sizes of
  // one of the requests the call succeeds with the whole output
  // zero-filled but its first word, the reply status 11 ("Not enough
  // memory"), and nothing changes; any other request fails as in Serve.
  // Traced at level 1. REQUIRES: `out` has room for out_size bytes.
  Outcome Decline(const Peer& peer, uint32_t code, uint32_t in_size, uint32_t out_size, uint8_t* out);

  // Process `pid` is gone (it exited or was killed): every opening of it,
  // pending or complete, ends, as at process detach but without revokes
  // (the process has no windows any more). Traced at level 1 when any
  // opening ended; then the watchers are told (RequestWatcher::ProcessGone).
  // Openings end only here, at close and at process detach.
  void ProcessGone(uint32_t pid);

  // Whether process `pid` has an opening, pending or complete.
  bool HasOpenings(uint32_t pid);

  // Back to the state the driver was made in: every device discarded,
  // whoever holds it open, and the trace emptied, at its starting level. An
  // opening ends as at ProcessGone, without revokes: its client keeps the
  // mapping of the old window, and its handle is unknown (13) from then on.
  // An open waiting for its client's mapping fails with 15.
  void Reset();

  // The version text sent with the check version reply.
  static const char* VersionText();

  // The name of the request with this code ("open_device"), nullptr for a
  // code that names none.
  static const char* RequestName(uint32_t code);
  // The code of the request named `name` ("open_device"), nothing for a
  // name of none.
  static std::optional<uint32_t> CodeNamed(std::string_view name);
  // The fixed buffer sizes of the request with this code, nullptr for a code
  // that names none.
  static const protocol::RequestShape* ShapeOf(uint32_t code);

  // The devices in order of registration.
  std::vector<DeviceState> SaveTable();

  // Tells every watcher of a write the card made to the named device's
  // memory (the test bench calls it for each one).
  void TellCardWrite(const Name& device, uint32_t offset, const uint8_t* data, uint32_t size) const;

  Trace& trace() { return trace_; }
  const DriverOptions& options() const { return options_; }

  // The hooks every request passes (see request_hooks.h); none by default.
  // Before runs ahead of the handler, After once the reply is written and
  // traced; the watchers are told last, of the reply the client gets, a
  // planted one too (HandledRequest::planted).
  // REQUIRES: set before any request, and `hooks` outlives the driver's use.
  void set_hooks(RequestHooks* hooks) { hooks_ = hooks; }

  // Registers a device as a register device request would, with the same
  // refusals; `error` says why a window could not be made.
  int32_t Register(const Registration& reg, std::string* error);

  // The operator's view of the devices, whoever holds them open: nothing
  // here checks or changes an opening.
  struct DeviceFacts {
    Registration reg;
    OpenState state = OpenState::kClosed;
    uint32_t owner_pid = 0;
    uint32_t handle = 0;
    uint32_t linear_address = 0;
    int32_t control_value = 0;
  };
  // Every device, in order of registration.
  std::vector<DeviceFacts> Devices();
  // The named device, or nothing.
  std::optional<DeviceFacts> Describe(const Name& name);
  // The name of the device that `handle` names for `pid`, open or being
  // opened, or nothing.
  std::optional<Name> NameOfHandle(uint32_t handle, uint32_t pid);
  // A new descriptor of the named device's window, its size and the
  // registration it belongs to; an invalid descriptor for an unknown device
  // or one without memory.
  UniqueFd WindowOf(const Name& name, uint32_t* size, uint64_t* registration);
  // The registration whose window the named device has, 0 for an unknown
  // device or one without memory: what WindowOf would give, without the
  // descriptor. Each registration has its own number (Device::sequence), so
  // a number tells one device's memory from another's under the same name.
  uint64_t WindowRegistration(const Name& name);
  // Counts the changes of which device has which name: every register,
  // discard and rename that succeeded, and every reset. One atomic load, for
  // a watcher of names to see cheaply that none changed.
  uint64_t NameChanges() const { return name_changes_.load(); }
  // A port access of `width` (1, 2 or 4) at `port` of the named device:
  // 13 for an unknown device, 18 when a covered port is not the device's.
  int32_t AccessPort(const Name& name, uint16_t port, uint32_t width, uint8_t* data, bool write);

 private:
  // Each handler gets input and output of its request's fixed sizes, the
  // output zero-filled, writes the reply data and returns the reply status,
  // which Serve stores as the reply's first word. A handler that yields a
  // grant sets outcome->grant, writes nothing, and its status goes unused:
  // Serve returns the grant before it stores one, and FinishGrant answers
  // the open. One that closes openings adds their tokens to
  // outcome->revokes. `note` collects the trace line when tracing is on.
  class Note;
  using Handler = int32_t (Driver::*)(const Peer&, const uint8_t*, uint8_t*, Note&, Outcome*);
  // Stores `status` as the reply's first word and shows it in `note`.
  static void Reply(uint8_t* out, int32_t status, Note& note);
  struct Request;
  // One row per request of protocol/requests.h, in its order.
  static const Request kRequests[];
  // The request of `code` when in_size and out_size are its sizes; else
  // nothing, with the call's error in *error, and the refusal traced.
  const Request* Find(const Peer& peer, uint32_t code, uint32_t in_size, uint32_t out_size, uint32_t* error);
  static const Request* FindRequest(uint32_t code);
  int32_t CheckVersion(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t MakeDeviceSnapshot(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t TraceControl(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t TraceGetData(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t ProcessDetach(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t RegisterDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t DiscardDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t OpenDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t CloseDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t GetPhysicalMemory(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t GetMemorySize(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t ReadPort(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t WritePort(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t RenameDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  int32_t ControlDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);

  // When a request began (the wall clock for records, a steady clock for its
  // duration): read only while a watcher wants requests, for the watchers
  // alone.
  struct Timing {
    bool taken = false;
    std::chrono::system_clock::time_point start;
    std::chrono::steady_clock::time_point started;
    static Timing Now() { return {true, std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }
  };
  // An open that handed out a window, until FinishGrant answers it.
  struct PendingOpen {
    std::array<uint8_t, 13> in{};
    Timing timing;
  };
  // Whether any watcher wants to be told of requests now.
  bool watched() const;
  // Tells every watcher of one answered request.
  void Tell(HandledRequest& request, const Timing& timing) const;
  // Tells them of a request the hooks answered in the driver's stead.
  void TellPlanted(HandledRequest& request, const Outcome& planted, const Timing& timing) const;
  void TellFinishedOpen(const Peer& peer, uint32_t token, uint32_t address, const uint8_t* out, const Outcome& outcome,
                        std::string_view description);
  void KeepPendingOpen(uint32_t token, const uint8_t* in, const Timing& timing);

  const DriverOptions options_;
  Trace trace_;
  RequestHooks* hooks_ = nullptr;
  Mutex mu_;
  DeviceTable table_ GUARDED_BY(mu_);
  std::atomic<uint64_t> name_changes_{0};  // counted under mu_, with the change
  Mutex pending_mu_;
  std::unordered_map<uint32_t, PendingOpen> pending_opens_ GUARDED_BY(pending_mu_);  // by token
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_DRIVER_H_
