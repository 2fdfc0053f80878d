// SPDX-License-Identifier: MIT
// The driver transport over AF_UNIX SOCK_SEQPACKET sockets, speaking
// transport/message_format.h. Each transport is one connection; grants and revokes
// that arrive during a request are handled by card_windows.h.
#ifndef KAVRIMOD_PLATFORM_LINUX_SOCKET_CHANNEL_H_
#define KAVRIMOD_PLATFORM_LINUX_SOCKET_CHANNEL_H_

#include <memory>
#include <string>

#include "session.h"
#include "driver_transport.h"
#include "seam/win32.h"
#include "transport/message_format.h"

namespace kavri::platform {

// One connection's transport: every message on the socket.
class SocketChannel : public DriverTransport, protected Channel {
 public:
  // Takes `fd`, a connected socket.
  SocketChannel(int fd, uint64_t driver_id) : fd_(fd), driver_id_(driver_id) {}
  ~SocketChannel() override;
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  CallResult Call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) override;

 protected:
  // A send that fails because the connection ended gives ERROR_BROKEN_PIPE.
  bool Send(const iovec* parts, size_t count, size_t total, CallResult* failure) override;
  bool Receive(protocol::ReceivedMessage* message, CallResult* failure) override;
  const uint8_t* buffer() const override { return buffer_; }
  uint8_t* mutable_buffer() { return buffer_; }
  // Closes the connection: it ended (ERROR_BROKEN_PIPE) or the driver broke
  // the protocol (ERROR_GEN_FAILURE).
  CallResult Break(DWORD error) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  const uint64_t driver_id_;
  uint8_t buffer_[protocol::kMaxMessageSize];
};

// Makes the transport of a fresh connection `fd`, which it takes.
using LinkMaker = std::unique_ptr<DriverTransport> (*)(int fd, uint64_t driver_id);

// The LinkMaker of the socket transport alone.
std::unique_ptr<DriverTransport> MakeSocketLink(int fd, uint64_t driver_id);

// Connects to the endpoint socket at `path` and checks that the process
// listening there runs as the calling user. On success returns the endpoint
// and sets *first to the connection just made. The endpoint remembers the
// driver instance it found: the socket file (device, inode and birth time), the listening
// process (SO_PEERCRED) and a pidfd of it. A later connection finds that
// instance gone when the listener has exited, when the path names another
// file or none, when nobody listens there (ECONNREFUSED, ENOENT), or when
// another process does; any other failure fails only that attempt. On failure
// returns nullptr with *error: ERROR_FILE_NOT_FOUND when nothing listens
// there, ERROR_ACCESS_DENIED for another user's process (or a socket the
// user may not reach), ERROR_FILENAME_EXCED_RANGE when the path is too long
// for a socket address. Grants are kept under `driver_id`; each connection's
// transport is made by `make_link`.
std::unique_ptr<DriverEndpoint> OpenSocketEndpoint(const std::string& path, uint64_t driver_id, LinkMaker make_link,
                                                   std::unique_ptr<DriverTransport>* first, DWORD* error);

}  // namespace kavri::platform

#endif  // KAVRIMOD_PLATFORM_LINUX_SOCKET_CHANNEL_H_
