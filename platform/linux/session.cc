// SPDX-License-Identifier: MIT
#include "session.h"

#include <string.h>
#include <unistd.h>

#include "card_windows.h"
#include "transport/messages.h"
#include "transport/message_format.h"
#include "win32_errors.h"

namespace kavri::platform {

CallResult RunRequest(Channel& channel, uint64_t driver_id, DWORD code, const void* in, DWORD in_size, void* out,
                      DWORD out_size) {
  uint8_t header[protocol::kRequestHeaderSize];
  protocol::EncodeRequestHeader(header, code, in_size, out_size);
  const iovec request[2] = {{header, sizeof header}, {const_cast<void*>(in), in_size}};
  CallResult failure;
  if (!channel.Send(request, 2, sizeof header + in_size, &failure)) {
    // Nothing of it reached the driver: a message goes whole or not at all.
    failure.unsent = failure.error == ERROR_BROKEN_PIPE;
    return failure;
  }

  for (;;) {
    protocol::ReceivedMessage received;
    if (!channel.Receive(&received, &failure)) return failure;
    protocol::Message message;
    const bool decoded = protocol::DecodeMessage(channel.buffer(), static_cast<size_t>(received.length), &message);
    if (decoded && message.kind == protocol::kReply && received.fd_count == 0 && message.payload_size <= out_size) {
      if (message.payload_size != 0) memcpy(out, message.payload, message.payload_size);
      CallResult result;
      result.ok = message.ok;
      // A failure must carry an error: a 0 would read as success.
      result.error = result.ok ? ERROR_SUCCESS : (message.error != ERROR_SUCCESS ? message.error : ERROR_GEN_FAILURE);
      result.returned = message.payload_size;
      return result;
    }
    if (decoded && message.kind == protocol::kGrant && received.fd_count == 1) {
      const uint32_t address = MapGrantedWindow(driver_id, message.token, received.fds[0], message.size);
      close(received.fds[0]);
      uint8_t mapped[protocol::kMappedSize];
      const iovec answer[1] = {{mapped, protocol::EncodeMapped(mapped, message.token, address)}};
      if (!channel.Send(answer, 1, sizeof mapped, &failure)) return failure;
      continue;
    }
    if (decoded && message.kind == protocol::kRevoke && received.fd_count == 0) {
      RevokeWindow(driver_id, message.token);
      continue;
    }
    protocol::CloseDescriptors(&received);
    return channel.Break(ERROR_GEN_FAILURE);
  }
}

}  // namespace kavri::platform
