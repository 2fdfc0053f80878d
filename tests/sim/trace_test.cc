// SPDX-License-Identifier: MIT
// The trace: level, lines per request, delivery oldest first, peek, flush
// and the bound.
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/trace.h"
#include "driver_fixture.h"
#include "kavrimod.h"

namespace kavri::sim::testing {
namespace {

// Drives the trace from outside and compares its text byte for byte. Tests on this fixture send
// requests as a client and read the text back through further requests; since the level starts at
// 0, each must raise it before anything is recorded. The concurrency fixture starts at level 2 and
// drains the driver's trace object directly after its client threads have joined. The last tests
// need no driver: they call Trace and QuoteText on small buffers to pin down eviction, cutting and
// escaping.
class SimTraceTest : public SimDriverTest {
 protected:
  // Op 0 flushes, 1 reads the level and 2 sets it; other values are refused. A negative level
  // travels as its 32-bit pattern and is cast back in Level().
  Reply Control(uint32_t op, int32_t level = 0) {
    return Call(kAlice, kCodeTraceControl, Words(op, static_cast<uint32_t>(level)));
  }
  int32_t Level() {
    // A read must ignore its level argument: if 12345 were stored or echoed, the comparisons made
    // with Level() would fail.
    Reply r = Control(1, 12345);
    EXPECT_EQ(r.status(), 0);
    return static_cast<int32_t>(r.word(4));
  }
  // Delivers up to `count` bytes; returns the text and checks the reply.
  std::string Get(uint32_t count, uint32_t flag = 0) {
    // Flag 1 peeks and 0 removes what is delivered. The reply holds the status at byte 0, the
    // delivered length at byte 4 and the text from byte 8.
    Reply r = Call(kAlice, kCodeTraceGetData, Words(flag, count));
    EXPECT_EQ(r.status(), 0);
    const uint32_t delivered = r.word(4);
    EXPECT_LE(delivered, std::min(count, 1024u));
    return std::string(reinterpret_cast<const char*>(r.out.data() + 8), delivered);
  }
  std::string GetAll() {
    std::string all;
    // Ends at the first empty delivery, which comes only because these requests add no lines of
    // their own.
    for (std::string piece = Get(1024); !piece.empty(); piece = Get(1024)) all += piece;
    return all;
  }
};

TEST_F(SimTraceTest, LevelStartsAtZeroAndIsSetAndReadBack) {
  EXPECT_EQ(Level(), 0);
  for (int32_t level : {1, 2, -7, 0x7FFFFFFF, 0}) {
    ASSERT_EQ(Control(2, level).status(), 0);
    EXPECT_EQ(Level(), level);
  }
  EXPECT_EQ(Control(3).status(), KAVRI_STATUS_ILLEGAL_CALL);
  EXPECT_EQ(Control(0xFFFFFFFF).status(), KAVRI_STATUS_ILLEGAL_CALL);
}

TEST_F(SimTraceTest, ResetEmptiesTheTraceAtItsStartingLevel) {
  ASSERT_EQ(Control(2, 2).status(), 0);
  ASSERT_EQ(Register({.name = "dev"}), 0);
  ASSERT_NE(Get(1024, 1), "");
  driver_.Reset();
  EXPECT_EQ(Get(1024), "");
  EXPECT_EQ(Level(), 0);
}

TEST_F(SimTraceTest, LevelZeroOrBelowRecordsNothing) {
  ASSERT_EQ(Control(2, -1).status(), 0);
  ASSERT_EQ(Register({.name = "dev"}), 0);
  Snapshot();
  // Moves from -1 to 0 midway, so the single read at the end covers both levels.
  Control(2, 0);
  Call(kAlice, kCodeCheckVersion, Word(512));
  EXPECT_EQ(Get(1024), "");
}

TEST_F(SimTraceTest, LevelOneRecordsOneLinePerRequestSayingWhatWasAskedAndAnswered) {
  ASSERT_EQ(Control(2, 1).status(), 0);
  ASSERT_EQ(Register({.name = "demo", .mem_size = 0x1000, .ports = {0x300}}), 0);
  Opened opened = Open(kAlice, "demo", 0x40000000);
  ASSERT_EQ(opened.status, 0);
  Call(kAlice, kCodeControl, Words(opened.handle, static_cast<uint32_t>(-5)));
  Call(kAlice, kCodeWritePort, WritePortInput(opened.handle, 0x300, 1, {0xAB}));
  Call(kAlice, kCodeReadPort, ReadPortInput(opened.handle, 0x301, 1));
  Open(kBob, "nope");
  Call(kAlice, kCodeCheckVersion, Word(7));
  Bytes out(4);
  // Goes straight to Serve with a code the driver does not know. Its line gives the code and both
  // sizes and ends in "error 1" instead of a status.
  driver_.Serve(kAlice, 0x85702099, out.data(), 4, 4, out.data());
  char handle[16];
  std::snprintf(handle, sizeof handle, "0x%08x", opened.handle);
  const std::string expected_lines[] = {
      "pid 100 register device \"demo\" mem 0x1000 at 0xd0000000 irq 5 ports 1 0x300 -> 0",
      std::string("pid 100 open device \"demo\" pid 100 -> 0 handle ") + handle + " address 0x40000000",
      std::string("pid 100 control device ") + handle + " value -5 -> 0",
      std::string("pid 100 write port ") + handle + " port 0x0300 width 1 data 0xab -> 0",
      std::string("pid 100 read port ") + handle + " port 0x0301 width 1 -> 18",
      "pid 200 open device \"nope\" pid 200 -> 13",
      "pid 100 check version 0x7 -> 9",
      "pid 100 request 0x85702099 in 4 out 4 -> error 1",
  };
  std::string expected;
  for (const std::string& line : expected_lines) expected += line + "\n";
  EXPECT_EQ(GetAll(), expected);
}

TEST_F(SimTraceTest, RequestsAboutTheTraceAreNotRecorded) {
  ASSERT_EQ(Control(2, 1).status(), 0);
  Level();
  Get(10);
  Get(0, 1);
  EXPECT_EQ(Get(1024), "") << "draining the trace must come to an end";
  Call(kAlice, kCodeCheckVersion, Word(512));
  // The version check above did leave a line, so the empty read shows both that the flush removed
  // it and that the flush was not recorded itself.
  Control(0);
  EXPECT_EQ(Get(1024), "") << "flush leaves nothing";
}

TEST_F(SimTraceTest, DataComesOldestFirstIsRemovedWhenTakenAndKeptWhenPeeked) {
  ASSERT_EQ(Control(2, 1).status(), 0);
  for (int i = 0; i < 3; ++i) Call(kAlice, kCodeCheckVersion, Word(512));
  const std::string line = "pid 100 check version 0x200 -> 0\n";
  EXPECT_EQ(Get(5, 1), line.substr(0, 5)) << "peek";
  EXPECT_EQ(Get(5, 1), line.substr(0, 5)) << "peek again: nothing was removed";
  // A count of 0 removes nothing: the next read still starts at the first byte.
  EXPECT_EQ(Get(0), "");
  EXPECT_EQ(Get(5), line.substr(0, 5));
  // Deliveries ignore line ends. A line is 33 bytes and 5 are gone, so asking for 33 yields the
  // remaining 28 and the first 5 of the second line.
  EXPECT_EQ(Get(static_cast<uint32_t>(line.size())), line.substr(5) + line.substr(0, 5));
  EXPECT_EQ(GetAll(), line.substr(5) + line);
}

TEST_F(SimTraceTest, OneDeliveryCarriesAtMost1024Bytes) {
  ASSERT_EQ(Control(2, 1).status(), 0);
  // 100 lines of 33 bytes make 3300, so the limit on a delivery is what stops it, not a lack of
  // data. Peeking below leaves the same text for each count.
  for (int i = 0; i < 100; ++i) Call(kAlice, kCodeCheckVersion, Word(512));
  for (uint32_t count : {1025u, 5000u, 0xFFFFFFFFu}) {
    Reply r = Call(kAlice, kCodeTraceGetData, Words(1, count));
    EXPECT_EQ(r.word(4), 1024u) << count;
  }
}

TEST_F(SimTraceTest, FlushEmptiesTheTrace) {
  ASSERT_EQ(Control(2, 1).status(), 0);
  Call(kAlice, kCodeCheckVersion, Word(512));
  // The 99 must not become the level, which is checked below.
  ASSERT_EQ(Control(0, 99).status(), 0);
  EXPECT_EQ(Get(1024), "");
  EXPECT_EQ(Level(), 1) << "flush keeps the level";
}

TEST_F(SimTraceTest, LevelTwoAddsTheRequestAndReplyBytes) {
  ASSERT_EQ(Control(2, 2).status(), 0);
  // No device is registered, so the handle is unknown and the status is 13, 0d in the reply. Words
  // appear lowest byte first, hence 01 02 03 04.
  Call(kAlice, kCodeClose, Word(0x04030201));
  EXPECT_EQ(GetAll(),
            "pid 100 close device 0x04030201 -> 13\n"
            "  in  01 02 03 04\n"
            "  out 0d 00 00 00\n");
}

// Many clients at once at level 2, with a trace large enough to keep
// everything they do.
class SimTraceConcurrencyTest : public SimDriverTest {
 protected:
  // Static because it runs as an argument to the base constructor, before this object's members
  // exist.
  static DriverOptions BigTrace() {
    DriverOptions options = Options();
    options.trace_level = 2;
    options.trace_capacity = 8u << 20;
    return options;
  }
  SimTraceConcurrencyTest() : SimDriverTest(BigTrace()) {}

  std::vector<std::string> Lines() {
    std::string text;
    uint8_t buf[4096];
    // A piece may end in the middle of a line, so all the text is joined before it is split.
    while (const uint32_t n = driver_.trace().Get(buf, sizeof buf, /*peek=*/false)) {
      text.append(reinterpret_cast<char*>(buf), n);
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Callers pass "in " with a trailing space to line its bytes up with those of "out".
std::string HexLine(const char* label, const Bytes& bytes) {
  std::string line = std::string("  ") + label;
  char hex[4];
  for (uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, " %02x", b);
    line += hex;
  }
  return line;
}

TEST_F(SimTraceConcurrencyTest, EachRequestsDataLinesFollowItsOwnLineUnderConcurrentClients) {
  constexpr uint32_t kClients = 8;
  constexpr int kRounds = 300;
  for (uint32_t c = 0; c < kClients; ++c) {
    ASSERT_EQ(Register({.name = "dev" + std::to_string(c), .mem_size = 0x1000, .phys_addr = 0x10000 * (c + 1)}), 0);
  }
  // Drops the registration lines, which the loop below would otherwise report as requests no
  // client made.
  driver_.trace().Flush();
  std::vector<std::thread> clients;
  for (uint32_t c = 0; c < kClients; ++c) {
    clients.emplace_back([this, c] {
      const Peer peer{1000 + c, 1000};
      for (int i = 0; i < kRounds; ++i) {
        const Opened opened = Open(peer, "dev" + std::to_string(c));
        Close(peer, opened.handle);
      }
    });
  }
  for (std::thread& client : clients) client.join();

  // Each open (recorded when its grant is answered) is followed by its reply
  // bytes; each close by its handle and its reply bytes.
  const std::vector<std::string> lines = Lines();
  size_t requests = 0, misplaced = 0;
  std::string first_misplaced;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Data lines start with two spaces, so this picks out request lines alone.
    if (lines[i].rfind("pid ", 0) != 0) continue;
    ++requests;
    unsigned pid, handle;
    std::vector<std::string> expected;
    // The suppressed fields do not count, so 2 means pid and handle were both read, which needs
    // "-> 0 handle" to have matched.
    if (std::sscanf(lines[i].c_str(), "pid %u open device \"%*[^\"]\" pid %*u -> 0 handle 0x%x", &pid, &handle) == 2) {
      expected = {HexLine("out", Words(0, handle))};
    } else if (std::sscanf(lines[i].c_str(), "pid %u close device 0x%x -> 0", &pid, &handle) == 2) {
      // sscanf reaches 2 before it compares the final "-> 0", so it is the expected reply bytes, a
      // zero word, that prove the close succeeded.
      expected = {HexLine("in ", Word(handle)), HexLine("out", Word(0))};
    } else {
      ADD_FAILURE() << "a request no client made: " << lines[i];
      continue;
    }
    for (size_t k = 0; k < expected.size(); ++k) {
      const std::string next = i + 1 + k < lines.size() ? lines[i + 1 + k] : "(end)";
      if (next == expected[k]) continue;
      if (misplaced++ == 0) first_misplaced = lines[i] + " followed by \"" + next + "\"";
      // One wrong line is enough; stopping here counts a request at most once.
      break;
    }
  }
  EXPECT_EQ(misplaced, 0u) << "first: " << first_misplaced;
  EXPECT_EQ(requests, 2u * kClients * kRounds);
}

TEST(SimTraceBufferTest, TheOldestWholeLinesGoWhenTheBufferIsFull) {
  Trace trace(/*capacity=*/40, /*level=*/1);
  trace.AddLine("line one 123456");    // 16 bytes
  trace.AddLine("line two 123456");    // 32
  trace.AddLine("line three 12345");   // 49: the first line goes
  // Adding 17 bytes to 32 would exceed 40, so the oldest 16 go and 33 stay.
  EXPECT_EQ(trace.size(), 33u);
  uint8_t buf[64];
  const uint32_t n = trace.Get(buf, sizeof buf, /*peek=*/true);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "line two 123456\nline three 12345\n");
  trace.AddLine(std::string(100, 'x'));  // longer than the whole buffer: cut, alone
  EXPECT_EQ(trace.size(), 40u);
  const uint32_t m = trace.Get(buf, sizeof buf, /*peek=*/false);
  // The cut keeps room for the newline: 39 characters and "\n" fill the 40 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), m), std::string(39, 'x') + "\n");
  EXPECT_EQ(trace.size(), 0u);
}

TEST(SimTraceBufferTest, StaysWithinItsCapacityUnderManyLines) {
  Trace trace(1000, 1);
  for (int i = 0; i < 10000; ++i) {
    trace.AddLine("entry " + std::to_string(i));
    ASSERT_LE(trace.size(), 1000u);
  }
  uint8_t buf[1000];
  const uint32_t n = trace.Get(buf, sizeof buf, false);
  const std::string text(reinterpret_cast<char*>(buf), n);
  // Eviction by bytes instead of whole lines would leave part of an entry at the front.
  EXPECT_EQ(text.rfind("entry ", 0), 0u) << "starts at a line start";
  EXPECT_EQ(text.substr(text.size() - 11), "entry 9999\n") << "keeps the newest";
}

TEST(SimQuoteTextTest, EscapesWhatIsNotPlainText) {
  // The text ends at the first zero byte, so 'q' must not appear although the length of 9 covers
  // it. Quote and backslash become hex escapes too.
  const uint8_t name[9] = {'a', '"', '\\', 0x01, 0xFF, 'z', 0, 'q', 0};
  char out[64];
  QuoteText(name, 9, out, sizeof out);
  EXPECT_STREQ(out, "\"a\\x22\\x5c\\x01\\xffz\"");
  char small[6];
  QuoteText(name, 9, small, sizeof small);
  EXPECT_LT(std::string(small).size(), sizeof small) << "bounded by the destination";
}

}  // namespace
}  // namespace kavri::sim::testing
