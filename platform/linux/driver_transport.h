// SPDX-License-Identifier: MIT
// How one DeviceIoControl reaches the driver, behind two small interfaces so
// that another transport can replace the socket one without touching the
// handle, per-thread and DeviceIoControl code above it, and the one point
// where a transport is chosen (OpenDriverEndpoint). Each transport is a
// channel under the one protocol session of session.h.
#ifndef KAVRIMOD_PLATFORM_LINUX_DRIVER_TRANSPORT_H_
#define KAVRIMOD_PLATFORM_LINUX_DRIVER_TRANSPORT_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "seam/win32.h"

namespace kavri::platform {

struct CallResult {
  bool ok = false;      // what DeviceIoControl returns: TRUE or FALSE
  DWORD error = 0;      // the last error when !ok
  DWORD returned = 0;   // output bytes the driver wrote
  bool broken = false;  // the transport failed and may not be used again
  bool unsent = false;  // broken before the request left: it may be sent again
};

// One thread's link to the driver. Used by one thread at a time.
class DriverTransport {
 public:
  virtual ~DriverTransport() = default;

  // Sends one request and waits for its reply, whose output is copied to
  // the start of `out`. A driver that answers FALSE gives !ok with its error;
  // a transport that fails gives !ok and broken: ERROR_BROKEN_PIPE when the
  // connection ended (with unsent when the request could not be sent on it,
  // so the driver never saw it), ERROR_GEN_FAILURE when the driver broke the
  // protocol. Neither says that the driver is gone: only the endpoint knows.
  // REQUIRES: in_size and out_size at most protocol::kMaxPayload.
  virtual CallResult Call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) = 0;
};

// A driver endpoint, opened once per driver handle.
class DriverEndpoint {
 public:
  virtual ~DriverEndpoint() = default;

  // A new transport to the same driver instance the endpoint was opened to.
  // Returns nullptr with *error set, and *gone set when that driver instance
  // is gone for good (*error is then ERROR_BROKEN_PIPE); otherwise only this
  // attempt failed. May be called by any thread at any time.
  virtual std::unique_ptr<DriverTransport> Connect(DWORD* error, bool* gone) = 0;
};

// The transport selection point: opens the driver endpoint at `path` for a
// new driver handle whose grants are kept under `driver_id`, with the
// transport this platform layer uses for it, and sets *first to the first
// link made. The library reads no setting of its own for the choice: the
// endpoint is a socket (socket_channel.h), and only what the driver
// offers on it may choose another channel. Fails as OpenSocketEndpoint.
std::unique_ptr<DriverEndpoint> OpenDriverEndpoint(const std::string& path, uint64_t driver_id,
                                                   std::unique_ptr<DriverTransport>* first, DWORD* error);

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_DRIVER_TRANSPORT_H_
