// SPDX-License-Identifier: MIT
#include "transport/process_descriptor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kavri::process_descriptor {

namespace {

// The numbers of the kernel's ABI, which older C library and kernel headers
// lack: pidfd_open is 434 on every architecture; SO_PEERPIDFD is 77 where
// the socket options are the generic ones (x86, Arm, RISC-V), and elsewhere
// the option is not asked for (-1: Open alone).
constexpr long kPidfdOpen = 434;
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || defined(__riscv)
constexpr int kSoPeerPidfd = 77;
#else
constexpr int kSoPeerPidfd = -1;
#endif
#ifdef SYS_pidfd_open
static_assert(SYS_pidfd_open == kPidfdOpen);
#endif

// The socket option's descriptor of `fd`'s peer, or -1 with errno set.
int PeerOption(int fd) {
  if (kSoPeerPidfd < 0) {
    errno = ENOPROTOOPT;
    return -1;
  }
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, kSoPeerPidfd, &pidfd, &length) != 0) return -1;
  if (length != sizeof pidfd || pidfd < 0) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return pidfd;
}

}  // namespace

int Open(pid_t pid) {
  // pidfd_open gives its descriptors close-on-exec.
  return static_cast<int>(syscall(kPidfdOpen, pid, 0));
}

int OfPeer(int fd, pid_t pid) {
  const int pidfd = PeerOption(fd);
  if (pidfd >= 0) return pidfd;
  // ENOPROTOOPT or EINVAL: a kernel without the option. ESRCH: gone.
  if (errno == ESRCH) return -1;
  return Open(pid);
}

bool Exited(int pidfd) {
  pollfd p = {pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool Available() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
    const int pidfd = PeerOption(pair[0]);
    close(pair[0]);
    close(pair[1]);
    if (pidfd >= 0) {
      close(pidfd);
      return true;
    }
  }
  const int self = Open(getpid());
  if (self < 0) return false;
  close(self);
  return true;
}

}  // namespace kavri::process_descriptor
