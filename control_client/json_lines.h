// SPDX-License-Identifier: MIT
// The framing of the control channel, both ends: one JSON text per line,
// each line ending in "\n" and at most kMaxControlLine bytes long.
#ifndef KAVRIMOD_CONTROL_CLIENT_JSON_LINES_H_
#define KAVRIMOD_CONTROL_CLIENT_JSON_LINES_H_

#include <stddef.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kavri::sim {

// The longest line either end takes, without its line end. A longer one
// ends the connection: no reply or event comes near it.
inline constexpr size_t kMaxControlLine = 4u << 20;

// `value` as one line of the channel (without its end): compact, and with
// any bytes that are not UTF-8 (a device name cut inside a character, a
// command line) replaced, so that no text the driver holds can fail it.
inline std::string JsonLine(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The lines that arrive on one stream socket.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, without its end. False at the end of the stream, on a
  // failed receive, and for a line longer than kMaxControlLine.
  bool Next(std::string* line);

 private:
  int fd_;
  std::string buffered_;
  size_t searched_ = 0;  // bytes of buffered_ known to hold no line end
};

// Sends `line` and its line end, all of it (a send time-out of the socket
// counts as a failure). False when the peer is gone or the send fails.
bool SendLine(int fd, const std::string& line);

// Sends `lines`, one or more lines each with its end, as SendLine does.
bool SendLines(int fd, const std::string& lines);

}  // namespace kavri::sim

#endif  // KAVRIMOD_CONTROL_CLIENT_JSON_LINES_H_
