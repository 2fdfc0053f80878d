// SPDX-License-Identifier: MIT
// The lines of the driver's trace that one process's requests made, or that
// name one device, or both.
//
// The simulator's trace lines read "[TIME ]pid N ...", and at level 2 each is
// followed by its byte lines, which begin with a space; those go with their
// line. A line names a device in a quoted field, "NAME", in which a byte
// outside printable ASCII, a quote and a backslash stand as \xHH. Data comes
// in pieces that may end inside a line, so a filter keeps the unfinished line
// until the rest comes.
#ifndef KAVRIMOD_TOOLS_KAVRI_TRACE_FILTER_H_
#define KAVRIMOD_TOOLS_KAVRI_TRACE_FILTER_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

namespace kavri::tool {

class TraceFilter {
 public:
  // Without a pid and a device every byte passes, at once. With a device,
  // only the lines that name exactly that device pass ("dev" is not "dev2").
  explicit TraceFilter(std::optional<uint32_t> pid, std::optional<std::string> device = std::nullopt)
      : pid_(pid), device_(std::move(device)) {}

  // The bytes of `piece` that pass, as far as they can be judged now.
  std::string Take(std::string_view piece);

  // What is left at the end: an unfinished last line, if it passes.
  std::string Finish();

  // The process id a trace line names, if it names one.
  static std::optional<uint32_t> LinePid(std::string_view line);

  // Whether one of the quoted names of a trace line is `name`, byte for byte.
  static bool LineNamesDevice(std::string_view line, std::string_view name);

 private:
  std::string Judge(std::string_view line);

  const std::optional<uint32_t> pid_;
  const std::optional<std::string> device_;
  std::string pending_;   // an unfinished line
  bool passing_ = false;  // whether the last line seen passed: its byte lines follow it
};

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_TRACE_FILTER_H_
