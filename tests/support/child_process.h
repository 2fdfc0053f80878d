// SPDX-License-Identifier: MIT
// A program that a test starts afresh, with pipes to its standard input and
// from its standard output and error, a wait with a time-out, and a kill of
// its whole process group when the time runs out or the object goes.
//
// A test process may have threads (the sanitizers' own, a fake driver's), so
// a case that needs another process starts a program with posix_spawn, never
// a bare fork whose child goes on running the test's code: such a child may
// inherit a lock that a vanished thread held (the allocator's, for one) and
// hang. A scenario that needs code of its own in the other process goes into
// a small helper program built with the tests, one subcommand per scenario.
//
// Nothing here is tied to GoogleTest: a helper program may start children of
// its own with it. Failures are values (started(), error(), a status of -1).
#ifndef KAVRIMOD_TESTS_SUPPORT_CHILD_PROCESS_H_
#define KAVRIMOD_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "time_scale.h"

namespace kavri::testing {

// Changes to the environment a child starts with: a value sets the
// variable, nullopt removes it. The rest is this process's environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ChildOptions {
  EnvChanges env;
  bool stdin_pipe = false;        // stdin a pipe written by Send(); else /dev/null
  bool stderr_to_stdout = false;  // stderr into the stdout pipe; else a pipe of its own
  // Whether the child leads a process group of its own, which a time-out
  // kills as a whole. A helper program keeps the children it starts in its
  // own group instead, so that they go with it when it is killed.
  bool own_group = true;
};

struct ChildResult {
  static constexpr int kTimedOut = -1;
  int status = kTimedOut;  // exit status, 128 + signal, or kTimedOut (then it was killed)
  std::string out;         // everything it wrote to stdout (and stderr, if merged)
  std::string err;
};

// "exit N" (or "killed after the time-out") and both outputs, for failure messages.
std::ostream& operator<<(std::ostream& os, const ChildResult& r);

// Waits up to `limit` for `pid`, a child of this process, to exit and reaps
// it. Returns its exit status, 128 + the signal that ended it, or
// ChildResult::kTimedOut (it was then killed and reaped).
int WaitForChild(pid_t pid, std::chrono::milliseconds limit);

class ChildProcess {
 public:
  // Starts argv[0] (a path; PATH is not searched) with `argv`.
  // REQUIRES: argv is not empty.
  explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {});
  // Kills the child (with its group, if it leads one) and reaps it if it
  // has not been reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Why the child did not start.
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a newline to its stdin; false when that failed (no
  // stdin pipe, or the child closed it).
  bool Send(const std::string& line);
  void CloseStdin();

  // The next line of stdout that no ReadLine has returned yet, without its
  // newline; "" when the output ends or `limit` runs out first.
  std::string ReadLine(std::chrono::milliseconds limit);
  // Reads until stdout holds `text`; false when the output ends or `limit`
  // runs out first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

  // Takes in what its output pipes hold now, without waiting: out() and
  // err() then show all it had written when the call began (and no more than
  // that, so that the call ends even while the child keeps writing).
  void ReadAvailable();

  // Sends `signal` to the child alone.
  void Signal(int signal);

  // Kills the child alone and reaps it, without reading its output to the
  // end (children of its own may hold its pipes open, and stdin stays open
  // for them until CloseStdin). Returns 128 + SIGKILL, or its status if it
  // had already ended.
  int Kill();

  // Reads its output to the end and waits for it to exit, both within
  // `limit`; past it, kills the child (and its group). Only the first call
  // waits.
  ChildResult Finish(std::chrono::milliseconds limit);

  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

 private:
  using Clock = std::chrono::steady_clock;

  // Reads what is there from the output pipes; false once all have ended or
  // at the deadline.
  bool ReadSome(Clock::time_point deadline);
  // Reads what the output pipes hold, waiting up to `wait_ms` for it; false
  // once all have ended, or when nothing came in that time.
  bool ReadReady(int wait_ms);
  // One read of at most `most` bytes from `fd` into `text`, again after a
  // signal; closes `fd` at the end of the output or on a failure. Returns
  // the count read, 0 when nothing came.
  size_t ReadInto(int* fd, std::string* text, size_t most);
  void KillGroup();
  void CloseAll();

  pid_t pid_ = -1;
  int stdin_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool own_group_ = true;
  bool reaped_ = false;
  size_t line_start_ = 0;  // where the next ReadLine begins in result_.out
  std::string error_;
  ChildResult result_;
};

}  // namespace kavri::testing

#endif  // KAVRIMOD_TESTS_SUPPORT_CHILD_PROCESS_H_
