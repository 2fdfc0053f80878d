// The trace line of one request, built while the request is handled; only
// when tracing is on does it format anything.
#ifndef KAVRIMOD_SIM_DRIVER_NOTE_H_
#define KAVRIMOD_SIM_DRIVER_NOTE_H_

#include <stddef.h>
#include <stdint.h>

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

  void Add(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A name field or text of at most `max` bytes, quoted.
  void AddText(const uint8_t* text, size_t max);
  // Appends " -> status" and stores the status as the reply's first word.
  void Reply(uint8_t* out, int32_t status);

  std::string_view text() const { return std::string_view(buf_, length_); }

 private:
  bool on_;
  size_t length_ = 0;
  char buf_[640];
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_DRIVER_NOTE_H_
