// SPDX-License-Identifier: MIT
// Signals taken as events: blocked in every thread and read from a
// signalfd, so no handler runs and no thread is interrupted.
#ifndef KAVRIMOD_SIM_SIGNALS_H_
#define KAVRIMOD_SIM_SIGNALS_H_

#include <signal.h>

#include <initializer_list>

#include "driver/unique_fd.h"

namespace kavri::sim {

class SignalEvents {
 public:
  // Blocks `signals` in the calling thread, and so in every thread it starts
  // afterwards. Construct it before any thread exists. Throws
  // std::runtime_error when the system refuses. The signals stay blocked
  // for the rest of the process, so that one arriving during the final
  // clean-up cannot cut it short.
  explicit SignalEvents(std::initializer_list<int> signals);
  SignalEvents(const SignalEvents&) = delete;
  SignalEvents& operator=(const SignalEvents&) = delete;

  // Waits for the next of the signals and returns its number. `from_kernel`,
  // when given, tells whether the kernel sent it (as the terminal does to a
  // whole foreground process group) rather than a process by kill().
  int Wait(bool* from_kernel = nullptr);

 private:
  UniqueFd fd_;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SIGNALS_H_
