// SPDX-License-Identifier: MIT
#include "server/socket_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "transport/descriptor_passing.h"

namespace kavri::sim {
namespace {

// Milliseconds left until `deadline` for poll: -1 for no deadline, 0 when
// it has passed.
int PollTimeout(Channel::Clock::time_point deadline) {
  if (deadline == Channel::Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Channel::Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

Received SocketChannel::Receive(uint8_t* dest, size_t* size, Clock::time_point deadline, std::string* problem) {
  if (deadline != Clock::time_point::max()) {
    while (true) {
      // A deadline that has passed is not met even by a message that is there.
      const int left = PollTimeout(deadline);
      struct pollfd p = {fd_, POLLIN, 0};
      const int ready = left == 0 ? 0 : poll(&p, 1, left);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return Received::kNone;
      if (ready < 0) return Received::kClosed;
      break;
    }
  }
  return ReceiveMessage(fd_, dest, 0, size, problem);
}

bool SocketChannel::Send(const char* what, const uint8_t* data, size_t size, Clock::time_point deadline, int fd_to_pass,
                         std::string* problem) {
  while (true) {
    // A SOCK_SEQPACKET message goes whole or not at all.
    const ssize_t n = protocol::SendMessage(fd_, data, size, fd_to_pass, MSG_DONTWAIT);
    if (n >= 0) return n == static_cast<ssize_t>(size);
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno != EPIPE && errno != ECONNRESET) *problem = std::string("send failed: ") + std::strerror(errno);
      return false;
    }
    const int left = PollTimeout(deadline);
    if (left == 0) {
      *problem = std::string("the client took no ") + what + " in time (its socket is full); the connection ends";
      return false;
    }
    struct pollfd p = {fd_, POLLOUT, 0};
    if (poll(&p, 1, left) < 0 && errno != EINTR) {
      *problem = std::string("poll failed: ") + std::strerror(errno);
      return false;
    }
  }
}

}  // namespace kavri::sim
