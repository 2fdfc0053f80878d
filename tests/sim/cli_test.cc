// SPDX-License-Identifier: MIT
// kavrimod-sim as a user runs it: serve in a directory, refuse a second
// simulator there, stop on SIGTERM; run a command against a private one.
//
// The binary doubles as the command that `run` runs (see main): with --probe
// it checks the version through $KAVRIMOD_DEVICE_DIR/kavrimod and exits 0
// when served; with --probe-options it checks the options' effect; with
// --exit-on-sigterm it waits for SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "raw_client.h"
#include "temp_dir.h"

namespace kavri::sim::testing {
namespace {

// The path of this test binary, set by main before the tests run, so that they can hand it to the
// simulator as the command to run.
std::string g_self;

using kavri::testing::ChildProcess;
using kavri::testing::ChildResult;
using kavri::testing::Scaled;

// kavrimod-sim with `args` (and the environment changes `env`), its stdout
// and stderr read apart.
std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& args, const kavri::testing::EnvChanges& env = {}) {
  std::vector<std::string> argv = {KAVRI_SIM_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = std::make_unique<ChildProcess>(argv, kavri::testing::ChildOptions{.env = env});
  EXPECT_TRUE(process->started()) << process->error();
  return process;
}

// Reads everything the command prints and waits for it to end; a hang fails
// the test.
ChildResult Finish(ChildProcess& process) {
  const ChildResult result = process.Finish(Scaled(60000));
  if (result.status == ChildResult::kTimedOut) ADD_FAILURE() << "kavrimod-sim did not end in time";
  return result;
}

// The exit status and standard error of a command that ends by itself.
std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args, std::string* out = nullptr) {
  // The spawned process is a temporary that lives to the end of this statement, long enough for
  // Finish to read its output and reap it.
  const ChildResult result = Finish(*Spawn(args));
  if (out != nullptr) *out = result.out;
  return {result.status, result.err};
}

// lstat does not follow links, so a dangling link left at the path counts as existing too.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class SimCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_dir_.path();
    // A fatal failure here keeps the test's body from running. With an empty root_, a path such as
    // root_ + "/dev" would name the system's own directory.
    ASSERT_FALSE(root_.empty());
  }
  kavri::testing::TempDir root_dir_{"kavrimod-sim-cli"};
  std::string root_;
};

TEST_F(SimCliTest, ServeMakesItsEndpointsRefusesASecondSimulatorAndCleansUpOnSigterm) {
  // Not created beforehand: the simulator has to make it, and the mode checked below is the one it
  // gave.
  const std::string dir = root_ + "/dev";
  auto serve = Spawn({"serve", "--device-dir", dir});
  ASSERT_TRUE(serve->started());
  // The first line of output says it serves: from then on it listens.
  EXPECT_EQ(serve->ReadLine(Scaled(20000)), "kavrimod-sim " KAVRI_SIM_VERSION ": serving in " + dir);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* name : {"/kavrimod", "/kavrimod.vxd"}) {
    ASSERT_EQ(lstat((dir + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  RawClient client(dir + "/kavrimod");
  CallResult version = client.Call(0x85702000, Word(512), 260);
  EXPECT_EQ(version.status(), 0);
  // The text is read from byte 4 of the reply up to its first zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.out.data() + 4)),
            "kavrimod-sim " KAVRI_SIM_VERSION " (Kavrimod driver simulator)");

  // Run while the first simulator still serves and the client is still connected. The second must
  // end by itself, and the call after it goes over the connection opened before the refusal.
  auto [status, message] = RunToEnd({"serve", "--device-dir", dir});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(message, "kavrimod-sim: another simulator already serves in " + dir + "\n");
  EXPECT_EQ(client.Call(0x85702000, Word(512), 260).status(), 0) << "the first one is untouched";

  serve->Signal(SIGTERM);
  // Status 0 means the simulator handled SIGTERM and ended by itself; dying of the signal would
  // give 128 + 15 = 143.
  EXPECT_EQ(Finish(*serve).status, 0);
  EXPECT_FALSE(Exists(dir + "/kavrimod"));
  EXPECT_FALSE(Exists(dir + "/kavrimod.vxd"));
}

TEST_F(SimCliTest, ServeStopsOnSigintToo) {
  auto serve = Spawn({"serve", "--device-dir", root_});
  // Waiting for the first line comes before the signal, which could otherwise reach a process that
  // is not yet ready to handle it.
  ASSERT_FALSE(serve->ReadLine(Scaled(20000)).empty());
  serve->Signal(SIGINT);
  EXPECT_EQ(Finish(*serve).status, 0);
  EXPECT_FALSE(Exists(root_ + "/kavrimod"));
}

TEST_F(SimCliTest, ServeUsesKavrimodDeviceDirWhenNoDirectoryIsNamed) {
  auto serve = Spawn({"serve"}, {{"KAVRIMOD_DEVICE_DIR", root_}});
  EXPECT_EQ(serve->ReadLine(Scaled(20000)), "kavrimod-sim " KAVRI_SIM_VERSION ": serving in " + root_);
  EXPECT_TRUE(Exists(root_ + "/kavrimod"));
  serve->Signal(SIGTERM);
  EXPECT_EQ(Finish(*serve).status, 0);
}

TEST_F(SimCliTest, ServeRefusesADirectoryOthersMayWriteTo) {
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  auto [status, message] = RunToEnd({"serve", "--device-dir", root_});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(message, "kavrimod-sim: device directory " + root_ + " is writable by group or others\n");
  EXPECT_FALSE(Exists(root_ + "/kavrimod"));
}

TEST_F(SimCliTest, RunExitsWithTheCommandsStatus) {
  const struct {
    const char* script;
    int status;
  } cases[] = {{"exit 7", 7}, {"exit 0", 0}, {"kill -KILL $$", 128 + SIGKILL}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(RunToEnd({"run", "--", "sh", "-c", c.script}).first, c.status);
  }
}

TEST_F(SimCliTest, RunServesTheCommandInAPrivateDirectoryAndRemovesIt) {
  std::string out;
  // After the script, sh -c takes the next argument as $0, which is how g_self reaches the exec.
  // The exec replaces the shell, so the probe's exit status becomes the command's. The directory
  // with a file in it makes the cleanup face a tree that a plain rmdir could not remove.
  auto [status, message] = RunToEnd(
      {"run", "--", "sh", "-c",
       "echo \"$KAVRIMOD_DEVICE_DIR\"; mkdir \"$KAVRIMOD_DEVICE_DIR/left\" && touch \"$KAVRIMOD_DEVICE_DIR/left/x\"; "
       "exec \"$0\" --probe",
       g_self},
      &out);
  EXPECT_EQ(status, 0) << "the probe was served: the simulator listened before the command started. " << message;
  ASSERT_FALSE(out.empty());
  // The script's echo comes first, so the first line of the output is the private directory's
  // path.
  const std::string dir = out.substr(0, out.find('\n'));
  EXPECT_NE(dir.find("kavrimod-sim."), std::string::npos) << dir;
  EXPECT_FALSE(Exists(dir)) << "removed afterwards, with what the command left in it";
  EXPECT_EQ(message, "");
}

TEST_F(SimCliTest, OptionsReachTheDriver) {
  auto [status, message] =
      RunToEnd({"run", "--trace-level", "2", "--max-window-size", "4096", "--", g_self, "--probe-options"});
  EXPECT_EQ(status, 0) << "1: trace level, 2: window limit; " << message;
}

TEST_F(SimCliTest, RunPassesSigtermOnToTheCommand) {
  auto run = Spawn({"run", "--", g_self, "--exit-on-sigterm"});
  ASSERT_TRUE(run->started());
  // The command prints this line after it has blocked SIGTERM. A signal sent sooner could kill it
  // by default action, and the status would not be 42.
  ASSERT_EQ(run->ReadLine(Scaled(20000)), "waiting");
  run->Signal(SIGTERM);
  const ChildResult result = Finish(*run);
  EXPECT_EQ(result.status, 42) << "the command's status, after it handled the signal";
  EXPECT_EQ(result.err, "");
}

TEST_F(SimCliTest, RunReportsACommandItCannotStart) {
  auto [status, message] = RunToEnd({"run", "--", "/nonexistent/kavri-command"});
  // 127 is also what shells give for a command that is not found.
  EXPECT_EQ(status, 127);
  EXPECT_EQ(message, "kavrimod-sim: cannot run /nonexistent/kavri-command: No such file or directory\n");
}

TEST_F(SimCliTest, UsageErrorsGiveOneLineAndStatus64AsKavriDoes) {
  // In order: no subcommand, an unknown one, an unknown option, run without a command, run with
  // nothing after the dashes, serve given a command, a trace level that is not a number, and a
  // window limit of zero.
  const std::vector<std::string> cases[] = {
      {},
      {"bogus"},
      {"serve", "--bogus"},
      {"run"},
      {"run", "--"},
      {"serve", "--", "x"},
      {"serve", "--trace-level", "x"},
      {"run", "--max-window-size", "0", "--", "true"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto [status, message] = RunToEnd(args);
    EXPECT_EQ(status, 64);  // not 2, which kavri's library gives a general error
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(message.rfind("kavrimod-sim: ", 0), 0u) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  }
}

TEST_F(SimCliTest, VersionAndHelp) {
  std::string out;
  EXPECT_EQ(RunToEnd({"--version"}, &out).first, 0);
  EXPECT_EQ(out, "kavrimod-sim " KAVRI_SIM_VERSION "\n");
  EXPECT_EQ(RunToEnd({"--help"}, &out).first, 0);
  EXPECT_NE(out.find("serve"), std::string::npos);
  EXPECT_NE(out.find("run"), std::string::npos);
  EXPECT_EQ(RunToEnd({"serve", "--help"}, &out).first, 0);
  EXPECT_NE(out.find("--device-dir"), std::string::npos);
  EXPECT_NE(out.find("--trace-level"), std::string::npos);
}

// Client mode: checks the version through the simulator the environment
// names.
int Probe() {
  const char* dir = std::getenv("KAVRIMOD_DEVICE_DIR");
  if (dir == nullptr) return 2;
  RawClient client(std::string(dir) + "/kavrimod");
  return client.Call(0x85702000, Word(512), 260).status() == 0 ? 0 : 3;
}

// Command mode: expects trace level 2 and windows of at most 4096 bytes.
int ProbeOptions() {
  const char* dir = std::getenv("KAVRIMOD_DEVICE_DIR");
  if (dir == nullptr) return 9;
  RawClient client(std::string(dir) + "/kavrimod");
  CallResult level = client.Call(0x85702008, Words(1, 0), 8);
  // The level is the word at byte 4, the second of the reply's two words.
  if (level.status() != 0 || level.word(4) != 2) return 1;
  // One byte over the limit must be refused with status 11, while exactly 4096 bytes must be
  // accepted by the next call.
  if (client.Call(0x85702014, RegisterInput({.name = "big", .mem_size = 4097}), 4).status() != 11) return 2;
  if (client.Call(0x85702014, RegisterInput({.name = "fits", .mem_size = 4096}), 4).status() != 0) return 2;
  return 0;
}

// Command mode: tells that it waits, then exits 42 on SIGTERM.
int ExitOnSigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // Blocked before the line is printed: from then on a SIGTERM stays pending until sigwait takes
  // it, however early the test sends it. Unblocked, it would end the process by its default
  // action.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::printf("waiting\n");
  // The output goes to a pipe, where stdio buffers in full. Without the flush the line would stay
  // in this process while it waits, and the test would never see it.
  std::fflush(stdout);
  int signal = 0;
  sigwait(&set, &signal);
  return signal == SIGTERM ? 42 : 1;
}

}  // namespace
}  // namespace kavri::sim::testing

int main(int argc, char** argv) {
  // The command modes are tried before GoogleTest starts, so the binary run as a command does not
  // run the tests again. Each needs its flag as the sole argument.
  if (argc == 2 && std::strcmp(argv[1], "--probe") == 0) return kavri::sim::testing::Probe();
  if (argc == 2 && std::strcmp(argv[1], "--probe-options") == 0) return kavri::sim::testing::ProbeOptions();
  if (argc == 2 && std::strcmp(argv[1], "--exit-on-sigterm") == 0) return kavri::sim::testing::ExitOnSigterm();
  char resolved[4096];
  // The link gives an absolute path, which works from whatever directory the command is started
  // in. readlink adds no terminating zero, so the length it returns is passed to assign.
  const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (n > 0) kavri::sim::testing::g_self.assign(resolved, static_cast<size_t>(n));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
