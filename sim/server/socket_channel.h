// SPDX-License-Identifier: MIT
// The channel of one SOCK_SEQPACKET connection. No send waits without
// bound: a message waits for room in the client's socket only until its
// deadline.
#ifndef KAVRIMOD_SIM_SERVER_SOCKET_CHANNEL_H_
#define KAVRIMOD_SIM_SERVER_SOCKET_CHANNEL_H_

#include <string>

#include "server/channel.h"

namespace kavri::sim {

class SocketChannel : public Channel {
 public:
  // `fd` is a connected SOCK_SEQPACKET socket, owned by the caller.
  explicit SocketChannel(int fd) : fd_(fd) {}

  Received Receive(uint8_t* dest, size_t* size, Clock::time_point deadline, std::string* problem) override;
  bool Send(const char* what, const uint8_t* data, size_t size, Clock::time_point deadline, int fd_to_pass,
            std::string* problem) override;

 private:
  const int fd_;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_SOCKET_CHANNEL_H_
