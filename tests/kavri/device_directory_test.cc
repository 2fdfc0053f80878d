// SPDX-License-Identifier: MIT
// Where the simulator serves, where the library looks, and what doctor
// judges of the device directory: a relative runtime directory, a symlinked
// one, and the advice that makes the library trust it.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "cli_fixture.h"

namespace kavri::tool::testing {
namespace {

// The library's status for a device directory it does not trust (it opens
// no driver there: ERROR_ACCESS_DENIED).
constexpr int kRefusedDirectoryStatus = 2;

TEST_F(CliTest, SimulatorAndClientMeetDespiteARelativeRuntimeDirectory) {
  ASSERT_EQ(mkdir((root_ + "/run").c_str(), 0700), 0);
  const std::map<std::string, std::optional<std::string>> env = {{"KAVRIMOD_DEVICE_DIR", std::nullopt},
                                                                 {"XDG_RUNTIME_DIR", "run"}};
  const std::string in_root = "cd '" + root_ + "' && exec ";
  // Both ignore the relative XDG_RUNTIME_DIR: the user's default, shared with
  // whatever else this user runs there.
  const std::string user_default = "/tmp/kavrimod-" + std::to_string(geteuid());
  Child simulator({"/bin/sh", "-c", in_root + "'" + kSimulator + "' serve"}, env);
  const bool serving = simulator.WaitForOutput("\n");
  struct stat st {};
  EXPECT_NE(lstat((root_ + "/run/kavrimod").c_str(), &st), 0) << "the simulator served under the relative directory";
  if (!serving) {
    const Result r = simulator.Finish();
    ASSERT_EQ(r.err, "kavrimod-sim: another simulator already serves in " + user_default + "\n") << r;
    GTEST_SKIP() << "another simulator serves in " << user_default;
  }
  const Result doctor = KavriWith({"-c", in_root + "'" + kKavri + "' doctor"}, env, "/bin/sh");
  simulator.Signal(SIGTERM);
  const Result served = simulator.Finish();
  EXPECT_EQ(served.status, 0) << served;
  EXPECT_EQ(served.out, "kavrimod-sim " + Words(served.out).at(1) + " serving in " + user_default + "\n");
  EXPECT_EQ(doctor.status, 0) << doctor;
  EXPECT_THAT(doctor.out,
              HasSubstr("  ok    device dir  " + user_default + " (from the default for user " +
                        std::to_string(geteuid()) + "; XDG_RUNTIME_DIR is ignored, not being an absolute path)\n"));
  EXPECT_THAT(doctor.out, HasSubstr("  ok    connection  connected"));
}

TEST_F(CliTest, SimulatorAndClientBothRefuseASymlinkedDirectory) {
  StartSimulator();
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(device_dir_.c_str(), link.c_str()), 0);
  const std::map<std::string, std::optional<std::string>> through_link = {{"KAVRIMOD_DEVICE_DIR", link},
                                                                          {"XDG_RUNTIME_DIR", std::nullopt}};
  const Result client = KavriWith({"list"}, through_link);
  EXPECT_EQ(client.status, kRefusedDirectoryStatus) << "a driver behind a symbolic link is not ours: " << client;
  const Result simulator = KavriWith({"serve"}, through_link, kSimulator);
  EXPECT_EQ(simulator.status, 1) << simulator;
  EXPECT_EQ(simulator.err, "kavrimod-sim: device directory " + link + " is a symbolic link\n");
  Ok({"list"});  // the directory itself is served
}

TEST_F(CliTest, DoctorAdvisesWhatMakesTheLibraryTrustTheDirectory) {
  StartSimulator();
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(device_dir_.c_str(), link.c_str()), 0);
  char real_dir[PATH_MAX];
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
    ASSERT_EQ(chmod(device_dir_.c_str(), c.mode), 0);
    const std::map<std::string, std::optional<std::string>> env = {{"KAVRIMOD_DEVICE_DIR", c.dir},
                                                                   {"XDG_RUNTIME_DIR", std::nullopt}};
    const Result client = KavriWith({"list"}, env);
    EXPECT_EQ(client.status, kRefusedDirectoryStatus) << client;
    const Result doctor = KavriWith({"doctor"}, env);
    EXPECT_EQ(doctor.status, client.status) << doctor;
    EXPECT_THAT(doctor.out, HasSubstr("  FAIL  device dir  " + c.dir + " (from KAVRIMOD_DEVICE_DIR): " + c.finding +
                                      "\n  fix:  " + c.fix + "\n"));
    // Following the advice mends it.
    ASSERT_EQ(chmod(device_dir_.c_str(), 0700), 0);
    const Result mended = KavriWith({"doctor"}, {{"KAVRIMOD_DEVICE_DIR", c.mended}, {"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(mended.status, 0) << mended;
  }
}

}  // namespace
}  // namespace kavri::tool::testing
