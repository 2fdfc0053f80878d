// SPDX-License-Identifier: MIT
#include "server/socket_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "transport/descriptor_passing.h"
#include "transport/message_format.h"

namespace kavri::sim {

// Turns one received message into a verdict: end or failure first, then passed descriptors, then
// length; *size is set only for a message that passes them all.
Received ReceiveMessage(int fd, uint8_t* dest, int flags, size_t* size, std::string* problem) {
  protocol::ReceivedMessage message = protocol::ReceiveMessage(fd, dest, protocol::kMaxMessageSize, flags);
  const ssize_t n = message.length;
  if (n == 0) return Received::kClosed;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::kNone;
    // A reset is an ordinary way for a client to go, so *problem stays empty.
    if (errno != ECONNRESET && errno != EPIPE) *problem = std::string("receive failed: ") + std::strerror(errno);
    return Received::kClosed;
  }
  // Checked before truncation, so that descriptors on an overlong message are closed too.
  if (message.fd_count > 0 || message.fds_truncated) {
    protocol::CloseDescriptors(&message);
    *problem = "protocol error: a client message carried file descriptors";
    return Received::kBroken;
  }
  if (message.truncated) {
    *problem = "protocol error: a message longer than " + std::to_string(protocol::kMaxMessageSize) + " bytes";
    return Received::kBroken;
  }
  *size = static_cast<size_t>(n);
  return Received::kMessage;
}

}  // namespace kavri::sim
