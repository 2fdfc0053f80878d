// SPDX-License-Identifier: MIT
// The socket server tests' main: runs the cases, or, asked by a case, one of
// the helper processes it needs: one that dies holding a device, one that
// forks and is killed, one of another uid, one that calls while the case's
// process is at its limit, and a simulator started with a low descriptor
// limit.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "server_fixture.h"

namespace kavri::sim::testing {

std::string g_self;

std::unique_ptr<ChildProcess> SpawnHelper(const std::vector<std::string>& args, bool input) {
  std::vector<std::string> argv = {g_self};
  argv.insert(argv.end(), args.begin(), args.end());
  auto helper = std::make_unique<ChildProcess>(argv, kavri::testing::ChildOptions{.stdin_pipe = input});
  EXPECT_TRUE(helper->started()) << helper->error();
  return helper;
}

namespace {

// Helper process: opens `name` and waits to be killed.
int HoldOpen(const std::string& endpoint, const std::string& name) {
  RawClient client(endpoint);
  CallResult r = client.Call(kCodeOpen, OpenInput(name, static_cast<uint32_t>(getpid())), 8);
  if (r.status() != 0) return 1;
  std::printf("opened\n");
  std::fflush(stdout);
  pause();
  return 0;
}

// Helper process: opens `name`, forks a child that lives until its standard
// input ends, prints "opened CHILD" and waits to be killed. The child holds
// copies of the connection and calls only async-signal-safe functions.
int ForkAndHold(const std::string& endpoint, const std::string& name) {
  RawClient client(endpoint);
  CallResult r = client.Call(kCodeOpen, OpenInput(name, static_cast<uint32_t>(getpid())), 8);
  if (r.status() != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    _exit(0);
  }
  std::printf("opened %d\n", static_cast<int>(child));
  std::fflush(stdout);
  pause();
  return 0;
}

// Helper process: one check version; prints its status, or "none".
int CallOnce(const std::string& endpoint) {
  RawClient client(endpoint);
  CallResult r = client.Call(kCodeCheckVersion, Word(512), 260);
  std::printf("%s\n", r.replied ? std::to_string(r.status()).c_str() : "none");
  return 0;
}

// Helper process: serves in `dir` after lowering its soft descriptor limit
// to `soft`, until its standard input ends.
int ServeWithDescriptorLimit(const std::string& dir, const std::string& soft) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  limit.rlim_cur = std::stoul(soft);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  Driver driver{DriverOptions{}};
  ServerOptions options;
  options.device_dir = dir;
  std::unique_ptr<Server> server = MakeSocketServer(driver, options);
  server->Start();
  std::printf("serving\n");
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  server->Stop();
  return 0;
}

// Helper process: becomes user nobody, connects and tells whether the server
// hung up.
int AsNobody(const std::string& endpoint) {
  if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
  RawClient client(endpoint);
  std::printf("%s\n", !client.connected() ? "unreachable" : client.Closed() ? "closed" : "served");
  return 0;
}

}  // namespace
}  // namespace kavri::sim::testing

int main(int argc, char** argv) {
  kavri::sim::testing::g_self = "/proc/self/exe";
  char resolved[4096];
  const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (n > 0) kavri::sim::testing::g_self.assign(resolved, static_cast<size_t>(n));
  if (argc == 4 && std::strcmp(argv[1], "--hold-open") == 0) return kavri::sim::testing::HoldOpen(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--as-nobody") == 0) return kavri::sim::testing::AsNobody(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--fork-and-hold") == 0) {
    return kavri::sim::testing::ForkAndHold(argv[2], argv[3]);
  }
  if (argc == 3 && std::strcmp(argv[1], "--call") == 0) return kavri::sim::testing::CallOnce(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--serve-with-nofile") == 0) {
    return kavri::sim::testing::ServeWithDescriptorLimit(argv[2], argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
