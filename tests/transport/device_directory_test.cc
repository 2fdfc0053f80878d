// The device directory's rule and its verdicts, and what each of the three
// that use them makes of a verdict: the platform layer's Win32 error, the
// simulator's refusal (or its making the directory), and `kavri doctor`'s
// finding, fix and exit status (the library's own status for that directory).
#include "transport/device_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_directory.h"
#include "server/device_dir.h"
#include "win32_errors.h"

extern char** environ;

namespace kavri::device_directory {
namespace {

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Sets (or, with nullptr, unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Doctor {
  int status = -1;
  std::string out;
};

// `kavri doctor` with KAVRIMOD_DEVICE_DIR naming `dir` (a fresh program:
// posix_spawn, never a fork of this one).
Doctor RunDoctor(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KAVRIMOD_DEVICE_DIR=", 20) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("KAVRIMOD_DEVICE_DIR=" + dir);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = KAVRI_TOOL_PATH, command = "doctor";
  char* argv[] = {program.data(), command.data(), nullptr};
  int out[2];
  Doctor doctor;
  if (pipe2(out, O_CLOEXEC) != 0) return doctor;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) doctor.out.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) doctor.status = WEXITSTATUS(status);
  return doctor;
}

class DeviceDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = "/tmp/kavrimod-devdir-test.XXXXXX";
    ASSERT_NE(mkdtemp(root_.data()), nullptr);
  }
  void TearDown() override {
    for (const std::string& dir : made_) chmod(dir.c_str(), 0700);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A directory `name` in the test's own, of `mode`.
  std::string MakeDir(const std::string& name, mode_t mode) {
    const std::string path = root_ + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    made_.push_back(path);
    return path;
  }
  std::string Link(const std::string& name, const std::string& target) {
    const std::string path = root_ + "/" + name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }

  std::string root_;
  std::vector<std::string> made_;
};

const std::string kUserDefault = "/tmp/kavrimod-" + std::to_string(geteuid());

TEST_F(DeviceDirectoryTest, TheRuleTakesTheVariableThenAnAbsoluteRuntimeDirectoryThenTmp) {
  const std::string plain_default = "the default for user " + std::to_string(geteuid());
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
    const std::optional<std::string> device =
        c.device_dir ? std::optional(Replace(c.device_dir, "{T}", root_)) : std::nullopt;
    const std::optional<std::string> runtime =
        c.runtime_dir ? std::optional(Replace(c.runtime_dir, "{T}", root_)) : std::nullopt;
    SCOPED_TRACE("KAVRIMOD_DEVICE_DIR " + device.value_or("(unset)") + ", XDG_RUNTIME_DIR " +
                 runtime.value_or("(unset)"));
    ScopedEnv device_env("KAVRIMOD_DEVICE_DIR", device ? device->c_str() : nullptr);
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime ? runtime->c_str() : nullptr);
    const Location location = Find();
    EXPECT_EQ(location.path, Replace(c.path, "{T}", root_));
    EXPECT_EQ(location.source, c.source);
    EXPECT_EQ(SourceText(location), c.source_text);
    const char* runtime_directory = RuntimeDirectory();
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
    const int client_fd = posix::OpenTrustedDirectory(AT_FDCWD, path.c_str(), &error);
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
      sim::PrepareDeviceDir(path);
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
