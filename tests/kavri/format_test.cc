// SPDX-License-Identifier: MIT
// kavri's output formats: the hex dump, sizes and ports, the device table in
// text and JSON, and the status line.
#include "format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "numbers.h"

namespace kavri::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(HexDumpTest, LineIsLikeXxds) {
  const std::vector<uint8_t> data = Bytes("hello\n");
  EXPECT_EQ(HexDump(0, data.data(), data.size()), "00000000: 6865 6c6c 6f0a                           hello.\n");
}

TEST(HexDumpTest, FullLinesCountFromTheOffsetGiven) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 17; ++i) data.push_back(static_cast<uint8_t>(0x41 + i));
  EXPECT_EQ(HexDump(0x10, data.data(), data.size()),
            "00000010: 4142 4344 4546 4748 494a 4b4c 4d4e 4f50  ABCDEFGHIJKLMNOP\n"
            "00000020: 51                                       Q\n");
}

TEST(HexDumpTest, UnprintableBytesShowAsDots) {
  const std::vector<uint8_t> data = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF};
  EXPECT_EQ(HexDump(0xFFFFFFF0u, data.data(), data.size()),
            "fffffff0: 001f 207e 7f80 ff                        .. ~...\n");
}

TEST(HexDumpTest, NothingForNoBytes) { EXPECT_EQ(HexDump(0, nullptr, 0), ""); }

TEST(SizeTextTest, ShortestExactForm) {
  const struct {
    uint32_t size;
    const char* text;
  } cases[] = {
      {0, "0"},        {100, "100"},       {1024, "1K"},          {1536, "1536"},           {4096, "4K"},
      {1048576, "1M"}, {1049600, "1025K"}, {0xFFF00000, "4095M"}, {0xFFFFFC00, "4194303K"}, {0xFFFFFFFF, "4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(SizeText(c.size), c.text);
    // What kavri prints, kavri reads back as the same size.
    EXPECT_EQ(ParseNumber(SizeText(c.size), kSizeRange).value, c.size);
  }
}

TEST(PortsTextTest, JoinsRunsOfConsecutivePorts) {
  const struct {
    std::vector<uint32_t> ports;
    const char* text;
  } cases[] = {
      {{}, "-"},
      {{0x300}, "0x300"},
      {{0x300, 0x301}, "0x300-0x301"},
      {{0x300, 0x301, 0x302, 0x310}, "0x300-0x302,0x310"},
      {{0x301, 0x300}, "0x301,0x300"},      // only ascending runs are joined: the order is the driver's
      {{0xFFFFFFFF, 0}, "0xffffffff,0x0"},  // no run across the wrap
      {{0x10, 0x20, 0x21}, "0x10,0x20-0x21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PortsText(c.ports), c.text);
  }
}

TEST(PrintableTextTest, EscapesWhatCouldDisturbATerminalOrJson) {
  EXPECT_EQ(PrintableText("demo"), "demo");
  EXPECT_EQ(PrintableText(std::string("a\x01z", 3)), "a\\x01z");
  EXPECT_EQ(PrintableText("\x1b[2J"), "\\x1b[2J");
  EXPECT_EQ(PrintableText("\\"), "\\x5c");  // so that an escape in the output is always kavri's
  EXPECT_EQ(PrintableText("\xff\x7f"), "\\xff\\x7f");
  EXPECT_EQ(PrintableText(std::string("\0", 1)), "\\x00");
}

TEST(HexTest, PadsToTheDigitsAsked) {
  EXPECT_EQ(Hex(0x5A, 2), "0x5a");
  EXPECT_EQ(Hex(0xD0000, 8), "0x000d0000");
  EXPECT_EQ(Hex(0x123456789, 8), "0x123456789");
  EXPECT_EQ(Hex(0), "0x0");
}

SnapshotListing TwoDevices() {
  SnapshotListing table;
  table.count = 2;
  DeviceRow closed;
  closed.name = "demo";
  closed.bus = 0;
  closed.slot = 0xFFFF;
  closed.irq = 5;
  closed.mem_size = 4096;
  closed.phys_addr = 0xD0000;
  closed.ports = {0x300, 0x301};
  table.rows.push_back(closed);
  DeviceRow open;
  open.name = "longname";
  open.irq = 11;
  open.mem_size = 1048576;
  open.phys_addr = 0xE0000000;
  open.id = "card-7";
  open.open_flag = 2;
  open.process_id = 4242;
  open.lin_addr = 0x10000000;
  table.rows.push_back(open);
  return table;
}

TEST(SnapshotListingTextTest, AlignsEveryColumn) {
  EXPECT_EQ(SnapshotListingText(TwoDevices()),
            "NAME      IRQ  PHYS        SIZE  PORTS        OPEN  PID   LINEAR\n"
            "demo      5    0x000d0000  4K    0x300-0x301  no    -     -\n"
            "longname  11   0xe0000000  1M    -            yes   4242  0x10000000\n");
}

TEST(SnapshotListingJsonTest, NamesEveryFieldOfEveryDevice) {
  const nlohmann::ordered_json json = SnapshotListingJson(TwoDevices());
  EXPECT_EQ(json["count"], 2);
  ASSERT_EQ(json["devices"].size(), 2u);
  const nlohmann::ordered_json& closed = json["devices"][0];
  EXPECT_EQ(closed["name"], "demo");
  EXPECT_EQ(closed["bus"], 0);
  EXPECT_EQ(closed["slot"], 0xFFFF);
  EXPECT_EQ(closed["irq"], 5);
  EXPECT_EQ(closed["phys_addr"], 0xD0000);
  EXPECT_EQ(closed["mem_size"], 4096);
  EXPECT_EQ(closed["ports"], nlohmann::ordered_json({0x300, 0x301}));
  EXPECT_EQ(closed["id"], "");
  EXPECT_EQ(closed["open"], false);
  EXPECT_EQ(closed["open_flag"], 0);
  EXPECT_TRUE(closed["process_id"].is_null());
  EXPECT_TRUE(closed["lin_addr"].is_null());
  const nlohmann::ordered_json& open = json["devices"][1];
  EXPECT_EQ(open["open"], true);
  EXPECT_EQ(open["open_flag"], 2);
  EXPECT_EQ(open["process_id"], 4242);
  EXPECT_EQ(open["lin_addr"], 0x10000000);
  EXPECT_EQ(open["id"], "card-7");
  EXPECT_EQ(json["warnings"], nlohmann::ordered_json::array());
}

TEST(StatusLineTest, NamesTheOperationTheTextAndTheStatus) {
  EXPECT_EQ(StatusLine("open demo", 13, "Unknown device"), "kavri: open demo: Unknown device (status 13)");
  EXPECT_EQ(StatusLine("snapshot", 4242, "??? (4242)"), "kavri: snapshot: ??? (4242) (status 4242)");
}

TEST(StatusLineTest, AbsentDriverGetsAdviceOnOneLine) {
  const std::string line = StatusLine("snapshot", 10, "Driver not found");
  EXPECT_THAT(line, HasSubstr("kavri: snapshot: Driver not found (status 10)"));
  EXPECT_THAT(line, HasSubstr("--simulate"));
  EXPECT_THAT(line, HasSubstr("kavrimod-sim serve"));
  EXPECT_THAT(line, HasSubstr("kavri doctor"));
  EXPECT_THAT(line, Not(HasSubstr("\n")));
  EXPECT_THAT(line, HasSubstr("a simulator started later is not seen"));
  EXPECT_THAT(StatusLine("open demo", 13, "Unknown device"), Not(HasSubstr("--simulate")));
}

TEST(StatusLineTest, GeneralErrorSaysADriverGoneSinceTheStartIsGoneForGood) {
  const std::string line = StatusLine("snapshot", 2, "General error");
  EXPECT_THAT(line, HasSubstr("kavri: snapshot: General error (status 2); if the driver stopped or was restarted"));
  EXPECT_THAT(line, HasSubstr("run the command again"));
  EXPECT_THAT(line, Not(HasSubstr("\n")));
}

}  // namespace
}  // namespace kavri::tool
