// SPDX-License-Identifier: MIT
// The control endpoint: a stream socket in the device directory
// (device_directory::kControlEndpointName) through which tests, kavri and
// card models reach a running simulator. It greets each connection, then
// answers one JSON object per line (json_lines.h) with one line, as
// control_requests.h says.
#ifndef KAVRIMOD_SIM_CONTROL_CONTROL_SERVER_H_
#define KAVRIMOD_SIM_CONTROL_CONTROL_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "control/control_limits.h"
#include "control/control_requests.h"

namespace kavri::sim {

class ControlServer {
 public:
  virtual ~ControlServer() = default;
  // Stops accepting, ends every control connection (their subscriptions
  // end with them) and removes the endpoint. Safe to call more than once;
  // the destructor calls it.
  virtual void Stop() = 0;
};

// Listens at DIR/kavrimod.ctl (mode 0600) and refuses peers of another
// user. Each connection has a thread that reads and answers its requests and
// one that writes what goes out, and is closed as soon as it ends; within
// `limits` (control_limits.h): a connection over them is answered
// {"ok": false, "error": "too many control connections"} and closed, a line
// over them is answered with an error, and a request that cannot be carried
// out gets an error answer ("not enough memory" among them), never an end of
// the simulator. The device directory must be prepared and locked already
// (the driver's server has started). Throws std::runtime_error with a
// one-line message when the endpoint cannot be made. What `simulator` names
// must outlive the server.
std::unique_ptr<ControlServer> StartControlServer(const Controlled& simulator, const std::string& device_dir,
                                                  std::function<void(const std::string&)> log,
                                                  const ControlLimits& limits = {});

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_CONTROL_SERVER_H_
