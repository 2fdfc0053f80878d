// SPDX-License-Identifier: MIT
// Request codes, fixed sizes and the check version request.
#include <algorithm>
#include <cstring>

#include "driver_fixture.h"
#include "kavrimod.h"

namespace kavri::sim::testing {
namespace {

// Checks how the driver tells a failed call from a completed one. An unknown code or a wrong size
// fails the call: ok is false, error holds 1 or 87 and the output stays as it was. A completed
// call has ok set and fills its whole output, whose first four bytes are a status that may itself
// be an error. Requests run through the fixture's Call, or straight through driver_.Serve and
// driver_.Decline where a test needs its own sizes or a marked buffer. Snapshots taken before and
// after show whether the table changed.
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorInvalidParameter = 87;

TEST_F(SimDriverTest, EveryCodeWithItsSizesSucceedsWithTheWholeOutput) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    // The all-zero input has the right size but need not name a device or handle, so the test
    // looks at ok and the returned size, not at the status in the reply.
    Reply reply = Call(kAlice, shape.code, Bytes(shape.in_size, 0));
    EXPECT_TRUE(reply.outcome.ok);
    EXPECT_EQ(reply.outcome.returned, shape.out_size);
    EXPECT_FALSE(reply.outcome.grant.has_value());
  }
}

TEST_F(SimDriverTest, UnknownCodesFailTheCallWithInvalidFunction) {
  const uint32_t codes[] = {0x85701FFC, 0x8570203C, 0x85702001, 0x85702002, 0x85706000, 0x85712000, 0, 0xFFFFFFFF};
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    Bytes out(16, 0xEE);
    // Both sizes are 4 while the buffer has 16 marked bytes, so a write inside or beyond the
    // stated output would show.
    Outcome outcome = driver_.Serve(kAlice, code, Bytes(4, 0).data(), 4, 4, out.data());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, kErrorInvalidFunction);
    EXPECT_EQ(out, Bytes(16, 0xEE)) << "the output is not touched";
  }
}

// A register request of the wrong size must not register anything, and no
// output byte is written.
TEST_F(SimDriverTest, WrongSizesFailTheCallWithInvalidParameterAndChangeNothing) {
  ASSERT_EQ(Register({.name = "keep", .ports = {0x300}}), 0);
  const Bytes before = Snapshot();
  for (const Shape& shape : kShapes) {
    // The two arrays are read in pairs: input one short, input one long, input empty, and last a
    // right input with an output one byte short.
    const uint32_t in_sizes[] = {shape.in_size - 1, shape.in_size + 1, 0, shape.in_size};
    const uint32_t out_sizes[] = {shape.out_size, shape.out_size, shape.out_size, shape.out_size - 1};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string(shape.name) + " in " + std::to_string(in_sizes[i]) + " out " +
                   std::to_string(out_sizes[i]));
      DeviceFields fields{.name = "new", .phys_addr = 0x1000};
      Bytes in = shape.code == kCodeRegister ? RegisterInput(fields) : Bytes(shape.in_size, 0);
      // One spare byte keeps the in_size + 1 case within the buffer.
      in.resize(shape.in_size + 1, 0);
      Bytes out(shape.out_size + 1, 0xEE);
      Outcome outcome = driver_.Serve(kAlice, shape.code, in.data(), in_sizes[i], out_sizes[i], out.data());
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.error, kErrorInvalidParameter);
      EXPECT_EQ(out, Bytes(shape.out_size + 1, 0xEE));
    }
  }
  EXPECT_EQ(Snapshot(), before);
}

// The reply to a request whose connection the server could not take on.
TEST_F(SimDriverTest, ADeclinedRequestGetsStatus11AndZerosAndChangesNothing) {
  ASSERT_EQ(Register({.name = "keep", .ports = {0x300}}), 0);
  const Bytes before = Snapshot();
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    DeviceFields fields{.name = "new", .phys_addr = 0x1000};
    Bytes in = shape.code == kCodeRegister  ? RegisterInput(fields)
               : shape.code == kCodeOpen    ? OpenInput("keep", kAlice.pid)
               : shape.code == kCodeDiscard ? NameInput("keep")
                                            : Bytes(shape.in_size, 0);
    Bytes out(shape.out_size + 1, 0xEE);
    Outcome outcome = driver_.Decline(kAlice, shape.code, shape.in_size, shape.out_size, out.data());
    // Declining is a completed call: the refusal travels as a status in the output, not as an
    // error of the call.
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.returned, shape.out_size);
    EXPECT_FALSE(outcome.grant.has_value());
    EXPECT_TRUE(outcome.revokes.empty());
    EXPECT_EQ(wire::LoadS32(out.data()), KAVRI_STATUS_NOT_ENOUGH_MEMORY);
    // The range skips the 4 status bytes and the extra byte at the end, which must keep its 0xEE.
    EXPECT_TRUE(std::all_of(out.begin() + 4, out.end() - 1, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(out.back(), 0xEE) << "nothing past the output";
  }
  EXPECT_EQ(Snapshot(), before);
  const struct {
    const char* label;
    uint32_t code, in_size, out_size, error;
  } refused[] = {
      {"unknown_code", 0x8570203C, 4, 4, kErrorInvalidFunction},
      {"in_size", kCodeCheckVersion, 5, 260, kErrorInvalidParameter},
      {"out_size", kCodeSnapshot, 4, 1877, kErrorInvalidParameter},
  };
  // A declined request still has its code and sizes checked. CheckVersion, for example, takes 4
  // bytes in, so 5 fails with 87 instead of getting a status.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    Bytes out(c.out_size, 0xEE);
    Outcome outcome = driver_.Decline(kAlice, c.code, c.in_size, c.out_size, out.data());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(out, Bytes(c.out_size, 0xEE));
  }
}

TEST_F(SimDriverTest, CheckVersionAcceptsOnlyLibraryVersion512) {
  const struct {
    uint32_t version;
    int32_t status;
  } cases[] = {{512, 0}, {0, 9}, {256, 9}, {511, 9}, {513, 9}, {0x02000000, 9}, {0xFFFFFFFF, 9}};
  // The version must be equal, not merely high enough: 511 and 513 both get 9. So does 0x02000000,
  // which has 0x0200 in its upper half.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Reply reply = Call(kAlice, kCodeCheckVersion, Word(c.version));
    EXPECT_EQ(reply.status(), c.status);
    // The text, zero-terminated, in the 256 bytes after the status, with
    // either status.
    const char* text = reinterpret_cast<const char*>(reply.out.data() + 4);
    const size_t length = strnlen(text, 256);
    // strnlen returns 256 when it finds no zero, so a smaller length proves that the text is
    // terminated within its field.
    ASSERT_LT(length, 256u);
    EXPECT_EQ(std::string(text, length), "kavrimod-sim " KAVRI_SIM_VERSION " (Kavrimod driver simulator)");
    // Starts at the terminator and runs to the end of the reply, 4 + 256 = 260.
    for (size_t i = 4 + length; i < 260; ++i) ASSERT_EQ(reply.out[i], 0) << i;
  }
}

TEST_F(SimDriverTest, RepliesCarryNoBytesOfEarlierReplies) {
  ASSERT_EQ(Register({.name = "dev", .ports = {0x300, 0x301, 0x302, 0x303}}), 0);
  Opened opened = Open(kAlice, "dev");
  ASSERT_EQ(Call(kAlice, kCodeWritePort, WritePortInput(opened.handle, 0x300, 4, {1, 2, 3, 4})).status(), 0);
  // Reads one byte back after four were written. The reply has room for four, so 2, 3 and 4 would
  // appear here if old data leaked. Call fills the buffer with 0xEE, so the three zeros must come
  // from the driver.
  Reply read = Call(kAlice, kCodeReadPort, ReadPortInput(opened.handle, 0x300, 1));
  EXPECT_EQ(read.status(), 0);
  EXPECT_EQ(Bytes(read.out.begin() + 4, read.out.end()), (Bytes{1, 0, 0, 0}));
}

}  // namespace
}  // namespace kavri::sim::testing
