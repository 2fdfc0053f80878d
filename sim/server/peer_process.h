// SPDX-License-Identifier: MIT
// Knowing a client process by the process itself: a pidfd of it, which
// polls readable once the process has exited (killed, crashed or done),
// whoever else still holds copies of its connections.
#ifndef KAVRIMOD_SIM_SERVER_PEER_PROCESS_H_
#define KAVRIMOD_SIM_SERVER_PEER_PROCESS_H_

#include <sys/types.h>

#include "driver/unique_fd.h"

namespace kavri::sim {

// A pidfd of the process that connected socket `fd`, whose SO_PEERCRED pid
// is `pid`: SO_PEERPIDFD where the kernel has it (Linux 6.5: the very process
// that connected, even if its pid was taken again since), else
// pidfd_open(pid). Invalid, with errno set, when neither works; ESRCH means
// the process is gone already.
UniqueFd PeerPidfd(int fd, pid_t pid);

// Whether the process of `pidfd` has exited, without waiting.
bool Exited(int pidfd);

// Throws std::runtime_error when PeerPidfd cannot work here: neither
// SO_PEERPIDFD nor pidfd_open.
void RequirePidfds();

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_PEER_PROCESS_H_
