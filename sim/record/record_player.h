// SPDX-License-Identifier: MIT
// A record played back to a client: the simulator answers a new run of the
// client from what the card and the driver answered in the record, with no
// card model running.
//
// Each live process is taken for the record's next process not yet taken,
// in the order the record first names them, and its requests are matched
// with that process's recorded ones: per device (the handle a request names,
// or the device an open names), in recorded order; requests without a
// device keep their order among themselves. Handles and process ids, which
// differ from run to run by nature, are mapped: a live open's handle stands
// for the one its recorded open returned.
//
// A matched request is answered as recorded: a planted failure as planted,
// a port read with the recorded value, a failed open as it failed; the rest
// are served by the driver model, which the header's table and the matched
// requests keep where the record had it, and so answer alike. The card's
// own memory writes are made at the point of the request sequence where
// they happened: each after the request (of any process) that began last
// before it, at the same delay from that request's start.
//
// A request that departs from the record (another request, other input, a
// device's requests in another order, a process more than the record has)
// is reported, with the record's line and the difference, and answered with
// the call failing with kDepartureError; leniently, the driver model serves
// it. Thread-safe.
#ifndef KAVRIMOD_SIM_RECORD_RECORD_PLAYER_H_
#define KAVRIMOD_SIM_RECORD_RECORD_PLAYER_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "driver/driver.h"
#include "driver/request_hooks.h"
#include "driver/request_watcher.h"
#include "record/record_file.h"
#include "testbench/scheduler.h"

namespace kavri::sim {

// The Win32 error of a call that departs from the record (ERROR_NOT_SUPPORTED).
inline constexpr uint32_t kDepartureError = 50;

class RecordPlayer : public RequestHooks, public RequestWatcher {
 public:
  // `record` was read from `path`. `lenient`: departures are served by the
  // driver model. `log` receives one line per departure and the summary.
  RecordPlayer(Record record, std::string path, bool lenient, std::function<void(const std::string&)> log);

  // Puts the header's devices back into `driver`, answers its requests from
  // now on, and schedules the card writes made before the first request.
  // Throws std::runtime_error when a device cannot be put back.
  // REQUIRES: this player is among `driver`'s watchers, and outlives its use.
  void Start(Driver& driver);

  // Once no more requests come: drops the card writes still due. Safe to
  // call twice.
  void Stop();

  // After Stop: reports every recorded request that was not asked for, and
  // the summary. Returns whether the run departed from the record (never in
  // lenient mode).
  bool Finish() EXCLUDES(mu_);

  std::optional<Outcome> Before(const Peer& peer, uint32_t code, const uint8_t* in, uint32_t out_size,
                                uint8_t* out) override EXCLUDES(mu_);
  void After(const Peer& /*peer*/, uint32_t /*code*/, const uint8_t* /*in*/, const uint8_t* /*out*/) override {}
  void Handled(const HandledRequest& request) override EXCLUDES(mu_);

 private:
  struct Expected {
    size_t number = 0;  // the record's line
    RecordedRequest request;
    std::string group;  // the device it concerns, "" for none
    bool done = false;
    std::vector<size_t> writes;  // card writes made after it began
  };

  // A recorded process's requests (indices in expected_), in recorded order.
  struct Part {
    std::vector<size_t> requests;
    size_t next = 0;  // the requests before it are all done
    // Per group, the requests not yet done, in order: the front is the
    // one a request of that group is matched with.
    std::map<std::string, std::deque<size_t>> waiting;
  };

  // The recorded process that live process `pid` stands for, taking the
  // next one for a new process.
  std::optional<uint32_t> RecordedPid(uint32_t pid) REQUIRES(mu_);
  // `in` as the record has it: the live handle and process id replaced by
  // the recorded ones.
  std::vector<uint8_t> AsRecorded(uint32_t code, const uint8_t* in, uint32_t in_size, uint32_t pid,
                                  uint32_t recorded_pid) const REQUIRES(mu_);
  void MakeWrite(size_t index);
  void Depart(std::string line);

  const RecordHeader header_;
  const std::string path_;
  const bool lenient_;
  const std::function<void(const std::string&)> log_;
  // Set by the constructor (and driver_ by Start, before any request) and
  // only read after: no lock.
  Driver* driver_ = nullptr;
  std::vector<RecordedCardWrite> writes_;
  std::vector<size_t> early_writes_;  // before any request
  std::vector<uint32_t> pid_order_;   // in order of first request

  Mutex mu_;
  std::vector<Expected> expected_ GUARDED_BY(mu_);
  std::map<uint32_t, Part> parts_ GUARDED_BY(mu_);  // by recorded pid
  size_t next_pid_ GUARDED_BY(mu_) = 0;
  std::map<uint32_t, uint32_t> pids_ GUARDED_BY(mu_);                  // live -> recorded
  std::map<uint32_t, uint32_t> handles_ GUARDED_BY(mu_);               // live -> recorded
  std::map<std::string, std::deque<uint32_t>> opens_ GUARDED_BY(mu_);  // "pid name" -> recorded handles
  size_t answered_ GUARDED_BY(mu_) = 0;
  size_t departures_ GUARDED_BY(mu_) = 0;

  // The card writes due later; reset by Stop, before the driver goes.
  std::unique_ptr<Scheduler> scheduler_ = std::make_unique<Scheduler>();
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_RECORD_RECORD_PLAYER_H_
