// SPDX-License-Identifier: MIT
#include "transport/messages.h"

#include "protocol/wire_format.h"

namespace kavri::protocol {

using wire::Load32;
using wire::Store32;

// Converts protocol messages between bytes and fields, each field being a 32-bit word at a fixed
// offset and the first word naming the kind. DecodeMessage picks the layout by that word and holds
// the size to it; the encoders write the same offsets and return a size. Nothing is kept between
// calls. A decoded payload points into the input, so those bytes must outlive the Message, and the
// encoders rely on the caller for enough room at dest.
bool DecodeMessage(const uint8_t* data, size_t size, Message* message) {
  // The kind alone takes four bytes, so this must come before the first Load32.
  if (size < 4 || size > kMaxMessageSize) return false;
  *message = Message();
  switch (Load32(data)) {
    case kRequest:
      // This check comes first because the loads below read the full header and the later
      // subtraction would wrap on a shorter message.
      if (size < kRequestHeaderSize) return false;
      message->kind = kRequest;
      message->code = Load32(data + 4);
      message->in_size = Load32(data + 8);
      message->out_size = Load32(data + 12);
      // Subtracting from the known size avoids the overflow that adding to a received in_size
      // could cause. A message of 20 bytes must state an in_size of 4.
      if (size - kRequestHeaderSize != message->in_size) return false;
      message->payload = data + kRequestHeaderSize;
      message->payload_size = message->in_size;
      return true;
    case kReply: {
      if (size < kReplyHeaderSize) return false;
      const uint32_t ok = Load32(data + 4);
      message->kind = kReply;
      message->ok = ok == 1;
      message->error = Load32(data + 8);
      message->payload_size = Load32(data + 12);
      message->payload = data + kReplyHeaderSize;
      // The fields are already filled in when this fails, so a caller must not use them after
      // false. An ok word of 2, for example, leaves message->ok false and is refused here.
      return ok <= 1 && size - kReplyHeaderSize == message->payload_size;
    }
    case kMapped:
      // Fixed-size kinds need the exact size, so extra bytes at the end are refused too.
      if (size != kMappedSize) return false;
      message->kind = kMapped;
      message->token = Load32(data + 4);
      message->address = Load32(data + 8);
      return true;
    case kGrant:
      if (size != kGrantSize) return false;
      message->kind = kGrant;
      message->token = Load32(data + 4);
      message->size = Load32(data + 8);
      return true;
    case kRevoke:
      if (size != kRevokeSize) return false;
      message->kind = kRevoke;
      message->token = Load32(data + 4);
      return true;
    case kOffer:
      if (size != kOfferSize) return false;
      message->kind = kOffer;
      message->size = Load32(data + 4);
      return true;
    case kOfferAnswer: {
      if (size != kOfferAnswerSize) return false;
      const uint32_t accepted = Load32(data + 4);
      message->kind = kOfferAnswer;
      message->ok = accepted == 1;
      return accepted <= 1;
    }
    default:
      return false;
  }
}

size_t EncodeRequestHeader(uint8_t* dest, uint32_t code, uint32_t in_size, uint32_t out_size) {
  Store32(dest, kRequest);
  Store32(dest + 4, code);
  Store32(dest + 8, in_size);
  Store32(dest + 12, out_size);
  // Counts the header alone; the caller adds in_size for the whole message, unlike with
  // EncodeReplyHeader.
  return kRequestHeaderSize;
}

size_t EncodeReplyHeader(uint8_t* dest, bool ok, uint32_t error, uint32_t returned) {
  // This has to precede both uses of returned: a failure given 12 stores 0 and yields 16.
  if (!ok) returned = 0;
  Store32(dest, kReply);
  Store32(dest + 4, ok ? 1 : 0);
  Store32(dest + 8, ok ? 0 : error);
  Store32(dest + 12, returned);
  // Includes output that is not written here: with returned at 8 the result is 24, of which 16
  // bytes are filled in.
  return kReplyHeaderSize + returned;
}

size_t EncodeGrant(uint8_t* dest, uint32_t token, uint32_t size) {
  Store32(dest, kGrant);
  Store32(dest + 4, token);
  Store32(dest + 8, size);
  return kGrantSize;
}

size_t EncodeMapped(uint8_t* dest, uint32_t token, uint32_t address) {
  Store32(dest, kMapped);
  Store32(dest + 4, token);
  Store32(dest + 8, address);
  return kMappedSize;
}

size_t EncodeRevoke(uint8_t* dest, uint32_t token) {
  Store32(dest, kRevoke);
  Store32(dest + 4, token);
  return kRevokeSize;
}

size_t EncodeOffer(uint8_t* dest, uint32_t size) {
  Store32(dest, kOffer);
  Store32(dest + 4, size);
  return kOfferSize;
}

size_t EncodeOfferAnswer(uint8_t* dest, bool accepted) {
  Store32(dest, kOfferAnswer);
  // Exactly 1 or 0, the two values DecodeMessage accepts.
  Store32(dest + 4, accepted ? 1 : 0);
  return kOfferAnswerSize;
}

}  // namespace kavri::protocol
