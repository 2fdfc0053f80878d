// The driver model: the 15 requests of the driver's control protocol against
// one device table, one set of windows and ports, and one trace.
//
// Independent of any transport. Thread-safe: any number of connections may
// call in at once. The table lock is held only for the short work on the
// table; never while a client is waited for.
#ifndef KAVRIMOD_SIM_DRIVER_DRIVER_H_
#define KAVRIMOD_SIM_DRIVER_DRIVER_H_

#include <stdint.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/device_table.h"
#include "driver/outcome.h"
#include "driver/request_hooks.h"
#include "driver/trace.h"

namespace kavri::sim {

// The library version the driver accepts.
inline constexpr uint32_t kAcceptedLibraryVersion = 0x200;

struct DriverOptions {
  // The largest memory size a device may register with; larger ones are
  // refused with 11 ("Not enough memory").
  uint32_t max_window_size = 16u << 20;
  int32_t trace_level = 0;
  size_t trace_capacity = 64u << 10;
  // Mixed into device handles; 0 keeps them plain (slot + 1, generation).
  uint32_t handle_salt = 0;
};

class Driver {
 public:
  explicit Driver(const DriverOptions& options);

  // One request. An unknown code fails the call with ERROR_INVALID_FUNCTION,
  // sizes other than the code's fixed ones with ERROR_INVALID_PARAMETER; both
  // change nothing. Otherwise the call succeeds with the whole fixed-size
  // output written, its first word the reply status, or yields a grant.
  // REQUIRES: `in` holds in_size bytes and `out` room for out_size bytes.
  Outcome Handle(const Peer& peer, uint32_t code, const uint8_t* in, uint32_t in_size, uint32_t out_size,
                 uint8_t* out);

  // Completes the open request that yielded the grant `token`: `address` is
  // where the client mapped the window, 0 when it could not (or did not
  // answer). Writes the open request's 8-byte output to `out` and returns the
  // reply. A failed mapping fails the open with 11 and leaves nothing open;
  // an opening that the process ended meanwhile (process detach) fails with
  // 15. A failed open revokes the token.
  Outcome FinishGrant(const Peer& peer, uint32_t token, uint32_t address, uint8_t* out);

  // A connection of `peer` came or went. When the last connection of a
  // process goes, every opening of that process ends, as at process detach.
  void ConnectionOpened(const Peer& peer);
  void ConnectionClosed(const Peer& peer);

  // The version text sent with the check version reply.
  static const char* VersionText();

  Trace& trace() { return trace_; }

  // The hooks every request passes (see request_hooks.h); none by default.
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
  // A new descriptor of the named device's window and its size; an invalid
  // descriptor for an unknown device or one without memory.
  UniqueFd WindowOf(const Name& name, uint32_t* size);
  // A port access of `width` (1, 2 or 4) at `port` of the named device:
  // 13 for an unknown device, 18 when a covered port is not the device's.
  int32_t AccessPort(const Name& name, uint16_t port, uint32_t width, uint8_t* data, bool write);
  // The number of connections of each process.
  std::map<uint32_t, uint32_t> Connections();

 private:
  // Each handler gets input and output of its request's fixed sizes, the
  // output zero-filled, and writes the reply status and data. A handler that
  // yields a grant sets outcome->grant and writes nothing; one that closes
  // openings adds their tokens to outcome->revokes. `note` collects the
  // trace line when tracing is on.
  class Note;
  using Handler = void (Driver::*)(const Peer&, const uint8_t*, uint8_t*, Note&, Outcome*);
  struct Request;
  static const Request kRequests[];
  void CheckVersion(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void MakeSnapshot(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void TraceControl(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void TraceGetData(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void ProcessDetach(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void RegisterDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void DiscardDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void OpenDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void CloseDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void GetPhysicalMemory(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void GetMemorySize(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void ReadPort(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void WritePort(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void RenameDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);
  void ControlDevice(const Peer& peer, const uint8_t* in, uint8_t* out, Note& note, Outcome* outcome);

  const DriverOptions options_;
  Trace trace_;
  RequestHooks* hooks_ = nullptr;
  std::mutex mu_;
  DeviceTable table_;                                    // guarded by mu_
  std::unordered_map<uint32_t, uint32_t> connections_;  // pid -> count, guarded by mu_
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_DRIVER_H_
