// SPDX-License-Identifier: MIT
// Reading numbers from the command line: every form kavri accepts, and every
// near miss it must refuse rather than read as something else.
#include "numbers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "errors.h"

namespace kavri::tool {
namespace {

using ::testing::HasSubstr;

struct NumberCase {
  const char* text;
  NumberRange range;
  std::optional<int64_t> value;  // nullopt: refused
  const char* refusal;           // part of the refusal's text
};

constexpr NumberRange kU8 = kU8Range;
constexpr NumberRange kU16 = kU16Range;
constexpr NumberRange kU32 = kU32Range;
constexpr NumberRange kI32 = kI32Range;
constexpr NumberRange kSize = kSizeRange;

const NumberCase kNumberCases[] = {
    // Decimal, and zero in every accepted spelling.
    {"0", kU32, 0, ""},
    {"7", kU32, 7, ""},
    {"4294967295", kU32, 0xFFFFFFFF, ""},
    {"0x0", kU32, 0, ""},
    // Hex in either case, leading zeros allowed after 0x.
    {"0xff", kU32, 255, ""},
    {"0XFF", kU32, 255, ""},
    {"0xDeadBeef", kU32, 0xDEADBEEF, ""},
    {"0x0010", kU32, 16, ""},
    {"0xffffffff", kU32, 0xFFFFFFFF, ""},
    // A decimal leading zero is refused, never read as octal.
    {"010", kU32, std::nullopt, "leading zero"},
    {"00", kU32, std::nullopt, "leading zero"},
    {"08", kU32, std::nullopt, "leading zero"},
    // Malformed texts.
    {"", kU32, std::nullopt, "empty"},
    {"0x", kU32, std::nullopt, "no digits"},
    {"+5", kU32, std::nullopt, "not a number"},
    {" 5", kU32, std::nullopt, "not a number"},
    {"5 ", kU32, std::nullopt, "not a number"},
    {"1e3", kU32, std::nullopt, "not a number"},
    {"12abc", kU32, std::nullopt, "not a number"},
    {"0x12g", kU32, std::nullopt, "not a hex digit"},
    {"0b101", kU32, std::nullopt, "not a number"},
    // Range edges of each field: refused one past the end, never cut to fit.
    {"4294967296", kU32, std::nullopt, "out of range"},
    {"0x100000000", kU32, std::nullopt, "out of range"},
    {"18446744073709551617", kU32, std::nullopt, "out of range"},  // 2^64 + 1 must not wrap to 1
    {"99999999999999999999999999", kU32, std::nullopt, "out of range"},
    {"255", kU8, 255, ""},
    {"256", kU8, std::nullopt, "out of range"},
    {"0x100", kU8, std::nullopt, "out of range"},
    {"65535", kU16, 65535, ""},
    {"65536", kU16, std::nullopt, "out of range"},
    {"-1", kU32, std::nullopt, "negative"},
    {"-0", kU32, std::nullopt, "negative"},
    // Signed fields.
    {"-1", kI32, -1, ""},
    {"-0", kI32, 0, ""},
    {"-2147483648", kI32, -2147483648LL, ""},
    {"2147483647", kI32, 2147483647, ""},
    {"-2147483649", kI32, std::nullopt, "out of range"},
    {"2147483648", kI32, std::nullopt, "out of range"},
    {"0x7fffffff", kI32, 0x7FFFFFFF, ""},
    {"0x80000000", kI32, std::nullopt, "out of range"},
    {"-0x10", kI32, -16, ""},
    {"-01", kI32, std::nullopt, "leading zero"},
    {"--1", kI32, std::nullopt, "not a number"},
    {"-", kI32, std::nullopt, "no digits"},
    // Sizes: K and M multiply, and an overflow is refused.
    {"4K", kSize, 4096, ""},
    {"4k", kSize, 4096, ""},
    {"1M", kSize, 1048576, ""},
    {"0x10K", kSize, 16384, ""},
    {"0K", kSize, 0, ""},
    {"4194303K", kSize, 0xFFFFFC00, ""},
    {"4095M", kSize, 0xFFF00000, ""},
    {"4194304K", kSize, std::nullopt, "out of range"},
    {"4096M", kSize, std::nullopt, "out of range"},
    {"0x100000M", kSize, std::nullopt, "out of range"},
    {"K", kSize, std::nullopt, "no digits"},
    {"08K", kSize, std::nullopt, "leading zero"},
    {"4KK", kSize, std::nullopt, "not a number"},
    {"4G", kSize, std::nullopt, "not a number"},
    {"4K", kU32, std::nullopt, "not a number"},  // only sizes take a suffix
    {"-4K", kSize, std::nullopt, "negative"},
};

TEST(ParseNumberTest, AcceptsOrRefusesEachForm) {
  for (const NumberCase& c : kNumberCases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\", range " + std::to_string(c.range.min) + " to " +
                 std::to_string(c.range.max) + (c.range.size_suffix ? " with K/M" : ""));
    const ParsedNumber parsed = ParseNumber(c.text, c.range);
    EXPECT_EQ(parsed.value, c.value);
    if (c.value) {
      EXPECT_EQ(parsed.refusal, "");
    } else {
      EXPECT_THAT(parsed.refusal, HasSubstr(c.refusal));
    }
  }
}

TEST(ParseNumberTest, RefusalOfARangeNamesTheRange) {
  EXPECT_THAT(ParseNumber("65536", kU16Range).refusal, HasSubstr("0 to 65535"));
  EXPECT_THAT(ParseNumber("65536", kU16Range).refusal, HasSubstr("0xffff"));
  EXPECT_THAT(ParseNumber("2147483648", kI32Range).refusal, HasSubstr("-2147483648 to 2147483647"));
}

TEST(ParseNumberTest, WidthRangesMatchTheirFieldSizes) {
  EXPECT_EQ(UnsignedRangeOfWidth(1).max, 0xFF);
  EXPECT_EQ(UnsignedRangeOfWidth(2).max, 0xFFFF);
  EXPECT_EQ(UnsignedRangeOfWidth(4).max, 0xFFFFFFFF);
  for (uint32_t width : {1u, 2u, 4u}) EXPECT_EQ(UnsignedRangeOfWidth(width).min, 0);
}

TEST(ParseFieldTest, RefusalNamesTheFieldAndTheText) {
  try {
    ParseField("OFFSET", "010", kU32Range);
    FAIL() << "010 was accepted";
  } catch (const UsageError& e) {
    EXPECT_THAT(e.what(), HasSubstr("OFFSET \"010\""));
    EXPECT_THAT(e.what(), HasSubstr("leading zero"));
  }
  EXPECT_EQ(ParseField("--irq", "0x0f", kU16Range), 15);
}

TEST(ParseHexBytesTest, ReadsPairsOfHexDigitsInOrder) {
  EXPECT_EQ(ParseHexBytes("HEXBYTES", "deadBEEF"), std::string("\xde\xad\xbe\xef"));
  EXPECT_EQ(ParseHexBytes("HEXBYTES", "00ff"), std::string("\x00\xff", 2));
}

TEST(ParseHexBytesTest, RefusesWhatIsNotWholeHexBytes) {
  const struct {
    const char* text;
    const char* refusal;
  } cases[] = {
      {"", "empty"},
      {"abc", "odd number"},
      {"zz", "'z' is not a hex digit"},
      {"0x12", "'x' is not a hex digit"},
      {"de ad", "odd number"},
      {"de::", "':' is not a hex digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseHexBytes("HEXBYTES", c.text);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.refusal));
      EXPECT_THAT(e.what(), HasSubstr("HEXBYTES"));
    }
  }
}

}  // namespace
}  // namespace kavri::tool
