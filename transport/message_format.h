// SPDX-License-Identifier: MIT
// The protocol between the platform layer (in a client process) and the
// driver simulator: how one DeviceIoControl travels, and how a device's
// memory window is handed to a process.
//
// Transport: an AF_UNIX SOCK_SEQPACKET connection to an endpoint in the
// device directory, so every message keeps its boundaries. Every field is
// little-endian at the offset named here; transport/messages.h is the one
// codec of these messages, transport/descriptor_passing.h the one place
// descriptors are passed, and protocol/requests.h the table of the
// requests a kRequest carries. A message that is shorter than its
// header, longer than kMaxMessageSize, of an unknown kind, or whose sizes do
// not add up is a protocol error: the receiver closes the connection.
//
// One request, as the client sees it:
//   client -> server  kRequest
//   server -> client  zero or more of: kGrant (each answered by kMapped)
//                                       kRevoke (no answer)
//   server -> client  kReply
// A client sends its next request only after the reply to the last one.
//
// A client process holds one connection per thread that sends (and per
// driver handle), all at once; the server knows the process by the peer's
// pid (SO_PEERCRED) and learns that it is gone from the process itself (a
// pidfd of it, transport/process_descriptor.h), not from its connections: a connection that ends is not the
// end of its process.
//
// The request slot: a client may make the first message of a fresh
// connection a kOffer of a shared-memory slot (transport/request_slot.h).
// The server answers kOfferAnswer: when it accepts, every later request and
// every reply travels in the slot, and only grants, revokes, kMapped and the
// rest of a request that needed them travel on the socket; when it declines
// (it serves the socket transport only), the connection goes on as if no
// offer had been made. A client that never offers is served on the socket.
//
// A refused connection: when the server cannot take a new connection on (a
// limit on its connections, in total or of the connecting process, is
// reached, or no thread can be started for it), it still answers it. It
// waits a short, bounded time for the connection's first request, stops
// reading (shutdown SHUT_RD: any later send of the client on it fails at
// once with EPIPE), and replies to that request with ok = 1 and the whole
// output zero-filled but its first 32-bit word, the reply status 11
// (KAVRI_STATUS_NOT_ENOUGH_MEMORY), when the code and sizes are those of one
// of the driver's requests (else the usual ERROR_INVALID_FUNCTION or
// ERROR_INVALID_PARAMETER failure); then it closes the connection. The
// request did nothing. A refused connection is not the end of the driver: a
// new connection may be served.
#ifndef KAVRIMOD_TRANSPORT_MESSAGE_FORMAT_H_
#define KAVRIMOD_TRANSPORT_MESSAGE_FORMAT_H_

#include <stdint.h>

#include "protocol/win32_errors.h"

namespace kavri::protocol {

inline constexpr uint32_t kMaxMessageSize = 8192;
// The largest input and output a request may carry; larger ones are refused
// by the server with ERROR_INVALID_PARAMETER.
inline constexpr uint32_t kMaxPayload = 4096;

enum Kind : uint32_t {
  kRequest = 1,      // client -> server
  kReply = 2,        // server -> client
  kMapped = 3,       // client -> server, the answer to a grant
  kGrant = 4,        // server -> client, carries one file descriptor
  kRevoke = 5,       // server -> client
  kOffer = 6,        // client -> server, the first message only; one file descriptor
  kOfferAnswer = 7,  // server -> client, the answer to kOffer
};

// Whether a client may send messages of `kind`; a server takes any other
// kind from a client for a protocol error, as a client does one of these.
constexpr bool SentByClient(uint32_t kind) { return kind == kRequest || kind == kMapped; }

// kRequest: one DeviceIoControl.
//   0  u32 kind = kRequest
//   4  u32 code
//   8  u32 in_size   (<= kMaxPayload)
//   12 u32 out_size  (<= kMaxPayload)
//   16 in_size bytes of input
// The message is exactly 16 + in_size bytes.
inline constexpr uint32_t kRequestHeaderSize = 16;

// kReply: the outcome of the DeviceIoControl.
//   0  u32 kind = kReply
//   4  u32 ok        1: the call succeeds (TRUE), 0: it fails (FALSE)
//   8  u32 error     the Win32 error of a failed call (ERROR_INVALID_FUNCTION
//                    for an unknown code, ERROR_INVALID_PARAMETER for a wrong
//                    size); 0 when ok. Never 0 when the call fails: the
//                    caller would read a 0 as success, so a client takes a
//                    failure without an error as ERROR_GEN_FAILURE.
//   12 u32 returned  the number of output bytes the driver wrote (<= out_size)
//   16 returned bytes of output, copied to the start of the caller's buffer
// The message is exactly 16 + returned bytes.
inline constexpr uint32_t kReplyHeaderSize = 16;

// kGrant: the driver grants this process a device's memory window. The one
// file descriptor (SCM_RIGHTS) is a shared-memory object of `size` bytes.
// The client maps it read-write and shared at an address below 4 GiB, keeps
// the mapping under `token` for the whole process, closes the descriptor, and
// answers kMapped. A grant for a token already mapped is answered with the
// address it already has. The server waits a few seconds for the answer; when
// none comes in time, it fails the request (kRevoke for the token, then the
// reply) and drops the late kMapped for that token when it arrives.
//   0  u32 kind = kGrant
//   4  u32 token     chosen by the server, unique within the connection's process
//   8  u32 size      the window size in bytes (> 0)
inline constexpr uint32_t kGrantSize = 12;

// kMapped: where the client mapped a grant.
//   0  u32 kind = kMapped
//   4  u32 token
//   8  u32 address   the 32-bit base address, or 0 when mapping failed
inline constexpr uint32_t kMappedSize = 12;

// kRevoke: the process no longer has the window of `token` (its device was
// closed); the client unmaps it. Unknown tokens are ignored.
//   0  u32 kind = kRevoke
//   4  u32 token
inline constexpr uint32_t kRevokeSize = 8;

// kOffer: a request slot for this connection. The one file descriptor
// (SCM_RIGHTS) is a memfd of `size` bytes, sealed at least against
// shrinking (else the offer is a protocol error).
//   0  u32 kind = kOffer
//   4  u32 size      request_slot::kSlotSize
inline constexpr uint32_t kOfferSize = 8;

// kOfferAnswer: whether the server takes the slot.
//   0  u32 kind = kOfferAnswer
//   4  u32 accepted  1: requests and replies travel in the slot, 0: on the socket
inline constexpr uint32_t kOfferAnswerSize = 8;

// The Win32 errors the server answers a request it cannot carry out with.
inline constexpr uint32_t kErrorInvalidFunction = win32::ErrorValue("ERROR_INVALID_FUNCTION");
inline constexpr uint32_t kErrorInvalidParameter = win32::ErrorValue("ERROR_INVALID_PARAMETER");

}  // namespace kavri::protocol

#endif  // KAVRIMOD_TRANSPORT_MESSAGE_FORMAT_H_
