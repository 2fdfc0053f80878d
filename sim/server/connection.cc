#include "server/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "server/messages.h"
#include "server/socket_io.h"

namespace kavri::sim {

Connection::Connection(Driver& driver, int fd, const Peer& peer, std::chrono::milliseconds grant_timeout,
                       std::function<void(const std::string&)> log)
    : driver_(driver), fd_(fd), peer_(peer), grant_timeout_(grant_timeout), log_(std::move(log)) {}

void Connection::Log(const std::string& what) const {
  if (log_) log_("pid " + std::to_string(peer_.pid) + ": " + what);
}

Received Connection::Receive(size_t* size) {
  std::string problem;
  const Received received = ReceiveMessage(fd_, in_.data(), 0, size, &problem);
  if (!problem.empty()) Log(problem);
  return received;
}

bool Connection::Send(const char* what, const uint8_t* data, size_t size, Clock::time_point deadline, int fd_to_pass) {
  struct iovec iov = {const_cast<uint8_t*>(data), size};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Zeroed whole: CMSG_SPACE pads past CMSG_LEN, and no byte the simulator
  // sends is left unset.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd_to_pass >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd_to_pass, sizeof fd_to_pass);
  }
  while (true) {
    // A SOCK_SEQPACKET message goes whole or not at all.
    const ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n == static_cast<ssize_t>(size);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno != EPIPE && errno != ECONNRESET) Log(std::string("send failed: ") + std::strerror(errno));
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      Log(std::string("the client took no ") + what + " in time (its socket is full); the connection ends");
      return false;
    }
    struct pollfd p = {fd_, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      Log(std::string("poll failed: ") + std::strerror(errno));
      return false;
    }
  }
}

bool Connection::DeliverGrant(Outcome* outcome) {
  // Counted from now, when the grant is due: a client that does not read
  // cannot keep the device being opened for longer by stalling the send.
  const Clock::time_point deadline = Clock::now() + grant_timeout_;
  Grant grant = std::move(*outcome->grant);
  uint8_t* out = out_.data() + protocol::kReplyHeaderSize;
  uint8_t message[protocol::kGrantSize];
  if (!Send("grant", message, WriteGrant(message, grant.token, grant.size), deadline, grant.fd.get())) {
    *outcome = driver_.FinishGrant(peer_, grant.token, 0, out);
    return false;
  }
  grant.fd.Reset();
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd p = {fd_, POLLIN, 0};
    const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      char token[16];
      std::snprintf(token, sizeof token, "0x%08x", grant.token);
      Log(std::string("no answer to the grant of window ") + token + " in time; the open fails");
      stale_token_ = grant.token;
      *outcome = driver_.FinishGrant(peer_, grant.token, 0, out);
      return true;
    }
    size_t size = 0;
    const Received received = ready < 0 ? Received::kClosed : Receive(&size);
    std::optional<ClientMessage> answer;
    if (received == Received::kMessage) answer = ParseClientMessage(in_.data(), size);
    if (!answer || answer->kind != protocol::kMapped || answer->token != grant.token) {
      if (received == Received::kMessage) Log("protocol error: a grant was not answered by its kMapped");
      *outcome = driver_.FinishGrant(peer_, grant.token, 0, out);
      return false;
    }
    *outcome = driver_.FinishGrant(peer_, grant.token, answer->address, out);
    return true;
  }
}

void Connection::Run() {
  try {
    while (true) {
      size_t size = 0;
      const Received received = Receive(&size);
      if (received != Received::kMessage) return;
      const std::optional<ClientMessage> message = ParseClientMessage(in_.data(), size);
      if (!message) return Log("protocol error: a malformed message of " + std::to_string(size) + " bytes");
      if (message->kind == protocol::kMapped) {
        if (stale_token_ != 0 && message->token == stale_token_) {
          stale_token_ = 0;  // the late answer to a grant that timed out
          continue;
        }
        return Log("protocol error: a kMapped without a grant");
      }
      Outcome outcome;
      if (!FitsPayload(*message)) {
        outcome.error = protocol::kErrorInvalidParameter;
      } else {
        outcome = driver_.Handle(peer_, message->code, message->in, message->in_size, message->out_size,
                                 out_.data() + protocol::kReplyHeaderSize);
      }
      if (outcome.grant && !DeliverGrant(&outcome)) return;
      const Clock::time_point deadline = Clock::now() + kSendTimeout;
      for (uint32_t token : outcome.revokes) {
        uint8_t revoke[protocol::kRevokeSize];
        if (!Send("revoke", revoke, WriteRevoke(revoke, token), deadline)) return;
      }
      const size_t reply = WriteReplyHeader(out_.data(), outcome.ok, outcome.error, outcome.returned);
      if (!Send("reply", out_.data(), reply, deadline)) return;
    }
  } catch (const std::exception& e) {
    Log(std::string("connection ended: ") + e.what());
  }
}

}  // namespace kavri::sim
