// SPDX-License-Identifier: MIT
// The client's side of the protocol session for one request, over any
// channel: the request goes out, each grant is mapped and answered by
// kMapped, each revoke unmaps its window, and the reply ends the request
// (transport/message_format.h). A channel carries the messages and nothing else.
#ifndef KAVRIMOD_PLATFORM_LINUX_SESSION_H_
#define KAVRIMOD_PLATFORM_LINUX_SESSION_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "driver_transport.h"
#include "seam/win32.h"
#include "transport/descriptor_passing.h"

namespace kavri::platform {

class Channel {
 public:
  virtual ~Channel() = default;

  // Sends the `count` parts, `total` bytes, as one message. On failure the
  // channel is broken and *failure says how: ERROR_BROKEN_PIPE when the link
  // ended, ERROR_GEN_FAILURE otherwise.
  virtual bool Send(const iovec* parts, size_t count, size_t total, CallResult* failure) = 0;

  // Receives one whole message of at least 4 bytes into the channel's buffer
  // (buffer(), protocol::kMaxMessageSize bytes), with the descriptors it
  // carried (owned by the caller). On failure as Send.
  virtual bool Receive(protocol::ReceivedMessage* message, CallResult* failure) = 0;

  virtual const uint8_t* buffer() const = 0;

  // Ends the channel because the driver broke the protocol or the link
  // ended; returns the failed call's result, broken.
  virtual CallResult Break(DWORD error) = 0;
};

// One request on `channel` to its reply, as DriverTransport::Call describes;
// grants are kept under `driver_id`.
CallResult RunRequest(Channel& channel, uint64_t driver_id, DWORD code, const void* in, DWORD in_size, void* out,
                      DWORD out_size);

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_SESSION_H_
