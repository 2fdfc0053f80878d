// SPDX-License-Identifier: MIT
// kavri trace dump --pid and kavri top's filters: which trace lines are a
// process's or a device's, whatever the pieces the trace arrives in.
#include "trace_filter.h"

#include <gtest/gtest.h>

namespace kavri::tool {
namespace {

// Feeds sample traces through TraceFilter and compares the joined output with the lines expected
// for one process, one device or both. With a filter set, Take is called on successive pieces and
// Finish once at the end, since a line can be judged only when it is whole. LinePid and
// LineNamesDevice, which judge a single line, are also checked directly. The sample here mixes
// lines with and without a time stamp, and its indented byte lines carry no pid, so they have to
// share the fate of the line above them.
const std::string kTrace =
    "2025-03-14T09:26:53.589793Z pid 12 open device \"demo\" pid 12 -> 0 handle 0x00000011 address 0x40000000\n"
    "  in  64 65 6d 6f\n"
    "  out 00 00 00 00\n"
    "2025-03-14T09:26:53.600000Z pid 123 check version 0x200 -> 0\n"
    "  in  00 02 00 00\n"
    "pid 12 read port 0x00000011 port 0x0300 width 1 -> 0 data 0x5a\n"
    "2025-03-14T09:26:53.700000Z pid 1 gone: 1 opening(s) ended\n";

// Pid 12's text stops at pid 123's line and resumes after that line's bytes, so the decision to
// keep or drop has to last from one line to the next and from one Take to the next.
TEST(TraceFilterTest, KeepsTheLinesOfOneProcessWithTheirByteLinesInAnyPieces) {
  const std::string of12 =
      "2025-03-14T09:26:53.589793Z pid 12 open device \"demo\" pid 12 -> 0 handle 0x00000011 address 0x40000000\n"
      "  in  64 65 6d 6f\n"
      "  out 00 00 00 00\n"
      "pid 12 read port 0x00000011 port 0x0300 width 1 -> 0 data 0x5a\n";
  const struct {
    uint32_t pid;
    std::string expected;
  } cases[] = {
      {12, of12},  // not 123, whose id begins the same
      {123, "2025-03-14T09:26:53.600000Z pid 123 check version 0x200 -> 0\n  in  00 02 00 00\n"},
      {1, "2025-03-14T09:26:53.700000Z pid 1 gone: 1 opening(s) ended\n"},
      {7, ""},
  };
  for (const auto& c : cases) {
    // Pieces of 1 split every word, pieces of 7 end at shifting places within the lines, and 1024
    // is longer than the trace, so it arrives in a single Take.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1024}}) {
      SCOPED_TRACE("pid " + std::to_string(c.pid) + ", pieces of " + std::to_string(piece));
      TraceFilter filter(c.pid);
      std::string out;
      for (size_t at = 0; at < kTrace.size(); at += piece)
        out += filter.Take(std::string_view(kTrace).substr(at, piece));
      // Finish is added even when the trace ends in a newline, so a filter that gave out a line
      // twice would fail here.
      out += filter.Finish();
      EXPECT_EQ(out, c.expected);
    }
  }
}

// With no pid to look for there is nothing to wait for, so even a piece without a newline comes
// straight back and Finish has nothing left to give.
TEST(TraceFilterTest, WithoutAPidPassesEveryByteAtOnce) {
  TraceFilter filter(std::nullopt);
  EXPECT_EQ(filter.Take("pid 1 unfinished"), "pid 1 unfinished");
  EXPECT_EQ(filter.Finish(), "");
}

// The line has no newline, so Take holds it back; Finish has to judge it as it stands and return
// it.
TEST(TraceFilterTest, AnUnfinishedLastLinePassesAtTheEnd) {
  TraceFilter filter(5);
  EXPECT_EQ(filter.Take("pid 5 half"), "");
  EXPECT_EQ(filter.Finish(), "pid 5 half");
}

// The pid counts only as the first word or as the second after a time stamp, and the number has to
// end at a word boundary: "pid 42x" gives nothing rather than 42.
TEST(TraceFilterTest, FindsThePidAtTheStartOrAfterTheTimeStamp) {
  EXPECT_EQ(TraceFilter::LinePid("pid 42 x"), 42u);
  EXPECT_EQ(TraceFilter::LinePid("2025-03-14T09:26:53.589793Z pid 42 x"), 42u);
  EXPECT_EQ(TraceFilter::LinePid("  in  00"), std::nullopt);
  EXPECT_EQ(TraceFilter::LinePid("a b pid 42 x"), std::nullopt) << "a pid later in the line names the asked-for one";
  EXPECT_EQ(TraceFilter::LinePid("pid x"), std::nullopt);
  EXPECT_EQ(TraceFilter::LinePid("pid 42x"), std::nullopt);
}

// Names are compared with whole quoted fields after their escapes are decoded. The line text
// a\x22b\x5c stands for the four bytes a"b\, so the escaped quote does not end the field, and the
// escaped spelling itself is no match.
TEST(TraceFilterTest, ALineNamesADeviceOnlyByItsWholeQuotedName) {
  const struct {
    const char* line;
    const char* name;
    bool names;
  } cases[] = {
      {"pid 5 open device \"dev\" pid 5 -> 0 handle 0x00000011", "dev", true},
      {"pid 5 open device \"dev2\" pid 5 -> 0 handle 0x00000011", "dev", false},  // a longer name
      {"pid 5 open device \"dev\" pid 5 -> 0 handle 0x00000011", "dev2", false},
      {"pid 5 open device \"dev\" pid 5 -> 0 handle 0x00000011", "de", false},  // a shorter one
      {"pid 5 open device \"xdev\" pid 5 -> 0", "dev", false},
      {"pid 5 close device 0x00000011 -> 0", "dev", false},  // the word "device"
      {"pid 5 close device 0x00000011 -> 0", "device", false},
      {"pid 5 rename device \"old\" to \"dev\" -> 0", "dev", true},  // either name
      {"pid 5 rename device \"old\" to \"dev\" -> 0", "old", true},
      {"pid 5 rename device \"old\" to \"dev\" -> 0", " to ", false},         // between two fields
      {"pid 5 register device \"a\\x22b\\x5c\" mem 0x1000", "a\"b\\", true},  // escaped bytes
      {"pid 5 register device \"a\\x22b\\x5c\" mem 0x1000", "a\\x22b\\x5c", false},
      {"pid 5 register device \"\\xffz\" mem 0x1000", "\xffz", true},
      {"pid 5 register device \"\" mem 0x1000", "", true},
      {"pid 5 register device \"dev", "dev", false},  // cut off at the line's end
      {"2025-03-14T09:26:53.589793Z pid 5 discard device \"dev\" -> 0\n", "dev", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TraceFilter::LineNamesDevice(c.line, c.name), c.names) << c.line << " / " << c.name;
  }
}

// The close line carries only a handle, so it is dropped for "dev" although 0x00000011 is the
// handle dev's open line returned. When both pid and device are given a line has to match both:
// pid 7 with "dev" loses pid 8's register line.
TEST(TraceFilterTest, KeepsTheLinesThatNameADeviceWithTheirByteLines) {
  const std::string trace =
      "pid 7 open device \"dev2\" pid 7 -> 0 handle 0x00000021\n"
      "  in  64 65 76 32\n"
      "pid 7 open device \"dev\" pid 7 -> 0 handle 0x00000011\n"
      "  in  64 65 76 00\n"
      "pid 8 register device \"dev\" mem 0x1000 at 0x000d0000 irq 0 ports 0 -> 11\n"
      "pid 7 close device 0x00000011 -> 0\n";
  const struct {
    std::optional<uint32_t> pid;
    // Set in each case, because the trace message below dereferences it without a check.
    std::optional<std::string> device;
    std::string expected;
  } cases[] = {
      {std::nullopt, "dev",
       "pid 7 open device \"dev\" pid 7 -> 0 handle 0x00000011\n"
       "  in  64 65 76 00\n"
       "pid 8 register device \"dev\" mem 0x1000 at 0x000d0000 irq 0 ports 0 -> 11\n"},
      {std::nullopt, "dev2", "pid 7 open device \"dev2\" pid 7 -> 0 handle 0x00000021\n  in  64 65 76 32\n"},
      {7, "dev", "pid 7 open device \"dev\" pid 7 -> 0 handle 0x00000011\n  in  64 65 76 00\n"},
      {8, "dev2", ""},
      {std::nullopt, "de", ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{1024}}) {
      SCOPED_TRACE(*c.device + ", pid " + (c.pid ? std::to_string(*c.pid) : "any") + ", pieces of " +
                   std::to_string(piece));
      TraceFilter filter(c.pid, c.device);
      std::string out;
      for (size_t at = 0; at < trace.size(); at += piece) out += filter.Take(std::string_view(trace).substr(at, piece));
      out += filter.Finish();
      EXPECT_EQ(out, c.expected);
    }
  }
}

}  // namespace
}  // namespace kavri::tool
