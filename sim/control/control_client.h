// SPDX-License-Identifier: MIT
// A client of the simulator's control endpoint: one connection, JSON lines
// each way. Used by `kavrimod-sim ctl`, by kavri and by the C++ CardModel.
#ifndef KAVRIMOD_SIM_CONTROL_CONTROL_CLIENT_H_
#define KAVRIMOD_SIM_CONTROL_CONTROL_CLIENT_H_

#include <deque>
#include <nlohmann/json.hpp>
#include <string>

namespace kavri::sim {

class ControlClient {
 public:
  // Connects to the control endpoint in `device_dir`. Throws
  // std::runtime_error ("no simulator's control endpoint at PATH: REASON").
  explicit ControlClient(const std::string& device_dir);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Sends `request` and returns its reply. Events that arrive first are kept
  // for NextEvent. Throws std::runtime_error when the connection ends.
  nlohmann::json Call(const nlohmann::json& request);

  // As Call, and throws std::runtime_error with the reply's "error" when it
  // is not ok.
  nlohmann::json Expect(const nlohmann::json& request);

  // The next event (an object with "event"), waiting for it; nothing when
  // the connection ends.
  std::optional<nlohmann::json> NextEvent();

  // Sends without waiting for the reply; the reply is dropped by the next
  // NextEvent or Call that meets it.
  void Post(const nlohmann::json& request);

  // Ends the connection from another thread: a waiting NextEvent returns.
  void Shut();

 private:
  bool ReadLine(std::string* line);
  void SendLine(const std::string& line);

  int fd_ = -1;
  std::string path_;
  std::string buffered_;
  std::deque<nlohmann::json> events_;
  size_t unanswered_posts_ = 0;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_CONTROL_CLIENT_H_
