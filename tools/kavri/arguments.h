// SPDX-License-Identifier: MIT
// The reading of a command's arguments. Every argument is text until the
// command reads it, so that a refusal names the argument and the text given
// (numbers.h) and comes out as a usage error.
#ifndef KAVRIMOD_TOOLS_KAVRI_ARGUMENTS_H_
#define KAVRIMOD_TOOLS_KAVRI_ARGUMENTS_H_

#include <stdint.h>

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "numbers.h"

namespace kavri::tool {

// A device name of 1 to 8 characters. Device names travel as their first 8
// characters, so a longer name would quietly stand for another; kavri
// refuses it instead.
std::string DeviceName(const std::string& what, const std::string& text);

uint32_t U32(const std::string& what, const std::string& text, const NumberRange& range = kU32Range);
int32_t I32(const std::string& what, const std::string& text);

// Adds the required positional NAME, a device name, read into `*name`.
void AddName(CLI::App* command, std::string* name);

// The one way of giving the width of a value in card memory or a port:
// --width 1|2|4, or one of its aliases --u8, --u16 and --u32.
class WidthOption {
 public:
  // Adds --width to `command`, and the aliases as flags unless `alias_flags`
  // is false (write, whose aliases take the value).
  WidthOption(CLI::App* command, const std::string& help, bool alias_flags = true);

  // The width given; nullopt when none was. Throws UsageError for a width
  // other than 1, 2 and 4.
  std::optional<uint32_t> Get() const;

 private:
  std::optional<std::string> width_;
  bool u8_ = false;
  bool u16_ = false;
  bool u32_ = false;
};

// The aliases of a width, in order of width: --u8, --u16, --u32.
inline constexpr struct {
  const char* flag;
  uint32_t width;
} kWidthAliases[] = {{"--u8", 1}, {"--u16", 2}, {"--u32", 4}};

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_ARGUMENTS_H_
