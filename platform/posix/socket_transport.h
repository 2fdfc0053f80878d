// The driver transport over AF_UNIX SOCK_SEQPACKET sockets, speaking
// transport/protocol.h. Each transport is one connection; grants and revokes
// that arrive during a request are handled by card_windows.h.
#ifndef KAVRIMOD_PLATFORM_POSIX_SOCKET_TRANSPORT_H_
#define KAVRIMOD_PLATFORM_POSIX_SOCKET_TRANSPORT_H_

#include <memory>
#include <string>

#include "driver_transport.h"
#include "seam/win32.h"

namespace kavri::posix {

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
// for a socket address. Grants are kept under `driver_id`.
std::unique_ptr<DriverEndpoint> OpenSocketEndpoint(const std::string& path, uint64_t driver_id,
                                                   std::unique_ptr<DriverTransport>* first, DWORD* error);

}  // namespace kavri::posix

#endif  // KAVRIMOD_PLATFORM_POSIX_SOCKET_TRANSPORT_H_
