// SPDX-License-Identifier: MIT
// kavri's way of calling the library: a status other than 0 becomes a
// ToolFailure that carries the status line and the library's status.
#ifndef KAVRIMOD_TOOLS_KAVRI_LIBRARY_H_
#define KAVRIMOD_TOOLS_KAVRI_LIBRARY_H_

#include <stdint.h>

#include <string>
#include <string_view>

#include "errors.h"

namespace kavri::tool {

// KavriGetErrorText's text for `status`.
std::string StatusText(int32_t status);

// The name of `status` in the header's status table ("UNKNOWN_DEVICE" for 13);
// nullptr for a status outside it.
const char* StatusName(int32_t status);

// The failure of `operation` with `status` (not 0): its status line and the status.
ToolFailure StatusFailure(std::string_view operation, int32_t status);

// Throws StatusFailure(operation, status) when `status` is not 0.
void Check(std::string_view operation, int32_t status);

// "held by process 26798 (./client)" when the driver's table shows `name`
// open by another process, else "". Never fails.
std::string HolderOf(const std::string& name);

// The memory window of an open device.
struct MemoryWindow {
  uint32_t base = 0;
  uint32_t size = 0;
};

// An opening of a device for this run of kavri: opened by the constructor,
// ended by Close() or, on a path that is failing already, by the destructor.
class OpenDevice {
 public:
  // Throws a ToolFailure when the library refuses the opening.
  explicit OpenDevice(std::string name);
  ~OpenDevice();
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  uint32_t handle() const { return handle_; }

  // The device's memory window (KavriGetPhysMem, KavriGetMemSize).
  MemoryWindow Window() const;

  // Ends the opening; throws a ToolFailure when the library refuses.
  void Close();

 private:
  std::string name_;
  uint32_t handle_ = 0;
  bool open_ = false;
};

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_LIBRARY_H_
