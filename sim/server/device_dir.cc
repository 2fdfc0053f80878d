#include "server/device_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kavri::sim {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] void FailErrno(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

}  // namespace

std::string DefaultDeviceDir() {
  std::string dir = Env("KAVRIMOD_DEVICE_DIR");
  if (!dir.empty()) return dir;
  dir = Env("XDG_RUNTIME_DIR");
  if (!dir.empty()) return dir + "/kavrimod";
  return "/tmp/kavrimod-" + std::to_string(geteuid());
}

UniqueFd PrepareDeviceDir(const std::string& path) {
  if (path.empty()) Fail("the device directory name is empty");
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) FailErrno("cannot create device directory " + path);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) FailErrno("cannot examine device directory " + path);
  if (S_ISLNK(st.st_mode)) Fail("device directory " + path + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) Fail(path + " is not a directory");
  if (st.st_uid != geteuid()) {
    Fail("device directory " + path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) Fail("device directory " + path + " is writable by group or others");
  const std::string lock_path = path + "/" + kLockName;
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) FailErrno("cannot open " + lock_path);
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) Fail("another simulator already serves in " + path);
    FailErrno("cannot lock " + lock_path);
  }
  return lock;
}

}  // namespace kavri::sim
