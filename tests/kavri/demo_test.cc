// SPDX-License-Identifier: MIT
// kavri demo's whole road, and --simulate, which runs a command against a
// kavrimod-sim of its own.
#include <sys/stat.h>

#include "cli_fixture.h"

namespace kavri::tool::testing {
namespace {

void ExpectWholeDemo(const Result& r) {
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  const std::vector<std::string> lines = Lines(r.out);
  std::vector<std::string> steps;
  for (const std::string& line : lines) {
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
  ASSERT_EQ(steps.size(), std::size(kSteps)) << r;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    EXPECT_THAT(steps[i], StartsWith((i + 1 < 10 ? " " : "") + std::to_string(i + 1) + ". " + kSteps[i]));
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
  EXPECT_EQ(ListJson()["count"], 1);
  Ok({"discard", "demo"});
  ExpectWholeDemo(Kavri({"demo", "--device", "demo2"}));
}

TEST_F(CliTest, SimulateRunsTheDemoWithoutADriver) {
  // No device directory of the test's, and no kavrimod-sim on PATH: kavri
  // must find the simulator beside itself, as in a build tree or an install.
  const std::map<std::string, std::optional<std::string>> env = {
      {"KAVRIMOD_DEVICE_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", root_}, {"PATH", "/usr/bin:/bin"}};
  ExpectWholeDemo(KavriWith({"--simulate", "demo"}, env));
  const Result list = KavriWith({"list", "--simulate"}, env);
  EXPECT_EQ(list.status, 0) << list;
  EXPECT_EQ(list.out, "no devices registered\n");
}

TEST_F(CliTest, SimulateKeepsTheCommandsExitStatus) {
  const std::map<std::string, std::optional<std::string>> env = {{"XDG_RUNTIME_DIR", root_}};
  const Result r = KavriWith({"--simulate", "read", "nosuch", "0"}, env);
  EXPECT_EQ(r.status, 13) << r;
  EXPECT_EQ(r.err, "kavri: open nosuch: Unknown device (status 13)\n");
}

TEST_F(CliTest, SimulateWithoutASimulatorSaysWhere) {
  // A kavri with no kavrimod-sim beside it and none on PATH.
  const std::string lonely = root_ + "/bin/kavri";
  ASSERT_EQ(mkdir((root_ + "/bin").c_str(), 0700), 0);
  ASSERT_EQ(system(("cp '" + std::string(kKavri) + "' '" + lonely + "'").c_str()), 0);
  const Result r = KavriWith({"--simulate", "list"}, {{"PATH", root_ + "/nowhere"}}, lonely);
  EXPECT_EQ(r.status, 69) << r;
  EXPECT_THAT(r.err,
              StartsWith("kavri: --simulate: kavrimod-sim is neither in " + root_ + "/bin beside kavri nor on PATH"));
}

}  // namespace
}  // namespace kavri::tool::testing
