// A program started for a test with posix_spawn (never a fork of the test
// process), and waited for with a time-limit; and a driver simulator run
// that way in a device directory.
#ifndef KAVRIMOD_TESTS_PLATFORM_SPAWNED_PROGRAM_H_
#define KAVRIMOD_TESTS_PLATFORM_SPAWNED_PROGRAM_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kavri::posix::testing {

class ChildProcess {
 public:
  // Starts argv[0] with `argv` and this process's environment plus
  // KAVRIMOD_DEVICE_DIR=`device_dir`; its output goes where the test's goes.
  ChildProcess(const std::vector<std::string>& argv, const std::string& device_dir);
  // Kills and reaps a child that is still there.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits up to `limit` for the child to end and reaps it. Returns its exit
  // status, 128 + the signal that ended it, or -1 when the time ran out (the
  // child is then killed).
  int Wait(std::chrono::milliseconds limit);
  // Sends `signal` and reaps the child.
  void Kill(int signal);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// Starts `kavrimod-sim serve` in `device_dir` and waits until it listens
// on the endpoint. Returns nullptr (after a test failure) when it does not.
std::unique_ptr<ChildProcess> StartSimulator(const std::string& simulator, const std::string& device_dir);

}  // namespace kavri::posix::testing

#endif  // KAVRIMOD_TESTS_PLATFORM_SPAWNED_PROGRAM_H_
