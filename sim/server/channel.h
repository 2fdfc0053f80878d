// SPDX-License-Identifier: MIT
// What carries one client link's messages, whatever it is made of: the
// session (server/session.h) speaks the protocol over it and knows nothing
// of sockets.
#ifndef KAVRIMOD_SIM_SERVER_CHANNEL_H_
#define KAVRIMOD_SIM_SERVER_CHANNEL_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>

#include "server/socket_io.h"

namespace kavri::sim {

class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Channel() = default;

  // Waits until `deadline` for the next message of at most
  // protocol::kMaxMessageSize bytes and receives it into `dest` (room for
  // that many): kMessage with *size, kClosed when the client has gone or the
  // channel failed, kBroken for a message the channel cannot carry, kNone
  // when nothing came by the deadline. A failure worth telling (other than
  // the client's going) is described in *problem, for the log.
  virtual Received Receive(uint8_t* dest, size_t* size, Clock::time_point deadline, std::string* problem) = 0;

  // Sends one message (`what` names it in the log), passing `fd_to_pass`
  // when it is not -1. Returns false when the channel failed, or the message
  // could not be handed over by `deadline`: then the link must end, and
  // *problem may say why.
  virtual bool Send(const char* what, const uint8_t* data, size_t size, Clock::time_point deadline, int fd_to_pass,
                    std::string* problem) = 0;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_CHANNEL_H_
