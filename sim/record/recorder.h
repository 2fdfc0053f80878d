// SPDX-License-Identifier: MIT
// The request recorder: while on, writes every request the driver answers
// to a record file, one JSON line each (record/record_format.h).
//
// Start and Stop are the recorder's whole control: `--record FILE` starts it
// as the simulator starts, and a control channel may start and stop it while
// the simulator serves. Thread-safe.
#ifndef KAVRIMOD_SIM_RECORD_RECORDER_H_
#define KAVRIMOD_SIM_RECORD_RECORDER_H_

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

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
  bool Wants() const override { return on_.load(std::memory_order_relaxed); }

 private:
  void CloseLocked();

  const std::function<void(const std::string&)> log_;
  mutable std::mutex mu_;
  std::FILE* file_ = nullptr;    // guarded by mu_
  std::string path_;             // guarded by mu_
  std::atomic<bool> on_{false};  // whether file_ is set
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_RECORDER_H_
