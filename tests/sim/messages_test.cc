// The protocol messages: parsing what clients send, building what the server
// sends, and random bytes that must never be taken for a message wrongly.
#include "server/messages.h"

#include <gtest/gtest.h>

#include <random>

#include "request_builders.h"

namespace kavri::sim::testing {
namespace {

// Builds messages as rows of 32-bit words, the kind first, and holds the parser and the writers to
// exact sizes and offsets. A request is four words (kind 1, code, input size, output size)
// followed by exactly the input it announces; a mapped answer is three words (kind 3, token,
// address). Extra bytes made here have the value 0x5A and serve as input or as surplus. The random
// test then checks that whatever the parser accepts keeps these same rules.
Bytes Message(std::initializer_list<uint32_t> words, size_t extra = 0) {
  Bytes b;
  for (uint32_t w : words) {
    Bytes word = Word(w);
    b.insert(b.end(), word.begin(), word.end());
  }
  b.resize(b.size() + extra, 0x5A);
  return b;
}

TEST(SimMessagesTest, ParsesARequestAndItsInput) {
  const Bytes m = Message({1, 0x85702000, 4, 260}, 4);
  auto parsed = ParseClientMessage(m.data(), m.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind, protocol::kRequest);
  EXPECT_EQ(parsed->code, 0x85702000u);
  EXPECT_EQ(parsed->in_size, 4u);
  EXPECT_EQ(parsed->out_size, 260u);
  // The parsed input points into the message and is no copy, so the message must outlive it.
  EXPECT_EQ(parsed->in, m.data() + 16);
}

TEST(SimMessagesTest, ParsesAMappedAnswer) {
  const Bytes m = Message({3, 0x00010001, 0x40000000});
  auto parsed = ParseClientMessage(m.data(), m.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind, protocol::kMapped);
  EXPECT_EQ(parsed->token, 0x00010001u);
  EXPECT_EQ(parsed->address, 0x40000000u);
}

TEST(SimMessagesTest, RefusesMalformedMessages) {
  const struct {
    const char* label;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter_than_a_kind", {1, 0, 0}},
      {"request_header_cut", Message({1, 0x85702000, 4})},
      {"request_input_short", Message({1, 0x85702000, 4, 260}, 3)},
      {"request_input_long", Message({1, 0x85702000, 4, 260}, 5)},
      {"request_in_size_wraps", Message({1, 0x85702000, 0xFFFFFFF0u, 4})},
      {"request_too_long", Message({1, 0x85702000, 8177, 4}, 8177)},
      {"mapped_short", Message({3, 1})},
      {"mapped_long", Message({3, 1, 2}, 1)},
      {"reply_from_a_client", Message({2, 1, 0, 0})},
      {"grant_from_a_client", Message({4, 1, 4096})},
      {"revoke_from_a_client", Message({5, 1})},
      {"kind_zero", Message({0, 0, 0, 0})},
      {"kind_unknown", Message({6, 0, 0, 0})},
  };
  // Some rows sit right on a limit. An input size of 0xFFFFFFF0 plus the 16-byte header is 0 in 32
  // bits, so a sum of that width would look small enough. An input of 8177 bytes makes a message
  // of 8193, one over the maximum. Kinds 2, 4 and 5 are well formed but belong to the server.
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseClientMessage(c.bytes.data(), c.bytes.size()).has_value()) << c.label;
  }
}

TEST(SimMessagesTest, AcceptsTheLargestRequest) {
  // 16 + 8176 = 8192 bytes, exactly the maximum. The output size 9999 is passed on unjudged.
  const Bytes m = Message({1, 0x85702000, 8176, 9999}, 8176);
  ASSERT_EQ(m.size(), protocol::kMaxMessageSize);
  auto parsed = ParseClientMessage(m.data(), m.size());
  ASSERT_TRUE(parsed.has_value()) << "the driver, not the parser, refuses its sizes";
  EXPECT_EQ(parsed->in_size, 8176u);
}

TEST(SimMessagesTest, RandomBytesParseOnlyAsConsistentMessages) {
  std::mt19937 rng(424242);
  // The 64 bytes beyond the maximum let sizes occur that the parser must refuse for length alone.
  Bytes buf(protocol::kMaxMessageSize + 64);
  for (int i = 0; i < 200000; ++i) {
    // One round in ten draws from the whole range; the others stay at 40 bytes or less, near the
    // 12 and 16 bytes where the layouts end.
    const size_t size = std::uniform_int_distribution<size_t>(0, i % 10 == 0 ? buf.size() : 40)(rng);
    for (size_t j = 0; j < size; ++j) buf[j] = static_cast<uint8_t>(rng());
    // Plausible kinds and sizes now and then, so that both branches are hit.
    if (size >= 4 && i % 3 == 0) wire::Store32(buf.data(), 1 + static_cast<uint32_t>(rng() % 5));
    // Sets the input size to the true one or one too many, so a near miss is tried as often as a
    // match. Every sixth round is also a third one, so the kind is already 1 to 5.
    if (size >= 16 && i % 6 == 0) wire::Store32(buf.data() + 8, static_cast<uint32_t>(size - 16 + rng() % 2));
    auto parsed = ParseClientMessage(buf.data(), size);
    if (!parsed) continue;
    ASSERT_LE(size, protocol::kMaxMessageSize);
    if (parsed->kind == protocol::kRequest) {
      // The cast makes the sum in size_t, so a huge in_size cannot wrap to a match where size_t
      // has 64 bits.
      ASSERT_EQ(size, 16 + static_cast<size_t>(parsed->in_size));
      ASSERT_EQ(parsed->in, buf.data() + 16);
    } else {
      ASSERT_EQ(parsed->kind, protocol::kMapped);
      ASSERT_EQ(size, 12u);
    }
  }
}

TEST(SimMessagesTest, BuildsServerMessagesAtTheirOffsets) {
  uint8_t buf[32];
  std::fill(buf, buf + 32, 0xEE);
  // Returns the 16-byte header plus the 8 output bytes that are to follow. The error 99 is not
  // sent for a successful call: the third word is 0.
  ASSERT_EQ(WriteReplyHeader(buf, true, 99, 8), 24u);
  EXPECT_EQ(Bytes(buf, buf + 16), Message({2, 1, 0, 8}));
  ASSERT_EQ(WriteReplyHeader(buf, false, 87, 8), 16u) << "a failed call carries no output";
  EXPECT_EQ(Bytes(buf, buf + 16), Message({2, 0, 87, 0}));
  // The later messages overwrite the start of the same buffer, so each comparison covers just the
  // length its writer returned.
  ASSERT_EQ(WriteGrant(buf, 0x04030201, 0x1000), 12u);
  EXPECT_EQ(Bytes(buf, buf + 12), Message({4, 0x04030201, 0x1000}));
  ASSERT_EQ(WriteRevoke(buf, 0x04030201), 8u);
  EXPECT_EQ(Bytes(buf, buf + 8), Message({5, 0x04030201}));
}

}  // namespace
}  // namespace kavri::sim::testing
