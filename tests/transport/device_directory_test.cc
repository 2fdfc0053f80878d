// SPDX-License-Identifier: MIT
// The device directory's rule and its verdicts, and what each of the three
// that use them makes of a verdict: the platform layer's Win32 error, the
// simulator's refusal (or its making the directory), and `kavri doctor`'s
// finding, fix and exit status (the library's own status for that directory).
#include "transport/device_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "device_directory.h"
#include "scoped_env.h"
#include "server/device_directory.h"
#include "temp_dir.h"
#include "win32_errors.h"

namespace kavri::device_directory {
namespace {

// Checks where the device directory is looked for and how a given directory is judged, both by
// tables of cases. The first test sets the two environment variables for each row and compares the
// location found. The second makes one file system object per row and puts its path to the judging
// function, the platform layer, a `kavri doctor` child and the simulator's preparation, in that
// order, because the last may create the directory. The fixture gives each test a temporary root,
// so rows of one test need different names.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, since an empty string is found at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

using kavri::testing::ScopedEnv;

// What one run of the doctor left: its exit status and its output. The -1 differs from both
// statuses that the table expects, 2 and 10.
struct Doctor {
  int status = -1;
  std::string out;
};

// `kavri doctor` with KAVRIMOD_DEVICE_DIR naming `dir` (a fresh program:
// posix_spawn, never a fork of this one).
Doctor RunDoctor(const std::string& dir) {
  kavri::testing::ChildProcess doctor({KAVRI_TOOL_PATH, "doctor"},
                                      {.env = {{"KAVRIMOD_DEVICE_DIR", dir}, {"XDG_RUNTIME_DIR", std::nullopt}}});
  // This does not end the function, so a child that did not start still goes through Finish() and
  // gives the caller a result to compare.
  EXPECT_TRUE(doctor.started()) << doctor.error();
  const kavri::testing::ChildResult result = doctor.Finish(kavri::testing::Scaled(60000));
  return {result.status, result.out};
}

class DeviceDirectoryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. With an empty root_, a path such as
  // root_ + "/none" would be "/none", outside the test's own directory.
  void SetUp() override {
    root_ = root_dir_.path();
    ASSERT_FALSE(root_.empty());
  }
  // A directory `name` in the test's own, of `mode`.
  std::string MakeDir(const std::string& name, mode_t mode) {
    const std::string path = root_ + "/" + name;
    // mkdir's mode is cut by the process's umask, so the exact mode is set by chmod afterwards.
    // Under umask 022, asking mkdir for 0770 would give 0750, and the group-writable row would
    // test a directory that is not group-writable.
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  // Makes the symbolic link `name` in the test's directory and returns the path of the link, not
  // of its target. The target is stored as text and need not exist, which the dangling row relies
  // on.
  std::string Link(const std::string& name, const std::string& target) {
    const std::string path = root_ + "/" + name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }

  // Owns the directory on disk and removes it when the fixture is destroyed, after the test body.
  // root_ is only a copy of its path.
  kavri::testing::TempDir root_dir_{"kavrimod-devdir-test"};
  std::string root_;
};

// The effective user id is used, as it is for the expected owner texts below. For uid 1000 this is
// "/tmp/kavrimod-1000".
const std::string kUserDefault = "/tmp/kavrimod-" + std::to_string(geteuid());

TEST_F(DeviceDirectoryTest, TheRuleTakesTheVariableThenAnAbsoluteRuntimeDirectoryThenTmp) {
  const std::string plain_default = "the default for user " + std::to_string(geteuid());
  // The rows go from the first choice to the last. An empty variable counts as an unset one, and a
  // relative path is taken from KAVRIMOD_DEVICE_DIR ("devices") but not from XDG_RUNTIME_DIR
  // ("run"), where it leads to the user's default and a note in the source text.
  const struct {
    const char* device_dir;   // nullptr: unset; {T} stands for the test's directory
    const char* runtime_dir;  // nullptr: unset
    std::string path;
    Source source;
    std::string source_text;
    const char* runtime;  // what RuntimeDirectory() gives, nullptr for none
  } cases[] = {
      {"{T}/devices", "{T}", "{T}/devices", Source::kDeviceDirVariable, "KAVRIMOD_DEVICE_DIR", "{T}"},
      {"devices", nullptr, "devices", Source::kDeviceDirVariable, "KAVRIMOD_DEVICE_DIR", nullptr},
      {"", "{T}", "{T}/kavrimod", Source::kRuntimeDirectory, "XDG_RUNTIME_DIR", "{T}"},
      {nullptr, "{T}", "{T}/kavrimod", Source::kRuntimeDirectory, "XDG_RUNTIME_DIR", "{T}"},
      {nullptr, "run", kUserDefault, Source::kUserDefault,
       plain_default + "; XDG_RUNTIME_DIR is ignored, not being an absolute path", nullptr},
      {"", "./run", kUserDefault, Source::kUserDefault,
       plain_default + "; XDG_RUNTIME_DIR is ignored, not being an absolute path", nullptr},
      {nullptr, "", kUserDefault, Source::kUserDefault, plain_default, nullptr},
      {nullptr, nullptr, kUserDefault, Source::kUserDefault, plain_default, nullptr},
  };
  for (const auto& c : cases) {
    // The optional keeps unset and empty apart, so that both states are really put into the
    // environment below.
    const std::optional<std::string> device =
        c.device_dir ? std::optional(Replace(c.device_dir, "{T}", root_)) : std::nullopt;
    const std::optional<std::string> runtime =
        c.runtime_dir ? std::optional(Replace(c.runtime_dir, "{T}", root_)) : std::nullopt;
    SCOPED_TRACE("KAVRIMOD_DEVICE_DIR " + device.value_or("(unset)") + ", XDG_RUNTIME_DIR " +
                 runtime.value_or("(unset)"));
    // Both guards end with the loop's pass and put the old values back, so no row sees the
    // variables of the row before. They must stay alive until the last call that reads the
    // environment.
    ScopedEnv device_env("KAVRIMOD_DEVICE_DIR", device ? device->c_str() : nullptr);
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime ? runtime->c_str() : nullptr);
    const Location location = Find();
    EXPECT_EQ(location.path, Replace(c.path, "{T}", root_));
    EXPECT_EQ(location.source, c.source);
    EXPECT_EQ(SourceText(location), c.source_text);
    const char* runtime_directory = RuntimeDirectory();
    // The pointers are turned into optional strings because EXPECT_EQ on two char pointers would
    // compare addresses. The null test comes first, as a std::string cannot be made from a null
    // pointer.
    EXPECT_EQ(runtime_directory ? std::optional<std::string>(runtime_directory) : std::nullopt,
              c.runtime ? std::optional(Replace(c.runtime, "{T}", root_)) : std::nullopt);
  }
}

TEST_F(DeviceDirectoryTest, EveryUserOfTheTrustCheckGivesTheSameVerdict) {
  const bool root = geteuid() == 0;
  const uid_t other_user = root ? 65534 : 0;
  const std::string uid = std::to_string(geteuid());
  const struct {
    const char* label;
    std::function<std::string()> make;  // the path to judge
    Verdict verdict;
    std::string reason;
    DWORD client_error;
    std::string simulator;  // its refusal, "" when it serves there; {P} stands for the path
    int library_status;     // the library's status, which doctor exits with; 10 also when trusted (no endpoint)
    std::string doctor;     // part of the doctor's fix; "" when it passes the directory
  } cases[] = {
      {"private", [&] { return MakeDir("private", 0700); }, Verdict::kTrusted, "", ERROR_SUCCESS, "", 10, ""},
      {"readable by all", [&] { return MakeDir("shown", 0755); }, Verdict::kTrusted, "", ERROR_SUCCESS, "", 10, ""},
      {"a link on the way to it",
       [&] {
         MakeDir("beyond", 0700);
         return Link("via", root_) + "/beyond";
       },
       Verdict::kTrusted, "", ERROR_SUCCESS, "", 10, ""},
      {"missing", [&] { return root_ + "/none"; }, Verdict::kMissing, "missing", ERROR_FILE_NOT_FOUND, "", 10,
       "or point KAVRIMOD_DEVICE_DIR at the directory of a running driver"},
      {"missing parent", [&] { return root_ + "/absent/dev"; }, Verdict::kMissing, "missing", ERROR_FILE_NOT_FOUND,
       "cannot create device directory {P}: No such file or directory", 10, "start a driver with"},
      {"name too long", [&] { return root_ + "/" + std::string(300, 'x'); }, Verdict::kInaccessible,
       "inaccessible: File name too long", ERROR_FILENAME_EXCED_RANGE,
       "cannot create device directory {P}: File name too long", 2, "use another directory"},
      {"a symbolic link to a private directory", [&] { return Link("link", MakeDir("target", 0700)); },
       Verdict::kSymbolicLink, "a symbolic link", ERROR_ACCESS_DENIED, "device directory {P} is a symbolic link", 2,
       "point KAVRIMOD_DEVICE_DIR at " + root_ + "/target, where it leads"},
      {"a dangling symbolic link", [&] { return Link("dangling", root_ + "/nowhere"); }, Verdict::kSymbolicLink,
       "a symbolic link", ERROR_ACCESS_DENIED, "device directory {P} is a symbolic link", 2, "remove the link"},
      {"a file",
       [&] {
         const std::string path = root_ + "/file";
         close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
         return path;
       },
       Verdict::kNotDirectory, "not a directory", ERROR_PATH_NOT_FOUND, "device directory {P} is not a directory", 2,
       "remove it, then start a driver"},
      {"another user's",
       [&] {
         if (!root) return std::string("/");
         const std::string path = MakeDir("foreign", 0700);
         EXPECT_EQ(chown(path.c_str(), other_user, other_user), 0);
         return path;
       },
       Verdict::kOtherOwner, "owned by uid " + std::to_string(other_user) + " (this user is uid " + uid + ")",
       ERROR_ACCESS_DENIED, "device directory {P} is owned by uid " + std::to_string(other_user), 2,
       "use a directory of your own"},
      {"group-writable", [&] { return MakeDir("group", 0770); }, Verdict::kWritableByOthers,
       "writable by group or others", ERROR_ACCESS_DENIED, "device directory {P} is writable by group or others", 2,
       "chmod go-w {P}"},
      {"writable by others, sticky", [&] { return MakeDir("sticky", 01777); }, Verdict::kWritableByOthers,
       "writable by group or others", ERROR_ACCESS_DENIED, "device directory {P} is writable by group or others", 2,
       "chmod go-w {P}"},
      {"read-only", [&] { return MakeDir("read-only", 0500); }, Verdict::kNoOwnerAccess,
       "not readable, writable and searchable by its owner (mode 0500)", ERROR_ACCESS_DENIED,
       "device directory {P} is not readable, writable and searchable by its owner (mode 0500)", 2, "chmod u+rwx {P}"},
      {"not searchable", [&] { return MakeDir("unsearchable", 0600); }, Verdict::kNoOwnerAccess,
       "not readable, writable and searchable by its owner (mode 0600)", ERROR_ACCESS_DENIED,
       "device directory {P} is not readable, writable and searchable by its owner (mode 0600)", 2, "chmod u+rwx {P}"},
      {"not readable", [&] { return MakeDir("unreadable", 0300); }, Verdict::kNoOwnerAccess,
       "not readable, writable and searchable by its owner (mode 0300)", ERROR_ACCESS_DENIED,
       "device directory {P} is not readable, writable and searchable by its owner (mode 0300)", 2, "chmod u+rwx {P}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = c.make();

    Judgement judgement;
    const int fd = OpenTrusted(AT_FDCWD, path.c_str(), &judgement);
    EXPECT_EQ(judgement.verdict, c.verdict);
    EXPECT_EQ(Reason(judgement), c.reason);
    EXPECT_EQ(fd >= 0, c.verdict == Verdict::kTrusted);
    if (fd >= 0) close(fd);

    DWORD error = ERROR_SUCCESS;
    const int client_fd = platform::OpenTrustedDirectory(AT_FDCWD, path.c_str(), &error);
    EXPECT_EQ(client_fd >= 0, c.verdict == Verdict::kTrusted);
    if (client_fd >= 0) close(client_fd);
    EXPECT_EQ(error, c.client_error) << "the client's error";

    const Doctor doctor = RunDoctor(path);
    EXPECT_EQ(doctor.status, c.library_status) << doctor.out;
    const std::string finding = "device dir  " + path + " (from KAVRIMOD_DEVICE_DIR)";
    if (c.doctor.empty()) {
      EXPECT_NE(doctor.out.find("  ok    " + finding + "\n"), std::string::npos) << doctor.out;
    } else {
      EXPECT_NE(doctor.out.find("  FAIL  " + finding + ": " + c.reason + "\n  fix:  "), std::string::npos)
          << doctor.out;
      EXPECT_NE(doctor.out.find(Replace(c.doctor, "{P}", path)), std::string::npos) << doctor.out;
    }

    // Last, since it makes a missing directory.
    std::string refusal;
    try {
      sim::PrepareDeviceDirectory(path);
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal.substr(0, Replace(c.simulator, "{P}", path).size()), Replace(c.simulator, "{P}", path))
        << "the simulator: " << refusal;
    if (c.simulator.empty()) {
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      if (c.verdict == Verdict::kMissing) {
        EXPECT_EQ(st.st_mode & 07777, 0700u) << "made private";
      }
    }
  }
}

}  // namespace
}  // namespace kavri::device_directory
