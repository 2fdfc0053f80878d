// SPDX-License-Identifier: MIT
#include "numbers.h"

#include <stdio.h>

#include <string>

#include "errors.h"

namespace kavri::tool {
namespace {

// Turns command-line text into range-checked integers or raw bytes. ParseNumber does the reading
// and hands a refusal back as a value, ParseField turns that refusal into a thrown UsageError, and
// ParseHexBytes shares just the digit lookup with them. Refusal texts are fragments that start
// with a verb, because ParseField puts them right after the field's name and the quoted text.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string RangeText(const NumberRange& range) {
  std::string text = std::to_string(range.min) + " to " + std::to_string(range.max);
  // The hex form is added where it helps: kU8Range reads "0 to 255 (0 to 0xff)", while a range
  // with a negative end stays decimal.
  if (range.min >= 0 && range.max > 9) {
    char hex[24];
    snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(range.max));
    text += " (" + std::to_string(range.min) + " to " + hex + ")";
  }
  return text;
}

ParsedNumber Refuse(std::string why) { return ParsedNumber{std::nullopt, std::move(why)}; }

}  // namespace

NumberRange UnsignedRangeOfWidth(uint32_t width) {
  switch (width) {
    case 1:
      return kU8Range;
    case 2:
      return kU16Range;
    // Any width but 1 and 2 lands here, so a width has to be checked before the call.
    default:
      return kU32Range;
  }
}

ParsedNumber ParseNumber(std::string_view text, const NumberRange& range) {
  if (text.empty()) return Refuse("is empty");
  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '-') {
    if (range.min >= 0) return Refuse("is negative; the value must lie in " + RangeText(range));
    negative = true;
    rest.remove_prefix(1);
  }
  uint64_t multiplier = 1;
  // The suffix comes off before the 0x prefix is looked for, so both combine: "0x10K" is 16 * 1024
  // = 16384. Neither K nor M is a hex digit, so no digit is lost.
  if (range.size_suffix && !rest.empty()) {
    const char last = rest.back();
    if (last == 'K' || last == 'k') multiplier = 1024;
    if (last == 'M' || last == 'm') multiplier = 1024 * 1024;
    if (multiplier != 1) rest.remove_suffix(1);
  }
  bool hex = false;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    hex = true;
    rest.remove_prefix(2);
    if (rest.empty()) return Refuse("has no digits after 0x");
  }
  if (rest.empty()) return Refuse("has no digits");
  // Every accepted value fits in 33 bits, so stopping at 2^40 keeps the
  // arithmetic exact and still tells "too large" from a real value.
  constexpr uint64_t kTooLarge = uint64_t{1} << 40;
  uint64_t magnitude = 0;
  bool too_large = false;
  for (char c : rest) {
    const int digit = DigitValue(c, hex);
    // Digits are still checked once the number is too large, so a bad character is reported ahead
    // of the range.
    if (digit < 0) {
      std::string why = "is not a number: '";
      why += c;
      why += hex ? "' is not a hex digit" : "' is not a decimal digit";
      if (range.size_suffix && !hex) why += " (a size may end in K or M)";
      return Refuse(why);
    }
    if (!too_large) {
      magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
      if (magnitude >= kTooLarge) too_large = true;
    }
  }
  // With the suffix already gone, "0K" is a single digit here and passes as 0.
  if (!hex && rest.size() > 1 && rest[0] == '0') {
    return Refuse(
        "has a leading zero, which kavri refuses rather than read as octal: write it without the zero, or in hex "
        "with 0x");
  }
  if (!too_large) {
    // The magnitude is below 2^40 and the multiplier at most 2^20, so the product stays below 2^60
    // and cannot wrap. "4096M" gives 2^32, one past the end of kSizeRange, and is refused.
    magnitude *= multiplier;
    if (magnitude >= kTooLarge) too_large = true;
  }
  // The sign is applied before comparing, so "-2147483648" fits kI32Range although its magnitude
  // is above max.
  const bool in_range = !too_large && (negative ? -static_cast<int64_t>(magnitude) >= range.min
                                                : static_cast<int64_t>(magnitude) <= range.max);
  if (!in_range) return Refuse("is out of range: the value must lie in " + RangeText(range));
  const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return ParsedNumber{value, {}};
}

int64_t ParseField(std::string_view what, std::string_view text, const NumberRange& range) {
  ParsedNumber parsed = ParseNumber(text, range);
  // This asks whether the optional is set, so an accepted 0 is not taken for a refusal.
  if (!parsed.value) {
    throw UsageError(std::string(what) + " \"" + std::string(text) + "\" " + parsed.refusal);
  }
  return *parsed.value;
}

std::string ParseHexBytes(std::string_view what, std::string_view text) {
  const std::string quoted = std::string(what) + " \"" + std::string(text) + "\"";
  if (text.empty()) throw UsageError(quoted + " is empty");
  // The even length is what keeps text[i + 1] inside the text in the loop below.
  if (text.size() % 2 != 0) throw UsageError(quoted + " has an odd number of hex digits");
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = DigitValue(text[i], true);
    const int low = DigitValue(text[i + 1], true);
    if (high < 0 || low < 0) {
      const char bad = high < 0 ? text[i] : text[i + 1];
      throw UsageError(quoted + " is not hex bytes: '" + std::string(1, bad) + "' is not a hex digit");
    }
    bytes.push_back(static_cast<char>((high << 4) | low));
  }
  return bytes;
}

}  // namespace kavri::tool
