// SPDX-License-Identifier: MIT
// kavri's exit status against a stand-in driver that answers every request
// with one status: the library's status, or 100 outside the table.
#include <sys/stat.h>

#include "cli_fixture.h"

namespace kavri::tool::testing {
namespace {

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
    StatusDriver driver(device_dir_, c.driver_status);
    const Result r = Kavri({"discard", "demo"});
    EXPECT_EQ(r.status, c.exit_status) << r;
    EXPECT_EQ(r.err, std::string("kavri: discard demo: ") + c.text + "\n") << r;
    EXPECT_EQ(r.out, "");
    unlink((device_dir_ + "/kavrimod").c_str());
  }
}

}  // namespace
}  // namespace kavri::tool::testing
