// SPDX-License-Identifier: MIT
// The request recorder: while on, writes every request the driver answers,
// and every write the card makes to its memory, to a record file, one JSON
// line each (record/record_format.h).
//
// No request waits for the file: a request's line goes into a bounded queue
// that a thread of the recorder's own writes out. When the queue is full the
// line is dropped and counted: the first drop of a record is logged, the
// count shows in dropped(), and the record ends with a line that says how
// many were lost. Only a regular file is taken as a record.
//
// Start and Stop are the recorder's whole control: `--record FILE` starts it
// as the simulator starts, and a control channel may start and stop it while
// the simulator serves. Thread-safe.
#ifndef KAVRIMOD_SIM_RECORD_RECORDER_H_
#define KAVRIMOD_SIM_RECORD_RECORDER_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "driver/driver.h"
#include "driver/request_watcher.h"
#include "driver/unique_fd.h"

namespace kavri::sim {

// The lines a record's queue holds before it drops any.
inline constexpr size_t kRecordQueueLines = 16384;

class Recorder : public RequestWatcher {
 public:
  // `log` receives one line when a record loses lines or cannot go on (its
  // file could not be written: the record then ends there). `capacity` is
  // the queue's, in lines (at least 1).
  explicit Recorder(std::function<void(const std::string&)> log, size_t capacity = kRecordQueueLines)
      : log_(std::move(log)), capacity_(capacity) {}
  ~Recorder() override { Stop(); }

  // Ends the record under way, if any, then creates (or empties) `path`,
  // which must be a regular file or none, and writes the header: the
  // simulator, the time, `driver`'s options and its device table now. Every
  // request answered from then on is written. On failure returns the reason
  // (and nothing records); "" on success.
  // REQUIRES: this recorder is among `driver`'s watchers.
  std::string Start(const std::string& path, Driver& driver) EXCLUDES(control_mu_, mu_);

  // Ends the record under way, if any, once the queue is written out: what
  // was written stays.
  void Stop() EXCLUDES(control_mu_, mu_);

  // The record under way, "" when none.
  std::string path() const EXCLUDES(mu_);
  // The lines the record under way has lost to a full queue.
  uint64_t dropped() const EXCLUDES(mu_);

  void Handled(const HandledRequest& request) override EXCLUDES(mu_);
  void CardWrote(const CardWrite& write) override EXCLUDES(mu_);
  // Whether a record is under way (a cheap look, without the lock).
  bool Wants() const override { return wanted_.load(std::memory_order_relaxed); }

 private:
  // Formats a line with `format` (given the record's start) and queues it.
  void Queue(const std::function<std::string(std::chrono::system_clock::time_point)>& format) EXCLUDES(mu_);
  // The writer thread: writes queued lines out until the record ends.
  void WriteLoop(UniqueFd fd, const std::string& path) EXCLUDES(mu_);

  const std::function<void(const std::string&)> log_;
  const size_t capacity_;
  Mutex control_mu_ ACQUIRED_BEFORE(mu_);  // held by Start and Stop, one at a time
  std::thread writer_ GUARDED_BY(control_mu_);

  mutable Mutex mu_;  // never held across a write
  CondVar queued_;
  bool on_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // one per record
  std::chrono::system_clock::time_point started_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> wanted_{false};  // on_, for a look without the lock
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_RECORDER_H_
