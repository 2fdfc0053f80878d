// SPDX-License-Identifier: MIT
// Receiving one client message from a SOCK_SEQPACKET connection.
#ifndef KAVRIMOD_SIM_SERVER_SOCKET_IO_H_
#define KAVRIMOD_SIM_SERVER_SOCKET_IO_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace kavri::sim {

enum class Received {
  kMessage,  // *size bytes at dest
  kClosed,   // the client closed the connection, or the socket failed
  kBroken,   // the message carried file descriptors or was too long
  kNone,     // nothing there yet (only with MSG_DONTWAIT in `flags`)
};

// Receives one message of at most protocol::kMaxMessageSize bytes into
// `dest` (room for that many), passing `flags` to recvmsg. Descriptors a
// client passed are closed. For a failed socket (other than a reset) and a
// broken message, *problem says what happened, for the log.
Received ReceiveMessage(int fd, uint8_t* dest, int flags, size_t* size, std::string* problem);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_SOCKET_IO_H_
