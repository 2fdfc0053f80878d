// SPDX-License-Identifier: MIT
#include "transport/descriptor_passing.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavri::protocol {

// Moves bytes and open file descriptors together across a socket. The senders put one SCM_RIGHTS
// block beside the data; ReceiveMessage walks the control blocks that arrived and gathers their
// descriptors in a ReceivedMessage, which CloseDescriptors can later empty. Both directions size
// their control buffer by kMaxPassedDescriptors and repeat a call that a signal interrupted.
ssize_t SendMessage(int socket, const iovec* parts, size_t count, const int* fds, size_t fd_count, int flags) {
  msghdr header{};
  header.msg_iov = const_cast<iovec*>(parts);
  header.msg_iovlen = count;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)] = {};
  if (fd_count > 0) {
    header.msg_control = control;
    // The length covers only the part in use, not the whole array. On 64-bit Linux one descriptor
    // takes 24 bytes here with padding, while cmsg_len below is 20 without it.
    header.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * fd_count);
  }
  ssize_t sent;
  while ((sent = sendmsg(socket, &header, flags | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent;
}

ssize_t SendMessage(int socket, const void* data, size_t size, int fd, int flags) {
  const iovec part{const_cast<void*>(data), size};
  // A negative fd makes the count 0, so no control data is attached and &fd is not read.
  return SendMessage(socket, &part, 1, &fd, fd >= 0 ? 1 : 0, flags);
}

ReceivedMessage ReceiveMessage(int socket, void* buffer, size_t size, int flags) {
  ReceivedMessage message;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)];
  iovec part{buffer, size};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  while ((message.length = recvmsg(socket, &header, flags | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (message.length < 0) return message;
  const int saved = errno;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header: on 64-bit Linux a length of 24 less 16 leaves 8 bytes, two
    // descriptors.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (message.fd_count < kMaxPassedDescriptors) {
        message.fds[message.fd_count++] = fd;
      } else {
        // The kernel has already opened this descriptor in the process, so dropping the number
        // without closing it would leak it.
        close(fd);
        message.fds_truncated = true;
      }
    }
  }
  message.truncated = (header.msg_flags & MSG_TRUNC) != 0;
  if ((header.msg_flags & MSG_CTRUNC) != 0) message.fds_truncated = true;
  // close may have changed errno, so the value from before the loop is put back.
  errno = saved;
  return message;
}

void CloseDescriptors(ReceivedMessage* message) {
  for (size_t i = 0; i < message->fd_count; ++i) close(message->fds[i]);
  // With the count at 0 a second call closes nothing, where it could otherwise close a number that
  // has since been reused.
  message->fd_count = 0;
}

}  // namespace kavri::protocol
