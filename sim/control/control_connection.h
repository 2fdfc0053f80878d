// SPDX-License-Identifier: MIT
// One connection of the control endpoint: request lines read within the
// endpoint's bounds, and what goes out (replies and the events of its
// subscriptions) written by a thread of its own from a bounded queue, so
// that whoever produces an event never waits for the reader.
#ifndef KAVRIMOD_SIM_CONTROL_CONTROL_CONNECTION_H_
#define KAVRIMOD_SIM_CONTROL_CONTROL_CONNECTION_H_

#include <deque>
#include <string>

#include "base/mutex.h"
#include "control/control_limits.h"
#include "control/memory_budget.h"
#include "driver/unique_fd.h"
#include "server/sized_thread.h"
#include "testbench/bench.h"

namespace kavri::sim {

class ControlConnection : public EventSink {
 public:
  enum class Read { kLine, kEnd, kTooLong, kNoMemory };

  // Takes over `fd`. `budget` pays for what is buffered of request lines;
  // both must outlive the connection.
  ControlConnection(UniqueFd fd, const ControlLimits& limits, MemoryBudget& budget);
  // Closes the connection if Close has not.
  ~ControlConnection() override;
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Starts the writer thread; throws std::system_error when it cannot.
  // Called once, before any other call but Refuse.
  void Start();

  // Sends `lines` (one or more, without the last line end) without waiting,
  // to a connection that is not served (not started): the greeting and the
  // answer of a refusal, which fit the socket's buffer.
  void Refuse(const std::string& lines);

  // Queues event `line` and returns at once. False when the connection has
  // failed or is closed, or when the queue holds events and would pass its
  // bound (ControlLimits::queued_events) with this one: then the
  // events queued are dropped, the peer is told by a last line
  // {"event": "dropped", ...} and the connection ends.
  bool Send(const std::string& line) override EXCLUDES(mu_);

  // Queues reply `line` after the events before it and waits until it is
  // written; false when the connection failed first.
  bool Reply(const std::string& line) EXCLUDES(mu_);

  // The next request line, without its end (kLine); kEnd at the end of the
  // stream or once the connection failed; kTooLong for a line longer than
  // the bound, kNoMemory when the budget has no room for more of it (the
  // stream cannot be followed after either). Reader thread only.
  Read ReadLine(std::string* line);

  // Ends the connection from any thread: ReadLine returns kEnd, Reply false.
  void Shut() EXCLUDES(mu_);

  // Shuts the connection, waits for the writer and closes the descriptor.
  // Reader thread only (it must not be in ReadLine). Safe to call twice.
  void Close() EXCLUDES(mu_);

 private:
  void WriteLoop() EXCLUDES(mu_);
  // Makes `bytes` of the buffer paid for by the budget; false when it has no room.
  bool Cover(size_t bytes);
  // Ends the stream both ways.
  void ShutLocked() REQUIRES(mu_);

  const ControlLimits& limits_;
  MemoryBudget& budget_;
  // Closed by Close under mu_, once the writer has ended; the reader thread
  // and the writer use it without the lock before then.
  UniqueFd fd_;

  Mutex mu_;
  CondVar changed_;
  enum class Kind { kEvent, kReply, kLast };
  struct Out {
    std::string text;  // with its newline
    Kind kind = Kind::kEvent;
  };
  std::deque<Out> queue_ GUARDED_BY(mu_);
  size_t queued_events_ GUARDED_BY(mu_) = 0;  // bytes of events in queue_
  uint64_t replies_queued_ GUARDED_BY(mu_) = 0;
  uint64_t replies_written_ GUARDED_BY(mu_) = 0;
  bool dropping_ GUARDED_BY(mu_) = false;  // the last line is queued: the end follows it
  bool failed_ GUARDED_BY(mu_) = false;    // shut, or a write failed

  SizedThread writer_;
  bool writing_ = false;  // the writer runs until Close; set by Start
  bool closed_ = false;   // reader thread only

  std::string buffered_;  // reader thread only
  size_t scanned_ = 0;    // bytes of buffered_ known to hold no newline; reader thread only
  size_t covered_ = 0;    // bytes of the budget held for buffered_; reader thread only
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_CONTROL_CONTROL_CONNECTION_H_
