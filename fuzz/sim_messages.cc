// SPDX-License-Identifier: MIT
// The message codec (transport/messages.h) on any bytes, in a buffer of
// exactly their size: it reads nothing outside them, and it takes a message
// for one of its kinds exactly when transport/message_format.h says it is one,
// with the fields at their documented offsets; the simulator takes only
// requests and kMapped answers from a client. The same bytes then give the
// fields of every message the encoders build, which must come out in their
// documented layouts and sizes.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "transport/messages.h"
#include "transport/message_format.h"
#include "protocol/wire_format.h"

namespace {

using kavri::wire::Load32;
namespace protocol = kavri::protocol;

// Works out from the raw bytes alone which kind of message, if any, they form, then compares that
// with the decoder's verdict and fields. The expected side uses literal offsets and sizes, so
// changing a layout means changing this function too.
void CheckParse(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);  // exactly `size` bytes on the heap
  protocol::Message decoded;
  const bool taken = protocol::DecodeMessage(bytes.data(), size, &decoded);
  // Null when the decoder refuses, so the blocks below may use it only under a flag that implies
  // the message was taken.
  const protocol::Message* message = taken ? &decoded : nullptr;

  const bool framed = size >= 4 && size <= protocol::kMaxMessageSize;
  // Fewer than four bytes hold no kind. The 0 is only a filler, since `framed` is false for such
  // input and keeps every flag false.
  const uint32_t kind = size >= 4 ? Load32(data) : 0;
  // The size test must come first: it keeps the load at offset 8 inside the data and `size - 16`
  // from wrapping around. The length must match exactly: 20 bytes with an input size of 4 are a
  // request, with 3 or 5 they are not.
  const bool request = framed && kind == protocol::kRequest && size >= 16 && size - 16 == Load32(data + 8);
  const bool mapped = framed && kind == protocol::kMapped && size == 12;
  // A reply has its payload length at offset 12, where a request has its output size. The ok word
  // may only be 0 or 1, but a failed reply that carries output still counts as well formed.
  const bool reply =
      framed && kind == protocol::kReply && size >= 16 && Load32(data + 4) <= 1 && size - 16 == Load32(data + 12);
  const bool grant = framed && kind == protocol::kGrant && size == 12;
  const bool revoke = framed && kind == protocol::kRevoke && size == 8;
  const bool offer = framed && kind == protocol::kOffer && size == 8;
  const bool offer_answer = framed && kind == protocol::kOfferAnswer && size == 8 && Load32(data + 4) <= 1;
  // Once this holds, any flag that is true means `message` is not null, which the blocks below
  // depend on.
  KAVRI_FUZZ_CHECK_EQ(taken, request || mapped || reply || grant || revoke || offer || offer_answer,
                      "a message is taken exactly when it is well formed");
  // `taken` is tested first because `message` is null after a refusal.
  KAVRI_FUZZ_CHECK_EQ(taken && protocol::SentByClient(message->kind), request || mapped,
                      "a client sends requests and kMapped answers only");
  if (request) {
    KAVRI_FUZZ_CHECK(message->kind == protocol::kRequest, "a request is a request");
    KAVRI_FUZZ_CHECK_EQ(message->code, Load32(data + 4), "the request's code");
    KAVRI_FUZZ_CHECK_EQ(message->in_size, Load32(data + 8), "the request's input size");
    // Any value is accepted here, since no condition on a request limits its output size.
    KAVRI_FUZZ_CHECK_EQ(message->out_size, Load32(data + 12), "the request's output size");
    // The payload is a pointer into `bytes`, not a copy, so it is compared with that buffer and
    // not with `data`.
    KAVRI_FUZZ_CHECK(message->payload == bytes.data() + 16 && message->payload_size == message->in_size,
                     "the input follows the header in the received bytes");
  }
  if (mapped) {
    KAVRI_FUZZ_CHECK(message->kind == protocol::kMapped, "a kMapped is a kMapped");
    KAVRI_FUZZ_CHECK_EQ(message->token, Load32(data + 4), "the answer's token");
    KAVRI_FUZZ_CHECK_EQ(message->address, Load32(data + 8), "the answer's address");
  }
  if (reply) {
    KAVRI_FUZZ_CHECK(message->kind == protocol::kReply, "a reply is a reply");
    KAVRI_FUZZ_CHECK_EQ(message->ok, Load32(data + 4) == 1, "the reply's ok");
    // The error word is reported as received, even when the ok word is 1.
    KAVRI_FUZZ_CHECK_EQ(message->error, Load32(data + 8), "the reply's error");
    KAVRI_FUZZ_CHECK(message->payload == bytes.data() + 16 && message->payload_size == Load32(data + 12),
                     "the output follows the header in the received bytes");
  }
  if (grant || revoke) {
    KAVRI_FUZZ_CHECK(message->kind == kind, "a grant or revoke is what it says");
    KAVRI_FUZZ_CHECK_EQ(message->token, Load32(data + 4), "the token");
    // Only a grant has a third word; a revoke is 8 bytes long, so this load would run past its
    // end.
    if (grant) KAVRI_FUZZ_CHECK_EQ(message->size, Load32(data + 8), "the grant's size");
  }
  if (offer) {
    KAVRI_FUZZ_CHECK(message->kind == protocol::kOffer, "an offer is an offer");
    KAVRI_FUZZ_CHECK_EQ(message->size, Load32(data + 4), "the offered slot's size");
  }
  if (offer_answer) {
    KAVRI_FUZZ_CHECK(message->kind == protocol::kOfferAnswer, "an offer's answer is one");
    KAVRI_FUZZ_CHECK_EQ(message->ok, Load32(data + 4) == 1, "the answer's accepted");
  }
}

// Takes five values from the front of the input, 17 bytes in all, and reuses them as the fields of
// every message. The names fit the reply and the grant; elsewhere they are just arbitrary numbers.
void CheckBuilders(const uint8_t* data, size_t size) {
  kavri::fuzz::ByteReader fields(data, size);
  const bool ok = (fields.U8() & 1) != 0;
  const uint32_t error = fields.U32();
  // The modulo bounds the buffer allocated below, and the + 1 keeps the largest payload itself
  // reachable.
  const uint32_t returned = fields.U32() % (protocol::kMaxPayload + 1);
  const uint32_t token = fields.U32();
  const uint32_t window_size = fields.U32();

  // Room for exactly what the message needs: the output bytes of a
  // successful reply, none for a failed one.
  std::vector<uint8_t> reply(protocol::kReplyHeaderSize + (ok ? returned : 0), 0xA5);
  // The error and the count are passed whatever `ok` is, so the encoder has to drop the one that
  // does not apply. With ok false, error 5 and returned 10, the words after the kind must be 0, 5
  // and 0, and the size that of the header alone.
  const size_t reply_size = protocol::EncodeReplyHeader(reply.data(), ok, error, returned);
  KAVRI_FUZZ_CHECK_EQ(reply_size, reply.size(), "a reply is its header and its output");
  KAVRI_FUZZ_CHECK_EQ(Load32(reply.data()), uint32_t{protocol::kReply}, "reply kind");
  KAVRI_FUZZ_CHECK_EQ(Load32(reply.data() + 4), ok ? 1u : 0u, "reply ok");
  KAVRI_FUZZ_CHECK_EQ(Load32(reply.data() + 8), ok ? 0u : error, "reply error");
  KAVRI_FUZZ_CHECK_EQ(Load32(reply.data() + 12), ok ? returned : 0u, "reply returned");
  // Does not run for a failed reply, whose buffer ends with the header.
  for (size_t i = protocol::kReplyHeaderSize; i < reply.size(); ++i) {
    KAVRI_FUZZ_CHECK_EQ(reply[i], 0xA5, "the reply header leaves the output as it was");
  }

  std::vector<uint8_t> grant(protocol::kGrantSize);
  KAVRI_FUZZ_CHECK_EQ(protocol::EncodeGrant(grant.data(), token, window_size), size_t{protocol::kGrantSize},
                      "grant size");
  KAVRI_FUZZ_CHECK(Load32(grant.data()) == protocol::kGrant && Load32(grant.data() + 4) == token &&
                       Load32(grant.data() + 8) == window_size,
                   "a grant's fields");

  std::vector<uint8_t> revoke(protocol::kRevokeSize);
  KAVRI_FUZZ_CHECK_EQ(protocol::EncodeRevoke(revoke.data(), token), size_t{protocol::kRevokeSize}, "revoke size");
  KAVRI_FUZZ_CHECK(Load32(revoke.data()) == protocol::kRevoke && Load32(revoke.data() + 4) == token,
                   "a revoke's fields");

  std::vector<uint8_t> request(protocol::kRequestHeaderSize);
  // Here `token` serves as the code, `error` as the input size and `window_size` as the output
  // size. Unlike the reply's, the returned size counts the header only, whatever input size it
  // announces.
  KAVRI_FUZZ_CHECK_EQ(protocol::EncodeRequestHeader(request.data(), token, error, window_size),
                      size_t{protocol::kRequestHeaderSize}, "request header size");
  KAVRI_FUZZ_CHECK(Load32(request.data()) == protocol::kRequest && Load32(request.data() + 4) == token &&
                       Load32(request.data() + 8) == error && Load32(request.data() + 12) == window_size,
                   "a request header's fields");

  std::vector<uint8_t> mapped(protocol::kMappedSize);
  // `window_size` stands in for the client's address.
  KAVRI_FUZZ_CHECK_EQ(protocol::EncodeMapped(mapped.data(), token, window_size), size_t{protocol::kMappedSize},
                      "kMapped size");
  KAVRI_FUZZ_CHECK(Load32(mapped.data()) == protocol::kMapped && Load32(mapped.data() + 4) == token &&
                       Load32(mapped.data() + 8) == window_size,
                   "a kMapped's fields");

  std::vector<uint8_t> offer(protocol::kOfferSize);
  KAVRI_FUZZ_CHECK_EQ(protocol::EncodeOffer(offer.data(), window_size), size_t{protocol::kOfferSize}, "offer size");
  KAVRI_FUZZ_CHECK(Load32(offer.data()) == protocol::kOffer && Load32(offer.data() + 4) == window_size,
                   "an offer's fields");

  std::vector<uint8_t> answer(protocol::kOfferAnswerSize);
  KAVRI_FUZZ_CHECK_EQ(protocol::EncodeOfferAnswer(answer.data(), ok), size_t{protocol::kOfferAnswerSize},
                      "offer answer size");
  KAVRI_FUZZ_CHECK(Load32(answer.data()) == protocol::kOfferAnswer && Load32(answer.data() + 4) == (ok ? 1u : 0u),
                   "an offer answer's fields");
}

}  // namespace

// Both checks start from the first byte, so the bytes decoded as a message also supply the
// encoders' fields.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckParse(data, size);
  CheckBuilders(data, size);
  return 0;
}
