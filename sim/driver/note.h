// SPDX-License-Identifier: MIT
// The trace line of one request, built while the request is handled; only
// when tracing is on does it format anything.
#ifndef KAVRIMOD_SIM_DRIVER_NOTE_H_
#define KAVRIMOD_SIM_DRIVER_NOTE_H_

#include <stddef.h>
#include <stdint.h>

#include <cstdarg>
#include <optional>
#include <string_view>

#include "driver/driver.h"

namespace kavri::sim {

class Driver::Note {
 public:
  // Starts the line with the caller's process id when `on`.
  Note(bool on, const Peer& peer);

  bool on() const { return on_; }
  // Drops the line: the request will be recorded elsewhere.
  void Cancel() { on_ = false; }

  // Text that goes before the status.
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A name field or text of at most `max` bytes, quoted, before the status.
  void AddText(const uint8_t* text, size_t max);
  // Text that goes after the status, added before the status is known.
  // REQUIRES: nothing is added before the status once this was called.
  void AddAfterStatus(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Puts "-> status" between the text before it and the text after it, as
  // if each part had been appended in its turn (a full line keeps the same
  // first bytes). Only formats: the reply's status is stored elsewhere.
  void Status(int32_t status);

  std::string_view text() const { return std::string_view(buf_, length_); }

 private:
  void Append(const char* format, va_list args);

  bool on_;
  size_t length_ = 0;
  // Where the text after the status begins, once there is some.
  std::optional<size_t> after_status_;
  char buf_[640];
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_NOTE_H_
