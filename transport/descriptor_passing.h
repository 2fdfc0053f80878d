// SPDX-License-Identifier: MIT
// Sending and receiving one SOCK_SEQPACKET message with file descriptors
// (SCM_RIGHTS) beside it: the one place that builds and reads the control
// data, for both ends of the protocol and their tests.
#ifndef KAVRIMOD_TRANSPORT_DESCRIPTOR_PASSING_H_
#define KAVRIMOD_TRANSPORT_DESCRIPTOR_PASSING_H_

#include <stddef.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace kavri::protocol {

// The most descriptors one message carries, sent or received; a received
// message with more has the rest closed (and reads as fds_truncated).
inline constexpr size_t kMaxPassedDescriptors = 8;

// Sends the `count` parts as one message, with the `fd_count` descriptors of
// `fds` (none when 0), passing `flags` | MSG_NOSIGNAL to sendmsg and trying
// again after EINTR. Returns what sendmsg returns: the bytes sent, or -1
// with errno. The control data is zeroed whole, padding included.
// REQUIRES: fd_count <= kMaxPassedDescriptors.
ssize_t SendMessage(int socket, const iovec* parts, size_t count, const int* fds, size_t fd_count, int flags);

// One message of `size` bytes at `data` with descriptor `fd` (none when -1).
ssize_t SendMessage(int socket, const void* data, size_t size, int fd, int flags);

struct ReceivedMessage {
  ssize_t length = -1;  // what recvmsg returned: 0 at end of file, -1 with errno
  int fds[kMaxPassedDescriptors];
  size_t fd_count = 0;         // descriptors received (close-on-exec), owned by the caller
  bool truncated = false;      // the message was longer than the buffer (MSG_TRUNC)
  bool fds_truncated = false;  // more descriptors came than were kept (MSG_CTRUNC, or closed here)
};

// Receives one message into `size` bytes at `buffer`, passing `flags` |
// MSG_CMSG_CLOEXEC to recvmsg and trying again after EINTR. errno is that
// of recvmsg when length is -1.
ReceivedMessage ReceiveMessage(int socket, void* buffer, size_t size, int flags);

// Closes the descriptors of `message` and forgets them.
void CloseDescriptors(ReceivedMessage* message);

}  // namespace kavri::protocol

#endif  // KAVRIMOD_TRANSPORT_DESCRIPTOR_PASSING_H_
