// SPDX-License-Identifier: MIT
// A program that a GoogleTest case starts against its own device directory
// (a client of the library, usually) and talks to line by line: its stdin a
// pipe from the test, its stdout and stderr one pipe to it. A program that
// cannot start, a write to it that fails and a program that outlives its
// time limit fail the test.
#ifndef KAVRIMOD_TESTS_SUPPORT_CLIENT_PROCESS_H_
#define KAVRIMOD_TESTS_SUPPORT_CLIENT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace kavri::testing {

class ClientProcess {
 public:
  // Starts argv[0] with KAVRIMOD_DEVICE_DIR=`device_dir`, the rest of the
  // environment passed on. Destroying it kills a program still running.
  ClientProcess(const std::vector<std::string>& argv, const std::string& device_dir);

  pid_t pid() const { return child_.pid(); }
  // Everything the program printed so far.
  const std::string& Output() const { return child_.out(); }

  // The next line of output, or "" when the program ends or the time runs out.
  std::string ReadLine(std::chrono::milliseconds limit = Scaled(20000)) { return child_.ReadLine(limit); }
  void Send(const std::string& line);
  void CloseStdin() { child_.CloseStdin(); }

  // Reads all the program prints until its output ends, then reaps it;
  // returns its exit status or 128 + the signal that ended it.
  int Wait(std::chrono::milliseconds limit = Scaled(60000));
  // Kills the program and reaps it, as ChildProcess::Kill.
  void Kill() { child_.Kill(); }

 private:
  ChildProcess child_;
};

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_SUPPORT_CLIENT_PROCESS_H_
