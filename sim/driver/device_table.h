// SPDX-License-Identifier: MIT
// The driver's table of at most 8 devices: their registration, their
// resources, and which process has each one open.
//
// Not thread-safe: the Driver guards it with its table lock. Nothing here
// blocks or talks to a client.
#ifndef KAVRIMOD_SIM_DRIVER_DEVICE_TABLE_H_
#define KAVRIMOD_SIM_DRIVER_DEVICE_TABLE_H_

#include <stdint.h>

#include <array>
#include <optional>
#include <vector>

#include "driver/ports.h"
#include "driver/window.h"
#include "protocol/requests.h"

namespace kavri::sim {

inline constexpr uint32_t kMaxDevices = 8;
inline constexpr uint32_t kNameSize = protocol::DiscardDeviceIn::kName.size;
inline constexpr uint32_t kIdSize = 65;

// A device name as it travels: at most 8 characters, zero bytes up to and
// including byte 8. Names compare by these 9 bytes.
using Name = std::array<uint8_t, kNameSize>;

// A name field read from a request: the bytes up to the first zero, at most
// 8, every later byte made 0, so two fields that name the same text are the
// same name.
Name ReadName(const uint8_t* field);
inline bool IsEmpty(const Name& name) { return name[0] == 0; }

// What a register device request carries (the first 222 bytes of a device
// record).
struct Registration {
  Name name{};
  uint32_t bus = 0;
  uint16_t slot = 0;
  uint16_t irq = 0;
  uint32_t mem_size = 0;
  uint32_t phys_addr = 0;
  uint32_t ports_in_use = 0;
  std::array<uint32_t, kMaxPorts> ports{};
  std::array<uint8_t, kIdSize> id{};  // zero-terminated within its 65 bytes
};

// Reads the 222-byte register device input. Ports entries past ports in use
// read as 0; the id is cut to 64 characters.
Registration ReadRegistration(const uint8_t* in);

// The refusals that need no table: 20 for more than 32 ports, 6 for an empty
// name, 21 for a port number outside 1 to 0xFFFF, 16 for a port listed twice,
// 21 for a memory range that passes the end of the 32-bit space, 11 for a
// memory size above `max_window_size`. 0 when none applies.
int32_t CheckRegistration(const Registration& reg, uint32_t max_window_size);

enum class OpenState { kClosed, kPending, kOpen };

struct Device {
  Registration reg;
  Window window;  // invalid for a device of memory size 0
  PortBank ports;
  uint64_t sequence = 0;  // registration order, from 1; never given twice (Clear goes on counting)
  OpenState state = OpenState::kClosed;
  uint32_t owner_pid = 0;       // while pending or open
  uint32_t handle = 0;          // while pending or open; also the grant token
  uint32_t linear_address = 0;  // while open
  int32_t control_value = 0;
};

class DeviceTable {
 public:
  // REQUIRES: CheckRegistration(reg, ...) == 0. Adds the device, or refuses:
  // 14 for a name already registered, 12 for a full table, 16 for a port
  // registered to another device, 17 for a memory range overlapping another
  // device's. On refusal the window stays with the caller.
  int32_t Register(const Registration& reg, Window* window);

  // Removes the named device: 13 if unknown, 15 while it is open or being
  // opened. On success its window moves to `*released`, for the caller to
  // let go of outside the lock.
  int32_t Discard(const Name& name, Window* released);

  // 13 if `from` is unknown, 6 for an empty new name, 14 if another device
  // has the new name. Renaming a device to its own name, and renaming an
  // open device, succeed.
  int32_t Rename(const Name& from, const Name& to);

  // The device of that name, or nullptr.
  Device* Find(const Name& name);

  // The open device that `handle` names for process `pid`, or nullptr (for an
  // unknown handle, a handle of another process, or one not open yet).
  Device* ByHandle(uint32_t handle, uint32_t pid);

  // The device whose pending opening has this token and process, or nullptr.
  Device* Pending(uint32_t token, uint32_t pid);

  // Starts an opening of `device` for `pid` under a fresh handle: the device
  // is pending (a window to hand over) or, without a window, open at once.
  // Returns the handle.
  uint32_t BeginOpen(Device* device, uint32_t pid);

  // Ends the opening of `device`, pending or complete.
  static void EndOpening(Device* device);

  // Ends every opening, pending or complete, of process `pid`; appends the
  // handles (grant tokens) of the complete ones to `closed`, when given.
  // Returns how many openings ended.
  uint32_t CloseAll(uint32_t pid, std::vector<uint32_t>* closed);

  // Whether process `pid` has an opening, pending or complete.
  bool HasOpenings(uint32_t pid) const;

  // Removes every device, open or not; their windows move to `*released`,
  // for the caller to let go of outside the lock. Handles go on counting, so
  // no handle given out before names a device registered after.
  void Clear(std::vector<Window>* released);

  // Writes the 1874-byte snapshot: the count, then the records in order of
  // registration.
  void WriteSnapshot(uint8_t* dest) const;

  uint32_t count() const;

  // Calls `visit` for every device, in no particular order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const auto& slot : slots_) {
      if (slot) visit(*slot);
    }
  }

  // The generation mixed into new handles; tests fix it, the driver seeds it.
  void set_handle_salt(uint32_t salt) { salt_ = salt; }

 private:
  std::array<std::optional<Device>, kMaxDevices> slots_;
  uint64_t next_sequence_ = 1;
  uint32_t next_generation_ = 1;
  uint32_t salt_ = 0;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_DEVICE_TABLE_H_
