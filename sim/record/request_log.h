// SPDX-License-Identifier: MIT
// The request log: the requests the driver refused or could not take, each
// on a line with its reason, for the person running the simulator (its
// standard error). Verbosity 0 logs nothing; 1 (-v) every refused request
// (a reply status other than 0) and every failed call (an unknown code, or
// buffer sizes the code does not take); 2 (-vv) every request.
//
// A line: "<time> <verdict>: <what was asked and answered> (<reason>)", the
// verdict "refused", "failed" or (at 2) "answered"; kavrimod-sim(1) gives
// examples.
#ifndef KAVRIMOD_SIM_RECORD_REQUEST_LOG_H_
#define KAVRIMOD_SIM_RECORD_REQUEST_LOG_H_

#include <functional>
#include <string>

#include "driver/request_watcher.h"

namespace kavri::sim {

class RequestLog : public RequestWatcher {
 public:
  RequestLog(int verbosity, std::function<void(const std::string&)> sink)
      : verbosity_(verbosity), sink_(std::move(sink)) {}

  void Handled(const HandledRequest& request) override;
  bool Wants() const override { return verbosity_ > 0; }

  // The line for `request` (without the time), whatever the verbosity.
  static std::string Line(const HandledRequest& request);

 private:
  const int verbosity_;
  const std::function<void(const std::string&)> sink_;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_REQUEST_LOG_H_
