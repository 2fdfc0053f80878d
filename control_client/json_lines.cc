// SPDX-License-Identifier: MIT
#include "control_client/json_lines.h"

#include <sys/socket.h>

#include <cerrno>

namespace kavri::sim {

// Frames a byte stream as newline-ended lines: Next hands out one line per call and keeps the
// bytes past it in buffered_ for the next call, while the send side loops until partial sends add
// up.
bool LineReader::Next(std::string* line) {
  while (true) {
    const size_t newline = buffered_.find('\n', searched_);
    if (newline != std::string::npos) {
      if (newline > kMaxControlLine) return false;
      line->assign(buffered_, 0, newline);
      buffered_.erase(0, newline + 1);
      searched_ = 0;
      return true;
    }
    // After 4096 bytes without a line end, the next find starts at 4096 instead of 0.
    searched_ = buffered_.size();
    if (buffered_.size() > kMaxControlLine) return false;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

bool SendLines(int fd, const std::string& lines) {
  size_t sent = 0;
  while (sent < lines.size()) {
    // MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE.
    const ssize_t n = send(fd, lines.data() + sent, lines.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool SendLine(int fd, const std::string& line) { return SendLines(fd, line + "\n"); }

}  // namespace kavri::sim
