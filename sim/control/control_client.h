// SPDX-License-Identifier: MIT
// A client of the simulator's control endpoint: one connection, JSON lines
// each way (control_protocol.h, json_lines.h). Used by `kavrimod-sim ctl`,
// by kavri and by the C++ CardModel.
#ifndef KAVRIMOD_SIM_CONTROL_CONTROL_CLIENT_H_
#define KAVRIMOD_SIM_CONTROL_CONTROL_CLIENT_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "control/control_protocol.h"
#include "control/json_lines.h"

namespace kavri::sim {

// A request the simulator refused: what() is its "error", error_class() its
// "class".
class ControlRefusal : public std::runtime_error {
 public:
  ControlRefusal(ErrorClass error_class, const std::string& why) : std::runtime_error(why), error_class_(error_class) {}
  ErrorClass error_class() const { return error_class_; }

 private:
  ErrorClass error_class_;
};

class ControlClient {
 public:
  // Connects to the control endpoint in `device_dir` and reads its greeting.
  // Throws std::runtime_error ("no simulator's control endpoint at PATH:
  // REASON", or a greeting of another protocol or version).
  explicit ControlClient(const std::string& device_dir);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // The simulator's greeting: {"protocol", "version", "simulator",
  // "capabilities"}.
  const nlohmann::json& greeting() const { return greeting_; }

  // Sends `request` with an "id" of its own (one it carries is replaced) and
  // returns the answer with that id. Events that arrive first are kept for
  // NextEvent. Throws std::runtime_error when the connection ends.
  nlohmann::json Call(nlohmann::json request);

  // As Call, and throws ControlRefusal when the answer is not ok.
  nlohmann::json Expect(nlohmann::json request);

  // The next event (an object with "event"), waiting for it; nothing when
  // the connection ends.
  std::optional<nlohmann::json> NextEvent();

  // Sends without waiting for the answer; the answer is dropped by the next
  // NextEvent or Call that meets it.
  void Post(nlohmann::json request);

  // Ends the connection from another thread: a waiting NextEvent returns.
  void Shut();

 private:
  // The next line as JSON; nothing when the connection ends.
  std::optional<nlohmann::json> Receive();
  void Send(nlohmann::json& request);

  int fd_ = -1;
  std::string path_;
  std::unique_ptr<LineReader> reader_;
  nlohmann::json greeting_;
  std::deque<nlohmann::json> events_;
  uint64_t next_id_ = 1;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_CONTROL_CLIENT_H_
