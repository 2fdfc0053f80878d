// SPDX-License-Identifier: MIT
// The driver's trace: a level and a bounded buffer of text lines.
//
// Levels: 0 (or below) records nothing; 1 records one line per request, what
// was asked and what was answered; 2 (or above) adds, after each such line,
// the request's input bytes and its reply's bytes in hexadecimal. When a new
// line does not fit, the oldest whole lines are dropped to make room. Data is
// handed out oldest byte first; a take removes what it delivers, a peek
// leaves it in place. A stamped trace begins each line that does not begin
// with a space (the byte lines of level 2 do) with the time it was added
// (driver/time_stamp.h) and a space.
#ifndef KAVRIMOD_SIM_DRIVER_TRACE_H_
#define KAVRIMOD_SIM_DRIVER_TRACE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace kavri::sim {

class Trace {
 public:
  // REQUIRES: capacity > 0.
  Trace(size_t capacity, int32_t level, bool stamped = false) : capacity_(capacity), stamped_(stamped), level_(level) {}

  int32_t level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int32_t level) { level_.store(level, std::memory_order_relaxed); }
  bool on() const { return level() >= 1; }
  bool with_data() const { return level() >= 2; }

  // Appends `text` and a line end. A text longer than the capacity keeps only
  // as many of its first bytes as fit with the line end.
  void AddLine(std::string_view text) { AddLines({text}); }

  // Appends the lines in one step, in their order: no line of another caller
  // comes between them (a request's line and its data lines stay together).
  // Each line is bounded as by AddLine.
  void AddLines(std::initializer_list<std::string_view> lines);

  // Copies at most `count` of the oldest bytes to `dest` and returns how many;
  // removes them unless `peek`.
  uint32_t Get(uint8_t* dest, uint32_t count, bool peek);

  void Flush();
  size_t size() const;

 private:
  void AppendLocked(std::string_view text) REQUIRES(mu_);

  const size_t capacity_;
  const bool stamped_;
  std::atomic<int32_t> level_;
  mutable Mutex mu_;
  std::deque<char> bytes_ GUARDED_BY(mu_);
};

// The printable form of up to `max` bytes of a name field or text: the
// bytes up to the first zero, with quotes, backslashes and bytes outside
// printable ASCII written as \xNN. Returns the number of chars written to
// `dest` (at most dest_size - 1, zero-terminated).
size_t QuoteText(const uint8_t* text, size_t max, char* dest, size_t dest_size);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_TRACE_H_
