/*
 * Serves one client in a blocking loop: receive a message, decode it, let the driver handle it,
 * then send what the outcome calls for. An outcome with a grant takes a detour first, a nested
 * exchange that sends the window's descriptor, waits for the client's address and swaps in the
 * final outcome. Revokes and the reply follow. Both buffers are reused for each request, so one
 * request must be finished before the next is received. A false result from a send or a grant ends
 * the loop.
 */
#include "server/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "server/socket_io.h"
#include "transport/descriptor_passing.h"
#include "transport/messages.h"

namespace kavri::sim {

Connection::Connection(Driver& driver, int fd, const Peer& peer, std::chrono::milliseconds grant_timeout,
                       std::function<void(const std::string&)> log)
    : driver_(driver), fd_(fd), peer_(peer), grant_timeout_(grant_timeout), log_(std::move(log)) {}

void Connection::Log(const std::string& what) const {
  if (log_) log_("pid " + std::to_string(peer_.pid) + ": " + what);
}

// Blocks until something arrives, as no flags are passed; DeliverGrant therefore polls first, to
// keep its deadline.
Received Connection::Receive(size_t* size) {
  std::string problem;
  const Received received = ReceiveMessage(fd_, in_.data(), 0, size, &problem);
  if (!problem.empty()) Log(problem);
  return received;
}

// Tries first and polls only when the socket is full. Each round works out the time left afresh,
// so interrupted or early wake-ups do not extend the deadline.
bool Connection::Send(const char* what, const uint8_t* data, size_t size, Clock::time_point deadline, int fd_to_pass) {
  while (true) {
    // A SOCK_SEQPACKET message goes whole or not at all.
    const ssize_t n = protocol::SendMessage(fd_, data, size, fd_to_pass, MSG_DONTWAIT);
    if (n >= 0) return n == static_cast<ssize_t>(size);
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // EPIPE and ECONNRESET only mean that the client has left, which is not worth a log line.
      if (errno != EPIPE && errno != ECONNRESET) Log(std::string("send failed: ") + std::strerror(errno));
      return false;
    }
    // Rounded up, so that 0.3 ms left polls for 1 ms instead of spinning with a time-out of 0.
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
  // Moved out because *outcome is overwritten below, while the token and the descriptor are still
  // needed.
  Grant grant = std::move(*outcome->grant);
  uint8_t* out = out_.data() + protocol::kReplyHeaderSize;
  uint8_t message[protocol::kGrantSize];
  // Once a grant is taken from the outcome, each way out of this function calls FinishGrant, so
  // the driver learns how the open ended. Address 0 reports that the client gave no mapping.
  if (!Send("grant", message, protocol::EncodeGrant(message, grant.token, grant.size), deadline, grant.fd.get())) {
    *outcome = driver_.FinishGrant(peer_, grant.token, 0, out);
    return false;
  }
  // A sent message holds its own reference to the descriptor, so this copy need not stay open
  // during the wait.
  grant.fd.Reset();
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd p = {fd_, POLLIN, 0};
    // With no time left poll is skipped and 0 stands for its time-out, so both cases take the same
    // branch.
    const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      char token[16];
      std::snprintf(token, sizeof token, "0x%08x", grant.token);
      Log(std::string("no answer to the grant of window ") + token + " in time; the open fails");
      // Remembered so that Run can drop a late kMapped for this token. The connection goes on, and
      // true lets the failed open be answered with an ordinary reply.
      stale_token_ = grant.token;
      *outcome = driver_.FinishGrant(peer_, grant.token, 0, out);
      return true;
    }
    size_t size = 0;
    const Received received = ready < 0 ? Received::kClosed : Receive(&size);
    protocol::Message answer;
    const bool decoded = received == Received::kMessage && protocol::DecodeMessage(in_.data(), size, &answer);
    // The token must match as well as the kind: an answer for another window would give this one a
    // wrong address.
    if (!decoded || answer.kind != protocol::kMapped || answer.token != grant.token) {
      if (received == Received::kMessage) Log("protocol error: a grant was not answered by its kMapped");
      *outcome = driver_.FinishGrant(peer_, grant.token, 0, out);
      return false;
    }
    *outcome = driver_.FinishGrant(peer_, grant.token, answer.address, out);
    return true;
  }
}

void Connection::Run() {
  try {
    while (true) {
      size_t size = 0;
      const Received received = Receive(&size);
      if (received != Received::kMessage) return;
      protocol::Message message;
      if (!protocol::DecodeMessage(in_.data(), size, &message) || !protocol::SentByClient(message.kind)) {
        return Log("protocol error: a malformed message of " + std::to_string(size) + " bytes");
      }
      if (message.kind == protocol::kMapped) {
        // 0 means that no late answer is expected. The token is cleared on its first match, so a
        // second kMapped for it is a protocol error.
        if (stale_token_ != 0 && message.token == stale_token_) {
          stale_token_ = 0;  // the late answer to a grant that timed out
          continue;
        }
        return Log("protocol error: a kMapped without a grant");
      }
      Outcome outcome;
      // Checked before the driver runs, because out_ has room for only kMaxPayload bytes after the
      // header. The client gets an error reply and stays connected.
      if (!protocol::FitsPayload(message)) {
        outcome.error = protocol::kErrorInvalidParameter;
      } else {
        outcome = driver_.Handle(peer_, message.code, message.payload, message.in_size, message.out_size,
                                 out_.data() + protocol::kReplyHeaderSize);
      }
      if (outcome.grant && !DeliverGrant(&outcome)) return;
      // Taken after the grant exchange, so time spent there does not count. All sends below share
      // it: if the revokes wait 3000 ms, the reply has 2000 ms left.
      const Clock::time_point deadline = Clock::now() + kSendTimeout;
      for (uint32_t token : outcome.revokes) {
        uint8_t revoke[protocol::kRevokeSize];
        if (!Send("revoke", revoke, protocol::EncodeRevoke(revoke, token), deadline)) return;
      }
      const size_t reply = protocol::EncodeReplyHeader(out_.data(), outcome.ok, outcome.error, outcome.returned);
      if (!Send("reply", out_.data(), reply, deadline)) return;
    }
  } catch (const std::exception& e) {
    Log(std::string("connection ended: ") + e.what());
  }
}

}  // namespace kavri::sim
