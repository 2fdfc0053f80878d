// SPDX-License-Identifier: MIT
#include "trace_filter.h"

#include <charconv>

namespace kavri::tool {

// Cuts a stream of trace text into lines and keeps those of one process. Take joins each piece to
// pending_ and hands every finished line to Judge, which asks LinePid about it, or lets a line
// that begins with a space share the verdict held in passing_. Finish belongs after the last Take,
// to judge a line that never got its newline.
std::optional<uint32_t> TraceFilter::LinePid(std::string_view line) {
  // "pid N" first, or after one word: the time stamp.
  for (int word = 0; word < 2; ++word) {
    if (line.substr(0, 4) == "pid ") {
      line.remove_prefix(4);
      uint32_t pid = 0;
      const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
      // The digits must be the whole word: "pid 12 " gives 12, "pid 12x" gives nothing.
      const bool ends = end == line.data() + line.size() || *end == ' ' || *end == '\n';
      if (error != std::errc() || end == line.data() || !ends) return std::nullopt;
      return pid;
    }
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    line.remove_prefix(space + 1);
  }
  return std::nullopt;
}

bool TraceFilter::LineNamesDevice(std::string_view line, std::string_view name) {
  size_t at = 0;
  while ((at = line.find('"', at)) != std::string_view::npos) {
    std::string quoted;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
      uint8_t byte = 0;
      const char* hex = line.data() + at + 2;
      if (line.substr(at, 2) == "\\x" && at + 4 <= line.size() &&
          std::from_chars(hex, hex + 2, byte, 16).ptr == hex + 2) {
        quoted += static_cast<char>(byte);
        at += 3;
      } else {
        quoted += line[at];
      }
    }
    if (at == line.size()) return false;  // a field cut off at the line's end names nothing
    if (quoted == name) return true;
    ++at;
  }
  return false;
}

std::string TraceFilter::Judge(std::string_view line) {
  if (line.empty() || line[0] != ' ') {
    passing_ = (!pid_ || LinePid(line) == pid_) && (!device_ || LineNamesDevice(line, *device_));
  }
  return passing_ ? std::string(line) : std::string();
}

std::string TraceFilter::Take(std::string_view piece) {
  if (!pid_ && !device_) return std::string(piece);
  std::string passed;
  while (!piece.empty()) {
    const size_t end = piece.find('\n');
    if (end == std::string_view::npos) {
      pending_ += piece;
      break;
    }
    pending_ += piece.substr(0, end + 1);
    piece.remove_prefix(end + 1);
    passed += Judge(pending_);
    pending_.clear();
  }
  return passed;
}

std::string TraceFilter::Finish() {
  if ((!pid_ && !device_) || pending_.empty()) return "";
  std::string passed = Judge(pending_);
  pending_.clear();
  return passed;
}

}  // namespace kavri::tool
