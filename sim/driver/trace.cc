// SPDX-License-Identifier: MIT
#include "driver/trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "driver/time_stamp.h"

namespace kavri::sim {

void Trace::AddLines(std::initializer_list<std::string_view> lines) {
  // A stamp goes before each line that does not begin with a space (byte
  // lines follow their request's line unstamped); taken once, so a request's
  // lines carry one time.
  const std::string stamp = stamped_ ? TimeStamp(std::chrono::system_clock::now()) + " " : std::string();
  MutexLock lock(mu_);
  for (std::string_view text : lines) {
    if (!stamp.empty() && !text.empty() && text[0] != ' ') {
      AppendLocked(stamp + std::string(text));
    } else {
      AppendLocked(text);
    }
  }
}

void Trace::AppendLocked(std::string_view text) {
  // One byte is kept for the line end: with a capacity of 8, a text of 10 bytes keeps 7.
  const size_t length = std::min(text.size(), capacity_ - 1);
  while (!bytes_.empty() && bytes_.size() + length + 1 > capacity_) {
    auto end = std::find(bytes_.begin(), bytes_.end(), '\n');
    // If Get has taken part of a line, its remainder up to the line end counts as the oldest line.
    bytes_.erase(bytes_.begin(), end == bytes_.end() ? end : end + 1);
  }
  bytes_.insert(bytes_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
  bytes_.push_back('\n');
}

uint32_t Trace::Get(uint8_t* dest, uint32_t count, bool peek) {
  MutexLock lock(mu_);
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, bytes_.size()));
  auto end = bytes_.begin() + n;
  std::transform(bytes_.begin(), end, dest, [](char c) { return static_cast<uint8_t>(c); });
  if (!peek) bytes_.erase(bytes_.begin(), end);
  return n;
}

void Trace::Flush() {
  MutexLock lock(mu_);
  bytes_.clear();
}

size_t Trace::size() const {
  MutexLock lock(mu_);
  return bytes_.size();
}

size_t QuoteText(const uint8_t* text, size_t max, char* dest, size_t dest_size) {
  size_t out = 0;
  auto put = [&](const char* s, size_t n) {
    // The extra 1 keeps room for the final zero. A piece goes in whole or not at all, so an escape
    // is never cut; once one does not fit, the text ends there without a closing quote.
    if (out + n + 1 > dest_size) return false;
    for (size_t i = 0; i < n; ++i) dest[out++] = s[i];
    return true;
  };
  bool fits = put("\"", 1);
  for (size_t i = 0; fits && i < max && text[i] != 0; ++i) {
    const uint8_t c = text[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      const char ch = static_cast<char>(c);
      fits = put(&ch, 1);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      fits = put(esc, 4);
    }
  }
  if (fits) put("\"", 1);
  if (dest_size > 0) dest[out] = '\0';
  return out;
}

}  // namespace kavri::sim
