// SPDX-License-Identifier: MIT
// The message codec: decoding the seven messages, refusing what is not one
// of them, encoding them at their documented offsets, and random bytes that
// must never be taken for a message wrongly.
#include "transport/messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "protocol/wire_format.h"

namespace kavri::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds messages as rows of 32-bit words and compares them with what the codec reads and writes.
// Tests of client messages go through ParseClientMessage, which adds the check of the sender to
// the decoding, while tests of server messages and offers use Decoded alone. The encoder tests
// compare the bytes in a buffer with the same word rows. A decoded message points into the bytes
// it came from, so these must outlive it.
Bytes Words(std::initializer_list<uint32_t> words, size_t extra = 0) {
  Bytes b;
  for (uint32_t w : words) {
    // The vector grows before each store, and data() is asked for again because growing may move
    // the bytes.
    b.resize(b.size() + 4);
    wire::Store32(b.data() + b.size() - 4, w);
  }
  // Filler behind the words, used as a message's payload or as bytes too many.
  b.resize(b.size() + extra, 0x5A);
  return b;
}

// Turns the codec's success flag into an optional, so that a refused message leaves no half-filled
// fields to look at.
std::optional<Message> Decoded(const uint8_t* data, size_t size) {
  Message message;
  if (!DecodeMessage(data, size, &message)) return std::nullopt;
  return message;
}

// What a server takes from a client: a decoded message of a kind clients send.
std::optional<Message> ParseClientMessage(const uint8_t* data, size_t size) {
  std::optional<Message> message = Decoded(data, size);
  if (message && !SentByClient(message->kind)) return std::nullopt;
  return message;
}

// A request is four words (kind, code, input size, output size) and then the input: here 16 + 4 =
// 20 bytes.
TEST(MessagesTest, ParsesARequestAndItsInput) {
  const Bytes m = Words({1, 0x85702000, 4, 260}, 4);
  auto parsed = ParseClientMessage(m.data(), m.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind, protocol::kRequest);
  EXPECT_EQ(parsed->code, 0x85702000u);
  EXPECT_EQ(parsed->in_size, 4u);
  EXPECT_EQ(parsed->out_size, 260u);
  // Comparing addresses shows that the payload is a view into the message and not a copy.
  EXPECT_EQ(parsed->payload, m.data() + 16);
  EXPECT_EQ(parsed->payload_size, 4u);
}

TEST(MessagesTest, ParsesAMappedAnswer) {
  const Bytes m = Words({3, 0x00010001, 0x40000000});
  auto parsed = ParseClientMessage(m.data(), m.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind, protocol::kMapped);
  EXPECT_EQ(parsed->token, 0x00010001u);
  EXPECT_EQ(parsed->address, 0x40000000u);
}

// The rows cut or lengthen a message by a little, or give it a kind that a client may not send. In
// "request_in_size_wraps", 0xFFFFFFF0 + 16 is 0 in 32 bits, so a sum of that width would make the
// input seem to fit. "request_too_long" is consistent in itself, but its 16 + 8177 = 8193 bytes
// are one over the limit. The reply, grant and revoke rows are well formed and fail only by their
// sender.
TEST(MessagesTest, RefusesMalformedMessages) {
  const struct {
    const char* label;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter_than_a_kind", {1, 0, 0}},
      {"request_header_cut", Words({1, 0x85702000, 4})},
      {"request_input_short", Words({1, 0x85702000, 4, 260}, 3)},
      {"request_input_long", Words({1, 0x85702000, 4, 260}, 5)},
      {"request_in_size_wraps", Words({1, 0x85702000, 0xFFFFFFF0u, 4})},
      {"request_too_long", Words({1, 0x85702000, 8177, 4}, 8177)},
      {"mapped_short", Words({3, 1})},
      {"mapped_long", Words({3, 1, 2}, 1)},
      {"reply_from_a_client", Words({2, 1, 0, 0})},
      {"grant_from_a_client", Words({4, 1, 4096})},
      {"revoke_from_a_client", Words({5, 1})},
      {"kind_zero", Words({0, 0, 0, 0})},
      {"kind_unknown", Words({8, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseClientMessage(c.bytes.data(), c.bytes.size()).has_value()) << c.label;
  }
}

TEST(MessagesTest, AcceptsTheLargestRequest) {
  const Bytes m = Words({1, 0x85702000, 8176, 9999}, 8176);
  // 16 + 8176 = 8192 bytes, exactly the limit. If the limit changes, this stops the test before it
  // checks a size that is no longer the largest.
  ASSERT_EQ(m.size(), protocol::kMaxMessageSize);
  auto parsed = ParseClientMessage(m.data(), m.size());
  ASSERT_TRUE(parsed.has_value()) << "the driver, not the parser, refuses its sizes";
  EXPECT_EQ(parsed->in_size, 8176u);
}

TEST(MessagesTest, RandomBytesParseOnlyAsConsistentMessages) {
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937 rng(424242);
  Bytes buf(protocol::kMaxMessageSize + 64);
  for (int i = 0; i < 200000; ++i) {
    // One pass in ten may draw a size up to 64 bytes over the limit. The others stay within 40
    // bytes, near the lengths of the headers, where a random message has a better chance of being
    // consistent.
    const size_t size = std::uniform_int_distribution<size_t>(0, i % 10 == 0 ? buf.size() : 40)(rng);
    for (size_t j = 0; j < size; ++j) buf[j] = static_cast<uint8_t>(rng());
    // Plausible kinds and sizes now and then, so that both branches are hit.
    if (size >= 4 && i % 3 == 0) wire::Store32(buf.data(), 1 + static_cast<uint32_t>(rng() % 5));
    // Offset 8 is the request's input size. Every sixth pass is also a third one, so the kind was
    // already set to 1 to 5. The added 0 or 1 makes the size right or one too large: for 20 bytes
    // it is 4 or 5.
    if (size >= 16 && i % 6 == 0) wire::Store32(buf.data() + 8, static_cast<uint32_t>(size - 16 + rng() % 2));
    auto parsed = ParseClientMessage(buf.data(), size);
    // A refusal is no failure here, as most random bytes are no message. Only what was accepted is
    // checked.
    if (!parsed) continue;
    ASSERT_LE(size, protocol::kMaxMessageSize);
    if (parsed->kind == protocol::kRequest) {
      ASSERT_EQ(size, 16 + static_cast<size_t>(parsed->in_size));
      ASSERT_EQ(parsed->payload, buf.data() + 16);
    } else {
      // A client sends just two kinds, so what is not a request must be a mapped answer of three
      // words.
      ASSERT_EQ(parsed->kind, protocol::kMapped);
      ASSERT_EQ(size, 12u);
    }
  }
}

TEST(MessagesTest, BuildsServerMessagesAtTheirOffsets) {
  uint8_t buf[32];
  // The filler shows whether the encoder really writes its zero words, which a zeroed buffer would
  // hide.
  std::fill(buf, buf + 32, 0xEE);
  // The result counts the 8 bytes of output that are to follow, 16 + 8 = 24, although only the
  // header is compared. The error 99 is dropped because the call succeeded.
  ASSERT_EQ(EncodeReplyHeader(buf, true, 99, 8), 24u);
  EXPECT_EQ(Bytes(buf, buf + 16), Words({2, 1, 0, 8}));
  // The buffer still holds the reply before, so the output size 8 must be overwritten with 0. The
  // error 87 is kept this time.
  ASSERT_EQ(EncodeReplyHeader(buf, false, 87, 8), 16u) << "a failed call carries no output";
  EXPECT_EQ(Bytes(buf, buf + 16), Words({2, 0, 87, 0}));
  ASSERT_EQ(EncodeGrant(buf, 0x04030201, 0x1000), 12u);
  EXPECT_EQ(Bytes(buf, buf + 12), Words({4, 0x04030201, 0x1000}));
  ASSERT_EQ(EncodeRevoke(buf, 0x04030201), 8u);
  EXPECT_EQ(Bytes(buf, buf + 8), Words({5, 0x04030201}));
}

// Every byte of most arguments differs, so swapped fields or a wrong byte order show up.
// EncodeRequestHeader returns the 16 bytes of the header alone, unlike the reply's encoder, which
// counts the output as well.
TEST(MessagesTest, BuildsClientMessagesAtTheirOffsets) {
  uint8_t buf[16];
  ASSERT_EQ(EncodeRequestHeader(buf, 0x8570202C, 0x0D0C0B0A, 0x11100F0E), 16u);
  EXPECT_EQ(Bytes(buf, buf + 16), Words({1, 0x8570202C, 0x0D0C0B0A, 0x11100F0E}));
  ASSERT_EQ(EncodeMapped(buf, 0x04030201, 0x08070605), 12u);
  EXPECT_EQ(Bytes(buf, buf + 12), Words({3, 0x04030201, 0x08070605}));
}

// Decoded is used directly because ParseClientMessage refuses these kinds. `m` is used again for
// each message, while each message keeps its own bytes.
TEST(MessagesTest, DecodesWhatTheServerSends) {
  const Bytes reply = Words({2, 1, 0, 4}, 4);
  std::optional<Message> m = Decoded(reply.data(), reply.size());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, kReply);
  EXPECT_TRUE(m->ok);
  EXPECT_EQ(m->payload, reply.data() + 16);
  EXPECT_EQ(m->payload_size, 4u);
  const Bytes failed = Words({2, 0, 87, 0});
  m = Decoded(failed.data(), failed.size());
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->ok);
  EXPECT_EQ(m->error, 87u);
  const Bytes grant = Words({4, 0x04030201, 0x1000});
  m = Decoded(grant.data(), grant.size());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, kGrant);
  EXPECT_EQ(m->token, 0x04030201u);
  EXPECT_EQ(m->size, 0x1000u);
  const Bytes revoke = Words({5, 0x04030201});
  m = Decoded(revoke.data(), revoke.size());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, kRevoke);
  EXPECT_EQ(m->token, 0x04030201u);
}

// Sizes must match exactly: a reply that announces 8 bytes is refused with 7 and with 9. The
// success word must be 0 or 1, so 2 is refused rather than taken as true.
TEST(MessagesTest, RefusesMalformedServerMessages) {
  const struct {
    const char* label;
    Bytes bytes;
  } cases[] = {
      {"reply_header_cut", Words({2, 1, 0})},
      {"reply_output_short", Words({2, 1, 0, 8}, 7)},
      {"reply_output_long", Words({2, 1, 0, 8}, 9)},
      {"reply_ok_neither_0_nor_1", Words({2, 2, 0, 0})},
      {"reply_too_long", Words({2, 1, 0, 8177}, 8177)},
      {"grant_short", Words({4, 1})},
      {"grant_long", Words({4, 1, 4096}, 1)},
      {"revoke_short", Words({5}, 3)},
      {"revoke_long", Words({5, 1}, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Decoded(c.bytes.data(), c.bytes.size()).has_value()) << c.label;
  }
}

// The offer of a request slot and its answer, which set a link up before
// any session message.
TEST(MessagesTest, BuildsAndDecodesTheOfferOfASlot) {
  uint8_t buf[8];
  ASSERT_EQ(EncodeOffer(buf, 12288), 8u);
  EXPECT_EQ(Bytes(buf, buf + 8), Words({6, 12288}));
  ASSERT_EQ(EncodeOfferAnswer(buf, true), 8u);
  EXPECT_EQ(Bytes(buf, buf + 8), Words({7, 1}));
  ASSERT_EQ(EncodeOfferAnswer(buf, false), 8u);
  EXPECT_EQ(Bytes(buf, buf + 8), Words({7, 0}));

  const Bytes offer = Words({6, 12288});
  std::optional<Message> m = Decoded(offer.data(), offer.size());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, kOffer);
  EXPECT_EQ(m->size, 12288u);
  EXPECT_FALSE(SentByClient(m->kind)) << "an offer is no session message";
  // Both answers are valid messages. A declined offer decodes with ok false and is not a failure
  // to decode.
  for (uint32_t accepted : {0u, 1u}) {
    const Bytes answer = Words({7, accepted});
    m = Decoded(answer.data(), answer.size());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->kind, kOfferAnswer);
    EXPECT_EQ(m->ok, accepted == 1);
  }

  // Offer and answer are exactly 8 bytes long, so 4, 7 and 9 bytes are refused.
  const struct {
    const char* label;
    Bytes bytes;
  } malformed[] = {
      {"offer_short", Words({6})},
      {"offer_long", Words({6, 12288}, 1)},
      {"answer_short", Words({7}, 3)},
      {"answer_long", Words({7, 1}, 1)},
      {"answer_neither_0_nor_1", Words({7, 2})},
  };
  for (const auto& c : malformed) {
    EXPECT_FALSE(Decoded(c.bytes.data(), c.bytes.size()).has_value()) << c.label;
  }
}

}  // namespace
}  // namespace kavri::protocol
