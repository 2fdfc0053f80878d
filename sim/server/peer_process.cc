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
  UniqueFd self(PidfdOpen(getpid()));
  if (!self.valid()) {
    throw std::runtime_error(std::string("cannot watch client processes (pidfd_open, Linux 5.3 or later): ") +
                             std::strerror(errno));
  }
}

}  // namespace kavri::sim
