// SPDX-License-Identifier: MIT
// kavri trace dump --pid: which trace lines are a process's, whatever the
// pieces the trace arrives in.
#include "trace_filter.h"

#include <gtest/gtest.h>

namespace kavri::tool {
namespace {

const std::string kTrace =
    "2025-03-14T09:26:53.589793Z pid 12 open device \"demo\" pid 12 -> 0 handle 0x00000011 address 0x40000000\n"
    "  in  64 65 6d 6f\n"
    "  out 00 00 00 00\n"
    "2025-03-14T09:26:53.600000Z pid 123 check version 0x200 -> 0\n"
    "  in  00 02 00 00\n"
    "pid 12 read port 0x00000011 port 0x0300 width 1 -> 0 data 0x5a\n"
    "2025-03-14T09:26:53.700000Z pid 1 gone: 1 opening(s) ended\n";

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
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1024}}) {
      SCOPED_TRACE("pid " + std::to_string(c.pid) + ", pieces of " + std::to_string(piece));
      TraceFilter filter(c.pid);
      std::string out;
      for (size_t at = 0; at < kTrace.size(); at += piece)
        out += filter.Take(std::string_view(kTrace).substr(at, piece));
      out += filter.Finish();
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(TraceFilterTest, WithoutAPidPassesEveryByteAtOnce) {
  TraceFilter filter(std::nullopt);
  EXPECT_EQ(filter.Take("pid 1 unfinished"), "pid 1 unfinished");
  EXPECT_EQ(filter.Finish(), "");
}

TEST(TraceFilterTest, AnUnfinishedLastLinePassesAtTheEnd) {
  TraceFilter filter(5);
  EXPECT_EQ(filter.Take("pid 5 half"), "");
  EXPECT_EQ(filter.Finish(), "pid 5 half");
}

TEST(TraceFilterTest, FindsThePidAtTheStartOrAfterTheTimeStamp) {
  EXPECT_EQ(TraceFilter::LinePid("pid 42 x"), 42u);
  EXPECT_EQ(TraceFilter::LinePid("2025-03-14T09:26:53.589793Z pid 42 x"), 42u);
  EXPECT_EQ(TraceFilter::LinePid("  in  00"), std::nullopt);
  EXPECT_EQ(TraceFilter::LinePid("a b pid 42 x"), std::nullopt) << "a pid later in the line names the asked-for one";
  EXPECT_EQ(TraceFilter::LinePid("pid x"), std::nullopt);
  EXPECT_EQ(TraceFilter::LinePid("pid 42x"), std::nullopt);
}

}  // namespace
}  // namespace kavri::tool
