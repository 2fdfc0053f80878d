// SPDX-License-Identifier: MIT
// Process descriptors: a descriptor of a process that polls readable once
// the process has exited (killed, crashed or done), whoever else still holds
// copies of its sockets. The client watches its driver's listener through
// one, the simulator each client process, the tests their children.
//
// The system calls are made here, by number, and by no other file: Debian
// 12's C library declares pidfd_open in <sys/pidfd.h> outside extern "C"
// before its point release deb12u15 (a C++ program that calls it does not
// link), and its kernel headers predate SO_PEERPIDFD.
//
// Built into libkavrimod.so as well as into the simulator and the tests: no
// exceptions, nothing visible outside the program that links it.
#ifndef KAVRIMOD_TRANSPORT_PROCESS_DESCRIPTOR_H_
#define KAVRIMOD_TRANSPORT_PROCESS_DESCRIPTOR_H_

#include <sys/types.h>

namespace kavri::process_descriptor {

// A descriptor of process `pid` (close-on-exec), or -1 with errno set: ESRCH
// when the process is gone, ENOSYS on a kernel before Linux 5.3 (and under
// tools that do not know the call).
int Open(pid_t pid);

// A descriptor of the process at the other end of the connected AF_UNIX
// socket `fd`, whose SO_PEERCRED pid is `pid`: SO_PEERPIDFD where the kernel
// has it (Linux 6.5: the very process that connected or listened, even if its
// pid was taken again since), else Open(pid). -1 with errno set when neither
// works; ESRCH means the process is gone already.
int OfPeer(int fd, pid_t pid);

// Whether the process of descriptor `pidfd` has exited, without waiting.
bool Exited(int pidfd);

// Whether OfPeer can work on this system: either the socket option (tried on
// a socket pair of our own: some tools that run programs, valgrind among
// them, know the option but not the call) or Open. Sets errno when not.
bool Available();

}  // namespace kavri::process_descriptor

#endif  // KAVRIMOD_TRANSPORT_PROCESS_DESCRIPTOR_H_
