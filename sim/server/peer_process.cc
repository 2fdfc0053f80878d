// SPDX-License-Identifier: MIT
#include "server/peer_process.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kavri::sim {

namespace {

// The socket option's number in the kernel's ABI; older C library headers
// lack its name.
constexpr int kSoPeerPidfd = 77;
#ifdef SO_PEERPIDFD
static_assert(SO_PEERPIDFD == kSoPeerPidfd);
#endif

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

UniqueFd PeerPidfd(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, kSoPeerPidfd, &pidfd, &length) == 0 && length == sizeof pidfd) {
    return UniqueFd(pidfd);
  }
  // ENOPROTOOPT or EINVAL: a kernel without the option. ESRCH: gone.
  if (errno == ESRCH) return UniqueFd();
  return UniqueFd(PidfdOpen(pid));
}

bool Exited(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

void RequirePidfds() {
  // Either way of PeerPidfd will do: the socket option on a pair of our own
  // (some tools that run programs, valgrind among them, know the option but
  // not the pidfd_open call), else pidfd_open.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
    const UniqueFd a(pair[0]);
    const UniqueFd b(pair[1]);
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (getsockopt(a.get(), SOL_SOCKET, kSoPeerPidfd, &pidfd, &length) == 0 && length == sizeof pidfd) {
      close(pidfd);
      return;
    }
  }
  UniqueFd self(PidfdOpen(getpid()));
  if (!self.valid()) {
    throw std::runtime_error(std::string("cannot watch client processes (SO_PEERPIDFD, Linux 6.5, or pidfd_open, "
                                         "Linux 5.3): ") +
                             std::strerror(errno));
  }
}

}  // namespace kavri::sim
