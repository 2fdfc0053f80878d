// The messages of the platform-layer protocol (transport/protocol.h), parsed
// and built by field offset.
#ifndef KAVRIMOD_SIM_SERVER_MESSAGES_H_
#define KAVRIMOD_SIM_SERVER_MESSAGES_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "transport/protocol.h"

namespace kavri::sim {

// A message a client may send. For a request, `in` points into the parsed
// bytes.
struct ClientMessage {
  protocol::Kind kind = protocol::kRequest;
  // kRequest
  uint32_t code = 0;
  uint32_t in_size = 0;
  uint32_t out_size = 0;
  const uint8_t* in = nullptr;
  // kMapped
  uint32_t token = 0;
  uint32_t address = 0;
};

// Parses one received message. Returns nothing for a protocol error: a
// message shorter than its header, longer than kMaxMessageSize, of a kind a
// client does not send, or whose sizes do not add up. A request's in_size
// and out_size are not judged here beyond that (the driver refuses sizes
// that do not fit the code).
std::optional<ClientMessage> ParseClientMessage(const uint8_t* data, size_t size);

// Whether a request's input and output fit kMaxPayload; the server refuses
// larger ones with ERROR_INVALID_PARAMETER before the driver sees them.
inline bool FitsPayload(const ClientMessage& request) {
  return request.in_size <= protocol::kMaxPayload && request.out_size <= protocol::kMaxPayload;
}

// Each writes one message to `dest` and returns its size. `dest` has room
// for kReplyHeaderSize + returned bytes (reply), kGrantSize or kRevokeSize.
// The reply's output bytes are expected at dest + kReplyHeaderSize already;
// a failed call carries none.
size_t WriteReplyHeader(uint8_t* dest, bool ok, uint32_t error, uint32_t returned);
size_t WriteGrant(uint8_t* dest, uint32_t token, uint32_t size);
size_t WriteRevoke(uint8_t* dest, uint32_t token);

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_MESSAGES_H_
