/*
 * Translates between raw protocol bytes and fields, as 32-bit words at fixed offsets with the kind
 * first. Parsing checks a message's length before reading the fields that depend on it; writing
 * leaves the room in `dest` to the caller.
 */
#include "server/messages.h"

#include "transport/wire_format.h"

namespace kavri::sim {

using wire::Load32;
using wire::Store32;

std::optional<ClientMessage> ParseClientMessage(const uint8_t* data, size_t size) {
  if (size < 4 || size > protocol::kMaxMessageSize) return std::nullopt;
  ClientMessage message;
  switch (Load32(data)) {
    case protocol::kRequest:
      if (size < protocol::kRequestHeaderSize) return std::nullopt;
      message.kind = protocol::kRequest;
      message.code = Load32(data + 4);
      message.in_size = Load32(data + 8);
      message.out_size = Load32(data + 12);
      // Subtracting from the checked size cannot wrap, whereas adding the header to a client's
      // in_size near 2^32 could.
      if (size - protocol::kRequestHeaderSize != message.in_size) return std::nullopt;
      // Not a copy: the received bytes must stay unchanged while the message is in use.
      message.in = data + protocol::kRequestHeaderSize;
      return message;
    case protocol::kMapped:
      if (size != protocol::kMappedSize) return std::nullopt;
      message.kind = protocol::kMapped;
      message.token = Load32(data + 4);
      message.address = Load32(data + 8);
      return message;
    default:
      return std::nullopt;
  }
}

size_t WriteReplyHeader(uint8_t* dest, bool ok, uint32_t error, uint32_t returned) {
  // Cleared before the size is computed, so a failed call is sent as a header alone.
  if (!ok) returned = 0;
  Store32(dest, protocol::kReply);
  Store32(dest + 4, ok ? 1 : 0);
  Store32(dest + 8, ok ? 0 : error);
  Store32(dest + 12, returned);
  return protocol::kReplyHeaderSize + returned;
}

size_t WriteGrant(uint8_t* dest, uint32_t token, uint32_t size) {
  Store32(dest, protocol::kGrant);
  Store32(dest + 4, token);
  Store32(dest + 8, size);
  return protocol::kGrantSize;
}

size_t WriteRevoke(uint8_t* dest, uint32_t token) {
  Store32(dest, protocol::kRevoke);
  Store32(dest + 4, token);
  return protocol::kRevokeSize;
}

}  // namespace kavri::sim
