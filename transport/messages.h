// SPDX-License-Identifier: MIT
// The codec of the seven messages of transport/message_format.h: each is built and
// read here alone, by field offset, for the client, the simulator, their
// tests and the fuzz targets.
#ifndef KAVRIMOD_TRANSPORT_MESSAGES_H_
#define KAVRIMOD_TRANSPORT_MESSAGES_H_

#include <stddef.h>
#include <stdint.h>

#include "transport/message_format.h"

namespace kavri::protocol {

// One decoded message. Only the fields of its kind are set; `payload`
// points into the decoded bytes (a request's input, a reply's output).
struct Message {
  Kind kind = kRequest;
  uint32_t code = 0;      // kRequest
  uint32_t in_size = 0;   // kRequest: payload_size
  uint32_t out_size = 0;  // kRequest
  bool ok = false;        // kReply; kOfferAnswer: accepted
  uint32_t error = 0;     // kReply
  uint32_t token = 0;     // kGrant, kMapped, kRevoke
  uint32_t size = 0;      // kGrant: the window size; kOffer: the slot size
  uint32_t address = 0;   // kMapped
  const uint8_t* payload = nullptr;
  uint32_t payload_size = 0;  // kRequest: in_size; kReply: returned
};

// Decodes the `size` bytes at `data`. Returns false for a protocol error: a
// message shorter than its header, longer than kMaxMessageSize, of an
// unknown kind, of a size its kind does not have (its sizes do not add up),
// or a reply (or offer answer) whose ok is neither 0 nor 1. Sizes are not judged beyond that:
// whether a request's sizes fit kMaxPayload or its code, or a reply's output
// the caller's buffer, is the receiver's to say, as is who may send a kind.
bool DecodeMessage(const uint8_t* data, size_t size, Message* message);

// Each writes one message's header (or the whole of a message without
// payload) to `dest` and returns its size in bytes. A request's input and a
// reply's output follow their header (at dest + kRequestHeaderSize or
// kReplyHeaderSize): a caller writes them there, or sends them as a second
// part. A failed reply carries no output (returned is taken as 0) and a
// successful one no error.
size_t EncodeRequestHeader(uint8_t* dest, uint32_t code, uint32_t in_size, uint32_t out_size);
size_t EncodeReplyHeader(uint8_t* dest, bool ok, uint32_t error, uint32_t returned);
size_t EncodeGrant(uint8_t* dest, uint32_t token, uint32_t size);
size_t EncodeMapped(uint8_t* dest, uint32_t token, uint32_t address);
size_t EncodeRevoke(uint8_t* dest, uint32_t token);
size_t EncodeOffer(uint8_t* dest, uint32_t size);
size_t EncodeOfferAnswer(uint8_t* dest, bool accepted);

// Whether a request's input and output fit kMaxPayload; a server refuses
// larger ones with kErrorInvalidParameter before its driver sees them.
inline bool FitsPayload(const Message& request) {
  return request.in_size <= kMaxPayload && request.out_size <= kMaxPayload;
}

}  // namespace kavri::protocol

#endif  // KAVRIMOD_TRANSPORT_MESSAGES_H_
