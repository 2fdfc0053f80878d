// SPDX-License-Identifier: MIT
#include "record/record_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record/regular_file.h"

namespace kavri::sim {

namespace {

// The file's whole text, or nothing with the reason in *error.
std::optional<std::string> ReadAll(const std::string& path, std::string* error) {
  const UniqueFd fd = OpenRegularFile(path, /*for_writing=*/false, error);
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<Record> ReadRecordFile(const std::string& path, std::string* error) {
  std::string reason;
  const std::optional<std::string> text = ReadAll(path, &reason);
  if (!text) {
    *error = path + ": " + reason;
    return std::nullopt;
  }
  if (text->empty()) {
    *error = path + ": the file is empty";
    return std::nullopt;
  }
  Record record;
  size_t number = 0;
  size_t begin = 0;
  while (begin < text->size()) {
    size_t end = text->find('\n', begin);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(begin, end - begin);
    begin = end + 1;
    ++number;
    reason.clear();
    if (number == 1) {
      std::optional<RecordHeader> header = ParseHeaderLine(line, &reason);
      if (!header) {
        *error = path + " line 1: " + reason;
        return std::nullopt;
      }
      record.header = std::move(*header);
      continue;
    }
    std::optional<RecordLine> parsed = ParseRecordLine(line, record.header.format, &reason);
    if (!parsed) {
      *error = path + " line " + std::to_string(number) + ": " + reason;
      return std::nullopt;
    }
    record.lines.push_back({number, std::move(*parsed)});
  }
  return record;
}

}  // namespace kavri::sim
