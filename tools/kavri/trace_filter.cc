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

std::string TraceFilter::Judge(std::string_view line) {
  // pid_ is set whenever this runs, so a line without a pid compares unequal and stops the byte
  // lines after it too.
  if (line.empty() || line[0] != ' ') passing_ = LinePid(line) == pid_;
  return passing_ ? std::string(line) : std::string();
}

std::string TraceFilter::Take(std::string_view piece) {
  if (!pid_) return std::string(piece);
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
  if (!pid_ || pending_.empty()) return "";
  std::string passed = Judge(pending_);
  pending_.clear();
  return passed;
}

}  // namespace kavri::tool
