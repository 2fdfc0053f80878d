// SPDX-License-Identifier: MIT
// kavri without a driver: what it says, `kavri error`'s texts, and doctor
// naming what is missing or wrong in the device directory.
#include <sys/stat.h>

#include "cli_fixture.h"

namespace kavri::tool::testing {
namespace {

TEST_F(CliTest, DriverAbsentSaysSoAndHowToGetOne) {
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
    ASSERT_EQ(lines.size(), 1u) << r;
    EXPECT_THAT(lines[0], StartsWith(std::string(c.operation) + "Driver not found (status 10)"));
    EXPECT_THAT(lines[0], AllOf(HasSubstr("--simulate"), HasSubstr("kavrimod-sim serve"), HasSubstr("kavri doctor")));
  }
}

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
  ASSERT_EQ(chmod(device_dir_.c_str(), 0777), 0);
  const Result r = Kavri({"doctor"});
  EXPECT_NE(r.status, 0) << r;
  EXPECT_THAT(r.out,
              HasSubstr("  FAIL  device dir  " + device_dir_ + " (from KAVRIMOD_DEVICE_DIR): writable by group"));
  EXPECT_THAT(r.out, HasSubstr("chmod go-w " + device_dir_));
}

TEST_F(CliTest, DoctorPassesWithARunningDriver) {
  StartSimulator();
  const Result r = Ok({"doctor"});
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
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);  // bound, never listened on: a simulator that died
  const Result r = Kavri({"doctor"});
  EXPECT_EQ(r.status, 10) << r;
  EXPECT_THAT(r.out, HasSubstr("  ok    endpoint"));
  EXPECT_THAT(r.out, HasSubstr("  FAIL  connection"));
  EXPECT_THAT(r.out, HasSubstr("no driver answers on it"));
}

}  // namespace
}  // namespace kavri::tool::testing
