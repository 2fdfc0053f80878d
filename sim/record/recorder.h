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
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
  std::string Start(const std::string& path, Driver& driver);

  // Ends the record under way, if any, once the queue is written out: what
  // was written stays.
  void Stop();

  // The record under way, "" when none.
  std::string path() const;
  // The lines the record under way has lost to a full queue.
  uint64_t dropped() const;

  void Handled(const HandledRequest& request) override;
  void CardWrote(const CardWrite& write) override;
  // Whether a record is under way (a cheap look, without the lock).
  bool Wants() const override { return wanted_.load(std::memory_order_relaxed); }

 private:
  // Formats a line with `format` (given the record's start) and queues it.
  void Queue(const std::function<std::string(std::chrono::system_clock::time_point)>& format);
  // The writer thread: writes queued lines out until the record ends.
  void WriteLoop(UniqueFd fd, const std::string& path);

  const std::function<void(const std::string&)> log_;
  const size_t capacity_;
  std::mutex control_mu_;  // held by Start and Stop, one at a time

  mutable std::mutex mu_;  // never held across a write
  std::condition_variable queued_;
  bool on_ = false;                                // guarded by mu_
  bool ending_ = false;                            // guarded by mu_
  uint64_t generation_ = 0;                        // guarded by mu_: one per record
  std::chrono::system_clock::time_point started_;  // guarded by mu_
  std::string path_;                               // guarded by mu_
  std::deque<std::string> queue_;                  // guarded by mu_
  uint64_t dropped_ = 0;                           // guarded by mu_
  std::thread writer_;                             // started and joined under control_mu_
  std::atomic<bool> wanted_{false};                // on_, for a look without the lock
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_RECORDER_H_
