// SPDX-License-Identifier: MIT
// The request recorder: while on, writes every request the driver answers
// to a record file, one JSON line each (record/record_format.h).
//
// Start and Stop are the recorder's whole control: `--record FILE` starts it
// as the simulator starts, and a control channel may start and stop it while
// the simulator serves. Thread-safe.
#ifndef KAVRIMOD_SIM_RECORD_RECORDER_H_
#define KAVRIMOD_SIM_RECORD_RECORDER_H_

#include <cstdio>
#include <functional>
#include <string>

#include "base/mutex.h"
#include "driver/driver.h"
#include "driver/request_watcher.h"

namespace kavri::sim {

class Recorder : public RequestWatcher {
 public:
  // `log` receives one line when a record cannot go on (its file could not
  // be written): the record then ends there.
  explicit Recorder(std::function<void(const std::string&)> log) : log_(std::move(log)) {}
  ~Recorder() override { Stop(); }

  // Ends the record under way, if any, then creates (or empties) `path` and
  // writes the header: the simulator, the time, `driver`'s options and its
  // device table now. Every request answered from then on is written. On
  // failure returns the reason (and nothing records); "" on success.
  // REQUIRES: this recorder is among `driver`'s watchers.
  std::string Start(const std::string& path, Driver& driver);

  // Ends the record under way, if any: what was written stays.
  void Stop();

  // The record under way, "" when none.
  std::string path() const;

  void Handled(const HandledRequest& request) override;

 private:
  void CloseLocked() REQUIRES(mu_);

  const std::function<void(const std::string&)> log_;
  mutable Mutex mu_;
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
  std::string path_ GUARDED_BY(mu_);
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_RECORDER_H_
