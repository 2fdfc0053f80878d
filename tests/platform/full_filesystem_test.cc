// SPDX-License-Identifier: MIT
// Loading the library when the device directory's filesystem is full: the
// shared section cannot get its storage, so the section cannot be created;
// the load goes on with the connection status for a failed section (11), no
// process dies of a fault on the section's memory, and no section file stays
// behind.
//
// The full filesystem is a small tmpfs that platform_helper mounts as root of
// a user and mount namespace of its own (made by unshare(1)), so nothing is
// mounted outside that process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "platform_testing.h"

namespace kavri::platform::testing {
namespace {

constexpr char kUnshare[] = "/usr/bin/unshare";
// platform_helper's status when it cannot mount its filesystem.
constexpr int kCannotMakeFilesystem = 77;

kavri::testing::ChildResult InNamespace(const std::vector<std::string>& command) {
  std::vector<std::string> argv = {kUnshare, "--user", "--map-root-user", "--mount"};
  argv.insert(argv.end(), command.begin(), command.end());
  kavri::testing::ChildProcess child(argv);
  EXPECT_TRUE(child.started()) << child.error();
  return child.Finish(Scaled(60000));
}

TEST(FullFilesystemTest, LoadWithTheDeviceDirectoryOnAFullFilesystemFailsTheSectionAndGoesOn) {
  if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << "needs " << kUnshare << " to make a full filesystem";
  const kavri::testing::ChildResult probe = InNamespace({"/bin/true"});
  if (probe.status != 0) {
    GTEST_SKIP() << "cannot make a user and mount namespace for a full filesystem here: " << probe;
  }
  TempDir mount_point{"kavri-ptest"};
  const kavri::testing::ChildResult result =
      InNamespace({KAVRI_PLATFORM_HELPER, "full-filesystem-load", mount_point.path()});
  if (result.status == kCannotMakeFilesystem) GTEST_SKIP() << "cannot mount a tmpfs to fill: " << result;
  EXPECT_EQ(result.status, 0)
      << "135: killed by SIGBUS; 20: no simulator; 21: could not fill the filesystem; "
         "22: no load; 23: not status 11; 24: the load left something in the device "
         "directory; 25: no unload; 26: the simulator did not stop; 27: CreateFileMappingA did not "
         "fail with ERROR_DISK_FULL\n"
      << result;
}

}  // namespace
}  // namespace kavri::platform::testing
