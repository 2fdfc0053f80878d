#include "server/socket_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/protocol.h"

namespace kavri::sim {

Received ReceiveMessage(int fd, uint8_t* dest, int flags, size_t* size, std::string* problem) {
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  struct iovec iov = {dest, protocol::kMaxMessageSize};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Received::kClosed;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::kNone;
    if (errno != ECONNRESET && errno != EPIPE) *problem = std::string("receive failed: ") + std::strerror(errno);
    return Received::kClosed;
  }
  bool passed_fds = false;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    passed_fds = true;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
      close(passed);
    }
  }
  if (passed_fds || (msg.msg_flags & MSG_CTRUNC) != 0) {
    *problem = "protocol error: a client message carried file descriptors";
    return Received::kBroken;
  }
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    *problem = "protocol error: a message longer than " + std::to_string(protocol::kMaxMessageSize) + " bytes";
    return Received::kBroken;
  }
  *size = static_cast<size_t>(n);
  return Received::kMessage;
}

}  // namespace kavri::sim
