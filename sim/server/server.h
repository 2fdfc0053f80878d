// SPDX-License-Identifier: MIT
// The transport that carries the driver's requests between client processes
// and the driver model. One implementation serves Unix sockets in the device
// directory (MakeSocketServer); a faster one can take its place behind the
// same interface.
#ifndef KAVRIMOD_SIM_SERVER_SERVER_H_
#define KAVRIMOD_SIM_SERVER_SERVER_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "driver/driver.h"

namespace kavri::sim {

// What carries requests and replies of a client that offers a request slot
// (transport/message_format.h): the slot (kShm), or the socket alone (kSocket,
// every offer declined).
enum class Transport { kShm, kSocket };

struct ServerOptions {
  std::string device_dir;
  Transport transport = Transport::kShm;
  // How long an open request waits for the client to map its window.
  std::chrono::milliseconds grant_timeout{5000};
  // The most connections served at once, of all processes and of any one
  // process; 0 (the default) sizes them from the descriptor limit, which
  // Start raises to the hard limit (server/limits.h: half of what the
  // reserve leaves, and 3/4 of that for one process). A value lowers the
  // derived limit, never raises it. A connection over a limit, or one for
  // which no thread can be started, is answered as transport/message_format.h
  // describes for a refused connection.
  size_t max_connections = 0;
  size_t max_connections_per_process = 0;
  // How long a refused connection may take to send its first request.
  std::chrono::milliseconds refusal_wait{2000};
  // Receives one line per event worth telling (refused peer, protocol
  // error); by default written to standard error.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  virtual ~Server() = default;

  // Begins serving. When it returns, clients can connect to every endpoint.
  // Throws std::runtime_error with a one-line message when it cannot (the
  // device directory is unfit, another simulator serves there, a socket
  // cannot be made); then nothing is left behind but the directory.
  virtual void Start() = 0;

  // Stops accepting, ends every connection, waits for their threads and
  // removes the endpoints. Safe to call more than once; the destructor calls
  // it.
  virtual void Stop() = 0;

  // The number of connections open now of each client process, by pid.
  virtual std::map<uint32_t, uint32_t> Connections() = 0;
};

// Serves AF_UNIX SOCK_SEQPACKET endpoints named kavrimod and kavrimod.vxd in
// options.device_dir, one thread per connection, speaking
// transport/message_format.h. Takes each client's process id and uid from the
// socket (SO_PEERCRED) and refuses clients of another uid. Watches each
// client process through a pidfd of it while the process has a connection or
// an opening; when the process exits, Driver::ProcessGone ends its openings
// and any connection still open under its pid ends too. A connection that
// closes ends nothing else. `driver` must outlive the server.
std::unique_ptr<Server> MakeSocketServer(Driver& driver, ServerOptions options);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_SERVER_H_
