// SPDX-License-Identifier: MIT
#include "signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kavri::sim {

// The constructor uses one signal set twice, to block the signals and to create the descriptor,
// from which Wait then takes one record per call.
SignalEvents::SignalEvents(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) throw std::runtime_error("cannot block signals");
  fd_.Reset(signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd_.valid()) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
}

int SignalEvents::Wait(bool* from_kernel) {
  while (true) {
    signalfd_siginfo info;
    const ssize_t n = read(fd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      if (from_kernel != nullptr) *from_kernel = info.ssi_code == SI_KERNEL;
      return static_cast<int>(info.ssi_signo);
    }
    // A read interrupted by a handler for some signal outside the set fails with EINTR and is
    // simply tried again; other errors throw.
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("reading signals: ") + std::strerror(errno));
  }
}

}  // namespace kavri::sim
