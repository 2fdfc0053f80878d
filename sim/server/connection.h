// One client connection: requests in, grants, revokes and replies out, in
// the order of transport/protocol.h.
//
// No send waits without bound on the client. A client that follows the
// protocol reads every message it is sent, so its socket never fills; one
// that sends requests ahead of its replies and reads nothing fills it, and
// then a send waits for room only until its deadline and the connection ends:
//  - a grant: the grant time-out, counted from the moment the grant is due
//    (before its send), covers both its send and the client's answer; a grant
//    not sent in that time fails the open as an unanswered one does;
//  - the revokes and the reply of one request: kSendTimeout for them all.
#ifndef KAVRIMOD_SIM_SERVER_CONNECTION_H_
#define KAVRIMOD_SIM_SERVER_CONNECTION_H_

#include <stdint.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "driver/driver.h"
#include "server/socket_io.h"
#include "transport/protocol.h"

namespace kavri::sim {

class Connection {
 public:
  // How long the revokes and the reply of one request may wait for room in
  // the client's socket.
  static constexpr std::chrono::milliseconds kSendTimeout{5000};

  // `fd` is a connected SOCK_SEQPACKET socket, owned by the caller.
  Connection(Driver& driver, int fd, const Peer& peer, std::chrono::milliseconds grant_timeout,
             std::function<void(const std::string&)> log);

  // Serves requests until the client closes the connection, the socket fails
  // or the client breaks the protocol (each of which ends this connection
  // only). Never throws for anything a client sends.
  void Run();

 private:
  using Clock = std::chrono::steady_clock;
  Received Receive(size_t* size);
  // Sends one message (`what` names it in the log), passing `fd_to_pass` when
  // it is not -1. Returns false when the socket fails, or the message could
  // not be handed over by `deadline`: then the connection must end.
  bool Send(const char* what, const uint8_t* data, size_t size, Clock::time_point deadline, int fd_to_pass = -1);
  // Delivers the grant of *outcome and waits for its answer, then replaces
  // *outcome by the open request's outcome. Returns false when the connection
  // must end (the open has failed then).
  bool DeliverGrant(Outcome* outcome);
  void Log(const std::string& what) const;

  Driver& driver_;
  const int fd_;
  const Peer peer_;
  const std::chrono::milliseconds grant_timeout_;
  const std::function<void(const std::string&)> log_;
  // A grant the client did not answer in time: its late answer is dropped.
  uint32_t stale_token_ = 0;
  std::array<uint8_t, protocol::kMaxMessageSize> in_{};
  std::array<uint8_t, protocol::kReplyHeaderSize + protocol::kMaxPayload> out_{};
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_CONNECTION_H_
