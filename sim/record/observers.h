// SPDX-License-Identifier: MIT
// The watchers a serving simulator's driver is made with: the recorder and
// the request log. serve and run make one each, and hand its recorder to
// whatever starts and stops records while they serve.
#ifndef KAVRIMOD_SIM_RECORD_OBSERVERS_H_
#define KAVRIMOD_SIM_RECORD_OBSERVERS_H_

#include <functional>
#include <string>

#include "driver/driver.h"
#include "record/recorder.h"
#include "record/request_log.h"

namespace kavri::sim {

class Observers {
 public:
  // Both write their lines to `sink`; the log at `verbosity`.
  Observers(int verbosity, const std::function<void(const std::string&)>& sink)
      : recorder_(sink), log_(verbosity, sink) {}

  // `options` with both among its watchers.
  DriverOptions Watching(DriverOptions options) {
    options.watchers.push_back(&recorder_);
    options.watchers.push_back(&log_);
    return options;
  }

  // Starts the record at `path` unless it is empty; throws
  // std::runtime_error with the reason when it cannot.
  void StartRecord(const std::string& path, Driver& driver);

  Recorder& recorder() { return recorder_; }

 private:
  Recorder recorder_;
  RequestLog log_;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_OBSERVERS_H_
