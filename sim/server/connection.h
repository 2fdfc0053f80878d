// One client connection: requests in, grants, revokes and replies out, in
// the order of transport/protocol.h.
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
  // `fd` is a connected SOCK_SEQPACKET socket, owned by the caller.
  Connection(Driver& driver, int fd, const Peer& peer, std::chrono::milliseconds grant_timeout,
             std::function<void(const std::string&)> log);

  // Serves requests until the client closes the connection, the socket fails
  // or the client breaks the protocol (each of which ends this connection
  // only). Never throws for anything a client sends.
  void Run();

 private:
  Received Receive(size_t* size);
  bool Send(const uint8_t* data, size_t size, int fd_to_pass = -1);
  // Delivers the grant and waits for its answer; returns the open request's
  // outcome, or nothing when the connection must end.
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
