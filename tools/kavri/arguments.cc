// SPDX-License-Identifier: MIT
#include "arguments.h"

#include "errors.h"

namespace kavri::tool {

std::string DeviceName(const std::string& what, const std::string& text) {
  if (text.empty()) throw UsageError(what + " is empty");
  // The size is in bytes, so a character that UTF-8 encodes in several bytes uses up several of
  // the 8.
  if (text.size() > 8) {
    throw UsageError(what + " \"" + text + "\" is longer than 8 characters, the most a device name can have");
  }
  return text;
}

uint32_t U32(const std::string& what, const std::string& text, const NumberRange& range) {
  // The cast loses nothing as long as `range` stays within 32 bits.
  return static_cast<uint32_t>(ParseField(what, text, range));
}

int32_t I32(const std::string& what, const std::string& text) {
  return static_cast<int32_t>(ParseField(what, text, kI32Range));
}

void AddName(CLI::App* command, std::string* name) {
  command->add_option("NAME", *name, "Device name (at most 8 characters)")->required();
}

WidthOption::WidthOption(CLI::App* command, const std::string& help, bool alias_flags) {
  // CLI11 keeps a reference to the member and fills it while parsing, so the WidthOption must stay
  // at its address until then.
  CLI::Option* width = command->add_option("--width", width_, help)->type_name("1|2|4");
  if (!alias_flags) return;
  // The order must match kWidthAliases, because the index pairs flag and width; Get relies on the
  // same order.
  bool* flags[] = {&u8_, &u16_, &u32_};
  std::vector<CLI::Option*> added;
  for (size_t i = 0; i < std::size(kWidthAliases); ++i) {
    const std::string flag = kWidthAliases[i].flag;
    CLI::Option* alias =
        command->add_flag(flag, *flags[i], "The same as --width " + std::to_string(kWidthAliases[i].width));
    alias->excludes(width);
    // An exclusion holds both ways in CLI11, so naming the earlier aliases is enough to rule out
    // every pair.
    for (CLI::Option* other : added) alias->excludes(other);
    added.push_back(alias);
  }
}

std::optional<uint32_t> WidthOption::Get() const {
  const bool flags[] = {u8_, u16_, u32_};
  // At most one flag can be set after a parse, so the first one found is the answer.
  for (size_t i = 0; i < std::size(kWidthAliases); ++i) {
    if (flags[i]) return kWidthAliases[i].width;
  }
  if (!width_) return std::nullopt;
  const uint32_t width = U32("--width", *width_);
  if (width != 1 && width != 2 && width != 4) throw UsageError("--width \"" + *width_ + "\" must be 1, 2 or 4");
  return width;
}

}  // namespace kavri::tool
