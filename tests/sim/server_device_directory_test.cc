// SPDX-License-Identifier: MIT
// The socket server's start-up in the device directory: one server per
// directory, endpoints removed at stop, stale ones replaced, and the
// endpoints and directories it refuses.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "server_fixture.h"

namespace kavri::sim::testing {
namespace {

// Start-up in the device directory.
class SimDeviceDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = root_dir_.path();
    ASSERT_FALSE(root_.empty());
  }
  std::unique_ptr<Server> Make(const std::string& dir) {
    ServerOptions options;
    options.device_dir = dir;
    options.log = [](const std::string&) {};
    return MakeSocketServer(driver_, options);
  }
  // The message of the refusal, or "" when Start succeeded.
  std::string StartError(Server& server) {
    try {
      server.Start();
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  static void MakeSocketFile(const std::string& path, bool listening, UniqueFd* keep) {
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      ASSERT_EQ(listen(fd.get(), 4), 0);
    }
    if (keep != nullptr) *keep = std::move(fd);
  }

  Driver driver_{DriverOptions{}};
  kavri::testing::TempDir root_dir_{"kavrimod-sim-test"};
  std::string root_;
};

TEST_F(SimDeviceDirTest, ASecondServerInTheSameDirectoryIsRefused) {
  auto first = Make(root_);
  ASSERT_EQ(StartError(*first), "");
  auto second = Make(root_);
  EXPECT_NE(StartError(*second).find("another simulator already serves"), std::string::npos);
  RawClient client(root_ + "/kavrimod");
  EXPECT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0) << "the first one still serves";
}

TEST_F(SimDeviceDirTest, StopRemovesTheEndpoints) {
  auto server = Make(root_);
  ASSERT_EQ(StartError(*server), "");
  RawClient client(root_ + "/kavrimod");
  ASSERT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
  server->Stop();
  EXPECT_FALSE(Exists(root_ + "/kavrimod"));
  EXPECT_FALSE(Exists(root_ + "/kavrimod.vxd"));
  EXPECT_TRUE(client.Closed()) << "connections end with the server";
  server->Stop();  // a second stop does nothing
}

TEST_F(SimDeviceDirTest, StaleEndpointsOfACrashedSimulatorAreReplaced) {
  MakeSocketFile(root_ + "/kavrimod", false, nullptr);
  MakeSocketFile(root_ + "/kavrimod.vxd", false, nullptr);
  auto server = Make(root_);
  ASSERT_EQ(StartError(*server), "");
  RawClient client(root_ + "/kavrimod.vxd");
  EXPECT_EQ(client.Call(kCodeCheckVersion, Word(512), 260).status(), 0);
}

TEST_F(SimDeviceDirTest, RefusesEndpointsItCannotTakeOver) {
  {
    UniqueFd live;
    MakeSocketFile(root_ + "/kavrimod", true, &live);
    auto server = Make(root_);
    EXPECT_NE(StartError(*server).find("already serves at " + root_ + "/kavrimod"), std::string::npos);
    EXPECT_TRUE(Exists(root_ + "/kavrimod")) << "a live listener's socket is left alone";
    EXPECT_FALSE(Exists(root_ + "/kavrimod.vxd"));
  }
  unlink((root_ + "/kavrimod").c_str());
  { std::ofstream(root_ + "/kavrimod.vxd") << "x"; }
  auto server = Make(root_);
  EXPECT_NE(StartError(*server).find("is not a socket"), std::string::npos);
  EXPECT_FALSE(Exists(root_ + "/kavrimod")) << "nothing is left behind";
}

TEST_F(SimDeviceDirTest, RefusesUnfitDirectories) {
  const std::string file = root_ + "/file";
  { std::ofstream(file) << "x"; }
  const std::string open_dir = root_ + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0770), 0);
  const std::string world = root_ + "/world";
  ASSERT_EQ(mkdir(world.c_str(), 0700), 0);
  ASSERT_EQ(chmod(world.c_str(), 0702), 0);
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {file, "is not a directory"},
      {open_dir, "writable by group or others"},
      {world, "writable by group or others"},
      {link, "symbolic link"},
      {root_ + "/missing/dev", "cannot create device directory"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto server = Make(c.path);
    EXPECT_NE(StartError(*server).find(c.message), std::string::npos);
    EXPECT_FALSE(Exists(c.path + "/kavrimod"));
  }
  if (geteuid() == 0) {
    const std::string foreign = root_ + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
    auto server = Make(foreign);
    EXPECT_NE(StartError(*server).find("is owned by uid 12345"), std::string::npos);
  }
}

}  // namespace
}  // namespace kavri::sim::testing
