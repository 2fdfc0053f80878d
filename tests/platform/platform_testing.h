// SPDX-License-Identifier: MIT
// Helpers for the platform layer's tests: a private device directory per
// test, and a fake driver that speaks
// transport/message_format.h on a listening socket of that directory.
#ifndef KAVRIMOD_TESTS_PLATFORM_PLATFORM_TESTING_H_
#define KAVRIMOD_TESTS_PLATFORM_PLATFORM_TESTING_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"
#include "time_scale.h"

namespace kavri::platform::testing {

using kavri::testing::Scaled;
using kavri::testing::ScopedEnv;
using kavri::testing::TempDir;

// Every test gets its own device directory through KAVRIMOD_DEVICE_DIR.
class DeviceDirTest : public ::testing::Test {
 protected:
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"kavri-ptest"};
  ScopedEnv env_{"KAVRIMOD_DEVICE_DIR", dir_.path().c_str()};
};

// One message of the protocol, with the descriptor it carried (or -1).
struct Message {
  std::vector<uint8_t> bytes;  // empty at end of file
  int fd = -1;
};

// Appends a little-endian 32-bit field.
void Put32(std::vector<uint8_t>* bytes, uint32_t value);
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset);

Message Receive(int fd);
bool Send(int fd, const std::vector<uint8_t>& bytes, int pass_fd = -1);

// A kReply message with `out` as its output bytes.
std::vector<uint8_t> ReplyMessage(uint32_t ok, uint32_t error, const std::vector<uint8_t>& out);

// A listening SOCK_SEQPACKET socket at `path` (replacing a socket file left
// there, and leaving its own behind). Every accepted connection has its offer
// of a request slot declined (a driver of the socket transport), then is
// served on a thread of its own by `serve(fd, connection number from 0)`,
// and closed when it returns.
class FakeDriver {
 public:
  using Serve = std::function<void(int fd, int connection)>;
  FakeDriver(const std::string& path, Serve serve);
  // Stops accepting, shuts every connection down and waits for the serving
  // threads.
  ~FakeDriver();
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  int accepted() const { return accepted_.load(); }
  // Waits (up to a scaled limit) until `count` connections have been
  // accepted, or have ended.
  bool WaitForAccepted(int count);
  bool WaitForEnded(int count);

 private:
  void AcceptLoop();

  Serve serve_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;  // signalled at every accept and every end
  int ended_ = 0;
  std::vector<int> connection_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Answers every request with ok = 1 and its own input as output (cut to
// the output size): each caller can tell its reply from another's.
void EchoRequests(int fd, int connection);

}  // namespace kavri::platform::testing

#endif  // KAVRIMOD_TESTS_PLATFORM_PLATFORM_TESTING_H_
