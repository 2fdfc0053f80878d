// SPDX-License-Identifier: MIT
// CreateFileA on device names: where the endpoint is looked for, which
// names and directories are refused, and whose process may answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform_testing.h"
#include "seam/win32.h"
#include "win32_errors.h"

namespace kavri::platform::testing {
namespace {

// Puts sockets and plain files of differing kinds, modes and owners in a device directory and
// opens device names against it. Listen starts an echoing driver at a path under dir(), and
// OpenDevice asks for it by device name, so \\.\kavrimod should lead to dir()/kavrimod. The last
// error tells refusals apart: a malformed name gives ERROR_INVALID_PARAMETER, no usable endpoint
// ERROR_FILE_NOT_FOUND, and a wrong owner or mode ERROR_ACCESS_DENIED. Read it right after the
// open, before another call can change it.
HANDLE OpenDevice(const char* name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class CreateFileTest : public DeviceDirTest {
 protected:
  // The caller must hold the returned driver for as long as the endpoint should answer.
  std::unique_ptr<FakeDriver> Listen(const std::string& name) {
    return std::make_unique<FakeDriver>(dir() + "/" + name, EchoRequests);
  }
};

TEST_F(CreateFileTest, BothDevicePathsReachTheirEndpoints) {
  auto nt = Listen("kavrimod");
  auto win9x = Listen("kavrimod.vxd");
  const char* paths[] = {"\\\\.\\kavrimod", "\\\\.\\kavrimod.vxd"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    HANDLE driver = OpenDevice(path);
    ASSERT_NE(driver, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(driver));
    // The first close has ended the handle, so a second one must fail.
    EXPECT_FALSE(CloseHandle(driver));
  }
  // A connect can complete before the listener accepts it, so wait before reading the counts. One
  // accept on each side shows that neither name fell through to the other's socket.
  EXPECT_TRUE(nt->WaitForAccepted(1));
  EXPECT_TRUE(win9x->WaitForAccepted(1));
  EXPECT_EQ(nt->accepted(), 1);
  EXPECT_EQ(win9x->accepted(), 1);
  // The 9x form of the call, as the library makes it on that platform.
  HANDLE driver = CreateFileA(paths[1], 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  EXPECT_NE(driver, INVALID_HANDLE_VALUE);
  CloseHandle(driver);
}

TEST_F(CreateFileTest, RefusesNamesThatAreNotPlainDeviceNames) {
  // A live endpoint in a subdirectory: a name that reaches it is a path.
  ASSERT_EQ(mkdir((dir() + "/sub").c_str(), 0700), 0);
  auto nested = Listen("sub/kavrimod");
  auto top = Listen("kavrimod");
  // Appended to the directory unchecked, sub/kavrimod would reach the nested driver and /kavrimod
  // the top one.
  const char* names[] = {
      nullptr,
      "kavrimod",
      "\\\\.\\",
      "\\\\.\\.",
      "\\\\.\\..",
      "\\\\.\\sub/kavrimod",
      "\\\\.\\sub\\kavrimod",
      "\\\\.\\../kavrimod",
      "\\\\?\\kavrimod",
      "\\\\.\\/kavrimod",
      "C:\\kavrimod",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name != nullptr ? name : "(null)");
    EXPECT_EQ(OpenDevice(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // No connection at all: the names were refused before any endpoint was tried.
  EXPECT_EQ(nested->accepted(), 0);
  EXPECT_EQ(top->accepted(), 0);
}

TEST_F(CreateFileTest, NoDriverBehindTheNameIsFileNotFound) {
  // A failed open passes -1 to close, which fails too, so this one check covers both calls.
  ASSERT_EQ(close(open((dir() + "/plain").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  {
    // A socket file whose listener is gone.
    FakeDriver gone(dir() + "/stale", EchoRequests);
  }
  // This listener is alive, but its socket type is not the SOCK_SEQPACKET used for a driver
  // endpoint below, so the connect cannot succeed.
  const int stream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/stream", dir().c_str());
  ASSERT_EQ(bind(stream, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(stream, 1), 0);

  const char* names[] = {"\\\\.\\missing", "\\\\.\\plain", "\\\\.\\stale", "\\\\.\\stream"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OpenDevice(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  close(stream);

  // A missing directory must look like a missing driver, not like a refused directory.
  ScopedEnv nowhere("KAVRIMOD_DEVICE_DIR", (dir() + "/does-not-exist").c_str());
  EXPECT_EQ(OpenDevice("\\\\.\\kavrimod"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(CreateFileTest, DirectoryThatOthersMayWriteOrItsOwnerMayNotUseIsRefused) {
  auto driver = Listen("kavrimod");
  // Write permission for group (020) or others (002) refuses the directory, and so does an owner
  // lacking read, write or search. 0755 passes because others can only read and search.
  const struct {
    mode_t mode;
    bool trusted;
  } cases[] = {{0700, true}, {0755, true}, {0500, false}, {0300, false}, {0600, false}, {0720, false}, {0702, false}, {0770, false}, {0777, false}};
  for (const auto& c : cases) {
    // The trace prints the mode in decimal: 0755 shows as 493.
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(dir().c_str(), c.mode), 0);
    HANDLE handle = OpenDevice("\\\\.\\kavrimod");
    if (c.trusted) {
      EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
      CloseHandle(handle);
    } else {
      EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
  }
  chmod(dir().c_str(), 0700);
}

// Serves as both user and group id. It only has to differ from root's 0, as the tests using it
// skip unless run as root.
constexpr uid_t kOtherUser = 65534;

TEST_F(CreateFileTest, DirectoryOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  auto driver = Listen("kavrimod");
  // The driver already listens as root, so only the directory's owner is wrong here.
  ASSERT_EQ(chown(dir().c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(OpenDevice("\\\\.\\kavrimod"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(driver->accepted(), 0);
  ASSERT_EQ(chown(dir().c_str(), 0, 0), 0);
}

// The endpoint is in our own directory, but the process listening on it
// runs as another user: it is not our driver.
TEST_F(CreateFileTest, ListenerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/kavrimod", dir().c_str());
  // Bound here but not yet listening: the child inherits the socket and makes the listen() call
  // under its new identity.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The group is changed first, because after giving up root the child could no longer change it.
  if (child == 0) {
    // Only async-signal-safe calls, as in any child of a process that may
    // have threads. Credentials are taken when listen() is called.
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0 || listen(fd, 4) != 0) _exit(1);
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (;;) pause();  // until killed
  }
  close(fd);
  char byte = 0;
  // Blocks until the child is listening. An earlier open would find no listener and fail for a
  // different reason.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(OpenDevice("\\\\.\\kavrimod"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  close(ready[1]);
  close(ready[0]);
  // The child pauses forever, so it has to be killed before waitpid can reap it.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kavri::platform::testing
