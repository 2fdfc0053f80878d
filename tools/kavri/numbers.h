// SPDX-License-Identifier: MIT
// Numbers given on kavri's command line, read into the fields they are for.
//
// One rule for every number: "0x" or "0X" and hex digits means hex, otherwise
// decimal digits. A decimal number with a leading zero ("010") is refused
// rather than read as octal; "0" itself is fine. A field that may hold
// negative values takes a leading '-'. A size may end in K (x 1024) or M
// (x 1048576). A value outside the field's range is refused, never cut to fit.
#ifndef KAVRIMOD_TOOLS_KAVRI_NUMBERS_H_
#define KAVRIMOD_TOOLS_KAVRI_NUMBERS_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

namespace kavri::tool {

// The values a field can hold, both ends included.
struct NumberRange {
  int64_t min;
  int64_t max;
  bool size_suffix;  // whether K and M are accepted
};

inline constexpr NumberRange kU8Range{0, 0xFF, false};
inline constexpr NumberRange kU16Range{0, 0xFFFF, false};
inline constexpr NumberRange kU32Range{0, 0xFFFFFFFF, false};
inline constexpr NumberRange kI32Range{-2147483647 - 1, 2147483647, false};
inline constexpr NumberRange kSizeRange{0, 0xFFFFFFFF, true};

// The range of an unsigned field `width` bytes wide (1, 2 or 4).
NumberRange UnsignedRangeOfWidth(uint32_t width);

struct ParsedNumber {
  std::optional<int64_t> value;  // set when the text was accepted
  std::string refusal;           // why it was not, e.g. "has a leading zero ..."
};

// Reads `text` by the rule above for a field of `range`.
ParsedNumber ParseNumber(std::string_view text, const NumberRange& range);

// ParseNumber for a field named `what` (such as "OFFSET" or "--irq"); throws
// UsageError (errors.h) naming the field and the text when it is refused.
int64_t ParseField(std::string_view what, std::string_view text, const NumberRange& range);

// Reads a string of hex digit pairs ("deadbeef") into bytes; throws
// UsageError naming `what` for an empty text, an odd number of digits or a
// character that is not a hex digit.
std::string ParseHexBytes(std::string_view what, std::string_view text);

}  // namespace kavri::tool

#endif  // KAVRIMOD_TOOLS_KAVRI_NUMBERS_H_
