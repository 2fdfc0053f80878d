// Programs that a test starts and talks to: the simulator and client
// programs. They are started with posix_spawn, so a test process never forks
// (a child forked from a process with threads may run only
// async-signal-safe calls until it execs).
#ifndef KAVRI_TESTS_SUPPORT_CHILD_PROCESS_H_
#define KAVRI_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kavri::testing {

using Clock = std::chrono::steady_clock;

// A time limit that only stops a hung run: `ms` times KAVRI_TEST_TIME_SCALE
// (a whole factor, 1 when unset) for slow machines.
std::chrono::milliseconds Scaled(int ms);

// Waits for the child `pid` to end, killing it (and failing the test) at
// `deadline`; returns its exit status, or 128 + the signal that ended it.
int Reap(pid_t pid, Clock::time_point deadline);

// A program started with KAVRIMOD_DEVICE_DIR set to `device_dir` (the rest of
// the environment passed on), its stdin a pipe from the test and its stdout
// and stderr one pipe to it. Destroying it kills a program still running.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& device_dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The program's process id; -1 when it could not be started.
  pid_t pid() const { return pid_; }
  // Everything the program printed so far.
  const std::string& Output() const { return output_; }

  // The next line of output, or "" when the program ends or the time runs out.
  std::string ReadLine(std::chrono::milliseconds limit = Scaled(20000));
  void Send(const std::string& line);
  void CloseStdin();

  // Reads all the program prints until its output ends, then waits for it;
  // returns Reap's status.
  int Wait(std::chrono::milliseconds limit = Scaled(60000));
  // Kills the program and waits for it. Its output is not read to its end:
  // children of its own may hold it open.
  void Kill();

 private:
  bool ReadMore(Clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  std::string output_;
  size_t consumed_ = 0;
};

// Starts `kavrimod-sim serve` (at `simulator_path`) in `device_dir` and
// waits until it accepts connections; fails the test and returns null when
// it does not in time.
std::unique_ptr<ChildProcess> StartSimulator(const std::string& simulator_path, const std::string& device_dir);

}  // namespace kavri::testing

#endif  // KAVRI_TESTS_SUPPORT_CHILD_PROCESS_H_
