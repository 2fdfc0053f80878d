// SPDX-License-Identifier: MIT
// CLI tests: the built kavri, run as a person or a script runs it, against a
// private kavrimod-sim that each test starts in a directory of its own (or
// against no driver, or a stand-in driver that answers with a chosen
// status). Each test checks the exit status and what was printed.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kavrimod.h"
#include "simulator.h"
#include "temp_dir.h"
#include "transport/message_format.h"

namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Runs kavri, the simulator and now and then a shell as real child processes, and compares their
// exit status, stdout and stderr with exact text, patterns or JSON fields. The fixture gives a
// test a temporary root and the path of a device directory below it, and passes that path to the
// children through the environment, so kavri and the simulator meet there. Devices, card memory
// and trace lines live in the simulator from one kavri run to the next, so the order of commands
// in a test, and of rows in several case tables, matters. Where a test needs a status of its
// choosing, StatusDriver serves the endpoint instead.
constexpr char kKavri[] = KAVRI_TOOL_PATH;
// Both path macros must expand to string literals, because they initialise char arrays; they are
// not defined here.
constexpr char kSimulator[] = KAVRI_SIM_PATH;

using kavri::testing::Scaled;

using Result = kavri::testing::ChildResult;

// A child process whose stdout and stderr are read apart, its stdin
// /dev/null.
class Child {
 public:
  // `env` entries replace or add variables; an entry with no value removes one.
  Child(const std::vector<std::string>& argv, const kavri::testing::EnvChanges& env) : child_(argv, {.env = env}) {
    // A constructor cannot use ASSERT_*, which returns from the function it stands in. A child
    // that did not start is therefore recorded as a failure and the test runs on.
    EXPECT_TRUE(child_.started()) << child_.error();
  }

  // Reads until stdout holds `text`; false when the output ends or time runs out first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = Scaled(20000)) {
    // A false result is not recorded as a failure here; the caller decides. The follow test
    // asserts on it, while the runtime-directory test uses it to find out that another simulator
    // is in the way.
    return child_.WaitForOutput(text, limit);
  }

  // Sending a signal does not collect the child's status; Finish() does that. The tests send
  // SIGTERM to end a simulator and SIGINT to end a followed trace.
  void Signal(int signal) { child_.Signal(signal); }

  // Reads everything the child prints and waits for it to end.
  Result Finish(std::chrono::milliseconds limit = Scaled(60000)) {
    const Result result = child_.Finish(limit);
    // A timeout is reported here, where the pid is known, and the result is still returned. The
    // caller's own status check then runs too, with kTimedOut as the status.
    if (result.status == Result::kTimedOut) ADD_FAILURE() << "process " << child_.pid() << " did not end in time";
    return result;
  }

 private:
  kavri::testing::ChildProcess child_;
};

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  // getline drops the newline and yields no extra entry after a final one: "a\n" gives one line,
  // "a\n\nb" gives three, and empty text gives none. Tests that expect a count of lines thus count
  // what was printed, and cannot tell whether the last line ended in a newline.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The whitespace-separated words of `line`.
std::vector<std::string> Words(const std::string& line) {
  // Runs of blanks count as one separator, so a padded table row can be compared by its cells
  // whatever the column widths. A blank line gives an empty vector, so callers that take [0] need
  // a line with text in it.
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// kavri in a directory of its own: a device directory that a test fills
// with a simulator, a stand-in driver, or nothing.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_dir_.path();
    // This must come before the join below: with an empty root the device directory would become
    // "/dev", the system's own, and tests create, chmod and serve in that path. A fatal failure in
    // SetUp keeps googletest from running the test body.
    ASSERT_FALSE(root_.empty());
    // Just the path is formed. The directory does not exist until a test calls mkdir or starts the
    // simulator, and the first doctor test relies on its absence.
    device_dir_ = root_ + "/dev";
  }

  void TearDown() override {
    // Null when the test started no simulator or the start failed. googletest runs TearDown after
    // a failed assertion in the body as well, so a running simulator is still stopped.
    if (simulator_ != nullptr) {
      // SIGTERM has to lead to an orderly end with status 0, so a test that uses the simulator
      // also checks its shutdown.
      simulator_->Signal(SIGTERM);
      const Result r = simulator_->Finish(Scaled(60000));
      EXPECT_EQ(r.status, 0) << "the simulator: " << r;
      simulator_.reset();
    }
  }

  void StartSimulator() {
    std::string error;
    // The simulator gets the same environment as Kavri() gives its runs, so both sides work out
    // the same device directory.
    simulator_ = kavri::testing::StartSimulator(kSimulator, device_dir_, &error, {.env = Env()});
    // The assertion leaves this helper, not the calling test, which goes on with simulator_ null.
    // TearDown allows for that.
    ASSERT_NE(simulator_, nullptr) << error;
  }

  // The environment of a kavri run: the test's device directory, nothing else pointing elsewhere.
  std::map<std::string, std::optional<std::string>> Env() const {
    // XDG_RUNTIME_DIR has no value, which removes it from the child, so a setting of the user who
    // runs the tests cannot influence where kavri or the simulator looks. Variables not named
    // here, such as PATH, are left as they are.
    return {{"KAVRIMOD_DEVICE_DIR", device_dir_}, {"XDG_RUNTIME_DIR", std::nullopt}};
  }

  Result Kavri(const std::vector<std::string>& args) { return KavriWith(args, Env()); }

  // Static, with the environment and the program as parameters, so that tests can leave the
  // fixture's directory, run the simulator itself, or run /bin/sh where a redirection or a cd is
  // needed. `program` becomes argv[0] and `args` follow it.
  static Result KavriWith(const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::string& program = kKavri) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The temporary Child lives to the end of this statement, long enough for Finish() to read all
    // output and return the result by value.
    return Child(argv, env).Finish();
  }

  // Runs kavri and expects it to succeed.
  Result Ok(const std::vector<std::string>& args) {
    // The checks are EXPECT, not ASSERT, because this function returns a value; the caller gets
    // the result even after a failure and can go on to compare the output.
    Result r = Kavri(args);
    EXPECT_EQ(r.status, 0) << r;
    // A warning on stderr fails the run even with status 0. Tests that expect warnings with status
    // 0, such as the one with the broken snapshot, must call Kavri() instead.
    EXPECT_EQ(r.err, "") << r;
    return r;
  }

  void RegisterDemo() {
    // Other tests build on these numbers: the window covers 0xD0000 to 0xD0FFF, 4096 bytes, and
    // the two ports are neighbours, so a 16-bit access at 0x300 also reaches 0x301. The name is
    // also the one that `kavri demo` takes by default, so the two collide on purpose in the demo
    // tests.
    Ok({"register", "demo", "--phys", "0xD0000", "--size", "4K", "--irq", "5", "--port", "0x300", "--port", "0x301"});
  }

  nlohmann::json ListJson() {
    const Result r = Ok({"list", "--json"});
    // The parser throws on malformed text, so a list that is not valid JSON ends the test rather
    // than giving an empty document.
    return nlohmann::json::parse(r.out);
  }

  // Destroyed in reverse order: the simulator ends before its directory goes.
  kavri::testing::TempDir root_dir_{"kavri-cli"};
  std::string root_;
  std::string device_dir_;
  std::unique_ptr<kavri::testing::ChildProcess> simulator_;
};

// ---- Usage: --help and the usage errors, exit status 64 --------------------

TEST_F(CliTest, HelpListsEveryCommandAndTheExitStatuses) {
  const Result r = Ok({"--help"});
  for (const char* command : {"list", "register", "discard", "rename", "read", "write", "wait", "inport", "outport",
                              "control", "trace", "version", "error", "doctor", "demo"}) {
    // The pattern wants the name at the start of an indented line with a space after it, so a
    // mention in running text, or a longer word with the same beginning, does not count.
    EXPECT_THAT(r.out, ContainsRegex(std::string("\n +") + command + " ")) << command;
  }
  EXPECT_THAT(r.out, HasSubstr("--simulate"));
  EXPECT_THAT(r.out, HasSubstr("Exit status"));
  for (const char* status : {"64", "100", "1 to 21"}) EXPECT_THAT(r.out, HasSubstr(status)) << status;
}

// The usage strings are compared as substrings. A row may therefore stop early, as the one for
// write does at "(HEXBYTES", and leave the rest of the line open to change.
TEST_F(CliTest, CommandHelpShowsItsUsageLine) {
  const struct {
    std::vector<std::string> args;
    const char* usage;
  } cases[] = {
      {{"read", "--help"}, "usage: kavri read NAME OFFSET [LENGTH]"},
      {{"write", "--help"}, "usage: kavri write NAME OFFSET (HEXBYTES"},
      {{"wait", "--help"}, "usage: kavri wait NAME OFFSET VALUE [--width 1|2|4] [--change] [--timeout MS]"},
      {{"register", "--help"}, "usage: kavri register NAME --phys ADDR --size SIZE [--irq N] [--port P]..."},
      {{"trace", "dump", "--help"}, "usage: kavri trace dump [--follow]"},
      {{"list", "--help"}, "usage: kavri list [--json] [--save FILE | --from FILE]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    const Result r = Ok(c.args);
    // The leading newline pins the usage to the start of a line, and demands that something is
    // printed before it.
    EXPECT_THAT(r.out, HasSubstr(std::string("\n") + c.usage));
  }
}

// No simulator runs and no device directory exists, so every row also shows that arguments are
// checked before a driver is sought; otherwise the status would be 10. Many rows sit just past a
// limit: 256 for --u8, 0x10000 for a port, and 2147483648 for control, one more than the largest
// signed 32-bit value.
TEST_F(CliTest, UsageErrorsExit64WithOneLineAndTheUsage) {
  const struct {
    std::vector<std::string> args;
    const char* message;  // part of the first line
    const char* usage;    // the usage line that follows
  } cases[] = {
      {{}, "kavri: a command is required", "usage: kavri [--simulate] COMMAND"},
      {{"frobnicate"}, "kavri: unknown command \"frobnicate\"", "usage: kavri [--simulate] COMMAND"},
      {{"list", "--bogus"}, "--bogus", "usage: kavri list"},
      {{"read"}, "NAME is required", "usage: kavri read"},
      {{"read", "demo"}, "OFFSET is required", "usage: kavri read"},
      {{"read", "demo", "010"}, "OFFSET \"010\" has a leading zero", "usage: kavri read"},
      {{"read", "demo", "0x10", "4", "--u32"}, "LENGTH cannot be given with", "usage: kavri read"},
      {{"read", "demo", "0", "--u8", "--u16"}, "excludes", "usage: kavri read"},
      {{"write", "demo", "0"}, "give either HEXBYTES or one of", "usage: kavri write"},
      {{"write", "demo", "0", "abc"}, "odd number of hex digits", "usage: kavri write"},
      {{"write", "demo", "0", "--u8", "256"}, "--u8 \"256\" is out of range", "usage: kavri write"},
      {{"write", "demo", "0", "00", "--u8", "1"}, "give either HEXBYTES or one of", "usage: kavri write"},
      {{"wait", "demo", "0", "1", "--width", "3"}, "--width \"3\" must be 1, 2 or 4", "usage: kavri wait"},
      {{"wait", "demo", "0", "0x100", "--width", "1"}, "VALUE \"0x100\" is out of range", "usage: kavri wait"},
      {{"wait", "demo", "0", "1", "--timeout", "4294967295"},
       "--timeout \"4294967295\" is out of range",
       "usage: kavri wait"},
      {{"inport", "demo", "0x10000"}, "PORT \"0x10000\" is out of range", "usage: kavri inport"},
      {{"outport", "demo", "0x300", "0x1ff"}, "VALUE \"0x1ff\" is out of range", "usage: kavri outport"},
      {{"control", "demo", "2147483648"}, "VALUE \"2147483648\" is out of range", "usage: kavri control"},
      {{"register", "demo", "--size", "4K"}, "--phys is required", "usage: kavri register"},
      {{"register", "demo", "--phys", "0", "--size", "4G"}, "--size \"4G\" is not a number", "usage: kavri register"},
      {{"register", "demo", "--phys", "0", "--size", "1", "--port", "0"},
       "port 0 ends the driver's port list",
       "usage: kavri register"},
      {{"register", "toolongname", "--phys", "0", "--size", "1"}, "longer than 8 characters", "usage: kavri register"},
      {{"rename", "demo", ""}, "NEW is empty", "usage: kavri rename"},
      {{"trace"}, "kavri: trace: a command is required", "usage: kavri trace"},
      {{"trace", "bogus"}, "kavri: trace: unknown command \"bogus\"", "usage: kavri trace"},
      {{"trace", "level", "1.5"}, "N \"1.5\" is not a number", "usage: kavri trace level"},
      {{"error", "013"}, "CODE \"013\" has a leading zero", "usage: kavri error"},
      {{"list", "--save", "a", "--from", "b"}, "excludes", "usage: kavri list"},
      {{"read", "demo", "0", "--width", "4", "--u32"}, "excludes", "usage: kavri read"},
      {{"read", "demo", "0", "4", "--width", "4"}, "LENGTH cannot be given with", "usage: kavri read"},
      {{"read", "demo", "0", "--width", "8"}, "--width \"8\" must be 1, 2 or 4", "usage: kavri read"},
      {{"write", "demo", "0", "--width", "2"}, "give either HEXBYTES or one of", "usage: kavri write"},
      {{"write", "demo", "0", "1", "2", "--width", "1"}, "--width takes one VALUE, not 2", "usage: kavri write"},
      {{"write", "demo", "0", "0x100", "--width", "1"}, "VALUE \"0x100\" is out of range", "usage: kavri write"},
      {{"write", "demo", "0", "--u8", "1", "--width", "1"}, "give either HEXBYTES or one of", "usage: kavri write"},
      {{"wait", "demo", "0", "0x100", "--u8"}, "VALUE \"0x100\" is out of range", "usage: kavri wait"},
      {{"inport", "demo", "0x300", "--u8", "--width", "2"}, "excludes", "usage: kavri inport"},
      {{"outport", "demo", "0x300", "0x10000", "--u16"}, "VALUE \"0x10000\" is out of range", "usage: kavri outport"},
      {{"--version", "--bogus"}, "--bogus", "usage: kavri [--simulate] COMMAND"},
  };
  for (const auto& c : cases) {
    // The joined words label the row in a failure message. The empty command gives just "kavri ".
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE("kavri " + joined);
    const Result r = Kavri(c.args);
    EXPECT_EQ(r.status, 64) << r;
    EXPECT_EQ(r.out, "") << r;
    const std::vector<std::string> lines = Lines(r.err);
    // Fatal, because both lines are indexed right after it. The count also pins the form of a
    // usage error: one line for the message and one for the usage.
    ASSERT_EQ(lines.size(), 2u) << r;
    EXPECT_THAT(lines[0], StartsWith("kavri: "));
    EXPECT_THAT(lines[0], HasSubstr(c.message));
    EXPECT_THAT(lines[1], StartsWith(c.usage));
  }
}

TEST_F(CliTest, OutputThatCannotBeWrittenIsAFailure) {
  // /dev/full accepts an open and fails writes for lack of space. The shell does the redirection,
  // and its own status is that of kavri, the last command it runs. stderr stays connected, so the
  // complaint can still be read, and `error 13` needs no driver that could fail first.
  const Result r = KavriWith({"-c", std::string(kKavri) + " error 13 >/dev/full"}, Env(), "/bin/sh");
  EXPECT_EQ(r.status, 74) << r;
  EXPECT_EQ(r.err, "kavri: the output could not be written\n");
}

// ---- Without a driver -------------------------------------------------------

TEST_F(CliTest, DriverAbsentSaysSoAndHowToGetOne) {
  // The directory exists, is empty and belongs to its owner alone, so the runs fail for want of a
  // driver and not because the directory itself is refused.
  ASSERT_EQ(mkdir(device_dir_.c_str(), 0700), 0);
  const struct {
    std::vector<std::string> args;
    const char* operation;
  } cases[] = {
      {{"list"}, "kavri: snapshot: "},
      {{"register", "demo", "--phys", "0", "--size", "4K"}, "kavri: register demo: "},
      {{"read", "demo", "0"}, "kavri: open demo: "},
      {{"trace", "level"}, "kavri: get trace level: "},
      {{"version"}, "kavri: check version: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const Result r = Kavri(c.args);
    EXPECT_EQ(r.status, 10) << r;
    const std::vector<std::string> lines = Lines(r.err);
    // One line alone: unlike a usage error, a driver failure is not followed by the usage, so the
    // advice checked below has to fit on the same line.
    ASSERT_EQ(lines.size(), 1u) << r;
    EXPECT_THAT(lines[0], StartsWith(std::string(c.operation) + "Driver not found (status 10)"));
    EXPECT_THAT(lines[0], AllOf(HasSubstr("--simulate"), HasSubstr("kavrimod-sim serve"), HasSubstr("kavri doctor")));
  }
}

// No directory is created, so the texts must come without any driver. The rows cover both ends of
// the known range, 0 and 21, a hex spelling (0xd is 13), the first number past the table, and
// negative numbers down to the smallest 32-bit one, which must be taken as values and not as
// options.
TEST_F(CliTest, ErrorPrintsTheStatusNameAndTextWithoutADriver) {
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"0", "SUCCESS"},
      {"3", "TIMEOUT: Timeout"},
      {"0xd", "UNKNOWN_DEVICE: Unknown device"},
      {"21", "UNKNOWN_RESOURCE: Unknown resource"},
      {"22", "??? (22)"},
      {"-1", "??? (-1)"},
      {"-2147483648", "??? (-2147483648)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Ok({"error", c.code}).out, std::string(c.text) + "\n");
  }
}

// With the directory missing, the library check passes and the device directory check fails. The
// status and the last line on stderr are the ones the library uses for an absent driver.
TEST_F(CliTest, DoctorNamesTheMissingDirectory) {
  const Result r = Kavri({"doctor"});
  EXPECT_EQ(r.status, 10) << r;
  EXPECT_THAT(r.out, HasSubstr("  ok    library"));
  EXPECT_THAT(r.out, ContainsRegex("  FAIL  device dir +" + device_dir_ + " \\(from KAVRIMOD_DEVICE_DIR\\)"));
  EXPECT_THAT(r.out, HasSubstr("  fix:  start a driver with `kavrimod-sim serve --device-dir " + device_dir_ + "`"));
  EXPECT_THAT(r.out, Not(HasSubstr("endpoint")));  // it stops at the first failure
  EXPECT_EQ(r.err, "kavri: doctor: device dir: Driver not found (status 10)\n");
}

TEST_F(CliTest, DoctorNamesTheMissingEndpoint) {
  // The directory is there this time, so doctor gets one check further than in the test before and
  // stops at the socket file.
  ASSERT_EQ(mkdir(device_dir_.c_str(), 0700), 0);
  const Result r = Kavri({"doctor"});
  EXPECT_EQ(r.status, 10) << r;
  EXPECT_THAT(r.out, HasSubstr("  ok    device dir"));
  EXPECT_THAT(r.out, HasSubstr("  FAIL  endpoint    " + device_dir_ + "/kavrimod: No such file or directory"));
  EXPECT_THAT(r.out, HasSubstr("  fix:  no driver serves " + device_dir_));
  EXPECT_EQ(r.err, "kavri: doctor: endpoint: Driver not found (status 10)\n");
}

TEST_F(CliTest, DoctorRefusesADirectoryOthersMayWrite) {
  ASSERT_EQ(mkdir(device_dir_.c_str(), 0700), 0);
  // mkdir's mode is cut down by the umask, so the group and other write bits are set with a
  // separate chmod.
  ASSERT_EQ(chmod(device_dir_.c_str(), 0777), 0);
  const Result r = Kavri({"doctor"});
  // The status is left open apart from not being 0; what the test pins is the finding and the
  // chmod it advises.
  EXPECT_NE(r.status, 0) << r;
  EXPECT_THAT(r.out,
              HasSubstr("  FAIL  device dir  " + device_dir_ + " (from KAVRIMOD_DEVICE_DIR): writable by group"));
  EXPECT_THAT(r.out, HasSubstr("chmod go-w " + device_dir_));
}

TEST_F(CliTest, DoctorPassesWithARunningDriver) {
  StartSimulator();
  const Result r = Ok({"doctor"});
  // Seven lines are a first line, the five checks and "all checks passed". The pattern below asks
  // for a newline before each check, so something has to be printed before the library check.
  EXPECT_EQ(Lines(r.out).size(), 7u) << r;
  for (const char* check : {"library", "device dir", "endpoint", "connection", "version"}) {
    EXPECT_THAT(r.out, ContainsRegex(std::string("\n  ok    ") + check)) << check;
  }
  EXPECT_THAT(r.out, HasSubstr("connected; 0 devices registered"));
  EXPECT_THAT(r.out, HasSubstr("accepts library version 512"));
  EXPECT_THAT(r.out, EndsWith("all checks passed\n"));
}

TEST_F(CliTest, DoctorSeesAnEndpointThatNobodyServes) {
  ASSERT_EQ(mkdir(device_dir_.c_str(), 0700), 0);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/kavrimod", device_dir_.c_str());
  // bind() creates the socket file and close() leaves it there. The endpoint check therefore finds
  // a socket and passes, while connecting to it fails.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);  // bound, never listened on: a simulator that died
  const Result r = Kavri({"doctor"});
  EXPECT_EQ(r.status, 10) << r;
  EXPECT_THAT(r.out, HasSubstr("  ok    endpoint"));
  EXPECT_THAT(r.out, HasSubstr("  FAIL  connection"));
  EXPECT_THAT(r.out, HasSubstr("no driver answers on it"));
}

// ---- Where the simulator serves, the library looks and doctor judges -------

// The library's status for a device directory it does not trust (it opens
// no driver there: ERROR_ACCESS_DENIED).
constexpr int kRefusedDirectoryStatus = 2;

TEST_F(CliTest, SimulatorAndClientMeetDespiteARelativeRuntimeDirectory) {
  // The directory that the relative value would lead to really exists. If either program used the
  // variable, it would succeed there, and the checks below would notice.
  ASSERT_EQ(mkdir((root_ + "/run").c_str(), 0700), 0);
  const std::map<std::string, std::optional<std::string>> env = {{"KAVRIMOD_DEVICE_DIR", std::nullopt},
                                                                 {"XDG_RUNTIME_DIR", "run"}};
  // The cd makes "run" resolve to the directory just created. The exec replaces the shell with the
  // program, so the SIGTERM sent later reaches the simulator and not a shell that waits for it.
  const std::string in_root = "cd '" + root_ + "' && exec ";
  // Both ignore the relative XDG_RUNTIME_DIR: the user's default, shared with
  // whatever else this user runs there.
  const std::string user_default = "/tmp/kavrimod-" + std::to_string(geteuid());
  Child simulator({"/bin/sh", "-c", in_root + "'" + kSimulator + "' serve"}, env);
  // The first newline on stdout is the announcement that the simulator serves. The result is false
  // when the process ended without printing it or the time ran out.
  const bool serving = simulator.WaitForOutput("\n");
  struct stat st {};
  // lstat must fail: a kavrimod entry under root_/run would mean that the relative path had been
  // followed.
  EXPECT_NE(lstat((root_ + "/run/kavrimod").c_str(), &st), 0) << "the simulator served under the relative directory";
  // The default directory is shared by everything this user runs, so another simulator may hold it
  // already. That exact message is the one accepted reason to skip; any other cause of not serving
  // fails the assertion first.
  if (!serving) {
    const Result r = simulator.Finish();
    ASSERT_EQ(r.err, "kavrimod-sim: another simulator already serves in " + user_default + "\n") << r;
    GTEST_SKIP() << "another simulator serves in " << user_default;
  }
  // doctor has to run before the SIGTERM below, while the simulator still serves.
  const Result doctor = KavriWith({"-c", in_root + "'" + kKavri + "' doctor"}, env, "/bin/sh");
  simulator.Signal(SIGTERM);
  const Result served = simulator.Finish();
  EXPECT_EQ(served.status, 0) << served;
  // The second word of the announcement is taken from the output itself, so the version can change
  // without touching this test. at(1) throws if the line is too short.
  EXPECT_EQ(served.out, "kavrimod-sim " + Words(served.out).at(1) + " serving in " + user_default + "\n");
  EXPECT_EQ(doctor.status, 0) << doctor;
  EXPECT_THAT(doctor.out,
              HasSubstr("  ok    device dir  " + user_default + " (from the default for user " +
                        std::to_string(geteuid()) + "; XDG_RUNTIME_DIR is ignored, not being an absolute path)\n"));
  EXPECT_THAT(doctor.out, HasSubstr("  ok    connection  connected"));
}

// The simulator serves the real directory throughout, so a client that followed the link would
// find a driver and succeed. The refusal is thus about the link and not about a missing driver.
TEST_F(CliTest, SimulatorAndClientBothRefuseASymlinkedDirectory) {
  StartSimulator();
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(device_dir_.c_str(), link.c_str()), 0);
  const std::map<std::string, std::optional<std::string>> through_link = {{"KAVRIMOD_DEVICE_DIR", link},
                                                                          {"XDG_RUNTIME_DIR", std::nullopt}};
  const Result client = KavriWith({"list"}, through_link);
  EXPECT_EQ(client.status, kRefusedDirectoryStatus) << "a driver behind a symbolic link is not ours: " << client;
  // The simulator must refuse and end on its own. If it served through the link, Finish() would
  // wait until its limit and record a failure.
  const Result simulator = KavriWith({"serve"}, through_link, kSimulator);
  EXPECT_EQ(simulator.status, 1) << simulator;
  EXPECT_EQ(simulator.err, "kavrimod-sim: device directory " + link + " is a symbolic link\n");
  Ok({"list"});  // the directory itself is served
}

// Each row puts the directory or the path to it into one refused state, checks that the library
// refuses it, that doctor gives the same status and names the cause, and then that the advice
// works.
TEST_F(CliTest, DoctorAdvisesWhatMakesTheLibraryTrustTheDirectory) {
  StartSimulator();
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(device_dir_.c_str(), link.c_str()), 0);
  char real_dir[PATH_MAX];
  // The advice names the resolved path. The temporary root may itself lie behind a link, so
  // device_dir_ need not be spelled the same.
  ASSERT_NE(realpath(device_dir_.c_str(), real_dir), nullptr);
  const struct {
    const char* label;
    std::string dir;  // KAVRIMOD_DEVICE_DIR
    mode_t mode;      // of the served directory
    std::string finding;
    std::string fix;
    std::string mended;  // KAVRIMOD_DEVICE_DIR after the fix
  } cases[] = {
      {"read-only", device_dir_, 0500, "not readable, writable and searchable by its owner (mode 0500)",
       "give its owner read, write and search permission with chmod u+rwx " + device_dir_, device_dir_},
      {"symbolic link", link, 0700, "a symbolic link",
       "the library does not follow a symbolic link: point KAVRIMOD_DEVICE_DIR at " + std::string(real_dir) +
           ", where it leads",
       real_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set afresh for each row: 0500 takes away the owner's write permission for the first, and
    // 0700 leaves the link as the sole fault in the second.
    ASSERT_EQ(chmod(device_dir_.c_str(), c.mode), 0);
    const std::map<std::string, std::optional<std::string>> env = {{"KAVRIMOD_DEVICE_DIR", c.dir},
                                                                   {"XDG_RUNTIME_DIR", std::nullopt}};
    const Result client = KavriWith({"list"}, env);
    EXPECT_EQ(client.status, kRefusedDirectoryStatus) << client;
    const Result doctor = KavriWith({"doctor"}, env);
    // doctor judges the directory itself but has to come to the library's verdict, so the two
    // statuses are compared with each other.
    EXPECT_EQ(doctor.status, client.status) << doctor;
    EXPECT_THAT(doctor.out, HasSubstr("  FAIL  device dir  " + c.dir + " (from KAVRIMOD_DEVICE_DIR): " + c.finding +
                                      "\n  fix:  " + c.fix + "\n"));
    // Following the advice mends it.
    ASSERT_EQ(chmod(device_dir_.c_str(), 0700), 0);
    // The environment takes the row's `mended` path: the same directory after the chmod, or the
    // link's target in place of the link.
    const Result mended = KavriWith({"doctor"}, {{"KAVRIMOD_DEVICE_DIR", c.mended}, {"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(mended.status, 0) << mended;
  }
}

// ---- A stand-in driver that answers every request with one status -----------

// Serves the driver endpoint in `dir` and answers every request with a reply
// whose status word is `status` and the rest zero.
class StatusDriver {
 public:
  // The socket listens before the constructor returns, so a kavri started right afterwards can
  // connect even if the thread has not reached its first poll; the kernel queues the connection.
  StatusDriver(const std::string& dir, int32_t status) : status_(status) {
    // SOCK_SEQPACKET keeps message boundaries, so one recv() in Serve() gets one whole message and
    // no reassembly is needed.
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/kavrimod", dir.c_str());
    // bind() fails when the socket file already exists. A test that starts several drivers in one
    // directory must remove the file between them, as the exit status test does.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0) {
      ADD_FAILURE() << "cannot serve " << address.sun_path << ": " << strerror(errno);
    }
    // The pipe exists to wake the thread: poll() waits without a time limit, and a byte written
    // here ends that wait.
    if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    // Started last, because Serve() reads listener_, stop_ and status_ at once and without a lock.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the thread is told to stop, then joined, and then the descriptors it polls
  // are closed. Closing them earlier could hand their numbers to other files while the thread
  // still uses them. The socket file is left in the directory.
  ~StatusDriver() {
    if (write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "cannot stop the stand-in driver";
    thread_.join();
    // No lock is needed: clients_ belongs to the thread until join() returns and to the destructor
    // after that.
    for (int fd : clients_) close(fd);
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }

 private:
  void Serve() {
    namespace protocol = kavri::protocol;
    for (;;) {
      // The list is rebuilt in each round with fixed places: entry 0 is the stop pipe, entry 1 the
      // listener, and the clients follow from entry 2.
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) return;
      // Looked at before anything else, so a stop request wins over clients that are still
      // waiting.
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The new client goes into clients_ and not into fds, so the loop below does not see it in
        // this round; the next round polls it.
        if (client >= 0) clients_.push_back(client);
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        std::vector<uint8_t> message(protocol::kMaxMessageSize);
        const ssize_t n = recv(fds[i].fd, message.data(), message.size(), 0);
        // The size is compared first, so the first word is read only from a message that was
        // really received in full.
        if (n == protocol::kOfferSize && Load32(&message[0]) == protocol::kOffer) {
          // A request slot offered: declined, as a socket-only driver does.
          uint8_t declined[protocol::kOfferAnswerSize] = {};
          // Just the message kind is set. The other bytes of the answer stay zero, which is how
          // the offer is declined.
          Store32(&declined[0], protocol::kOfferAnswer);
          send(fds[i].fd, declined, sizeof declined, MSG_NOSIGNAL);
          continue;
        }
        // This catches 0 for a closed connection, -1 for an error and a message too short to hold
        // a header. The cast keeps the comparison signed; against an unsigned size, -1 would turn
        // into a huge number and pass.
        if (n < static_cast<ssize_t>(protocol::kRequestHeaderSize)) continue;  // closed: polled again, harmless
        // The word at byte 12 of a request says how many bytes of output the caller expects. The
        // reply is made exactly that much longer than its header, so its size fits any kind of
        // request without knowing which one it is.
        const uint32_t out_size = Load32(&message[12]);
        std::vector<uint8_t> reply(protocol::kReplyHeaderSize + out_size, 0);
        Store32(&reply[0], protocol::kReply);
        Store32(&reply[4], 1);  // the call succeeds ...
        Store32(&reply[12], out_size);
        // The status is the first word of the output. A request that asks for fewer than four
        // bytes has no room for it, and the guard keeps the store inside the buffer.
        if (out_size >= 4) Store32(&reply[16], static_cast<uint32_t>(status_));  // ... with the driver's status
        // MSG_NOSIGNAL turns a write to a client that has gone into an error return; a SIGPIPE
        // would by default kill the whole test process.
        if (send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) continue;
      }
    }
  }

  // Reads a little-endian word whatever the host's byte order: 0x16 0 0 0 gives 22. The bytes are
  // widened before the shift, since p[3] << 24 on a plain int could run into the sign bit.
  static uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  static void Store32(uint8_t* p, uint32_t v) {
    // The reverse of Load32, lowest byte first: 22 becomes 0x16 0 0 0, and -1, cast to unsigned by
    // the caller, becomes four bytes of 0xFF.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  // Set before the thread starts and not changed afterwards, so the thread may read it without a
  // lock.
  int32_t status_;
  int listener_ = -1;
  // Entry 0 is the read end, which Serve() polls; entry 1 is the write end, which the destructor
  // uses.
  int stop_[2] = {-1, -1};
  // Accepted connections, owned here. They are kept until the destructor closes them, even when
  // the client has hung up.
  std::vector<int> clients_;
  std::thread thread_;
};

// Statuses 1 to 21 become the exit status as they are, and others become 100 while the text still
// shows the real number. The rows take both ends of the range, the first number above it, and a
// negative one.
TEST_F(CliTest, ExitStatusIsTheLibrarysStatusOr100OutsideTheTable) {
  ASSERT_EQ(mkdir(device_dir_.c_str(), 0700), 0);
  const struct {
    int32_t driver_status;
    int exit_status;
    const char* text;
  } cases[] = {
      {1, 1, "Internal error (status 1)"},      {13, 13, "Unknown device (status 13)"},
      {21, 21, "Unknown resource (status 21)"}, {22, 100, "??? (22) (status 22)"},
      {-1, 100, "??? (-1) (status -1)"},        {256, 100, "??? (256) (status 256)"},  // would be 0 if taken modulo 256
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver_status);
    // A new driver for each row, stopped and joined at the end of the iteration.
    StatusDriver driver(device_dir_, c.driver_status);
    const Result r = Kavri({"discard", "demo"});
    EXPECT_EQ(r.status, c.exit_status) << r;
    EXPECT_EQ(r.err, std::string("kavri: discard demo: ") + c.text + "\n") << r;
    EXPECT_EQ(r.out, "");
    // Removes the socket file so that the next row's bind() can create it again. The driver itself
    // is still running at this point and stops when the scope ends.
    unlink((device_dir_ + "/kavrimod").c_str());
  }
}

// ---- Against a simulator ----------------------------------------------------

TEST_F(CliTest, VersionShowsAllThreeVersionsAndTheDriversText) {
  StartSimulator();
  const Result r = Ok({"version"});
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r;
  EXPECT_THAT(lines[0], MatchesRegex("kavri [0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(lines[1], "library version 512 (0x200), accepts client versions 256 to 512");
  EXPECT_EQ(lines[2], "driver accepts library version 512");
  EXPECT_THAT(lines[3], StartsWith("driver text: kavrimod-sim "));

  const nlohmann::json json = nlohmann::json::parse(Ok({"version", "--json"}).out);
  // The six characters dropped are "kavri ", which leaves the bare version number.
  EXPECT_EQ(json["tool"], lines[0].substr(6));
  EXPECT_EQ(json["library"]["version"], 512);
  EXPECT_EQ(json["library"]["client_version_min"], 256);
  EXPECT_EQ(json["library"]["client_version_max"], 512);
  EXPECT_EQ(json["driver"]["status"], 0);
  EXPECT_EQ(json["driver"]["accepts_library"], true);
  // The thirteen characters dropped are "driver text: ", so the JSON field must equal the rest of
  // the line.
  EXPECT_EQ(json["driver"]["text"], lines[3].substr(13));
}

TEST_F(CliTest, RegisterThenListShowsTheDevice) {
  StartSimulator();
  EXPECT_EQ(Ok({"list"}).out, "no devices registered\n");
  const Result reg = Ok({"register", "demo", "--phys", "0xD0000", "--size", "4K", "--irq", "5", "--port", "0x300",
                         "--port", "0x301", "--port", "0x310"});
  // Neighbouring ports are folded into a range and a lone one stands by itself: 0x300, 0x301 and
  // 0x310 become 0x300-0x301,0x310.
  EXPECT_EQ(reg.out, "registered demo: phys 0x000d0000, size 4K, irq 5, ports 0x300-0x301,0x310\n");

  const std::vector<std::string> lines = Lines(Ok({"list"}).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Words(lines[0]),
            (std::vector<std::string>{"NAME", "IRQ", "PHYS", "SIZE", "PORTS", "OPEN", "PID", "LINEAR"}));
  EXPECT_EQ(Words(lines[1]),
            (std::vector<std::string>{"demo", "5", "0x000d0000", "4K", "0x300-0x301,0x310", "no", "-", "-"}));
  // Comparing words loses the layout, so the alignment is checked apart: the ports must start in
  // the column where their heading starts.
  EXPECT_EQ(lines[0].find("PORTS"), lines[1].find("0x300"));  // aligned

  const nlohmann::json json = ListJson();
  EXPECT_EQ(json["count"], 1);
  ASSERT_EQ(json["devices"].size(), 1u);
  const nlohmann::json& d = json["devices"][0];
  EXPECT_EQ(d["name"], "demo");
  EXPECT_EQ(d["bus"], 0);
  // No option on the command line set the bus, the slot or the id, so these are the values of a
  // device registered without them.
  EXPECT_EQ(d["slot"], 0xFFFF);
  EXPECT_EQ(d["irq"], 5);
  EXPECT_EQ(d["phys_addr"], 0xD0000);
  EXPECT_EQ(d["mem_size"], 4096);
  EXPECT_EQ(d["ports"], nlohmann::json({0x300, 0x301, 0x310}));
  EXPECT_EQ(d["id"], "");
  EXPECT_EQ(d["open"], false);
  // A device that is not open has no process and no linear address. JSON says so with null where
  // the table prints "-".
  EXPECT_TRUE(d["process_id"].is_null());
  EXPECT_TRUE(d["lin_addr"].is_null());
}

// Accepted rows mix decimal, hex and the K and M suffixes: 0x0b is 11 and 16M is 16777216. Refused
// rows include a leading zero (07), a fraction, and numbers one past the range: 4096M is
// 4294967296, one more than 32 bits hold, and 65536 is one too many for the irq.
TEST_F(CliTest, NumbersReachTheDriverAsTheirValuesOrAreRefused) {
  StartSimulator();
  const struct {
    const char* phys;
    const char* size;
    const char* irq;
    std::optional<uint32_t> phys_value, size_value, irq_value;  // nullopt: refused with 64
  } cases[] = {
      {"0xD0000", "4K", "5", 0xD0000, 4096, 5},
      {"851968", "0x1000", "0x0b", 851968, 4096, 11},
      {"0", "1M", "0", 0, 1048576, 0},
      {"0xffff0000", "64K", "65535", 0xFFFF0000, 65536, 65535},
      {"0x100000", "16M", "15", 0x100000, 16u << 20, 15},
      {"0xD0000", "4096", "07", std::nullopt, std::nullopt, std::nullopt},
      {"0xD0000", "4096M", "5", std::nullopt, std::nullopt, std::nullopt},
      {"0x100000000", "4K", "5", std::nullopt, std::nullopt, std::nullopt},
      {"0xD0000", "4K", "65536", std::nullopt, std::nullopt, std::nullopt},
      {"-1", "4K", "5", std::nullopt, std::nullopt, std::nullopt},
      {"0xD0000", "4.5K", "5", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--phys ") + c.phys + " --size " + c.size + " --irq " + c.irq);
    const Result r = Kavri({"register", "num", "--phys", c.phys, "--size", c.size, "--irq", c.irq});
    // Refused rows leave all three values empty, so looking at the first is enough.
    if (!c.phys_value) {
      EXPECT_EQ(r.status, 64) << r;
      EXPECT_EQ(ListJson()["count"], 0);  // nothing reached the driver
      continue;
    }
    ASSERT_EQ(r.status, 0) << r;
    const nlohmann::json d = ListJson()["devices"][0];
    EXPECT_EQ(d["phys_addr"], *c.phys_value);
    EXPECT_EQ(d["mem_size"], *c.size_value);
    EXPECT_EQ(d["irq"], *c.irq_value);
    // Needed for the next row: the same name could not be registered twice, devices[0] has to be
    // the new device, and a refused row expects a count of 0.
    Ok({"discard", "num"});
  }
}

TEST_F(CliTest, TooManyPortsIsTheLibrarysStatus20) {
  StartSimulator();
  std::vector<std::string> args = {"register", "many", "--phys", "0xD0000", "--size", "4K"};
  // Adds 33 ports, 0x301 to 0x321, one more than the 32 that a device record holds. The command
  // line accepts them and the library refuses, hence status 20 and not 64.
  for (int p = 1; p <= 33; ++p) {
    args.push_back("--port");
    args.push_back(std::to_string(0x300 + p));
  }
  const Result r = Kavri(args);
  EXPECT_EQ(r.status, 20) << r;
  EXPECT_EQ(r.err, "kavri: register many: Too many ports (status 20)\n");
  EXPECT_EQ(ListJson()["count"], 0);
}

// The rows keep the causes apart. The second "demo" asks for memory at 0xE0000, clear of the
// first, so the name alone is at fault. "other" has a free name, but its window from 0xD0800 to
// 0xD17FF overlaps demo's, which ends at 0xD0FFF.
TEST_F(CliTest, DriverRefusalsExitWithTheirStatus) {
  StartSimulator();
  RegisterDemo();
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"read", "nosuch", "0"}, 13, "kavri: open nosuch: Unknown device (status 13)\n"},
      {{"discard", "nosuch"}, 13, "kavri: discard nosuch: Unknown device (status 13)\n"},
      {{"register", "demo", "--phys", "0xE0000", "--size", "4K"},
       14,
       "kavri: register demo: Device already exists (status 14)\n"},
      {{"register", "other", "--phys", "0xD0800", "--size", "4K"},
       17,
       "kavri: register other: Resource conflict (status 17)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Result r = Kavri(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, RenameAndDiscard) {
  StartSimulator();
  RegisterDemo();
  EXPECT_EQ(Ok({"rename", "demo", "card1"}).out, "renamed demo to card1\n");
  EXPECT_EQ(ListJson()["devices"][0]["name"], "card1");
  // Discarding under the new name works only if the rename reached the driver and was not just
  // reported.
  EXPECT_EQ(Ok({"discard", "card1"}).out, "discarded card1\n");
  EXPECT_EQ(ListJson()["count"], 0);
}

TEST_F(CliTest, WriteThenReadBackAsDumpAndValues) {
  StartSimulator();
  RegisterDemo();
  // Several HEXBYTES arguments are joined into one write: the two groups of four bytes are the
  // ASCII codes of "Kavrimod".
  EXPECT_EQ(Ok({"write", "demo", "0x10", "4b617672", "696d6f64"}).out, "wrote 8 bytes at offset 0x10 of demo\n");
  EXPECT_EQ(Ok({"read", "demo", "0x10", "8"}).out, "00000010: 4b61 7672 696d 6f64                      Kavrimod\n");
  // Values are read little-endian while the dump shows memory order: the bytes 4b 61 76 72 at 0x10
  // read as 0x7276614b, the first two as 0x614b, and the one at 0x11 as 0x61.
  EXPECT_EQ(Ok({"read", "demo", "0x10", "--u32"}).out, "0x7276614b\n");
  EXPECT_EQ(Ok({"read", "demo", "0x10", "--u16"}).out, "0x614b\n");
  EXPECT_EQ(Ok({"read", "demo", "0x11", "--u8"}).out, "0x61\n");

  EXPECT_EQ(Ok({"write", "demo", "0x20", "--u32", "0xdeadbeef"}).out, "wrote 4 bytes at offset 0x20 of demo\n");
  EXPECT_EQ(Ok({"write", "demo", "0x21", "--u16", "0x1234"}).out, "wrote 2 bytes at offset 0x21 of demo\n");
  EXPECT_EQ(Ok({"write", "demo", "0x23", "--u8", "255"}).out, "wrote 1 byte at offset 0x23 of demo\n");
  // The three writes overlap. 0xdeadbeef puts ef be ad de at 0x20, 0x1234 at the odd offset 0x21
  // makes that ef 34 12 de, and 255 at 0x23 makes it ef 34 12 ff, which reads as 0xff1234ef.
  EXPECT_EQ(Ok({"read", "demo", "0x20", "--u32"}).out, "0xff1234ef\n");

  const nlohmann::json json = nlohmann::json::parse(Ok({"read", "demo", "0x20", "--u32", "--json"}).out);
  EXPECT_EQ(json["device"], "demo");
  EXPECT_EQ(json["offset"], 0x20);
  EXPECT_EQ(json["length"], 4);
  // "data" gives the bytes in memory order and "value" the number they form, so the two look
  // reversed.
  EXPECT_EQ(json["data"], "ef3412ff");
  EXPECT_EQ(json["value"], 0xFF1234EF);
  const nlohmann::json dump = nlohmann::json::parse(Ok({"read", "demo", "0x10", "3", "--json"}).out);
  EXPECT_EQ(dump["data"], "4b6176");
  // A dump by LENGTH has no width and so no single number to report.
  EXPECT_FALSE(dump.contains("value"));

  // The default dump is 64 bytes: four lines from the offset given.
  const std::vector<std::string> lines = Lines(Ok({"read", "demo", "0x08"}).out);
  ASSERT_EQ(lines.size(), 4u);
  // The offsets in the dump start at the one given and are not rounded down to 16. The first eight
  // bytes, 0x08 to 0x0f, were not written and show as zeros and dots. The fourth line starts at
  // 0x08 + 3 * 16 = 0x38.
  EXPECT_THAT(lines[0], StartsWith("00000008: 0000 0000 0000 0000 4b61 7672 696d 6f64  ........Kavrimod"));
  EXPECT_THAT(lines[3], StartsWith("00000038: "));
}

// The rows step just over the end of the window: 4095 + 2 and 4093 + 4 both reach 4097. At
// 0xfffffffc, adding 4 gives exactly 2^32, which would wrap to 0 in 32 bits and look like a small
// end offset; it must be refused all the same.
TEST_F(CliTest, MemoryOutsideTheWindowIsRefusedWith19) {
  StartSimulator();
  RegisterDemo();                                    // a 4096-byte window
  Ok({"write", "demo", "4094", "--u16", "0xabcd"});  // the window's last two bytes
  EXPECT_EQ(Ok({"read", "demo", "0xffe", "2"}).out, "00000ffe: cdab                                     ..\n");
  const struct {
    std::vector<std::string> args;
    const char* operation;
  } cases[] = {
      {{"read", "demo", "4095", "2"}, "kavri: read demo: 2 bytes at offset 0xfff"},
      {{"read", "demo", "0", "4097"}, "kavri: read demo: 4097 bytes at offset 0x0"},
      {{"read", "demo", "0xfffffffc", "--u32"}, "kavri: read demo: 4 bytes at offset 0xfffffffc"},
      {{"write", "demo", "4096", "00"}, "kavri: write demo: 1 bytes at offset 0x1000"},
      {{"write", "demo", "4093", "--u32", "1"}, "kavri: write demo: 4 bytes at offset 0xffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const Result r = Kavri(c.args);
    EXPECT_EQ(r.status, 19) << r;
    EXPECT_THAT(r.err, StartsWith(c.operation));
    // Just the start and the end of the message are compared, so the words between them may vary.
    EXPECT_THAT(r.err, EndsWith("the memory window of 4096 bytes: Physical memory overrun (status 19)\n"));
  }
  EXPECT_EQ(Ok({"read", "demo", "0xffe", "--u16"}).out, "0xabcd\n");  // nothing was written past the window
  EXPECT_THAT(ListJson()["devices"][0]["open"], false);               // and every opening was closed
}

TEST_F(CliTest, WaitEndsWhenTheMemoryHoldsOrLeavesTheValue) {
  StartSimulator();
  RegisterDemo();
  Ok({"write", "demo", "0x40", "--u32", "0xc0ffee42"});
  EXPECT_EQ(Ok({"wait", "demo", "0x40", "0xc0ffee42"}).out, "demo at 0x40 holds 0xc0ffee42\n");
  // The word 0xc0ffee42 lies in memory as 42 ee ff c0, so a wait of width 1 at 0x41 sees 0xee.
  EXPECT_EQ(Ok({"wait", "demo", "0x41", "0xee", "--width", "1"}).out, "demo at 0x41 holds 0xee\n");
  // With --change the wait ends when the value differs from the one given. It differs from 0
  // already, so the condition holds at the first look and a timeout of 0 does not turn it into a
  // failure.
  EXPECT_EQ(Ok({"wait", "demo", "0x40", "0", "--change", "--timeout", "0"}).out,
            "demo at 0x40 differs from 0x00000000\n");
}

TEST_F(CliTest, WaitThatTimesOutExits3) {
  StartSimulator();
  RegisterDemo();
  // Nothing has written to offset 0x40, so it does not hold 1 and the wait has to run out its 50
  // milliseconds.
  const Result r = Kavri({"wait", "demo", "0x40", "1", "--timeout", "50"});
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_EQ(r.err, "kavri: wait on demo at 0x40: Timeout (status 3)\n");
  EXPECT_EQ(r.out, "");
  // A wait on the window's last bytes is the library's to refuse.
  const Result past = Kavri({"wait", "demo", "4092", "0"});
  // Bytes 4092 to 4095 lie inside the 4096-byte window, yet the wait is expected to fail. The
  // limit for waits is thus tighter than that for reads, which may take the last two bytes.
  EXPECT_EQ(past.status, 19) << past;
  EXPECT_EQ(past.err, "kavri: wait on demo at 0xffc: Physical memory overrun (status 19)\n");
}

TEST_F(CliTest, PortsAreWrittenAndReadBack) {
  StartSimulator();
  RegisterDemo();  // ports 0x300 and 0x301
  EXPECT_EQ(Ok({"outport", "demo", "0x300", "0x5a"}).out, "wrote 0x5a to port 0x300 of demo\n");
  EXPECT_EQ(Ok({"inport", "demo", "0x300"}).out, "0x5a\n");
  EXPECT_EQ(Ok({"outport", "demo", "0x300", "0xbeef", "--width", "2"}).out, "wrote 0xbeef to port 0x300 of demo\n");
  EXPECT_EQ(Ok({"inport", "demo", "0x300", "--width", "2"}).out, "0xbeef\n");
  // The 16-bit write put its low byte 0xef at port 0x300 and its high byte 0xbe at 0x301, which
  // also replaced the 0x5a written before.
  EXPECT_EQ(Ok({"inport", "demo", "0x301"}).out, "0xbe\n");
  const Result r = Kavri({"inport", "demo", "0x302"});
  // Port 0x302 is not among demo's ports. The test pins that the access fails with a status from
  // the table and a named port, and leaves open which status it is.
  EXPECT_GE(r.status, 1) << r;
  EXPECT_LE(r.status, 21) << r;
  EXPECT_THAT(r.err, MatchesRegex("kavri: read port 0x302 of demo: [A-Za-z ]+ \\(status [0-9]+\\)\n"));
}

TEST_F(CliTest, ControlPassesSignedValues) {
  StartSimulator();
  RegisterDemo();
  EXPECT_EQ(Ok({"control", "demo", "5"}).out, "passed control value 5 to demo\n");
  // The smallest signed 32-bit value has to pass as an argument although it starts with a dash,
  // and to survive the way through without a change of sign. The hex value in the next line is
  // echoed in decimal.
  EXPECT_EQ(Ok({"control", "demo", "-2147483648"}).out, "passed control value -2147483648 to demo\n");
  EXPECT_EQ(Ok({"control", "demo", "0x7fffffff"}).out, "passed control value 2147483647 to demo\n");
}

TEST_F(CliTest, TraceLevelFlushAndDump) {
  StartSimulator();
  EXPECT_EQ(Ok({"trace", "level"}).out, "0\n");
  EXPECT_EQ(Ok({"trace", "level", "1"}).out, "trace level set to 1\n");
  EXPECT_EQ(Ok({"trace", "level"}).out, "1\n");
  // Has to come after the level was raised to 1, so that the registration leaves a trace line with
  // the name in it for the dump to find.
  RegisterDemo();
  const Result dump = Ok({"trace", "dump"});
  EXPECT_GE(Lines(dump.out).size(), 2u) << dump;  // at least the level read and the registration
  EXPECT_THAT(dump.out, HasSubstr("demo"));
  // What a dump took is gone; a flush empties the rest.
  Ok({"trace", "level", "0"});
  const Result again = Ok({"trace", "dump"});
  EXPECT_THAT(again.out, Not(HasSubstr("demo")));
  EXPECT_EQ(Ok({"trace", "flush"}).out, "trace flushed\n");
  // The level is 0 again, so the flush and this dump must leave no lines of their own.
  EXPECT_EQ(Ok({"trace", "dump"}).out, "");
}

TEST_F(CliTest, TraceDumpFetchesMoreThanOnePiece) {
  StartSimulator();
  Ok({"trace", "level", "2"});                // with the bytes of every request and reply
  for (int i = 0; i < 12; ++i) Ok({"list"});  // three lines a run, two with 64 bytes in hex
  const Result dump = Ok({"trace", "dump"});
  // More than twice the largest piece means that at least three fetches were needed, and that
  // their text was joined in the output.
  EXPECT_GT(dump.out.size(), 2 * KAVRI_TRACE_CHUNK_MAX) << dump;
}

TEST_F(CliTest, TraceDumpLinesCarryTimeStampsAndPidKeepsOneProcess) {
  StartSimulator();
  Ok({"trace", "level", "2"});
  // A shell that names its pid and becomes kavri: that kavri's requests bear it.
  Child named({"/bin/sh", "-c", "echo $$; exec \"$0\" list", kKavri}, Env());
  const Result first = named.Finish();
  ASSERT_EQ(first.status, 0) << first;
  // The first line of the output is the shell's pid, printed before the exec; the device list
  // follows it. An exec keeps the pid, so it is also that of the kavri that made the requests.
  const std::string pid = first.out.substr(0, first.out.find('\n'));
  Ok({"list"});  // another process
  const Result dump = Ok({"trace", "dump", "--pid", pid});
  // The pid is built into the pattern, so a line of the second kavri would fail to match and show
  // that the filter let it through.
  const std::regex own("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z pid " + pid + " .*");
  const std::vector<std::string> lines = Lines(dump.out);
  ASSERT_GE(lines.size(), 3u) << dump;  // the snapshot and its bytes, at least
  for (const std::string& line : lines) {
    // Lines that begin with "  in " or "  out " hold the bytes of the request above them and carry
    // neither time nor pid, so they are accepted by their prefix. The remaining lines must match
    // in full.
    EXPECT_TRUE(line.rfind("  in ", 0) == 0 || line.rfind("  out ", 0) == 0 || std::regex_match(line, own)) << line;
  }
  EXPECT_THAT(dump.out, HasSubstr("make device snapshot"));
}

TEST_F(CliTest, TraceDumpFollowsUntilInterrupted) {
  StartSimulator();
  Ok({"trace", "level", "1"});
  // Empties the trace first, so what the follower prints comes from here on.
  Ok({"trace", "flush"});
  // There is no need to wait for the follower to be ready: the driver keeps its trace lines until
  // a dump takes them, so a registration made before the first fetch is still shown.
  Child follow({kKavri, "trace", "dump", "--follow"}, Env());
  Ok({"register", "later", "--phys", "0xD0000", "--size", "4K"});
  ASSERT_TRUE(follow.WaitForOutput("later")) << "the registration never showed in the followed trace";
  follow.Signal(SIGINT);
  const Result r = follow.Finish();
  // An interrupt is the normal way to end a followed dump, so the status is 0 and not that of a
  // process killed by a signal.
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, SavedSnapshotRendersWithoutADriver) {
  StartSimulator();
  RegisterDemo();
  const std::string file = root_ + "/snapshot.bin";
  const Result live = Ok({"list", "--save", file});
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, KAVRI_SNAPSHOT_SIZE);

  // The simulator is still running, but this directory does not exist. If --from asked a driver
  // for anything, the run would fail.
  const std::map<std::string, std::optional<std::string>> no_driver = {{"KAVRIMOD_DEVICE_DIR", root_ + "/none"}};
  const Result saved = KavriWith({"list", "--from", file}, no_driver);
  EXPECT_EQ(saved.status, 0) << saved;
  // The saved bytes go through the same rendering as the live list, so the two texts must be
  // identical.
  EXPECT_EQ(saved.out, live.out);
  const Result json = KavriWith({"list", "--from", file, "--json"}, no_driver);
  EXPECT_EQ(nlohmann::json::parse(json.out)["devices"][0]["name"], "demo");
}

TEST_F(CliTest, SavedSnapshotOfTheWrongSizeIsRefused) {
  const std::string short_file = root_ + "/short.bin";
  const std::string long_file = root_ + "/long.bin";
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before kavri reads it. One byte too few and one too many test both sides of the exact size.
  std::ofstream(short_file, std::ios::binary) << std::string(KAVRI_SNAPSHOT_SIZE - 1, '\0');
  std::ofstream(long_file, std::ios::binary) << std::string(KAVRI_SNAPSHOT_SIZE + 1, '\0');
  Result r = Kavri({"list", "--from", short_file});
  EXPECT_EQ(r.status, 65) << r;
  EXPECT_EQ(r.err, "kavri: list --from: " + short_file + " holds 1873 bytes; a device snapshot is 1874 bytes\n");
  r = Kavri({"list", "--from", long_file});
  EXPECT_EQ(r.status, 65) << r;
  // For a file that is too long the message says "more than" and gives no exact size, unlike the
  // one for a short file.
  EXPECT_EQ(r.err,
            "kavri: list --from: " + long_file + " holds more than 1874 bytes; a device snapshot is 1874 bytes\n");
  r = Kavri({"list", "--from", root_ + "/missing.bin"});
  // A file that cannot be opened gives 66, apart from the 65 for one that opens but has the wrong
  // size.
  EXPECT_EQ(r.status, 66) << r;
  EXPECT_THAT(r.err, StartsWith("kavri: list --from: cannot open " + root_ + "/missing.bin"));
  r = Kavri({"list", "--save", root_ + "/no/such/dir/s.bin"});
  EXPECT_EQ(r.status, 10) << r;  // the snapshot comes first, and there is no driver
  StartSimulator();
  r = Kavri({"list", "--save", root_ + "/no/such/dir/s.bin"});
  // With a driver present the same command now gets past the snapshot and fails at writing the
  // file, so the status changes from 10 to 73.
  EXPECT_EQ(r.status, 73) << r;
  EXPECT_THAT(r.err, StartsWith("kavri: list --save: cannot write " + root_ + "/no/such/dir/s.bin"));
}

// Byte helpers for snapshots made by hand, at the offsets of kavrimod.h.
void Put16(std::string& s, size_t at, uint16_t v) {
  // Low byte first: 9 is stored as 09 00. The string must already reach past at + 1, since
  // indexing does not extend it.
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
// Stores four bytes, low byte first, and like Put16 overwrites bytes that must already exist.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Gives the byte offset of record k, counted from 0, to which a field's offset is added. It does
// not check k; the callers stay below KAVRI_MAX_DEVICES.
size_t Record(uint32_t k) { return KAVRI_SNAPSHOT_RECORDS_OFFSET + KAVRI_RECORD_SIZE * k; }

TEST_F(CliTest, SavedSnapshotThatBreaksTheRulesIsReadWithinItsBytes) {
  // Count 9, every name and id unterminated, ports in use 40: nothing may be
  // read past the snapshot's 1874 bytes, and each breach is named.
  std::string s(KAVRI_SNAPSHOT_SIZE, 'A');
  Put16(s, KAVRI_SNAPSHOT_COUNT_OFFSET, 9);
  for (uint32_t k = 0; k < KAVRI_MAX_DEVICES; ++k) {
    Put32(s, Record(k) + KAVRI_RECORD_PORTS_IN_USE_OFFSET, 40);
    // Odd records are marked open and even ones closed, so both ways of rendering a record meet
    // the broken fields.
    Put32(s, Record(k) + KAVRI_RECORD_OPEN_FLAG_OFFSET, k % 2);
  }
  const std::string file = root_ + "/broken.bin";
  std::ofstream(file, std::ios::binary) << s;
  const Result r = Kavri({"list", "--from", file});
  // The breaches are warnings, so the command still succeeds. Ok() would fail here because it
  // wants an empty stderr.
  EXPECT_EQ(r.status, 0) << r;
  const std::vector<std::string> lines = Lines(r.out);
  // A heading and eight records: the count of 9 in the file must not make kavri look for a ninth.
  ASSERT_EQ(lines.size(), 1u + KAVRI_MAX_DEVICES) << r;
  EXPECT_EQ(Words(lines[1])[0], "AAAAAAAAA");  // the whole 9-byte field, no further
  EXPECT_THAT(r.err, HasSubstr("kavri: list: the snapshot's count is 9, above the 8 records it holds"));
  EXPECT_THAT(r.err, HasSubstr("kavri: list: device 7: the id has no zero byte in its field"));
  EXPECT_THAT(r.err, HasSubstr("kavri: list: device 0: 40 ports in use, above the 32 the record holds"));

  const nlohmann::json json = nlohmann::json::parse(Kavri({"list", "--from", file, "--json"}).out);
  // The JSON passes on the count as the file states it, while the array holds just the records
  // that exist. In the same way the port list stops at 32 although 40 are claimed.
  EXPECT_EQ(json["count"], 9);
  EXPECT_EQ(json["devices"].size(), KAVRI_MAX_DEVICES);
  EXPECT_EQ(json["devices"][7]["id"], std::string(KAVRI_ID_FIELD_SIZE, 'A'));
  EXPECT_EQ(json["devices"][0]["ports"].size(), KAVRI_MAX_PORTS);
  // Record 1 is open, so its process id is shown: four bytes of 'A', 0x41 each.
  EXPECT_EQ(json["devices"][1]["process_id"], 0x41414141);
  EXPECT_FALSE(json["warnings"].empty());
}

TEST_F(CliTest, SavedSnapshotNamesAreShownEscaped) {
  std::string s(KAVRI_SNAPSHOT_SIZE, '\0');
  Put16(s, KAVRI_SNAPSHOT_COUNT_OFFSET, 1);
  // Four bytes go into the name: a letter, an escape character, a byte outside ASCII and a
  // backslash. The zeros around them end the name.
  s.replace(Record(0) + KAVRI_RECORD_NAME_OFFSET, 4, "a\x1b\xff\\");
  const std::string file = root_ + "/names.bin";
  std::ofstream(file, std::ios::binary) << s;
  // The backslash is escaped as well, as \x5c, so a name that contains the text of an escape
  // cannot be confused with an escaped byte.
  EXPECT_EQ(Words(Lines(Ok({"list", "--from", file}).out)[1])[0], "a\\x1b\\xff\\x5c");
  EXPECT_EQ(nlohmann::json::parse(Ok({"list", "--from", file, "--json"}).out)["devices"][0]["name"],
            "a\\x1b\\xff\\x5c");
}

// ---- The demo and --simulate -------------------------------------------------

void ExpectWholeDemo(const Result& r) {
  // Shared by the demo tests, with and without --simulate. It takes a finished run, so the caller
  // chooses the environment and the device name.
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  const std::vector<std::string> lines = Lines(r.out);
  std::vector<std::string> steps;
  for (const std::string& line : lines) {
    // A step line has its number right-aligned in two columns, so the dot is at index 2 in both "
    // 9. " and "10. ". Detail lines between the steps are passed over, and the size check protects
    // the two index reads.
    if (line.size() > 4 && line[2] == '.' && line[3] == ' ') steps.push_back(line);
  }
  const char* kSteps[] = {"check version",
                          "register",
                          "snapshot",
                          "open",
                          "memory window",
                          "write and read back",
                          "wait for card memory",
                          "port write and read",
                          "trace level and dump",
                          "close",
                          "discard"};
  // Fatal because the loop indexes kSteps by the number of steps found. It leaves this helper
  // only, not the calling test.
  ASSERT_EQ(steps.size(), std::size(kSteps)) << r;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    // The padding for numbers below 10 rebuilds the alignment that the filter above relies on.
    EXPECT_THAT(steps[i], StartsWith((i + 1 < 10 ? " " : "") + std::to_string(i + 1) + ". " + kSteps[i]));
    // Three spaces or the end of the line must follow, so a longer number that merely begins with
    // 0 does not pass.
    EXPECT_THAT(steps[i], ContainsRegex("  status 0(   |$)"));
  }
  EXPECT_THAT(r.out, HasSubstr("read back: \"Kavrimod demo!\""));
  EXPECT_THAT(r.out, HasSubstr("took 0xc0ffee42 from the card thread"));
  EXPECT_THAT(r.out, HasSubstr("wrote 0x5a to port 0x300, read 0x5a back"));
  EXPECT_THAT(r.out, EndsWith("demo: all 11 steps ended with status 0\n"));
}

TEST_F(CliTest, DemoWalksTheWholeRoad) {
  StartSimulator();
  ExpectWholeDemo(Kavri({"demo"}));
  EXPECT_EQ(ListJson()["count"], 0);             // the demo device is gone again
  EXPECT_EQ(Ok({"trace", "level"}).out, "0\n");  // and the trace level is as it was
}

TEST_F(CliTest, DemoThatCannotRegisterUndoesNothingAndSaysWhy) {
  StartSimulator();
  RegisterDemo();  // the demo's name is taken
  const Result r = Kavri({"demo"});
  EXPECT_EQ(r.status, 14) << r;
  EXPECT_THAT(r.out, HasSubstr(" 2. register              status 14: Device already exists"));
  EXPECT_THAT(r.out, Not(HasSubstr("discard")));  // it never registered, so it discards nothing
  EXPECT_EQ(r.err, "kavri: demo: register: Device already exists (status 14)\n");
  // The device registered before the run is still there: the demo must not clean up one that it
  // did not create.
  EXPECT_EQ(ListJson()["count"], 1);
  // Needed before the next run although that one uses another name, because the demo's device
  // would conflict with the memory of this one.
  Ok({"discard", "demo"});
  ExpectWholeDemo(Kavri({"demo", "--device", "demo2"}));
}

TEST_F(CliTest, SimulateRunsTheDemoWithoutADriver) {
  // No device directory of the test's, and no kavrimod-sim on PATH: kavri
  // must find the simulator beside itself, as in a build tree or an install.
  const std::map<std::string, std::optional<std::string>> env = {
      {"KAVRIMOD_DEVICE_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", root_}, {"PATH", "/usr/bin:/bin"}};
  // XDG_RUNTIME_DIR points into the test's root, which keeps the run away from the user's own
  // runtime directory.
  ExpectWholeDemo(KavriWith({"--simulate", "demo"}, env));
  // The option is accepted after the command as well as before it.
  const Result list = KavriWith({"list", "--simulate"}, env);
  EXPECT_EQ(list.status, 0) << list;
  EXPECT_EQ(list.out, "no devices registered\n");
}

TEST_F(CliTest, SimulateKeepsTheCommandsExitStatus) {
  const std::map<std::string, std::optional<std::string>> env = {{"XDG_RUNTIME_DIR", root_}};
  const Result r = KavriWith({"--simulate", "read", "nosuch", "0"}, env);
  EXPECT_EQ(r.status, 13) << r;
  // The match is exact, so starting and stopping the simulator must add nothing of its own to
  // stderr.
  EXPECT_EQ(r.err, "kavri: open nosuch: Unknown device (status 13)\n");
}

TEST_F(CliTest, SimulateWithoutASimulatorSaysWhere) {
  // A kavri with no kavrimod-sim beside it and none on PATH.
  const std::string lonely = root_ + "/bin/kavri";
  ASSERT_EQ(mkdir((root_ + "/bin").c_str(), 0700), 0);
  // Copies the binary into a directory of its own, so a search beside the program finds no
  // simulator there. PATH is pointed at a missing directory below for the same reason.
  ASSERT_EQ(system(("cp '" + std::string(kKavri) + "' '" + lonely + "'").c_str()), 0);
  // The copy is run by its full path, so the useless PATH does not keep it from starting.
  const Result r = KavriWith({"--simulate", "list"}, {{"PATH", root_ + "/nowhere"}}, lonely);
  EXPECT_EQ(r.status, 69) << r;
  EXPECT_THAT(r.err,
              StartsWith("kavri: --simulate: kavrimod-sim is neither in " + root_ + "/bin beside kavri nor on PATH"));
}

// ---- Conventions: --version, --json, --quiet, one width syntax, completion --

TEST_F(CliTest, VersionOptionNeedsNoDriver) {
  // No device directory at all: --version asks the library, never a driver.
  const Result text = Ok({"--version"});
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_THAT(lines[0], MatchesRegex("kavri [0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(lines[1], "library version 512 (0x200), accepts client versions 256 to 512");
  const nlohmann::json json = nlohmann::json::parse(Ok({"--version", "--json"}).out);
  EXPECT_EQ(json["tool"], lines[0].substr(6));
  EXPECT_EQ(json["library"]["version"], 512);
  // The `version` command reports a driver object; the --version option must leave the key out
  // altogether.
  EXPECT_FALSE(json.contains("driver"));
}

// The names of the status codes, as the header documents them.
constexpr const char* kStatusNames[] = {
    "SUCCESS",
    "INTERNAL_ERROR",
    "GENERAL_ERROR",
    "TIMEOUT",
    "IO_PENDING",
    "IO_CANCELLED",
    "ILLEGAL_CALL",
    "NOT_SUPPORTED",
    "VERSION_ERROR",
    "DRIVER_VERSION_ERROR",
    "DRIVER_NOT_FOUND",
    "NOT_ENOUGH_MEMORY",
    "TOO_MANY_DEVICES",
    "UNKNOWN_DEVICE",
    "DEVICE_ALREADY_EXISTS",
    "DEVICE_ACCESS_ERROR",
    "RESOURCE_ALREADY_REGISTERED",
    "RESOURCE_CONFLICT",
    "RESOURCE_ACCESS_ERROR",
    "PHYSICAL_MEMORY_OVERRUN",
    "TOO_MANY_PORTS",
    "UNKNOWN_RESOURCE",
};

TEST_F(CliTest, ErrorNamesEveryStatusOfTheTable) {
  // The index in kStatusNames is the status code, so the order of that table is part of the test
  // and a new status goes at its end.
  for (int code = 0; code < static_cast<int>(std::size(kStatusNames)); ++code) {
    SCOPED_TRACE(code);
    const nlohmann::json json = nlohmann::json::parse(Ok({"error", std::to_string(code), "--json"}).out);
    EXPECT_EQ(json["status"], code);
    EXPECT_EQ(json["name"], kStatusNames[code]);
    const std::string line = Ok({"error", std::to_string(code)}).out;
    EXPECT_THAT(line, StartsWith(kStatusNames[code]));
    // The text is cut out of the plain line by dropping the name, the ": " after it and the final
    // newline. For "TIMEOUT: Timeout\n", 17 characters, that is substr(9, 17 - 3 - 7), which gives
    // "Timeout". Code 0 prints the name alone, so its text is empty.
    EXPECT_EQ(
        json["text"],
        code == 0 ? "" : line.substr(strlen(kStatusNames[code]) + 2, line.size() - 3 - strlen(kStatusNames[code])));
  }
  const nlohmann::json outside = nlohmann::json::parse(Ok({"--json", "error", "22"}).out);
  EXPECT_EQ(outside, nlohmann::json::parse(R"json({"status":22,"name":null,"text":"??? (22)"})json"));
}

// The rows put --json before and after the command and cover three sources of failure: the driver,
// the arguments and a file. One row adds --quiet, which must not silence an error.
TEST_F(CliTest, JsonErrorsAreOneObjectOnStandardError) {
  StartSimulator();
  const struct {
    std::vector<std::string> args;
    int exit_status;
    const char* expected;  // the fields that name the failure
    const char* message;   // the text line kavri prints without --json
  } cases[] = {
      {{"read", "nosuch", "0", "--json"},
       13,
       R"({"status":13,"name":"UNKNOWN_DEVICE","text":"Unknown device"})",
       "kavri: open nosuch: Unknown device (status 13)"},
      {{"--json", "discard", "nosuch"},
       13,
       R"({"status":13,"name":"UNKNOWN_DEVICE","text":"Unknown device"})",
       "kavri: discard nosuch: Unknown device (status 13)"},
      {{"wait", "nosuch", "0", "1", "--json", "--quiet"},
       13,
       R"({"status":13,"name":"UNKNOWN_DEVICE","text":"Unknown device"})",
       "kavri: open nosuch: Unknown device (status 13)"},
      {{"--json", "frobnicate"}, 64, R"({"status":64,"name":"USAGE"})", "kavri: unknown command \"frobnicate\""},
      {{"read", "demo", "010", "--json"},
       64,
       R"({"status":64,"name":"USAGE"})",
       "kavri: read: OFFSET \"010\" has a leading zero"},
      {{"list", "--json", "--from", "/nonexistent/s.bin"},
       66,
       R"({"status":66,"name":"NO_INPUT"})",
       "kavri: list --from: cannot open /nonexistent/s.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = Kavri(c.args);
    EXPECT_EQ(r.status, c.exit_status) << r;
    EXPECT_EQ(r.out, "") << r;
    // In this form a usage error is one line as well. Its usage does not follow on a second line
    // but goes into a field of the object, checked at the end of the loop.
    ASSERT_EQ(Lines(r.err).size(), 1u) << r;
    const nlohmann::json error = nlohmann::json::parse(r.err);
    const nlohmann::json expected = nlohmann::json::parse(c.expected);
    // Just the fields named in the row are compared, so the object may carry others.
    for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(error[it.key()], it.value()) << it.key();
    EXPECT_EQ(error["exit"], c.exit_status);
    EXPECT_THAT(error["message"].get<std::string>(), StartsWith(c.message));
    EXPECT_EQ(error.contains("usage"), c.exit_status == 64) << r;
  }
}

TEST_F(CliTest, JsonErrorForADriverStatusOutsideTheTableHasNoName) {
  ASSERT_EQ(mkdir(device_dir_.c_str(), 0700), 0);
  StatusDriver driver(device_dir_, 22);
  const Result r = Kavri({"discard", "demo", "--json"});
  // The exit status is replaced by 100 because 22 is outside the table, while the JSON below still
  // carries the driver's own number.
  EXPECT_EQ(r.status, 100) << r;
  const nlohmann::json error = nlohmann::json::parse(r.err);
  EXPECT_EQ(error["status"], 22);
  EXPECT_TRUE(error["name"].is_null());
  EXPECT_EQ(error["text"], "??? (22)");
  EXPECT_EQ(error["exit"], 100);
}

TEST_F(CliTest, EveryCommandThatPrintsDataPrintsJson) {
  StartSimulator();
  const struct {
    std::vector<std::string> args;
    const char* expected;  // fields of the document printed
  } cases[] = {
      // The demo first: its device would conflict with demo's memory.
      {{"demo", "--device", "demo2", "--json"}, R"({"device":"demo2","passed":true})"},
      {{"register", "demo", "--phys", "0xD0000", "--size", "4K", "--irq", "5", "--port", "0x300", "--port", "0x301",
        "--json"},
       R"({"device":"demo","phys_addr":851968,"mem_size":4096,"irq":5,"ports":[768,769]})"},
      {{"write", "demo", "0x10", "4b61", "--json"}, R"({"device":"demo","offset":16,"length":2,"data":"4b61"})"},
      {{"read", "demo", "0x10", "2", "--json"}, R"({"device":"demo","offset":16,"length":2,"data":"4b61"})"},
      {{"wait", "demo", "0x10", "0x614b", "--width", "2", "--json"},
       R"({"device":"demo","offset":16,"width":2,"value":24907,"change":false})"},
      {{"outport", "demo", "0x300", "0xbeef", "--width", "2", "--json"},
       R"({"device":"demo","port":768,"width":2,"value":48879})"},
      {{"inport", "demo", "0x300", "--u16", "--json"}, R"({"device":"demo","port":768,"width":2,"value":48879})"},
      {{"control", "demo", "-5", "--json"}, R"({"device":"demo","value":-5})"},
      {{"trace", "level", "--json"}, R"({"level":0})"},
      {{"trace", "level", "1", "--json"}, R"({"level":1})"},
      {{"trace", "flush", "--json"}, R"({"flushed":true})"},
      {{"error", "13", "--json"}, R"({"status":13,"name":"UNKNOWN_DEVICE","text":"Unknown device"})"},
      {{"doctor", "--json"}, R"({"passed":true})"},
      {{"rename", "demo", "card1", "--json"}, R"({"device":"demo","new_name":"card1"})"},
      {{"discard", "card1", "--json"}, R"({"device":"card1"})"},
  };
  // The rows run in order against one simulator and build on each other: register, write, read
  // back, wait for the same bytes, rename, then discard under the new name. For the wait, the
  // bytes 4b 61 read as 0x614b, which is 24907.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const Result r = Ok(c.args);
    const nlohmann::json document = nlohmann::json::parse(r.out);
    const nlohmann::json expected = nlohmann::json::parse(c.expected);
    for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(document[it.key()], it.value()) << it.key();
  }
  const nlohmann::json doctor = nlohmann::json::parse(Ok({"doctor", "--json"}).out);
  ASSERT_EQ(doctor["checks"].size(), 5u);
  EXPECT_EQ(doctor["checks"][4]["check"], "version");
  // Works under the default name because the rows above have discarded their device, which frees
  // both the name and the memory.
  const nlohmann::json demo = nlohmann::json::parse(Ok({"demo", "--json"}).out);
  ASSERT_EQ(demo["steps"].size(), 11u);
  EXPECT_EQ(demo["steps"][2]["step"], "snapshot");
  EXPECT_EQ(demo["steps"][2]["lines"].size(), 2u);  // the table's heading and the device

  // The trace comes out as one JSON object a line, one a piece fetched.
  Ok({"register", "traced", "--phys", "0xD0000", "--size", "4K"});
  std::string trace;
  // A piece can end in the middle of a line or a word, so the pieces are joined first and the name
  // is sought in the whole. The level was set to 1 in the table above, so the registration is in
  // the trace.
  for (const std::string& line : Lines(Ok({"trace", "dump", "--json"}).out)) {
    trace += nlohmann::json::parse(line)["data"].get<std::string>();
  }
  EXPECT_THAT(trace, HasSubstr("traced"));
}

TEST_F(CliTest, FailingDoctorPrintsItsChecksAsJsonAndTheErrorOnStandardError) {
  const Result r = Kavri({"doctor", "--json"});
  EXPECT_EQ(r.status, 10) << r;
  // The checks still go to stdout as a complete document when one fails, and the error goes to
  // stderr as an object of its own. The two checks are the library, which passes, and the missing
  // directory, at which doctor stops.
  const nlohmann::json doctor = nlohmann::json::parse(r.out);
  EXPECT_EQ(doctor["passed"], false);
  ASSERT_EQ(doctor["checks"].size(), 2u);
  EXPECT_EQ(doctor["checks"][1]["check"], "device dir");
  EXPECT_THAT(doctor["checks"][1]["fix"].get<std::string>(), HasSubstr("kavrimod-sim serve --device-dir"));
  EXPECT_EQ(nlohmann::json::parse(r.err)["name"], "DRIVER_NOT_FOUND");
}

TEST_F(CliTest, QuietPrintsOnlyWhatWasAsked) {
  StartSimulator();
  const struct {
    std::vector<std::string> args;
    const char* out;  // nullptr: whatever the command shows, but not nothing
  } cases[] = {
      {{"demo", "--device", "demo2", "--quiet"}, ""},
      {{"--quiet", "register", "demo", "--phys", "0xD0000", "--size", "4K", "--port", "0x300"}, ""},
      {{"write", "demo", "0x40", "--u32", "0xc0ffee42", "--quiet"}, ""},
      {{"wait", "demo", "0x40", "0xc0ffee42", "--quiet"}, ""},
      {{"outport", "demo", "0x300", "0x5a", "--quiet"}, ""},
      {{"control", "demo", "1", "--quiet"}, ""},
      {{"trace", "level", "0", "--quiet"}, ""},
      {{"trace", "flush", "--quiet"}, ""},
      {{"doctor", "--quiet"}, ""},
      {{"--quiet", "read", "demo", "0x40", "--u32"}, "0xc0ffee42\n"},
      {{"--quiet", "inport", "demo", "0x300"}, "0x5a\n"},
      {{"--quiet", "trace", "level"}, "0\n"},
      {{"--quiet", "error", "3"}, "TIMEOUT: Timeout\n"},
      {{"--quiet", "list"}, nullptr},
      {{"rename", "demo", "card1", "--quiet"}, ""},
      {{"discard", "card1", "--quiet"}, ""},
  };
  // Confirmations vanish and requested data stays. The rows depend on their order: the reads
  // expect what the earlier quiet writes stored, and the list must come while the device is still
  // called demo.
  for (const auto& c : cases) {
    // The second argument labels the row, so a row needs at least two.
    SCOPED_TRACE(c.args[1]);
    const Result r = Ok(c.args);
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out) << r;
    } else {
      EXPECT_THAT(r.out, HasSubstr("demo")) << r;
    }
  }
  // A failure is still said.
  const Result r = Kavri({"--quiet", "read", "nosuch", "0"});
  EXPECT_EQ(r.status, 13) << r;
  EXPECT_EQ(r.err, "kavri: open nosuch: Unknown device (status 13)\n");
}

TEST_F(CliTest, QuietDemoShowsOnlyTheStepThatFailed) {
  StartSimulator();
  RegisterDemo();
  const Result r = Kavri({"demo", "--quiet"});
  EXPECT_EQ(r.status, 14) << r;
  // Step 1 passed and is left out. The failed step keeps the number and the padding it has in the
  // full output.
  EXPECT_EQ(r.out,
            " 2. register              status 14: Device already exists (demo: phys 0x000d0000, size 4K, irq 5, "
            "ports 0x300-0x301)\n");
}

TEST_F(CliTest, OneWidthSyntaxForMemoryPortsAndWaits) {
  StartSimulator();
  RegisterDemo();
  // Each pair: the --width spelling and its alias do the same.
  const struct {
    std::vector<std::string> with_width;
    std::vector<std::string> with_alias;
    const char* out;
  } cases[] = {
      {{"write", "demo", "0x20", "0xdeadbeef", "--width", "4"},
       {"write", "demo", "0x20", "--u32", "0xdeadbeef"},
       "wrote 4 bytes at offset 0x20 of demo\n"},
      {{"read", "demo", "0x20", "--width", "4"}, {"read", "demo", "0x20", "--u32"}, "0xdeadbeef\n"},
      {{"read", "demo", "0x21", "--width", "2"}, {"read", "demo", "0x21", "--u16"}, "0xadbe\n"},
      {{"read", "demo", "0x23", "--width", "1"}, {"read", "demo", "0x23", "--u8"}, "0xde\n"},
      {{"write", "demo", "0x24", "0x1234", "--width", "2"},
       {"write", "demo", "0x24", "--u16", "0x1234"},
       "wrote 2 bytes at offset 0x24 of demo\n"},
      {{"wait", "demo", "0x24", "0x34", "--width", "1"},
       {"wait", "demo", "0x24", "0x34", "--u8"},
       "demo at 0x24 holds 0x34\n"},
      {{"wait", "demo", "0x24", "0x1234", "--width", "2"},
       {"wait", "demo", "0x24", "0x1234", "--u16"},
       "demo at 0x24 holds 0x1234\n"},
      {{"outport", "demo", "0x300", "0xbeef", "--width", "2"},
       {"outport", "demo", "0x300", "0xbeef", "--u16"},
       "wrote 0xbeef to port 0x300 of demo\n"},
      {{"inport", "demo", "0x300", "--width", "2"}, {"inport", "demo", "0x300", "--u16"}, "0xbeef\n"},
      {{"inport", "demo", "0x300", "--width", "1"}, {"inport", "demo", "0x300", "--u8"}, "0xef\n"},
  };
  // The two spellings run one after the other with the same values, so the second write repeats
  // the first and the state for later rows stays the same. 0xdeadbeef lies in memory as ef be ad
  // de, hence 0xadbe at 0x21 and 0xde at 0x23.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Ok(c.with_width).out, c.out);
    EXPECT_EQ(Ok(c.with_alias).out, c.out);
  }
  // Shows the memory after all the writes: four bytes of 0xdeadbeef, then 34 12 from the 16-bit
  // write at 0x24, and two bytes that were not touched.
  EXPECT_EQ(Ok({"read", "demo", "0x20", "8"}).out, "00000020: efbe adde 3412 0000                      ....4...\n");
}

TEST_F(CliTest, ExitTableIsInKavrisHelpOnly) {
  const std::string help = Ok({"--help"}).out;
  for (const char* line :
       {"  0        success\n", "  1 to 21  the library's status code", "  64       usage error",
        "  65       a saved snapshot", "  66       a file to read", "  69       --simulate cannot find",
        "  70       an internal error", "  73       a file to write", "  74       the output could not be written",
        "  100      a driver status outside 0 to 21", "  125      --simulate: kavrimod-sim"}) {
    // The substrings include the indentation and the column gap, so the layout of the table is
    // pinned along with its entries.
    EXPECT_THAT(help, HasSubstr(line)) << line;
  }
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{{"list"},
                                                                                       {"register"},
                                                                                       {"read"},
                                                                                       {"write"},
                                                                                       {"wait"},
                                                                                       {"inport"},
                                                                                       {"outport"},
                                                                                       {"trace"},
                                                                                       {"trace", "dump"},
                                                                                       {"error"},
                                                                                       {"version"},
                                                                                       {"doctor"},
                                                                                       {"demo"},
                                                                                       {"control"}}) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    const std::string out = Ok(args).out;
    SCOPED_TRACE(command.back());
    EXPECT_THAT(out, Not(HasSubstr("Exit status")));
    // This makes sure that real help was printed; an empty output would also lack "Exit status"
    // and pass the check above.
    EXPECT_THAT(out, HasSubstr("Numbers: "));
  }
}

TEST_F(CliTest, BothToolsExit64OnAUsageError) {
  for (const char* program : {kKavri, kSimulator}) {
    SCOPED_TRACE(program);
    // An unknown command makes the simulator end at once instead of serving, so Finish() returns
    // and its status can be compared with kavri's.
    const Result r = KavriWith({"frobnicate"}, Env(), program);
    EXPECT_EQ(r.status, 64) << r;
  }
}

// The words bash completes after `kavri WORDS...` with the current word `current`.
std::vector<std::string> BashCompletes(std::vector<std::string> words, const std::string& current) {
  // Sets up by hand what bash gives a completion function. For {"trace"} and an empty current word
  // the script has COMP_WORDS=(kavri 'trace' '') and COMP_CWORD=2, the index of the word being
  // completed. The words are put in single quotes, so they must not contain any.
  // KAVRI_BASH_COMPLETION must be a string literal, as it is joined to its neighbours.
  std::string script = "source '" KAVRI_BASH_COMPLETION "'; COMP_WORDS=(kavri";
  for (const std::string& word : words) script += " '" + word + "'";
  script += " '" + current + "'); COMP_CWORD=" + std::to_string(words.size() + 1) +
            "; _kavri; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const Result r = Child({"/bin/bash", "-c", script}, {}).Finish();
  EXPECT_EQ(r.status, 0) << r;
  std::vector<std::string> offered = Lines(r.out);
  // Sorted because HelpLists() sorts as well, so the two can be compared as vectors.
  std::sort(offered.begin(), offered.end());
  // With nothing to offer, printf still prints one empty line; it is removed so that the result is
  // an empty list.
  offered.erase(std::remove(offered.begin(), offered.end(), ""), offered.end());
  return offered;
}

// The options or commands that a help text lists in its section `heading`.
std::vector<std::string> HelpLists(const std::string& help, const std::string& heading) {
  std::vector<std::string> names;
  bool in_section = false;
  for (const std::string& line : Lines(help)) {
    // A blank line or one that starts in the first column ends the section, and begins one if it
    // equals the heading.
    if (line.empty() || line[0] != ' ') {
      in_section = line == heading;
      continue;
    }
    // Entries are indented by two columns, so a name starts at index 2. Deeper lines continue a
    // description and are skipped. The size is checked before index 2 is read.
    if (!in_section || line.size() < 3 || line[2] == ' ') continue;
    std::string name = Words(line)[0];
    // The help option is listed with its short form joined on, as in "-h,--help". The short form
    // is dropped to leave the long name that completion offers.
    if (name.rfind("-h,", 0) == 0) name = name.substr(3);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Uses the help texts as the reference, so the completion script has to follow when an option or
// command is added.
TEST_F(CliTest, BashCompletionOffersWhatHelpLists) {
  std::vector<std::string> commands = HelpLists(Ok({"--help"}).out, "Subcommands:");
  // The fixed number guards the comparisons that follow: if the heading changed, both lists might
  // come out empty and agree. A new command has to raise it.
  ASSERT_EQ(commands.size(), 17u);
  EXPECT_EQ(BashCompletes({}, ""), commands);
  EXPECT_EQ(BashCompletes({"trace"}, ""), HelpLists(Ok({"trace", "--help"}).out, "Subcommands:"));
  std::vector<std::string> global = HelpLists(Ok({"--help"}).out, "Options:");
  EXPECT_EQ(BashCompletes({}, "--"), global);
  // --version belongs to kavri itself and not to a command, so it must not be offered after one.
  global.erase(std::remove(global.begin(), global.end(), "--version"), global.end());
  std::vector<std::vector<std::string>> groups;
  for (const std::string& command : commands) {
    // trace takes subcommands and has no place in this list; its three subcommands are added below
    // in its stead.
    if (command != "trace") groups.push_back({command});
  }
  for (const char* sub : {"level", "flush", "dump"}) groups.push_back({"trace", sub});
  for (const std::vector<std::string>& words : groups) {
    SCOPED_TRACE(words.back());
    std::vector<std::string> args = words;
    args.push_back("--help");
    std::vector<std::string> expected = HelpLists(Ok(args).out, "Options:");
    for (const std::string& option : global) {
      // Adds the global options that the command's help does not list itself, without doubling
      // those it does, such as --help.
      if (std::find(expected.begin(), expected.end(), option) == expected.end()) expected.push_back(option);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(BashCompletes(words, "--"), expected);
  }
  // After an option that takes one of a few values, completion offers those values instead of
  // options.
  EXPECT_EQ(BashCompletes({"read", "demo", "0", "--width"}, ""), (std::vector<std::string>{"1", "2", "4"}));
}

}  // namespace
